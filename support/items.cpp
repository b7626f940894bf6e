/*
 * Item access, two-value unpacking and loop stepping share one pattern: exact lists and tuples can
 * be read straight from their item arrays, while other objects go through their type's slots or
 * the iterator protocol. get_item turns its key into a machine index with index_value and hands it
 * to get_item_int, which keeps the unadjusted index for the generic subscript. On the iterator
 * road a null from the next slot may mean the end or a failure, and the pending exception tells
 * which. A loop must call iter_begin before its first step, since stepping relies on the state
 * filled there.
 */
#include "support/items.h"

#include <cstddef>

#include "support/numbers.h"
#include "support/ref.h"

namespace pallorix {

static_assert(PyLong_SHIFT == 30, "index_value reads 30-bit digits");

static PyObject** list_items(PyObject* list) {
    return reinterpret_cast<PyListObject*>(list)->ob_item;
}

static PyObject** tuple_items(PyObject* tuple) {
    return reinterpret_cast<PyTupleObject*>(tuple)->ob_item;
}

// A negative index counted from the end. Done unsigned: index arithmetic
// here never relies on signed overflow.
static Py_ssize_t wrap_index(Py_ssize_t index, Py_ssize_t size) {
    // Index -1 with size 3 gives 2; index -5 with size 3 gives -2, still negative, which the
    // bounds test in direct_item rejects.
    return static_cast<Py_ssize_t>(static_cast<size_t>(index) + static_cast<size_t>(size));
}

// 0 <= n < size in one test: a negative n is huge as an unsigned number.
static bool in_bounds(Py_ssize_t n, Py_ssize_t size) {
    return static_cast<size_t>(n) < static_cast<size_t>(size);
}

// Item of an exact list's or tuple's array, or null (nothing raised) when the
// index fails the bounds test and the generic subscript must decide.
static PyObject* direct_item(PyObject** items, Py_ssize_t size, Py_ssize_t index, int wraparound,
                             int boundscheck) {
    Py_ssize_t n = wraparound && index < 0 ? wrap_index(index, size) : index;
    // With boundscheck zero, items[n] is read as it is, so the caller must already know that the
    // index is in range.
    if (boundscheck && !in_bounds(n, size)) return nullptr;
    PyObject* item = items[n];
    Py_INCREF(item);
    return item;
}

// The interpreter's own subscript with the index as the caller gave it, so
// that its IndexError (or a mapping's lookup) is exactly the interpreter's.
static PyObject* generic_item(PyObject* object, Py_ssize_t index) {
    // A wrapped index would be wrong here: -5 on three items wraps to -2, which the subscript
    // would wrap again to 1, finding an item instead of raising IndexError.
    Ref key = steal(PyInt_FromSsize_t(index));
    if (!key) return nullptr;
    return PyObject_GetItem(object, key.get());
}

PyObject* get_item_int(PyObject* object, Py_ssize_t index, int is_list, int wraparound,
                       int boundscheck) {
    PyTypeObject* type = Py_TYPE(object);
    if (is_list || type == &PyList_Type) {
        PyObject* item =
            direct_item(list_items(object), Py_SIZE(object), index, wraparound, boundscheck);
        return item ? item : generic_item(object, index);
    }
    if (type == &PyTuple_Type) {
        PyObject* item =
            direct_item(tuple_items(object), Py_SIZE(object), index, wraparound, boundscheck);
        return item ? item : generic_item(object, index);
    }
    PySequenceMethods* sequence = type->tp_as_sequence;
    if (sequence && sequence->sq_item) {
        // Without a length slot there is nothing to count from, so a negative index reaches
        // sq_item as it is.
        if (wraparound && index < 0 && sequence->sq_length) {
            Py_ssize_t length = sequence->sq_length(object);
            if (length >= 0) {
                index = wrap_index(index, length);
            } else {
                // A length too big to tell does not stop the lookup: the
                // slot gets the index unadjusted.
                if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return nullptr;
                PyErr_Clear();
            }
        }
        // The slot is called directly because PySequence_GetItem would add the length to a still
        // negative index a second time.
        return sequence->sq_item(object, index);
    }
    return generic_item(object, index);
}

static void raise_not_subscriptable(PyObject* object) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object is not subscriptable", Py_TYPE(object)->tp_name);
}

static void raise_index_too_big(PyObject* key) {
    PyErr_Format(PyExc_IndexError, "cannot fit '%.200s' into an index-sized integer",
                 Py_TYPE(key)->tp_name);
}

PyObject* get_item(PyObject* object, PyObject* key) {
    PyTypeObject* type = Py_TYPE(object);
    PyMappingMethods* mapping = type->tp_as_mapping;
    if (mapping && mapping->mp_subscript) return mapping->mp_subscript(object, key);
    PySequenceMethods* sequence = type->tp_as_sequence;
    if (!sequence || !sequence->sq_item) {
        raise_not_subscriptable(object);
        return nullptr;
    }
    Py_ssize_t n = index_value(key);
    // -1 is both a legal index and the failure mark, so the pending exception decides. An overflow
    // is reported as an IndexError naming the key's type; other errors pass unchanged.
    if (n == -1) {
        PyObject* error = PyErr_Occurred();
        if (error) {
            if (PyErr_GivenExceptionMatches(error, PyExc_OverflowError)) {
                PyErr_Clear();
                raise_index_too_big(key);
            }
            return nullptr;
        }
    }
    return get_item_int(object, n, 0, 1, 1);
}

// Magnitude of a two-digit long: below 2**60, so it fits.
static Py_ssize_t two_digit_value(const digit* d) {
    // Digits 5 and 1, lowest first, give 1 * 2**30 + 5 = 1073741829. The low digit uses only 30
    // bits, so the OR acts as an addition.
    return static_cast<Py_ssize_t>((static_cast<size_t>(d[1]) << PyLong_SHIFT) | d[0]);
}

Py_ssize_t index_value(PyObject* key) {
    PyTypeObject* type = Py_TYPE(key);
    if (type == &PyInt_Type) return PyInt_AS_LONG(key);
    if (type == &PyLong_Type) {
        const digit* d = reinterpret_cast<PyLongObject*>(key)->ob_digit;
        // Py_SIZE of a long carries its sign, and its absolute value is the digit count: -2 means
        // a negative number of two digits.
        switch (Py_SIZE(key)) {
            case 0:
                return 0;
            case 1:
                return static_cast<Py_ssize_t>(d[0]);
            case -1:
                return -static_cast<Py_ssize_t>(d[0]);
            case 2:
                return two_digit_value(d);
            case -2:
                return -two_digit_value(d);
            default:
                return PyLong_AsSsize_t(key);
        }
    }
    Ref index = steal(PyNumber_Index(key));
    if (!index) return -1;
    Py_ssize_t value = PyInt_AsSsize_t(index.get());
    index.reset();
    return value;
}

void raise_too_many_values(Py_ssize_t expected) {
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", expected);
}

void raise_need_more_values(Py_ssize_t count) {
    PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", count,
                 count == 1 ? "" : "s");
}

int unpack_end_check(PyObject* extra, Py_ssize_t expected) {
    if (extra) {
        Py_DECREF(extra);
        raise_too_many_values(expected);
        return -1;
    }
    return iteration_finished();
}

int iteration_finished() {
    PyThreadState* thread_state = _PyThreadState_Current;
    PyObject* type = thread_state->curexc_type;
    if (!type) return 0;
    if (!exception_matches(type, PyExc_StopIteration)) return -1;
    PyObject* value = thread_state->curexc_value;
    PyObject* traceback = thread_state->curexc_traceback;
    // The fields are emptied before the references go, because a destructor run by Py_DECREF may
    // execute code that reads or sets the pending exception.
    thread_state->curexc_type = nullptr;
    thread_state->curexc_value = nullptr;
    thread_state->curexc_traceback = nullptr;
    Py_DECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return 0;
}

// PyObject_GetIter only returns objects that have a next operation; should
// one lack it all the same, fail as the interpreter would instead of calling
// through null.
static iternextfunc next_op_of(PyObject* iterator) {
    iternextfunc next = Py_TYPE(iterator)->tp_iternext;
    if (!next)
        PyErr_Format(PyExc_TypeError, "iter() returned non-iterator of type '%.100s'",
                     Py_TYPE(iterator)->tp_name);
    return next;
}

int unpack_pair(PyObject* object, PyObject** first, PyObject** second) {
    const Py_ssize_t expected = 2;
    Ref owned = steal(object);
    PyTypeObject* type = Py_TYPE(object);
    if (type == &PyTuple_Type || type == &PyList_Type) {
        Py_ssize_t size = Py_SIZE(object);
        // Three items give "too many values to unpack (expected 2)", a single one gives "need more
        // than 1 value to unpack".
        if (size != expected) {
            if (size > expected)
                raise_too_many_values(expected);
            else
                raise_need_more_values(size);
            return -1;
        }
        PyObject** items = type == &PyTuple_Type ? tuple_items(object) : list_items(object);
        // Both items get their own reference before owned lets go of the container on return,
        // which may be the last thing keeping them alive.
        Py_INCREF(items[0]);
        Py_INCREF(items[1]);
        *first = items[0];
        *second = items[1];
        return 0;
    }

    Ref iterator = steal(PyObject_GetIter(object));
    // From here on the iterator must itself keep alive whatever it still needs; object may be gone
    // and is not used again.
    owned.reset();
    if (!iterator) return -1;
    iternextfunc next = next_op_of(iterator.get());
    if (!next) return -1;
    Ref value1 = steal(next(iterator.get()));
    Ref value2;
    Py_ssize_t count = 0;
    // The next slot is not called again once it has returned null; count then makes the message
    // say 0 values or 1 value.
    if (value1) {
        count = 1;
        value2 = steal(next(iterator.get()));
    }
    if (!value2) {
        iterator.reset();
        value1.reset();
        // The iterator's own exception, if any, wins over ours.
        if (iteration_finished() == 0) raise_need_more_values(count);
        return -1;
    }
    // Exactly one item more is asked for: the rest of the iterator stays unread.
    int status = unpack_end_check(next(iterator.get()), expected);
    iterator.reset();
    if (status < 0) return -1;
    *first = value1.release();
    *second = value2.release();
    return 0;
}

int iter_begin(PyObject* iterable, IterState* state) {
    *state = IterState{nullptr, nullptr, 0};
    PyTypeObject* type = Py_TYPE(iterable);
    if (type == &PyList_Type || type == &PyTuple_Type) {
        Py_INCREF(iterable);
        state->source = iterable;
        return 0;
    }
    Ref iterator = steal(PyObject_GetIter(iterable));
    if (!iterator) return -1;
    iternextfunc next = next_op_of(iterator.get());
    if (!next) return -1;
    // The state takes ownership only after both checks have passed, so a failed start leaves it
    // empty.
    state->source = iterator.release();
    state->next_op = next;
    return 0;
}

int iter_next_from_iterator(IterState* state, PyObject** item) {
    PyObject* next = state->next_op(state->source);
    if (next) {
        *item = next;
        return 1;
    }
    *item = nullptr;
    PyObject* error = PyErr_Occurred();
    if (!error) return 0;
    // StopIteration is cleared below so that the loop ends with nothing pending; another exception
    // stays set for the caller.
    if (!exception_matches(error, PyExc_StopIteration)) return -1;
    PyErr_Clear();
    return 0;
}

}  // namespace pallorix

/*
 * Adds a constant, tests truth and matches exceptions, answering from an object's exact type or
 * identity where that is enough and asking the interpreter otherwise. exception_matches settles
 * identity first, sends a tuple to exception_matches_tuple, and both leave the test between two
 * classes to subclass_match. That test may run script code, so the pending exception is parked in
 * a SavedException while it lasts.
 */
#include "support/numbers.h"

#include "support/saved_exception.h"

namespace pallorix {

static_assert(PyLong_SHIFT == 30, "the digit fast paths read 30-bit digits");

// Value of a long of one or two digits, read from its digits.
static long long small_long_value(PyObject* object, Py_ssize_t size) {
    const digit* d = reinterpret_cast<PyLongObject*>(object)->ob_digit;
    Py_ssize_t digits = size < 0 ? -size : size;
    // A zero has no digits, so d[0] is read only when the size is not 0.
    long long magnitude = digits == 0 ? 0 : static_cast<long long>(d[0]);
    if (digits == 2) magnitude |= static_cast<long long>(d[1]) << PyLong_SHIFT;
    return size < 0 ? -magnitude : magnitude;
}

PyObject* add_int_constant(PyObject* object, PyObject* constant_object, long constant,
                           int inplace) {
    PyTypeObject* type = Py_TYPE(object);
    if (type == &PyInt_Type) {
        long a = PyInt_AS_LONG(object);
        // Wrap-around addition in unsigned arithmetic; the sign test then
        // tells whether the true sum fits.
        long x =
            static_cast<long>(static_cast<unsigned long>(a) + static_cast<unsigned long>(constant));
        // The sum has overflowed only if x differs in sign from both operands. The largest long
        // plus 1 wraps to the smallest long, both XORs are negative and the long addition takes
        // over; 5 and -3 give 2, which shares the sign of 5 and fits.
        if ((x ^ a) >= 0 || (x ^ constant) >= 0) return PyInt_FromLong(x);
        return PyLong_Type.tp_as_number->nb_add(object, constant_object);
    }
    if (type == &PyLong_Type) {
        Py_ssize_t size = Py_SIZE(object);
        switch (size) {
            case 0:
            case 1:
            case -1:
                // |value| < 2**30 and |constant| <= 2**30: the sum fits a long.
                return PyLong_FromLong(static_cast<long>(small_long_value(object, size)) +
                                       constant);
            case 2:
            case -2:
                // A magnitude below 2**60 plus at most 2**30 stays well inside a long long.
                return PyLong_FromLongLong(small_long_value(object, size) + constant);
            default:
                return PyLong_Type.tp_as_number->nb_add(object, constant_object);
        }
    }
    if (type == &PyFloat_Type) {
        return PyFloat_FromDouble(static_cast<double>(constant) + PyFloat_AS_DOUBLE(object));
    }
    return inplace ? PyNumber_InPlaceAdd(object, constant_object)
                   : PyNumber_Add(object, constant_object);
}

int is_true(PyObject* object) {
    if (object == Py_True) return 1;
    if (object == Py_False || object == Py_None) return 0;
    return PyObject_IsTrue(object);
}

// An old-style class, or a type deriving from BaseException.
static bool is_exception_class(PyObject* object) {
    if (Py_TYPE(object) == &PyClass_Type) return true;
    return PyType_Check(object) && PyType_FastSubclass(reinterpret_cast<PyTypeObject*>(object),
                                                       Py_TPFLAGS_BASE_EXC_SUBCLASS);
}

int subclass_match(PyObject* raised, PyObject* wanted) {
    PyThreadState* thread_state = _PyThreadState_Current;
    SavedException saved = fetch_exception(thread_state);
    int result = PyObject_IsSubclass(raised, wanted);
    if (result == -1) {
        // The result can only say match or no match, so the error is printed here, which also
        // clears it before the saved exception returns.
        PyErr_WriteUnraisable(raised);
        result = 0;
    }
    restore_exception(thread_state, saved);
    return result;
}

int exception_matches_tuple(PyObject* raised, PyObject* tuple) {
    Py_ssize_t size = PyTuple_GET_SIZE(tuple);
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyObject* item = PyTuple_GET_ITEM(tuple, i);
        if (item == raised) return 1;
        if (is_exception_class(item) && subclass_match(raised, item)) return 1;
    }
    return 0;
}

int exception_matches(PyObject* raised, PyObject* wanted) {
    if (raised == wanted) return 1;
    if (is_exception_class(raised)) {
        if (is_exception_class(wanted)) return subclass_match(raised, wanted);
        if (PyTuple_Check(wanted)) return exception_matches_tuple(raised, wanted);
    }
    // Reached when either side is something else, for instance a wanted that is neither an
    // exception class nor a tuple.
    return PyErr_GivenExceptionMatches(raised, wanted);
}

}  // namespace pallorix

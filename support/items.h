// Subscripts, two-name unpacking and the for-loop, with fast paths for
// exact lists and tuples and the interpreter's generic protocol otherwise.
#pragma once

#include "support/python.h"

namespace pallorix {

// object[index]; flags as the script compiler knows them: is_list promises
// an exact list, wraparound counts a negative index from the end,
// boundscheck sends an index out of range to the generic subscript.
PyObject* get_item_int(PyObject* object, Py_ssize_t index, int is_list, int wraparound,
                       int boundscheck);

// object[key]: the mapping slot first, else the sequence slot by index.
PyObject* get_item(PyObject* object, PyObject* key);

// key as a machine index; -1 with an exception pending on failure (ask
// PyErr_Occurred to tell it from the value -1).
Py_ssize_t index_value(PyObject* key);

// a, b = object. Takes over the caller's reference to object on every
// path. 0 with two new references in *first and *second, or -1.
int unpack_pair(PyObject* object, PyObject** first, PyObject** second);

void raise_too_many_values(Py_ssize_t expected);
void raise_need_more_values(Py_ssize_t count);
// extra: one more result of the iterator (taken over, may be null).
int unpack_end_check(PyObject* extra, Py_ssize_t expected);
// 0 when nothing or a StopIteration (now cleared) is pending, else -1.
int iteration_finished();

// The state of one loop. Owns source; next_op null means an index walk.
struct IterState {
    PyObject* source;
    iternextfunc next_op;
    Py_ssize_t position;
};

// 0 and a filled state, or -1 and a state that owns nothing. The caller
// releases its own reference to iterable afterwards, and state->source when
// the loop ends or fails.
int iter_begin(PyObject* iterable, IterState* state);

// The iterator road of iter_next.
int iter_next_from_iterator(IterState* state, PyObject** item);

// 1 and a new reference in *item; 0 at the end (no exception pending);
// -1 on failure (exception pending). *item is null unless 1. Inline: the
// index walk is a few loads per item, less than a call.
inline int iter_next(IterState* state, PyObject** item) {
    if (state->next_op) return iter_next_from_iterator(state, item);
    // The size is read at every step: the loop body may grow or shrink the
    // list.
    PyObject* source = state->source;
    Py_ssize_t position = state->position;
    if (position >= Py_SIZE(source)) {
        *item = nullptr;
        return 0;
    }
    PyObject** items = Py_TYPE(source) == &PyList_Type
                           ? reinterpret_cast<PyListObject*>(source)->ob_item
                           : reinterpret_cast<PyTupleObject*>(source)->ob_item;
    PyObject* next = items[position];
    Py_INCREF(next);
    *item = next;
    state->position = position + 1;
    return 1;
}

}  // namespace pallorix

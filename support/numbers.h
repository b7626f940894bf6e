// Adding a small integer constant, truth tests and exception matching,
// with fast paths for the exact built-in types.
#pragma once

#include "support/python.h"

namespace pallorix {

// object + constant (or += when inplace is non-zero); constant_object is
// the object form of constant, |constant| <= 2**30. New reference or null.
PyObject* add_int_constant(PyObject* object, PyObject* constant_object, long constant, int inplace);

// 1 true, 0 false, -1 failure; True, False and None answered without a call.
int is_true(PyObject* object);

// 1 when the exception class `raised` matches `wanted` (a class or a tuple
// of classes), else 0. Never fails; leaves the pending exception alone.
int exception_matches(PyObject* raised, PyObject* wanted);
// Items that are not exception classes, nested tuples among them, are
// passed over.
int exception_matches_tuple(PyObject* raised, PyObject* tuple);
// PyObject_IsSubclass with the pending exception set aside; an error inside
// it is printed as unraisable and counts as no match.
int subclass_match(PyObject* raised, PyObject* wanted);

}  // namespace pallorix

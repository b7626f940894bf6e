// Calling objects with the interpreter's own results and exceptions, on
// shorter roads where the callable's exact type allows: interpreted
// functions run from an argument array (simple ones in a frame filled
// directly), METH_O builtins through their C function, bound methods taken
// apart. Calls that leave the module run inside the recursion guard.
// Arguments are borrowed; results are new references or null.
#pragma once

#include "support/python.h"

namespace pallorix {

// Generic call: tp_call inside the guard (kwargs may be null); an object
// without tp_call goes to PyObject_Call. A slot that returns null without
// an exception gives SystemError "NULL result without error in PyObject_Call".
PyObject* call_object(PyObject* callable, PyObject* args, PyObject* kwargs);

PyObject* call_one_arg(PyObject* callable, PyObject* arg);
PyObject* call_two_args(PyObject* callable, PyObject* arg1, PyObject* arg2);

// count >= 1 arguments; a bound method is unpacked first.
PyObject* call_with_args(PyObject* callable, PyObject* const* args, Py_ssize_t count);

// function is an exact builtin whose ml_flags include METH_O.
PyObject* call_method_o(PyObject* function, PyObject* arg);
PyObject* call_one_arg_tuple(PyObject* callable, PyObject* arg);

// function is an exact interpreted function; count >= 2.
PyObject* fast_call_function(PyObject* function, PyObject* const* args, Py_ssize_t count);

// count equals the code's co_argcount; the caller is inside the guard.
PyObject* fast_call_frame(PyCodeObject* code, PyObject* const* args, Py_ssize_t count,
                          PyObject* globals);

}  // namespace pallorix

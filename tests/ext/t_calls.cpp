// Wrappers for support/calls and the misbehaving callables its tests need.
#include "support/calls.h"
#include "support/ref.h"
#include "tests/ext/testext.h"

namespace pallorix_test {
namespace {

PyObject* call_object(PyObject*, PyObject* args) {
    // Starting from None makes an omitted kwargs and an explicit None alike: both reach the
    // operation as null.
    PyObject *callable, *call_args, *kwargs = Py_None;
    if (!PyArg_ParseTuple(args, "OO!|O", &callable, &PyTuple_Type, &call_args, &kwargs))
        return nullptr;
    return pallorix::call_object(callable, call_args, kwargs == Py_None ? nullptr : kwargs);
}

PyObject* call_one_arg(PyObject*, PyObject* args) {
    PyObject *callable, *arg;
    if (!PyArg_ParseTuple(args, "OO", &callable, &arg)) return nullptr;
    // Both arguments are borrowed from args, which keeps them alive during the call. The result is
    // handed on unexamined, so a null reaches the interpreter with whatever exception the
    // operation left.
    return pallorix::call_one_arg(callable, arg);
}

PyObject* call_two_args(PyObject*, PyObject* args) {
    PyObject *callable, *arg1, *arg2;
    if (!PyArg_ParseTuple(args, "OOO", &callable, &arg1, &arg2)) return nullptr;
    return pallorix::call_two_args(callable, arg1, arg2);
}

PyObject* call_one_arg_tuple(PyObject*, PyObject* args) {
    PyObject *callable, *arg;
    if (!PyArg_ParseTuple(args, "OO", &callable, &arg)) return nullptr;
    return pallorix::call_one_arg_tuple(callable, arg);
}

// The items of a tuple or list as the C array the operations take; a
// tuple of our own, so that the callee cannot change the array under us.
bool parse_array(PyObject* sequence, pallorix::Ref* fast) {
    // PySequence_Tuple alone would accept any iterable, for instance splitting a string into
    // characters, so other types are refused first.
    if (!PyTuple_Check(sequence) && !PyList_Check(sequence)) {
        PyErr_SetString(PyExc_TypeError, "arguments must be a tuple or a list");
        return false;
    }
    *fast = pallorix::steal(PySequence_Tuple(sequence));
    // False means the conversion failed with its exception set. An exact tuple comes back as the
    // same object with a new reference, while a list is copied.
    return static_cast<bool>(*fast);
}

// call_with_args(callable, arguments): count is the sequence's length.
PyObject* call_with_args(PyObject*, PyObject* args) {
    PyObject *callable, *sequence;
    pallorix::Ref fast;
    // The order matters: sequence has no value until the parsing has succeeded, and || keeps
    // parse_array from running otherwise.
    if (!PyArg_ParseTuple(args, "OO", &callable, &sequence) || !parse_array(sequence, &fast))
        return nullptr;
    // Passes the address of the tuple's own item storage, so fast must outlive the call. For an
    // empty tuple the count is 0 and there is no item at that address to read.
    return pallorix::call_with_args(callable, &PyTuple_GET_ITEM(fast.get(), 0),
                                    PyTuple_GET_SIZE(fast.get()));
}

PyObject* call_method_o(PyObject*, PyObject* args) {
    PyObject *function, *arg;
    if (!PyArg_ParseTuple(args, "O!O", &PyCFunction_Type, &function, &arg)) return nullptr;
    // The flags macro does not check its operand; the O! above has made sure it is a builtin.
    // Without METH_O a builtin expects something else in place of the bare argument, such as an
    // argument tuple.
    if (!(PyCFunction_GET_FLAGS(function) & METH_O)) {
        PyErr_SetString(PyExc_TypeError, "call_method_o needs a METH_O builtin");
        return nullptr;
    }
    return pallorix::call_method_o(function, arg);
}

PyObject* fast_call_function(PyObject*, PyObject* args) {
    PyObject *function, *sequence;
    pallorix::Ref fast;
    // O! admits only Python functions; builtins and bound methods raise TypeError here.
    if (!PyArg_ParseTuple(args, "O!O", &PyFunction_Type, &function, &sequence) ||
        !parse_array(sequence, &fast))
        return nullptr;
    return pallorix::fast_call_function(function, &PyTuple_GET_ITEM(fast.get(), 0),
                                        PyTuple_GET_SIZE(fast.get()));
}

// fast_call_frame(code, arguments, globals), inside the guard as its
// callers are. A count other than co_argcount would write past the slots.
PyObject* fast_call_frame(PyObject*, PyObject* args) {
    PyObject *code, *sequence, *globals;
    pallorix::Ref fast;
    if (!PyArg_ParseTuple(args, "O!OO!", &PyCode_Type, &code, &sequence, &PyDict_Type, &globals) ||
        !parse_array(sequence, &fast))
        return nullptr;
    // The cast relies on the O! check against PyCode_Type.
    PyCodeObject* code_object = reinterpret_cast<PyCodeObject*>(code);
    Py_ssize_t count = PyTuple_GET_SIZE(fast.get());
    // Defaults belong to the function object, not to the code. For def f(a, b=1) co_argcount is 2,
    // so a single argument is refused here.
    if (count != code_object->co_argcount) {
        PyErr_SetString(PyExc_ValueError, "count must equal co_argcount");
        return nullptr;
    }
    // On failure the exception is set and the recursion depth is already back down, so this exit
    // must not call Py_LeaveRecursiveCall.
    if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
    PyObject* result =
        pallorix::fast_call_frame(code_object, &PyTuple_GET_ITEM(fast.get(), 0), count, globals);
    // Runs for a null result too, which is why the result is kept in a variable first; skipping it
    // would leave the depth one too high.
    Py_LeaveRecursiveCall();
    return result;
}

// A METH_O builtin that fails without saying why.
PyObject* null_o(PyObject*, PyObject*) { return nullptr; }

// A type whose call slot fails without saying why.
PyObject* null_call(PyObject*, PyObject*, PyObject*) { return nullptr; }

// Only the name and sizes are given here; the slots left out start as zero, and add_types fills
// the ones needed.
PyTypeObject NullCallType = {
    PyVarObject_HEAD_INIT(nullptr, 0) "_pallorix_test.NullCall",
    sizeof(PyObject),
    0,
};

// The slots are set before add_type gets the type. tp_new has to be explicit because a static type
// based directly on object does not inherit it, and NullCall() could then make no instance.
int add_types(PyObject* module) {
    NullCallType.tp_flags = Py_TPFLAGS_DEFAULT;
    NullCallType.tp_call = null_call;
    NullCallType.tp_new = PyType_GenericNew;
    return add_type(module, &NullCallType, "NullCall");
}

// METH_O on null_o is also what lets it through the flag test in call_method_o. The all-null entry
// ends the table.
PyMethodDef methods[] = {
    {"call_object", call_object, METH_VARARGS, nullptr},
    {"call_one_arg", call_one_arg, METH_VARARGS, nullptr},
    {"call_two_args", call_two_args, METH_VARARGS, nullptr},
    {"call_with_args", call_with_args, METH_VARARGS, nullptr},
    {"call_method_o", call_method_o, METH_VARARGS, nullptr},
    {"call_one_arg_tuple", call_one_arg_tuple, METH_VARARGS, nullptr},
    {"fast_call_function", fast_call_function, METH_VARARGS, nullptr},
    {"fast_call_frame", fast_call_frame, METH_VARARGS, nullptr},
    {"null_o", null_o, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
TEST_GROUP(methods, add_types);

}  // namespace
}  // namespace pallorix_test

#include "support/calls.h"

#include <cstring>

#include "support/ref.h"
#include "support/state.h"

namespace pallorix {

namespace {

const char recursion_where[] = " while calling a Python object";

// Only this set of flags lets a frame be filled past argument matching:
// CO_OPTIMIZED | CO_NEWLOCALS | CO_NOFREE and nothing else.
const int simple_function_flags = CO_OPTIMIZED | CO_NEWLOCALS | CO_NOFREE;
static_assert(simple_function_flags == 0x43, "flags of a plain positional function");

// The interpreter's recursion guard, spelled out. The depth is read from
// the current thread state at each use: the called code may have run other
// threads in between, but we come back on our own. Non-zero: refused; the
// interpreter has set its error and taken the depth back itself, so the
// caller must not leave.
int enter_call() {
    if (++_PyThreadState_Current->recursion_depth > _Py_CheckRecursionLimit)
        return _Py_CheckRecursiveCall(recursion_where);
    return 0;
}

void leave_call() { --_PyThreadState_Current->recursion_depth; }

void raise_null_result() {
    PyErr_SetString(PyExc_SystemError, "NULL result without error in PyObject_Call");
}

// A slot that gives null must have said why.
PyObject* checked_result(PyObject* result) {
    if (!result && !PyErr_Occurred()) raise_null_result();
    return result;
}

// An exact interpreted function with its arguments in an array, inside the
// guard: simple ones straight into a frame, the rest through the
// interpreter's argument matching.
PyObject* call_function_array(PyObject* function, PyObject* const* args, Py_ssize_t count) {
    PyFunctionObject* f = reinterpret_cast<PyFunctionObject*>(function);
    PyCodeObject* code = reinterpret_cast<PyCodeObject*>(f->func_code);
    PyObject* globals = f->func_globals;
    PyObject* defaults = f->func_defaults;
    PyObject* closure = f->func_closure;
    if (enter_call()) return nullptr;
    PyObject* result;
    if (code->co_flags == simple_function_flags && !defaults && code->co_argcount == count) {
        result = fast_call_frame(code, args, count, globals);
    } else {
        PyObject** defs = nullptr;
        int defc = 0;
        if (defaults) {
            defs = &PyTuple_GET_ITEM(defaults, 0);
            defc = static_cast<int>(PyTuple_GET_SIZE(defaults));
        }
        // The interpreter only reads the array.
        result = PyEval_EvalCodeEx(code, globals, nullptr, const_cast<PyObject**>(args),
                                   static_cast<int>(count), nullptr, 0, defs, defc, closure);
    }
    leave_call();
    return result;
}

// Any callable, no bound method taken apart here: the shortest road its
// exact type allows.
PyObject* call_positional(PyObject* callable, PyObject* const* args, Py_ssize_t count) {
    if (count == 1) return call_one_arg(callable, args[0]);
    if (Py_TYPE(callable) == &PyFunction_Type) return fast_call_function(callable, args, count);
    Ref tuple = steal(PyTuple_New(count));
    if (!tuple) return nullptr;
    for (Py_ssize_t i = 0; i < count; ++i) {
        Py_INCREF(args[i]);
        PyTuple_SET_ITEM(tuple.get(), i, args[i]);
    }
    return call_object(callable, tuple.get(), nullptr);
}

}  // namespace

PyObject* call_object(PyObject* callable, PyObject* args, PyObject* kwargs) {
    ternaryfunc call = Py_TYPE(callable)->tp_call;
    if (!call) return PyObject_Call(callable, args, kwargs);  // reports "not callable"
    if (enter_call()) return nullptr;
    PyObject* result = call(callable, args, kwargs);
    leave_call();
    return checked_result(result);
}

PyObject* call_method_o(PyObject* function, PyObject* arg) {
    PyCFunction c_function = PyCFunction_GET_FUNCTION(function);
    PyObject* self = PyCFunction_GET_SELF(function);
    if (enter_call()) return nullptr;
    PyObject* result = c_function(self, arg);
    leave_call();
    return checked_result(result);
}

PyObject* call_one_arg_tuple(PyObject* callable, PyObject* arg) {
    Ref tuple = steal(PyTuple_New(1));
    if (!tuple) return nullptr;
    Py_INCREF(arg);
    PyTuple_SET_ITEM(tuple.get(), 0, arg);
    return call_object(callable, tuple.get(), nullptr);
}

PyObject* call_one_arg(PyObject* callable, PyObject* arg) {
    PyTypeObject* type = Py_TYPE(callable);
    if (type == &PyFunction_Type) return call_function_array(callable, &arg, 1);
    if (type == &PyCFunction_Type && (PyCFunction_GET_FLAGS(callable) & METH_O))
        return call_method_o(callable, arg);
    return call_one_arg_tuple(callable, arg);
}

PyObject* call_two_args(PyObject* callable, PyObject* arg1, PyObject* arg2) {
    if (Py_TYPE(callable) == &PyFunction_Type) {
        PyObject* args[2] = {arg1, arg2};
        return call_function_array(callable, args, 2);
    }
    // Declared first, so released after the tuple.
    Ref keep = borrow(callable);
    Ref tuple = steal(PyTuple_New(2));
    if (!tuple) return nullptr;
    Py_INCREF(arg1);
    PyTuple_SET_ITEM(tuple.get(), 0, arg1);
    Py_INCREF(arg2);
    PyTuple_SET_ITEM(tuple.get(), 1, arg2);
    return call_object(callable, tuple.get(), nullptr);
}

PyObject* call_with_args(PyObject* callable, PyObject* const* args, Py_ssize_t count) {
    if (Py_TYPE(callable) != &PyMethod_Type || !PyMethod_GET_SELF(callable))
        return call_positional(callable, args, count);

    // A bound method: its function gets the bound object as first argument
    // and with it the function's own shorter roads.
    Ref self = borrow(PyMethod_GET_SELF(callable));
    Ref function = borrow(PyMethod_GET_FUNCTION(callable));
    if (count == 1) return call_two_args(function.get(), self.get(), args[0]);

    const Py_ssize_t local_capacity = 8;
    PyObject* local[local_capacity];
    Py_ssize_t total = count + 1;
    PyObject** list = total <= local_capacity ? local : PyMem_New(PyObject*, total);
    if (!list) return PyErr_NoMemory();
    list[0] = self.get();
    std::memcpy(list + 1, args, static_cast<size_t>(count) * sizeof(PyObject*));
    PyObject* result = call_positional(function.get(), list, total);
    if (list != local) PyMem_Free(list);
    return result;
}

PyObject* fast_call_function(PyObject* function, PyObject* const* args, Py_ssize_t count) {
    return call_function_array(function, args, count);
}

PyObject* fast_call_frame(PyCodeObject* code, PyObject* const* args, Py_ssize_t count,
                          PyObject* globals) {
    PyThreadState* thread_state = _PyThreadState_Current;
    Ref frame =
        steal(reinterpret_cast<PyObject*>(PyFrame_New(thread_state, code, globals, nullptr)));
    if (!frame) return nullptr;
    PyObject** slots = reinterpret_cast<PyObject**>(reinterpret_cast<char*>(frame.get()) +
                                                    support.frame_locals_offset);
    for (Py_ssize_t i = 0; i < count; ++i) {
        Py_INCREF(args[i]);
        slots[i] = args[i];
    }
    PyObject* result = PyEval_EvalFrameEx(reinterpret_cast<PyFrameObject*>(frame.get()), 0);
    // The frame's teardown releases its locals, which may run code of any
    // depth; count it as the interpreter does.
    ++thread_state->recursion_depth;
    frame.reset();
    --thread_state->recursion_depth;
    return result;
}

}  // namespace pallorix

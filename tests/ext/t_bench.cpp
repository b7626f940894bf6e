// bench_op(name, n, *args): runs one operation n times in a tight C loop and
// returns the seconds it took, so that the fast paths and the interpreter's
// generic calls are timed without the wrapper's own cost. Each name is a
// fast path of the support layer or the generic road it is measured
// against; bench/bench_ops.py pairs them.
#include <cstring>
#include <ctime>

#include "support/calls.h"
#include "support/items.h"
#include "support/names.h"
#include "support/numbers.h"
#include "support/ref.h"
#include "support/state.h"
#include "tests/ext/testext.h"

using pallorix::support;

namespace pallorix_test {
namespace {

double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Each body runs its operation n times; 0, or -1 with the exception set.
// The result of every round is released in that round.
using Body = int (*)(PyObject* const* args, Py_ssize_t n);

// Releases a result; false (and the exception stays) when there was none.
bool drop(PyObject* result) {
    if (!result) return false;
    Py_DECREF(result);
    return true;
}

int noop(PyObject* const* args, Py_ssize_t n) {
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_INCREF(args[0]);
        Py_DECREF(args[0]);
    }
    return 0;
}

// (callable, arg...): call_with_args with the arguments after the callable.
template <Py_ssize_t count>
int call_with_args(PyObject* const* args, Py_ssize_t n) {
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!drop(pallorix::call_with_args(args[0], args + 1, count))) return -1;
    return 0;
}

// (callable, arg...): PyObject_Call with a new argument tuple each time.
template <Py_ssize_t count>
int object_call(PyObject* const* args, Py_ssize_t n) {
    for (Py_ssize_t i = 0; i < n; ++i) {
        pallorix::Ref tuple = pallorix::steal(PyTuple_New(count));
        if (!tuple) return -1;
        for (Py_ssize_t k = 0; k < count; ++k) {
            Py_INCREF(args[k + 1]);
            PyTuple_SET_ITEM(tuple.get(), k, args[k + 1]);
        }
        if (!drop(PyObject_Call(args[0], tuple.get(), nullptr))) return -1;
    }
    return 0;
}

int call_one_arg(PyObject* const* args, Py_ssize_t n) {
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!drop(pallorix::call_one_arg(args[0], args[1]))) return -1;
    return 0;
}

int call_function_obj_args(PyObject* const* args, Py_ssize_t n) {
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!drop(PyObject_CallFunctionObjArgs(args[0], args[1], nullptr))) return -1;
    return 0;
}

// (sequence, index as an int)
int get_item_int(PyObject* const* args, Py_ssize_t n) {
    Py_ssize_t index = PyInt_AsSsize_t(args[1]);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!drop(pallorix::get_item_int(args[0], index, 0, 0, 1))) return -1;
    return 0;
}

int sequence_get_item(PyObject* const* args, Py_ssize_t n) {
    Py_ssize_t index = PyInt_AsSsize_t(args[1]);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!drop(PySequence_GetItem(args[0], index))) return -1;
    return 0;
}

// (object, key)
int get_item(PyObject* const* args, Py_ssize_t n) {
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!drop(pallorix::get_item(args[0], args[1]))) return -1;
    return 0;
}

int object_get_item(PyObject* const* args, Py_ssize_t n) {
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!drop(PyObject_GetItem(args[0], args[1]))) return -1;
    return 0;
}

// (name): the module global, else the builtin, of the namespace that
// setup() gave the support layer.
int get_global(PyObject* const* args, Py_ssize_t n) {
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!drop(pallorix::get_global(args[0]))) return -1;
    return 0;
}

int dict_then_getattr(PyObject* const* args, Py_ssize_t n) {
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* found = PyDict_GetItem(support.module_dict, args[0]);
        if (found) {
            Py_INCREF(found);
        } else {
            found = PyObject_GetAttr(support.builtins_module, args[0]);
        }
        if (!drop(found)) return -1;
    }
    return 0;
}

int dict_then_builtins_dict(PyObject* const* args, Py_ssize_t n) {
    PyObject* builtins_dict = PyModule_GetDict(support.builtins_module);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* found = PyDict_GetItem(support.module_dict, args[0]);
        if (found) {
            Py_INCREF(found);
        } else {
            found = PyObject_GetItem(builtins_dict, args[0]);
        }
        if (!drop(found)) return -1;
    }
    return 0;
}

// (number, 1): number + 1
int add_int_constant(PyObject* const* args, Py_ssize_t n) {
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!drop(pallorix::add_int_constant(args[0], args[1], 1, 0))) return -1;
    return 0;
}

int number_add(PyObject* const* args, Py_ssize_t n) {
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!drop(PyNumber_Add(args[0], args[1]))) return -1;
    return 0;
}

// (pair): a, b = pair
int unpack_pair(PyObject* const* args, Py_ssize_t n) {
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_INCREF(args[0]);  // taken over by the operation
        PyObject *first, *second;
        if (pallorix::unpack_pair(args[0], &first, &second) < 0) return -1;
        Py_DECREF(first);
        Py_DECREF(second);
    }
    return 0;
}

int iterator_unpack(PyObject* const* args, Py_ssize_t n) {
    for (Py_ssize_t i = 0; i < n; ++i) {
        pallorix::Ref iterator = pallorix::steal(PyObject_GetIter(args[0]));
        if (!iterator) return -1;
        pallorix::Ref first = pallorix::steal(PyIter_Next(iterator.get()));
        pallorix::Ref second = pallorix::steal(PyIter_Next(iterator.get()));
        pallorix::Ref extra = pallorix::steal(PyIter_Next(iterator.get()));
        if (!first || !second || extra || PyErr_Occurred()) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "not a pair");
            return -1;
        }
    }
    return 0;
}

// (iterable): one whole loop per round.
int loop(PyObject* const* args, Py_ssize_t n) {
    for (Py_ssize_t i = 0; i < n; ++i) {
        pallorix::IterState loop_state;
        if (pallorix::iter_begin(args[0], &loop_state) < 0) return -1;
        pallorix::Ref source = pallorix::steal(loop_state.source);
        for (;;) {
            PyObject* item;
            int more = pallorix::iter_next(&loop_state, &item);
            if (more < 0) return -1;
            if (more == 0) break;
            Py_DECREF(item);
        }
    }
    return 0;
}

int iterator_loop(PyObject* const* args, Py_ssize_t n) {
    for (Py_ssize_t i = 0; i < n; ++i) {
        pallorix::Ref iterator = pallorix::steal(PyObject_GetIter(args[0]));
        if (!iterator) return -1;
        while (PyObject* item = PyIter_Next(iterator.get())) Py_DECREF(item);
        if (PyErr_Occurred()) return -1;
    }
    return 0;
}

struct Operation {
    const char* name;
    Py_ssize_t arg_count;
    Body body;
};

const Operation operations[] = {
    {"noop", 1, noop},
    {"call_with_args/1", 2, call_with_args<1>},
    {"call_with_args/2", 3, call_with_args<2>},
    {"PyObject_Call/1", 2, object_call<1>},
    {"PyObject_Call/2", 3, object_call<2>},
    {"call_one_arg", 2, call_one_arg},
    {"PyObject_CallFunctionObjArgs", 2, call_function_obj_args},
    {"get_item_int", 2, get_item_int},
    {"PySequence_GetItem", 2, sequence_get_item},
    {"get_item", 2, get_item},
    {"PyObject_GetItem", 2, object_get_item},
    {"get_global", 1, get_global},
    {"PyDict_GetItem+PyObject_GetAttr", 1, dict_then_getattr},
    {"PyDict_GetItem+PyObject_GetItem", 1, dict_then_builtins_dict},
    {"add_int_constant", 2, add_int_constant},
    {"PyNumber_Add", 2, number_add},
    {"unpack_pair", 1, unpack_pair},
    {"PyObject_GetIter+3*PyIter_Next", 1, iterator_unpack},
    {"iter_begin/iter_next", 1, loop},
    {"PyObject_GetIter/PyIter_Next", 1, iterator_loop},
};

PyObject* bench_op(PyObject*, PyObject* args) {
    Py_ssize_t given = PyTuple_GET_SIZE(args);
    const char* name;
    Py_ssize_t n;
    if (given < 2) {
        PyErr_SetString(PyExc_TypeError, "bench_op(name, n, *args)");
        return nullptr;
    }
    // The name's characters belong to the string object, which args holds.
    pallorix::Ref head = pallorix::steal(PyTuple_GetSlice(args, 0, 2));
    if (!head || !PyArg_ParseTuple(head.get(), "sn", &name, &n)) return nullptr;
    for (const Operation& op : operations) {
        if (std::strcmp(op.name, name) != 0) continue;
        if (given - 2 != op.arg_count) {
            PyErr_Format(PyExc_TypeError, "%s takes %zd arguments", name, op.arg_count);
            return nullptr;
        }
        PyObject* const* op_args = &PyTuple_GET_ITEM(args, 2);
        double start = now();
        if (op.body(op_args, n) < 0) return nullptr;
        return PyFloat_FromDouble(now() - start);
    }
    PyErr_Format(PyExc_ValueError, "no operation %s", name);
    return nullptr;
}

PyMethodDef methods[] = {
    {"bench_op", bench_op, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
TEST_GROUP(methods, nullptr);

}  // namespace
}  // namespace pallorix_test

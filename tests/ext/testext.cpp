#include "tests/ext/testext.h"

#include <cstddef>

#include "module/state.h"
#include "module/version.h"
#include "support/ref.h"

using pallorix::state;

namespace pallorix_test {

static MethodGroup* groups = nullptr;

MethodGroup::MethodGroup(PyMethodDef* methods_, int (*add_types_)(PyObject*))
    : methods(methods_), add_types(add_types_), next(groups) {
    groups = this;
}

int add_type(PyObject* module, PyTypeObject* type, const char* name) {
    if (PyType_Ready(type) < 0) return -1;
    Py_INCREF(type);
    return PyModule_AddObject(module, name, reinterpret_cast<PyObject*>(type));
}

PyObject* ssize(Py_ssize_t value) { return PyInt_FromSsize_t(value); }

static void replace(PyObject** field, PyObject* value) {
    PyObject* old = *field;
    Py_XINCREF(value);
    *field = value;
    Py_XDECREF(old);
}

// setup(module, builtins, runtime): points the support layer's state at the
// given objects (runtime None leaves runtime_module empty) and makes the
// constants the way start-up does.
static PyObject* setup(PyObject*, PyObject* args) {
    PyObject* module;
    PyObject* builtins;
    PyObject* runtime;
    if (!PyArg_ParseTuple(args, "OOO", &module, &builtins, &runtime)) return nullptr;
    if (!state.empty_tuple) {
        state.empty_tuple = PyTuple_New(0);
        state.empty_bytes = PyString_FromStringAndSize("", 0);
        state.int_one = PyInt_FromLong(1);
        state.int_minus_one = PyInt_FromLong(-1);
        if (!state.empty_tuple || !state.empty_bytes || !state.int_one || !state.int_minus_one)
            return nullptr;
        for (const pallorix::StringConstant* c = pallorix::string_constant_table; c->target; ++c)
            if (pallorix::make_string_constant(*c) < 0) return nullptr;
        state.frame_locals_offset =
            PyFrame_Type.tp_basicsize - static_cast<Py_ssize_t>(sizeof(PyObject*));
    }
    replace(&state.module, module);
    replace(&state.module_dict, PyModule_Check(module) ? PyModule_GetDict(module) : nullptr);
    replace(&state.builtins_module, builtins);
    replace(&state.runtime_module, runtime == Py_None ? nullptr : runtime);
    Py_RETURN_NONE;
}

// constants(): the table's objects in table order.
static PyObject* constants(PyObject*, PyObject*) {
    pallorix::Ref list = pallorix::steal(PyList_New(0));
    if (!list) return nullptr;
    for (const pallorix::StringConstant* c = pallorix::string_constant_table; c->target; ++c) {
        PyObject* item = *c->target ? *c->target : Py_None;
        if (PyList_Append(list.get(), item) < 0) return nullptr;
    }
    return list.release();
}

static PyObject* check_host_version(PyObject*, PyObject* args) {
    const char* text;
    if (!PyArg_ParseTuple(args, "s", &text)) return nullptr;
    int status = pallorix::check_host_version(text);
    if (status == 0) return PyInt_FromLong(0);
    // Negative: hand back the status and the exception left pending.
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    PyObject* result = Py_BuildValue("(iO)", status, value ? value : Py_None);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return result;
}

static PyObject* frame_layout(PyObject*, PyObject*) {
    return Py_BuildValue("(nn)", state.frame_locals_offset,
                         static_cast<Py_ssize_t>(offsetof(PyFrameObject, f_localsplus)));
}

static PyObject* recursion_depth(PyObject*, PyObject*) {
    return PyInt_FromLong(_PyThreadState_Current->recursion_depth);
}

static PyMethodDef core_methods[] = {
    {"setup", setup, METH_VARARGS, nullptr},
    {"constants", constants, METH_NOARGS, nullptr},
    {"check_host_version", check_host_version, METH_VARARGS, nullptr},
    {"frame_layout", frame_layout, METH_NOARGS, nullptr},
    {"recursion_depth", recursion_depth, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
TEST_GROUP(core_methods, nullptr);

}  // namespace pallorix_test

extern "C" __attribute__((visibility("default"))) void init_pallorix_test(void) {
    static PyMethodDef none[] = {{nullptr, nullptr, 0, nullptr}};
    PyObject* module = Py_InitModule4_64("_pallorix_test", none, nullptr, nullptr, 1013);
    if (!module) return;
    for (auto* group = pallorix_test::groups; group; group = group->next) {
        for (PyMethodDef* def = group->methods; def->ml_name; ++def) {
            pallorix::Ref function = pallorix::steal(PyCFunction_NewEx(def, nullptr, nullptr));
            if (!function || PyModule_AddObject(module, def->ml_name, function.release()) < 0)
                return;
        }
        if (group->add_types && group->add_types(module) < 0) return;
    }
}

#include "tests/ext/testext.h"

#include <cstddef>

#include "support/ref.h"
#include "support/state.h"

using pallorix::support;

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

// What the support layer's records name as their source, in place of the
// module's file.
static const char stand_in_source[] = "tests/ext/testext.cpp";

// setup(module, builtins, runtime): sets the support layer's state up as
// the module's start-up does, with the given objects (runtime None leaves
// runtime_module empty). The parts that need no object are made once.
static PyObject* setup(PyObject*, PyObject* args) {
    PyObject* module;
    PyObject* builtins;
    PyObject* runtime;
    if (!PyArg_ParseTuple(args, "OOO", &module, &builtins, &runtime)) return nullptr;
    if (!support.empty_tuple) {
        pallorix::set_up_layout(stand_in_source);
        if (pallorix::make_empty_tuple() < 0 || pallorix::make_empty_bytes() < 0 ||
            pallorix::make_support_names() < 0)
            return nullptr;
    }
    // Given objects cannot fail to attach; a module's namespace can.
    pallorix::attach_module(module);
    if (pallorix::attach_module_dict() < 0) return nullptr;
    pallorix::attach_builtins_module(builtins);
    pallorix::attach_runtime_module(runtime == Py_None ? nullptr : runtime);
    Py_RETURN_NONE;
}

static PyObject* frame_layout(PyObject*, PyObject*) {
    return Py_BuildValue("(nn)", support.frame_locals_offset,
                         static_cast<Py_ssize_t>(offsetof(PyFrameObject, f_localsplus)));
}

static PyObject* recursion_depth(PyObject*, PyObject*) {
    return PyInt_FromLong(_PyThreadState_Current->recursion_depth);
}

static PyMethodDef core_methods[] = {
    {"setup", setup, METH_VARARGS, nullptr},
    {"frame_layout", frame_layout, METH_NOARGS, nullptr},
    {"recursion_depth", recursion_depth, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
TEST_GROUP(core_methods, nullptr);

}  // namespace pallorix_test

extern "C" __attribute__((visibility("default"))) void init_pallorix_test(void) {
    static PyMethodDef none[] = {{nullptr, nullptr, 0, nullptr}};
    PyObject* module =
        Py_InitModule4_64("_pallorix_test", none, nullptr, nullptr, PYTHON_API_VERSION);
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

// Wrappers for support/names and the odd attribute types its tests need.
#include "support/names.h"
#include "tests/ext/testext.h"

namespace pallorix_test {
namespace {

PyObject* get_attr(PyObject*, PyObject* args) {
    PyObject *object, *name;
    if (!PyArg_ParseTuple(args, "OS", &object, &name)) return nullptr;
    return pallorix::get_attr(object, name);
}

PyObject* get_builtin(PyObject*, PyObject* name) { return pallorix::get_builtin(name); }
PyObject* get_global(PyObject*, PyObject* name) { return pallorix::get_global(name); }

PyObject* import_module(PyObject*, PyObject* args) {
    PyObject *name, *from_list;
    int level;
    if (!PyArg_ParseTuple(args, "SOi", &name, &from_list, &level)) return nullptr;
    return pallorix::import_module(name, from_list == Py_None ? nullptr : from_list, level);
}

// Only the old C-string slot: answers every attribute with the characters
// it was given, so a test sees what reached the slot.
PyObject* getattr_only_getattr(PyObject*, char* name) {
    if (name[0] == 'x') {
        PyErr_SetString(PyExc_AttributeError, "GetattrOnly refuses names starting with x");
        return nullptr;
    }
    return PyString_FromFormat("got:%s", name);
}

PyTypeObject GetattrOnlyType = {
    PyVarObject_HEAD_INIT(nullptr, 0) "_pallorix_test.GetattrOnly",
    sizeof(PyObject),
    0,
};

// Neither attribute slot (cleared after PyType_Ready, which would inherit
// object's): the generic fetch must report it.
PyTypeObject NoGetattrType = {
    PyVarObject_HEAD_INIT(nullptr, 0) "_pallorix_test.NoGetattr",
    sizeof(PyObject),
    0,
};

int add_types(PyObject* module) {
    GetattrOnlyType.tp_flags = Py_TPFLAGS_DEFAULT;
    GetattrOnlyType.tp_getattr = getattr_only_getattr;
    GetattrOnlyType.tp_new = PyType_GenericNew;
    if (add_type(module, &GetattrOnlyType, "GetattrOnly") < 0) return -1;
    NoGetattrType.tp_flags = Py_TPFLAGS_DEFAULT;
    NoGetattrType.tp_new = PyType_GenericNew;
    if (add_type(module, &NoGetattrType, "NoGetattr") < 0) return -1;
    NoGetattrType.tp_getattr = nullptr;
    NoGetattrType.tp_getattro = nullptr;
    return 0;
}

PyMethodDef methods[] = {
    {"get_attr", get_attr, METH_VARARGS, nullptr},
    {"get_builtin", get_builtin, METH_O, nullptr},
    {"get_global", get_global, METH_O, nullptr},
    {"import_module", import_module, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
TEST_GROUP(methods, add_types);

}  // namespace
}  // namespace pallorix_test

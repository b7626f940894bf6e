/*
 * Resolves builtin names and runs imports through the builtins module: get_attr does the fetching
 * for both get_builtin and import_module, so support.builtins_module must be set before either
 * runs.
 */
#include "support/names.h"

#include "support/ref.h"

namespace pallorix {

PyObject* get_attr(PyObject* object, PyObject* name) {
    PyTypeObject* type = Py_TYPE(object);
    if (type->tp_getattro) return type->tp_getattro(object, name);
    if (type->tp_getattr) return type->tp_getattr(object, PyString_AS_STRING(name));
    return PyObject_GetAttr(object, name);
}

static void raise_name_error(PyObject* name) {
    PyErr_Format(PyExc_NameError, "name '%.200s' is not defined", PyString_AS_STRING(name));
}

PyObject* get_builtin(PyObject* name) {
    PyObject* result = get_attr(support.builtins_module, name);
    // Whatever the fetch raised, the script sees a NameError.
    if (!result) raise_name_error(name);
    return result;
}

PyObject* import_module(PyObject* name, PyObject* from_list, int level) {
    // get_attr is used instead of get_builtin, so a missing __import__ keeps the error of the
    // fetch and does not become a NameError.
    Ref import = steal(get_attr(support.builtins_module, support.dunder_import));
    if (!import) return nullptr;
    Ref empty_list;
    if (!from_list) {
        // empty_list owns the new list until the call is over; from_list itself is only a borrowed
        // pointer.
        empty_list = steal(PyList_New(0));
        if (!empty_list) return nullptr;
        from_list = empty_list.get();
    }
    Ref locals = steal(PyDict_New());
    if (!locals) return nullptr;
    Ref level_object = steal(PyInt_FromLong(level));
    if (!level_object) return nullptr;
    PyObject* result =
        PyObject_CallFunctionObjArgs(import.get(), name, support.module_dict, locals.get(),
                                     from_list, level_object.get(), nullptr);
    level_object.reset();
    return result;
}

}  // namespace pallorix

// Global names and imports with the semantics of a script at module level.
// Arguments are borrowed; results are new references, or null with the
// interpreter's exception set. Names are interned byte strings.
#pragma once

#include "support/python.h"
#include "support/state.h"

namespace pallorix {

// The type's tp_getattro, else its tp_getattr with the name's characters,
// else PyObject_GetAttr; the slot's result and exception pass unchanged.
PyObject* get_attr(PyObject* object, PyObject* name);

// An attribute of the builtins module; any failure becomes
// NameError "name '%.200s' is not defined".
PyObject* get_builtin(PyObject* name);

// module_dict first (a lookup that never raises), then get_builtin.
// Inline: a hit is one dictionary lookup, and the job's every variable
// read is one.
inline PyObject* get_global(PyObject* name) {
    PyObject* result = PyDict_GetItem(support.module_dict, name);
    if (!result) return get_builtin(name);
    Py_INCREF(result);
    return result;
}

// Calls the builtin __import__ (fetched anew each time) with the name, our
// namespace (module_dict, which must be set) as globals, a new empty dict
// as locals, the from-list (a new empty list when null) and the level.
PyObject* import_module(PyObject* name, PyObject* from_list, int level);

}  // namespace pallorix

/*
 * Holds the one process-wide support object and the functions that fill, empty and swap it. Object
 * fields change through take or hold, which turn a null result into -1. attach_module must come
 * before attach_module_dict, which reads the module back from the state.
 */
#include "support/state.h"

namespace pallorix {

SupportState support;

namespace {

// The field holds `value` (a reference of its own, taken over) before its
// old one is released.
int take(PyObject** field, PyObject* value) {
    PyObject* old = *field;
    *field = value;
    // The release may run a destructor that reads the state, so the field must already hold its
    // new value.
    Py_XDECREF(old);
    return value ? 0 : -1;
}

int hold(PyObject** field, PyObject* value) {
    // Counted before take releases the old value, so attaching the same object again cannot free
    // it.
    Py_XINCREF(value);
    return take(field, value);
}

}  // namespace

void set_up_layout(const char* source_path) {
    support.source_path = source_path;
    support.frame_locals_offset =
        PyFrame_Type.tp_basicsize - static_cast<Py_ssize_t>(sizeof(PyObject*));
}

int make_empty_tuple() { return take(&support.empty_tuple, PyTuple_New(0)); }
int make_empty_bytes() { return take(&support.empty_bytes, PyString_FromStringAndSize("", 0)); }

int attach_module(PyObject* module) { return hold(&support.module, module); }
int attach_module_dict() { return hold(&support.module_dict, PyModule_GetDict(support.module)); }
int attach_builtins_module(PyObject* builtins) { return hold(&support.builtins_module, builtins); }
int attach_runtime_module(PyObject* runtime) { return hold(&support.runtime_module, runtime); }

void detach_module() { take(&support.module, nullptr); }

int make_support_names() {
    if (take(&support.dunder_import, PyString_InternFromString("__import__")) < 0) return -1;
    return take(&support.cline_in_traceback, PyString_InternFromString("cline_in_traceback"));
}

SupportState set_aside_state() {
    SupportState saved = support;
    support = SupportState();
    support.code_cache = saved.code_cache;
    return saved;
}

void put_back_state(const SupportState& saved) {
    // Read before the overwrite: an insertion since `saved` was taken may have moved the entries
    // array, leaving the pointer in `saved` stale.
    TracebackCodeCache cache = support.code_cache;
    support = saved;
    support.code_cache = cache;
}

}  // namespace pallorix

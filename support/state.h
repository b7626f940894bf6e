// SupportState: what the support operations read of the process-wide
// state. The module's start-up fills it once; the fields then stay for the
// rest of the process (only `module` is given up, by the module's failure
// exit).
#pragma once

#include <cstdint>

#include "support/python.h"

namespace pallorix {

struct TracebackCodeEntry {
    PyCodeObject* code_object;  // owned by the cache, never released
    int32_t line_key;
};

// Sorted by line_key; grows by 64 entries; entries are never removed.
struct TracebackCodeCache {
    int32_t entry_count;
    int32_t entry_capacity;
    TracebackCodeEntry* entries;
};

struct SupportState {
    PyObject* module;           // the module the operations work for
    PyObject* module_dict;      // its namespace: the globals of get_global
    PyObject* builtins_module;  // "__builtin__"
    PyObject* runtime_module;   // "native_runtime", shared by name
    PyObject* empty_tuple;      // parts of every record's code object
    PyObject* empty_bytes;
    // The names the operations use themselves, interned; null until the
    // module has made them.
    PyObject* dunder_import;       // "__import__"
    PyObject* cline_in_traceback;  // the runtime switch
    TracebackCodeCache code_cache;
    Py_ssize_t frame_locals_offset;  // where a frame's local slots begin
    const char* source_path;         // shown in a record with its source line
};

extern SupportState support;

}  // namespace pallorix

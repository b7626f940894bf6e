// SupportState: what the support operations read of the process-wide
// state. Each entry of the module fills it anew at start-up; the objects
// then stay for the rest of the process (only `module` is given up, by the
// module's failure exit).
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

// An entry's state is the one it makes itself. set_aside_state() hands
// back the state as it stands and empties every field but the code cache,
// which all entries share (its entries are keyed by line and never
// removed); put_back_state() restores a state set aside, with the cache as
// it has grown meanwhile. The objects of the state replaced are not
// released: they live on, as every state's objects do.
SupportState set_aside_state();
void put_back_state(const SupportState& saved);

}  // namespace pallorix

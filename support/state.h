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
    // The names the operations use themselves, interned; null until made.
    // The module makes them in its constants table, in that table's order;
    // make_support_names makes them for a user without such a table.
    PyObject* dunder_import;       // "__import__"
    PyObject* cline_in_traceback;  // the runtime switch
    TracebackCodeCache code_cache;
    Py_ssize_t frame_locals_offset;  // where a frame's local slots begin
    const char* source_path;         // shown in a record with its source line
};

extern SupportState support;

// ---- Setting the state up ---------------------------------------------
// One call per step of the module's start-up, in its order. Each writes its
// field at once, so that a step that fails leaves its field empty, and
// returns 0, or -1 with the interpreter's exception set; the caller records
// where it failed. The attach_ calls take a reference of the state's own on
// the object they are given (borrowed; null, the result of a failed fetch,
// empties the field and gives -1) and release the field's earlier one.

// Where the records' source lines are said to stand, and where a frame's
// local slots begin: the frame type's size less one slot. Cannot fail.
void set_up_layout(const char* source_path);
int make_empty_tuple();
int make_empty_bytes();
int attach_module(PyObject* module);
// The namespace of the module attached.
int attach_module_dict();
int attach_builtins_module(PyObject* builtins);
int attach_runtime_module(PyObject* runtime);
// Gives up the state's reference to the module; the field is empty before
// the release, whose teardown may run code.
void detach_module();
int make_support_names();

// An entry's state is the one it makes itself. set_aside_state() hands
// back the state as it stands and empties every field but the code cache,
// which all entries share (its entries are keyed by line and never
// removed); put_back_state() restores a state set aside, with the cache as
// it has grown meanwhile. The objects of the state replaced are not
// released: they live on, as every state's objects do.
SupportState set_aside_state();
void put_back_state(const SupportState& saved);

}  // namespace pallorix

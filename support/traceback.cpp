/*
 * Adds made-up frames to the pending exception's traceback. add_traceback settles whether the
 * source line is shown, derives a cache key from that, and looks for a code object under the key;
 * on a miss it builds one and inserts it. It then makes a frame from the code and has the
 * interpreter link it in. Lookup and insertion share code_cache_search over the sorted array in
 * support.code_cache. The state's empty tuple, empty bytes and module dict must be set beforehand,
 * as the code and frame are built from them.
 */
#include "support/traceback.h"

#include <cstring>

#include "support/names.h"
#include "support/ref.h"
#include "support/saved_exception.h"

namespace pallorix {

// The switch's value decides; -1 from a truth test counts as false.
static int32_t decide_by_switch(PyObject* value, int32_t source_line) {
    if (value == Py_False) return 0;
    if (value == Py_True) return source_line;
    return PyObject_Not(value) == 0 ? source_line : 0;
}

int32_t source_line_to_show(PyThreadState* thread_state, int32_t source_line) {
    // Without a runtime module there is no switch to consult, so the line is shown.
    if (!support.runtime_module) return source_line;
    // A failure before the module has made the switch's name: it counts as
    // absent, and nothing can be looked up or created under it.
    if (!support.cline_in_traceback) return 0;
    // The lookups below can raise or clear errors, so the caller's exception is kept out of their
    // reach until the end.
    SavedException saved = fetch_exception(thread_state);
    int32_t result = 0;
    bool missing = false;
    PyObject** dict_place = _PyObject_GetDictPtr(support.runtime_module);
    if (dict_place && *dict_place) {
        // A borrowed reference; a missing key sets no exception here, so only the attribute branch
        // has to clear one.
        PyObject* value = PyDict_GetItem(*dict_place, support.cline_in_traceback);
        if (value) {
            result = decide_by_switch(value, source_line);
        } else {
            missing = true;
        }
    } else {
        Ref fetched = steal(get_attr(support.runtime_module, support.cline_in_traceback));
        if (fetched) {
            // PyObject_Not gives 1 for a false value and -1 for a failed test; both hide the line.
            result = PyObject_Not(fetched.get()) != 0 ? 0 : source_line;
        } else {
            PyErr_Clear();
            missing = true;
        }
    }
    if (missing) {
        // The result is ignored: if storing fails, restore_exception drops the new error along
        // with anything else left pending.
        PyObject_SetAttr(support.runtime_module, support.cline_in_traceback, Py_False);
        result = 0;
    }
    restore_exception(thread_state, saved);
    return result;
}

// Needs at least one entry, because entries[mid] is read even when the loop never runs. Insertion
// keeps to this by creating the array with its first entry already in it.
int32_t code_cache_search(const TracebackCodeEntry* entries, int32_t entry_count,
                          int32_t line_key) {
    int32_t end = entry_count - 1;
    if (end >= 0 && line_key > entries[end].line_key) return entry_count;
    int32_t start = 0;
    int32_t mid = 0;
    while (start < end) {
        mid = start + (end - start) / 2;
        if (line_key < entries[mid].line_key) {
            end = mid;
        } else if (line_key > entries[mid].line_key) {
            start = mid + 1;
        } else {
            return mid;
        }
    }
    // The loop can end with start past mid; the entry at mid decides.
    if (line_key <= entries[mid].line_key) return mid;
    // With keys 10, 20, 30 and line_key 25, mid is 1 and start becomes 2, which ends the loop; 25
    // is above entry 1, so the answer is 2.
    return mid + 1;
}

PyCodeObject* code_cache_lookup(int32_t line_key) {
    TracebackCodeCache& cache = support.code_cache;
    if (line_key == 0 || !cache.entries) return nullptr;
    int32_t i = code_cache_search(cache.entries, cache.entry_count, line_key);
    // The search gives an insertion point, so the entry there may have a larger key, and an index
    // equal to entry_count must be ruled out before it is read.
    if (i == cache.entry_count || cache.entries[i].line_key != line_key) return nullptr;
    Py_INCREF(cache.entries[i].code_object);
    return cache.entries[i].code_object;
}

static constexpr int32_t cache_growth = 64;

void code_cache_insert(int32_t line_key, PyCodeObject* code_object) {
    TracebackCodeCache& cache = support.code_cache;
    if (line_key == 0) return;
    if (!cache.entries) {
        auto* entries = static_cast<TracebackCodeEntry*>(
            PyMem_Malloc(cache_growth * sizeof(TracebackCodeEntry)));
        if (!entries) return;
        Py_INCREF(code_object);
        entries[0].code_object = code_object;
        entries[0].line_key = line_key;
        cache.entries = entries;
        cache.entry_capacity = cache_growth;
        cache.entry_count = 1;
        return;
    }
    int32_t i = code_cache_search(cache.entries, cache.entry_count, line_key);
    if (cache.entry_count == cache.entry_capacity) {
        int32_t capacity = cache.entry_capacity + cache_growth;
        auto* entries = static_cast<TracebackCodeEntry*>(PyMem_Realloc(
            cache.entries, static_cast<size_t>(capacity) * sizeof(TracebackCodeEntry)));
        // A failed realloc leaves the old block valid, so the cache keeps its pointer and capacity
        // unchanged.
        if (!entries) return;
        cache.entries = entries;
        cache.entry_capacity = capacity;
    }
    // Moves from the end downwards so that no entry is overwritten before it is copied. Inserting
    // at 1 among three entries moves 2 to 3, then 1 to 2.
    for (int32_t k = cache.entry_count; k > i; --k) cache.entries[k] = cache.entries[k - 1];
    Py_INCREF(code_object);
    cache.entries[i].code_object = code_object;
    cache.entries[i].line_key = line_key;
    cache.entry_count += 1;
}

PyCodeObject* make_traceback_code(const char* function_name, int32_t source_line,
                                  int32_t script_line, const char* file_name) {
    Ref file = steal(PyString_FromString(file_name));
    if (!file) return nullptr;
    Ref function = steal(source_line == 0 ? PyString_FromString(function_name)
                                          : PyString_FromFormat("%s (%s:%d)", function_name,
                                                                support.source_path, source_line));
    if (!function) return nullptr;
    // The counts are zero and the bytecode empty because this code is named in a traceback, not
    // run. PyCode_New takes its own references, so the two Refs may release theirs on return.
    return PyCode_New(0, 0, 0, 0, support.empty_bytes, support.empty_tuple, support.empty_tuple,
                      support.empty_tuple, support.empty_tuple, support.empty_tuple, file.get(),
                      function.get(), script_line, support.empty_bytes);
}

void add_traceback(const char* function_name, int32_t source_line, int32_t script_line,
                   const char* file_name) {
    PyThreadState* thread_state = _PyThreadState_Current;
    int32_t shown = source_line == 0 ? 0 : source_line_to_show(thread_state, source_line);
    // Negated so that keys of shown source lines never meet script lines.
    int32_t line_key =
        shown != 0 ? static_cast<int32_t>(0u - static_cast<uint32_t>(shown)) : script_line;
    PyCodeObject* code = line_key != 0 ? code_cache_lookup(line_key) : nullptr;
    if (!code) {
        code = make_traceback_code(function_name, shown, script_line, file_name);
        if (!code) return;
        code_cache_insert(line_key, code);
    }
    PyFrameObject* frame = PyFrame_New(thread_state, code, support.module_dict, nullptr);
    if (frame) {
        frame->f_lineno = script_line;
        PyTraceBack_Here(frame);
    }
    // Drops the reference that lookup or creation gave us; the cache, if it took the code, holds
    // its own.
    Py_DECREF(code);
    Py_XDECREF(frame);
}

}  // namespace pallorix

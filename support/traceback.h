// Traceback records: a failure of our native code shows up in the host's
// traceback as a frame of the script file at the failing script line. The
// code objects are cached by line key in SupportState::code_cache
// (support/state.h).
#pragma once

#include <cstdint>

#include "support/python.h"
#include "support/state.h"

namespace pallorix {

// Puts a record for (function_name, file_name, script_line) in front of the
// pending exception's traceback. source_line 0 means none. Reports nothing.
void add_traceback(const char* function_name, int32_t source_line, int32_t script_line,
                   const char* file_name);

// source_line when the runtime switch "cline_in_traceback" asks for it,
// else 0. Leaves the pending exception as it found it; a missing switch is
// created as False. Before the switch's name exists the switch counts as
// absent and is not created.
int32_t source_line_to_show(PyThreadState* thread_state, int32_t source_line);

// Index of the first entry whose key is not below line_key, or entry_count.
int32_t code_cache_search(const TracebackCodeEntry* entries, int32_t entry_count, int32_t line_key);
// A new reference to the cached code object, or null (no exception set).
PyCodeObject* code_cache_lookup(int32_t line_key);
// Caches code_object (borrowed) under a key that lookup just missed. A
// failed allocation caches nothing and sets no exception.
void code_cache_insert(int32_t line_key, PyCodeObject* code_object);
// A new empty code object naming the function and file; null on failure.
PyCodeObject* make_traceback_code(const char* function_name, int32_t source_line,
                                  int32_t script_line, const char* file_name);

}  // namespace pallorix

// The module's entry: start-up, the conversion job and the one failure
// exit. Every failure site of the module stands in this file, so that the
// line recorded at a site (its __LINE__) tells it apart from every other.

#include <cstdint>

#include "module/state.h"
#include "module/version.h"
#include "support/calls.h"
#include "support/items.h"
#include "support/names.h"
#include "support/numbers.h"
#include "support/output.h"
#include "support/ref.h"
#include "support/traceback.h"

namespace pallorix {
namespace {

void record_failure(int32_t script_line, int32_t source_line) {
    state.failure.file_name = script_file_name;
    state.failure.script_line = script_line;
    state.failure.source_line = source_line;
}

// Records where the failure stands and leaves the step.
#define FAIL(script_line)                          \
    do {                                           \
        record_failure((script_line), __LINE__);   \
        return -1;                                 \
    } while (0)

int init_constants() {
    for (const StringConstant* constant = string_constant_table; constant->target; ++constant) {
        if (make_string_constant(*constant) < 0) FAIL(1);
    }
    state.int_one = PyInt_FromLong(1);
    if (!state.int_one) FAIL(1);
    state.int_minus_one = PyInt_FromLong(-1);
    if (!state.int_minus_one) FAIL(1);
    return 0;
}

// The job's script calls range at its line 16; the lookup is made once.
int cache_builtins() {
    state.builtin_range = get_builtin(state.str.range);
    if (!state.builtin_range) FAIL(16);
    return 0;
}

// The conversion job: one block per script line.
int run_job() {
    return 0;
}

PyMethodDef no_methods[] = {{nullptr, nullptr, 0, nullptr}};

// Start-up, the job and the final binding; -1 with `failure` written.
int run_entry() {
    if (check_host_version(Py_GetVersion()) < 0) FAIL(1);
    state.frame_locals_offset =
        PyFrame_Type.tp_basicsize - static_cast<Py_ssize_t>(sizeof(PyObject*));
    state.empty_tuple = PyTuple_New(0);
    if (!state.empty_tuple) FAIL(1);
    state.empty_bytes = PyString_FromStringAndSize("", 0);
    if (!state.empty_bytes) FAIL(1);

    // The returned reference belongs to the host's table of modules.
    PyObject* module = Py_InitModule4_64("pallorix", no_methods, nullptr, nullptr, 1013);
    if (!module) FAIL(1);
    Py_INCREF(module);
    state.module = module;
    state.module_dict = PyModule_GetDict(module);
    if (!state.module_dict) FAIL(1);
    Py_INCREF(state.module_dict);
    state.builtins_module = PyImport_AddModule("__builtin__");
    if (!state.builtins_module) FAIL(1);
    Py_INCREF(state.builtins_module);
    // Shared by name with every module of this kind in the process.
    state.runtime_module = PyImport_AddModule("native_runtime");
    if (!state.runtime_module) FAIL(1);
    Py_INCREF(state.runtime_module);
    if (PyObject_SetAttrString(module, "__builtins__", state.builtins_module) < 0) FAIL(1);

    if (init_constants() < 0) return -1;
    if (cache_builtins() < 0) return -1;
    if (run_job() < 0) return -1;

    Ref test_dict = steal(PyDict_New());
    if (!test_dict) FAIL(1);
    if (PyDict_SetItem(state.module_dict, state.str.dunder_test, test_dict.get()) < 0) FAIL(1);
    return 0;
}

// Runs after the failing step has released its temporaries.
void failure_exit() {
    if (state.module) {
        if (state.module_dict) {
            add_traceback("init pallorix", state.failure.source_line, state.failure.script_line,
                          state.failure.file_name);
        }
        PyObject* module = state.module;
        state.module = nullptr;
        Py_DECREF(module);
    } else if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_ImportError, "init pallorix");
    }
}

#undef FAIL

}  // namespace
}  // namespace pallorix

extern "C" __attribute__((visibility("default"))) void initpallorix(void) {
    if (pallorix::run_entry() < 0) pallorix::failure_exit();
}

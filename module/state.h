// ModuleState: the job's own part of the process-wide state, built at
// start-up beside the support layer's (support/state.h). Each entry fills
// it anew; the objects are kept for the rest of the process.
#pragma once

#include <cstdint>

#include "support/python.h"
#include "support/state.h"

namespace pallorix {

// Where a failure happened: the script's file and line, and the line of our
// own source at which the failing check stands.
struct FailurePosition {
    const char* file_name;
    int32_t script_line;
    int32_t source_line;
};

// The job's byte strings, made once at start-up. Every name handed to a
// lookup, an attribute fetch or a dictionary store comes from here, or from
// the two that the support layer keeps, interned.
struct StringConstants {
    PyObject* progress_format;  // "{}/{} {}", plain
    PyObject* COLOR_BGR2GRAY;
    PyObject* argv;
    PyObject* basename;
    PyObject* cv2;
    PyObject* cvtColor;
    PyObject* dtype;
    PyObject* exists;
    PyObject* ext;
    PyObject* format;
    PyObject* from_dir;
    PyObject* from_path;
    PyObject* fromfile;
    PyObject* i;
    PyObject* im_gray;
    PyObject* im_inp;
    PyObject* imdecode;
    PyObject* imencode;
    PyObject* isfile;
    PyObject* join;
    PyObject* jpg;  // ".jpg", plain
    PyObject* listdir;
    PyObject* makedirs;
    PyObject* name;
    PyObject* names;
    PyObject* np;
    PyObject* num;
    PyObject* numpy;
    PyObject* os;
    PyObject* path;
    PyObject* range;
    PyObject* shape;
    PyObject* splitext;
    PyObject* sys;
    PyObject* dunder_test;  // "__test__"
    PyObject* to_dir;
    PyObject* to_path;
    PyObject* tofile;
    PyObject* uint8;
};

struct ModuleState {
    StringConstants str;
    PyObject* int_one;
    PyObject* int_minus_one;
    PyObject* builtin_range;
    FailurePosition failure;
};

extern ModuleState state;

// As set_aside_state and put_back_state (support/state.h) do for the
// support layer's part: the state as it stands, every field emptied.
ModuleState set_aside_module_state();
void put_back_module_state(const ModuleState& saved);

// One row of the StringConstantTable, in the order the constants are made;
// the table ends with a null target.
struct StringConstant {
    PyObject** target;
    const char* text;
    Py_ssize_t size;  // bytes of text including the terminating zero
    bool intern;
};

extern const StringConstant string_constant_table[];

// Makes one constant into its target and hashes it once; -1 with an
// exception pending on failure.
int make_string_constant(const StringConstant& constant);

// The script file that traceback records name, and our own source file,
// which a record shows when the runtime switch asks for source lines.
extern const char script_file_name[];
extern const char module_source_path[];

}  // namespace pallorix

/*
 * Holds the module's one mutable state and the table from which its strings are made. Each table
 * row pairs the address of a field with its text, and make_string_constant turns a row into a
 * Python string stored through that address. Setting aside and putting back copy the whole struct
 * by value, so those addresses stay good across nested entries.
 */
#include "module/state.h"

namespace pallorix {

ModuleState state;

// Only pointers are copied and no reference count changes: the saved copy takes over the
// references, and the fresh state starts with null in every pointer.
ModuleState set_aside_module_state() {
    ModuleState saved = state;
    state = ModuleState();
    return saved;
}

// Overwrites the pointers without releasing what they referred to.
void put_back_module_state(const ModuleState& saved) { state = saved; }

const char script_file_name[] = "pallorix.py";
// Every failure site of the module stands in this one file, so that one
// path and its line numbers tell each site apart.
const char module_source_path[] = "module/pallorix.cpp";

// sizeof counts the terminating zero, so ".jpg" gives 5.
#define PLAIN(field, text) \
    { &state.str.field, text, sizeof(text), false }
#define NAME(field, text) \
    { &state.str.field, text, sizeof(text), true }
#define SUPPORT_NAME(field, text) \
    { &support.field, text, sizeof(text), true }

// A string field without a row here would stay null.
const StringConstant string_constant_table[] = {
    PLAIN(progress_format, "{}/{} {}"),
    NAME(COLOR_BGR2GRAY, "COLOR_BGR2GRAY"),
    NAME(argv, "argv"),
    NAME(basename, "basename"),
    SUPPORT_NAME(cline_in_traceback, "cline_in_traceback"),
    NAME(cv2, "cv2"),
    NAME(cvtColor, "cvtColor"),
    NAME(dtype, "dtype"),
    NAME(exists, "exists"),
    NAME(ext, "ext"),
    NAME(format, "format"),
    NAME(from_dir, "from_dir"),
    NAME(from_path, "from_path"),
    NAME(fromfile, "fromfile"),
    NAME(i, "i"),
    NAME(im_gray, "im_gray"),
    NAME(im_inp, "im_inp"),
    NAME(imdecode, "imdecode"),
    NAME(imencode, "imencode"),
    SUPPORT_NAME(dunder_import, "__import__"),
    NAME(isfile, "isfile"),
    NAME(join, "join"),
    PLAIN(jpg, ".jpg"),
    NAME(listdir, "listdir"),
    NAME(makedirs, "makedirs"),
    NAME(name, "name"),
    NAME(names, "names"),
    NAME(np, "np"),
    NAME(num, "num"),
    NAME(numpy, "numpy"),
    NAME(os, "os"),
    NAME(path, "path"),
    NAME(range, "range"),
    NAME(shape, "shape"),
    NAME(splitext, "splitext"),
    NAME(sys, "sys"),
    NAME(dunder_test, "__test__"),
    NAME(to_dir, "to_dir"),
    NAME(to_path, "to_path"),
    NAME(tofile, "tofile"),
    NAME(uint8, "uint8"),
    {nullptr, nullptr, 0, false},
};

#undef PLAIN
#undef NAME
#undef SUPPORT_NAME

int make_string_constant(const StringConstant& constant) {
    // The plain branch drops the terminator: size 5 for ".jpg" makes 4 bytes.
    PyObject* made = constant.intern ? PyString_InternFromString(constant.text)
                                     : PyString_FromStringAndSize(constant.text, constant.size - 1);
    *constant.target = made;
    if (!made) return -1;
    // A string object caches its hash, so later dictionary lookups need not compute it; -1 signals
    // an error.
    if (PyObject_Hash(made) == -1) return -1;
    return 0;
}

}  // namespace pallorix

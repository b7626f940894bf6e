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
#include "support/state.h"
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

// ---- The conversion job ----------------------------------------------
// Every variable of the script is a global of the module: each read is a
// get_global, each assignment a store into module_dict. A block's
// temporaries are released when the block is left, on failure too, so
// nothing is held by the time the failure exit adds its record.

const StringConstants& S = state.str;

Ref global(PyObject* name) { return steal(get_global(name)); }
Ref attr(const Ref& object, PyObject* name) { return steal(get_attr(object.get(), name)); }
int store(PyObject* name, const Ref& value) {
    return PyDict_SetItem(support.module_dict, name, value.get());
}

// `import <module>` bound as `as_name`.
int import_as(PyObject* module_name, PyObject* as_name, int32_t script_line) {
    Ref module = steal(import_module(module_name, nullptr, -1));
    if (!module) FAIL(script_line);
    if (store(as_name, module) < 0) FAIL(script_line);
    return 0;
}

// `<global> = sys.argv[index]`
int argv_item(PyObject* global_name, Py_ssize_t index, int32_t script_line) {
    Ref sys = global(S.sys);
    if (!sys) FAIL(script_line);
    Ref argv = attr(sys, S.argv);
    if (!argv) FAIL(script_line);
    Ref item = steal(get_item_int(argv.get(), index, 0, 0, 1));
    if (!item) FAIL(script_line);
    if (store(global_name, item) < 0) FAIL(script_line);
    return 0;
}

// `os.path.<function>` fetched for a call.
Ref os_path_function(PyObject* function_name) {
    Ref os = global(S.os);
    if (!os) return Ref();
    Ref path = attr(os, S.path);
    if (!path) return Ref();
    return attr(path, function_name);
}

// `os.<function>(<global>)`, called before the loop: straight through
// call_one_arg, no bound method to take apart.
Ref os_call(PyObject* function_name, PyObject* argument_name) {
    Ref os = global(S.os);
    if (!os) return Ref();
    Ref function = attr(os, function_name);
    if (!function) return Ref();
    Ref argument = global(argument_name);
    if (!argument) return Ref();
    return steal(call_one_arg(function.get(), argument.get()));
}

// Raised when the encoder reports failure without raising: writing its
// empty buffer would leave a broken file and call it converted.
void raise_encoding_failed(const Ref& to_path) {
    Ref text = steal(PyObject_Str(to_path.get()));
    if (!text) return;
    PyErr_Format(PyExc_RuntimeError, "JPEG encoding failed for '%s'",
                 PyString_AS_STRING(text.get()));
}

// `os.path.<function>(<global>, ...)`, called inside the loop through
// call_with_args, as every positional call there is.
template <size_t count>
Ref os_path_call(PyObject* function_name, PyObject* const (&argument_names)[count]) {
    Ref function = os_path_function(function_name);
    if (!function) return Ref();
    Ref arguments[count];
    PyObject* args[count];
    for (size_t k = 0; k < count; ++k) {
        arguments[k] = global(argument_names[k]);
        if (!arguments[k]) return Ref();
        args[k] = arguments[k].get();
    }
    return steal(call_with_args(function.get(), args, static_cast<Py_ssize_t>(count)));
}

// `cv2.imencode('.jpg', <image>)[1].tofile(to_path)`, refusing a result
// whose status (item 0) is false.
int write_jpeg(PyObject* image_name, int32_t script_line) {
    Ref cv2 = global(S.cv2);
    if (!cv2) FAIL(script_line);
    Ref imencode = attr(cv2, S.imencode);
    if (!imencode) FAIL(script_line);
    Ref image = global(image_name);
    if (!image) FAIL(script_line);
    PyObject* encode_args[] = {S.jpg, image.get()};
    Ref encoded = steal(call_with_args(imencode.get(), encode_args, 2));
    if (!encoded) FAIL(script_line);
    Ref status = steal(get_item_int(encoded.get(), 0, 0, 0, 1));
    if (!status) FAIL(script_line);
    int ok = is_true(status.get());
    if (ok < 0) FAIL(script_line);
    if (!ok) {
        Ref failed_path = global(S.to_path);
        if (failed_path) raise_encoding_failed(failed_path);
        FAIL(script_line);
    }
    Ref buffer = steal(get_item_int(encoded.get(), 1, 0, 0, 1));
    if (!buffer) FAIL(script_line);
    Ref tofile = attr(buffer, S.tofile);
    if (!tofile) FAIL(script_line);
    Ref to_path = global(S.to_path);
    if (!to_path) FAIL(script_line);
    PyObject* tofile_args[] = {to_path.get()};
    Ref written = steal(call_with_args(tofile.get(), tofile_args, 1));
    if (!written) FAIL(script_line);
    return 0;
}

// One pass of the loop body, script lines 17 to 31, for the current `i`.
int convert_entry() {
    {  // 17: name = names[i]
        Ref names = global(S.names);
        if (!names) FAIL(17);
        Ref i = global(S.i);
        if (!i) FAIL(17);
        Ref name = steal(get_item(names.get(), i.get()));
        if (!name) FAIL(17);
        if (store(S.name, name) < 0) FAIL(17);
    }
    {  // 18: basename, ext = os.path.splitext(name)
        PyObject* const arguments[] = {S.name};
        Ref parts = os_path_call(S.splitext, arguments);
        if (!parts) FAIL(18);
        PyObject* first;
        PyObject* second;
        if (unpack_pair(parts.release(), &first, &second) < 0) FAIL(18);
        Ref basename = steal(first);
        Ref ext = steal(second);
        if (store(S.basename, basename) < 0) FAIL(18);
        if (store(S.ext, ext) < 0) FAIL(18);
    }
    {  // 20: from_path = os.path.join(from_dir, name)
        PyObject* const arguments[] = {S.from_dir, S.name};
        Ref from_path = os_path_call(S.join, arguments);
        if (!from_path) FAIL(20);
        if (store(S.from_path, from_path) < 0) FAIL(20);
    }
    {  // 21: to_path = os.path.join(to_dir, basename + '.jpg')
        Ref join = os_path_function(S.join);
        if (!join) FAIL(21);
        Ref to_dir = global(S.to_dir);
        if (!to_dir) FAIL(21);
        Ref basename = global(S.basename);
        if (!basename) FAIL(21);
        Ref file_name = steal(PyNumber_Add(basename.get(), S.jpg));
        if (!file_name) FAIL(21);
        PyObject* args[] = {to_dir.get(), file_name.get()};
        Ref to_path = steal(call_with_args(join.get(), args, 2));
        if (!to_path) FAIL(21);
        if (store(S.to_path, to_path) < 0) FAIL(21);
    }
    {  // 23: if os.path.isfile(from_path):
        PyObject* const arguments[] = {S.from_path};
        Ref answer = os_path_call(S.isfile, arguments);
        if (!answer) FAIL(23);
        int is_file = is_true(answer.get());
        if (is_file < 0) FAIL(23);
        if (!is_file) return 0;
    }
    {  // 24: print '{}/{} {}'.format(i + 1, num, name)
        Ref format = steal(get_attr(S.progress_format, S.format));
        if (!format) FAIL(24);
        Ref i = global(S.i);
        if (!i) FAIL(24);
        Ref position = steal(add_int_constant(i.get(), state.int_one, 1, 0));
        if (!position) FAIL(24);
        Ref num = global(S.num);
        if (!num) FAIL(24);
        Ref name = global(S.name);
        if (!name) FAIL(24);
        PyObject* args[] = {position.get(), num.get(), name.get()};
        Ref line = steal(call_with_args(format.get(), args, 3));
        if (!line) FAIL(24);
        if (print_one(nullptr, line.get()) < 0) FAIL(24);
    }
    {  // 25: im_inp = cv2.imdecode(np.fromfile(from_path, dtype=np.uint8), -1)
        Ref cv2 = global(S.cv2);
        if (!cv2) FAIL(25);
        Ref imdecode = attr(cv2, S.imdecode);
        if (!imdecode) FAIL(25);
        Ref np = global(S.np);
        if (!np) FAIL(25);
        Ref fromfile = attr(np, S.fromfile);
        if (!fromfile) FAIL(25);
        Ref from_path = global(S.from_path);
        if (!from_path) FAIL(25);
        Ref args = steal(PyTuple_New(1));
        if (!args) FAIL(25);
        PyTuple_SET_ITEM(args.get(), 0, from_path.release());
        Ref kwargs = steal(PyDict_New());
        if (!kwargs) FAIL(25);
        Ref np_again = global(S.np);
        if (!np_again) FAIL(25);
        Ref uint8 = attr(np_again, S.uint8);
        if (!uint8) FAIL(25);
        if (PyDict_SetItem(kwargs.get(), S.dtype, uint8.get()) < 0) FAIL(25);
        Ref data = steal(call_object(fromfile.get(), args.get(), kwargs.get()));
        if (!data) FAIL(25);
        PyObject* decode_args[] = {data.get(), state.int_minus_one};
        Ref im_inp = steal(call_with_args(imdecode.get(), decode_args, 2));
        if (!im_inp) FAIL(25);
        if (store(S.im_inp, im_inp) < 0) FAIL(25);
    }
    Py_ssize_t dimensions;
    {  // 27: if len(im_inp.shape) > 2:
        Ref im_inp = global(S.im_inp);
        if (!im_inp) FAIL(27);
        Ref shape = attr(im_inp, S.shape);
        if (!shape) FAIL(27);
        dimensions = PyObject_Size(shape.get());
        if (dimensions < 0) FAIL(27);
    }
    if (dimensions > 2) {
        {  // 28: im_gray = cv2.cvtColor(im_inp, cv2.COLOR_BGR2GRAY)
            Ref cv2 = global(S.cv2);
            if (!cv2) FAIL(28);
            Ref cvtColor = attr(cv2, S.cvtColor);
            if (!cvtColor) FAIL(28);
            Ref im_inp = global(S.im_inp);
            if (!im_inp) FAIL(28);
            Ref cv2_again = global(S.cv2);
            if (!cv2_again) FAIL(28);
            Ref code = attr(cv2_again, S.COLOR_BGR2GRAY);
            if (!code) FAIL(28);
            PyObject* args[] = {im_inp.get(), code.get()};
            Ref im_gray = steal(call_with_args(cvtColor.get(), args, 2));
            if (!im_gray) FAIL(28);
            if (store(S.im_gray, im_gray) < 0) FAIL(28);
        }
        // 29: cv2.imencode('.jpg', im_gray)[1].tofile(to_path)
        return write_jpeg(S.im_gray, 29);
    }
    // 31 (else): cv2.imencode('.jpg', im_inp)[1].tofile(to_path)
    return write_jpeg(S.im_inp, 31);
}

int run_job() {
    if (import_as(S.os, S.os, 1) < 0) return -1;        // 1: import os
    if (import_as(S.sys, S.sys, 2) < 0) return -1;      // 2: import sys
    if (import_as(S.cv2, S.cv2, 3) < 0) return -1;      // 3: import cv2
    if (import_as(S.numpy, S.np, 4) < 0) return -1;     // 4: import numpy as np
    if (argv_item(S.from_dir, 1, 6) < 0) return -1;     // 6: from_dir = sys.argv[1]
    if (argv_item(S.to_dir, 2, 7) < 0) return -1;       // 7: to_dir = sys.argv[2]
    {  // 9: if not os.path.exists(to_dir):
        Ref exists = os_path_function(S.exists);
        if (!exists) FAIL(9);
        Ref to_dir = global(S.to_dir);
        if (!to_dir) FAIL(9);
        Ref answer = steal(call_one_arg(exists.get(), to_dir.get()));
        if (!answer) FAIL(9);
        int found = is_true(answer.get());
        if (found < 0) FAIL(9);
        if (!found) {  // 10: os.makedirs(to_dir)
            Ref made = os_call(S.makedirs, S.to_dir);
            if (!made) FAIL(10);
        }
    }
    {  // 12: names = os.listdir(from_dir)
        Ref names = os_call(S.listdir, S.from_dir);
        if (!names) FAIL(12);
        if (store(S.names, names) < 0) FAIL(12);
    }
    {  // 14: num = len(names)
        Ref names = global(S.names);
        if (!names) FAIL(14);
        Py_ssize_t length = PyObject_Size(names.get());
        if (length < 0) FAIL(14);
        Ref num = steal(PyInt_FromSsize_t(length));
        if (!num) FAIL(14);
        if (store(S.num, num) < 0) FAIL(14);
    }
    // 16: for i in range(num):
    Ref num = global(S.num);
    if (!num) FAIL(16);
    Ref indices = steal(call_one_arg(state.builtin_range, num.get()));
    if (!indices) FAIL(16);
    num.reset();
    IterState loop;
    if (iter_begin(indices.get(), &loop) < 0) FAIL(16);
    Ref loop_source = steal(loop.source);  // the loop's own reference, released on every exit
    indices.reset();
    for (;;) {
        PyObject* next;
        int more = iter_next(&loop, &next);
        if (more < 0) FAIL(16);
        if (more == 0) break;
        Ref i = steal(next);
        if (store(S.i, i) < 0) FAIL(16);
        i.reset();
        if (convert_entry() < 0) return -1;
    }
    return 0;
}

PyMethodDef no_methods[] = {{nullptr, nullptr, 0, nullptr}};

// Start-up, the job and the final binding; -1 with `failure` written.
int run_entry() {
    support.source_path = module_source_path;
    if (check_host_version(Py_GetVersion()) < 0) FAIL(1);
    support.frame_locals_offset =
        PyFrame_Type.tp_basicsize - static_cast<Py_ssize_t>(sizeof(PyObject*));
    support.empty_tuple = PyTuple_New(0);
    if (!support.empty_tuple) FAIL(1);
    support.empty_bytes = PyString_FromStringAndSize("", 0);
    if (!support.empty_bytes) FAIL(1);

    // The returned reference belongs to the host's table of modules.
    PyObject* module = Py_InitModule4_64("pallorix", no_methods, nullptr, nullptr, 1013);
    if (!module) FAIL(1);
    Py_INCREF(module);
    support.module = module;
    support.module_dict = PyModule_GetDict(module);
    if (!support.module_dict) FAIL(1);
    Py_INCREF(support.module_dict);
    support.builtins_module = PyImport_AddModule("__builtin__");
    if (!support.builtins_module) FAIL(1);
    Py_INCREF(support.builtins_module);
    // Shared by name with every module of this kind in the process.
    support.runtime_module = PyImport_AddModule("native_runtime");
    if (!support.runtime_module) FAIL(1);
    Py_INCREF(support.runtime_module);
    if (PyObject_SetAttrString(module, "__builtins__", support.builtins_module) < 0) FAIL(1);

    if (init_constants() < 0) return -1;
    if (cache_builtins() < 0) return -1;
    if (run_job() < 0) return -1;

    Ref test_dict = steal(PyDict_New());
    if (!test_dict) FAIL(1);
    if (PyDict_SetItem(support.module_dict, state.str.dunder_test, test_dict.get()) < 0) FAIL(1);
    return 0;
}

// Runs after the failing step has released its temporaries.
void failure_exit() {
    if (support.module) {
        if (support.module_dict) {
            add_traceback("init pallorix", state.failure.source_line, state.failure.script_line,
                          state.failure.file_name);
        }
        PyObject* module = support.module;
        support.module = nullptr;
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

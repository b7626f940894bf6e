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
#define FAIL(script_line)                        \
    do {                                         \
        record_failure((script_line), __LINE__); \
        return -1;                               \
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
// nothing is held by the time the failure exit adds its record. Each check
// stands in the block of its own script line, so that the line it records
// names that check alone.
//
// The blocks of script lines 1 to 4, of 6 and 7, and of 29 and 31 are near
// copies on purpose: each failure check records the source line where it
// stands (__LINE__), and a helper shared by the copies would record its
// own line for all of them. Do not fold them.

const StringConstants& S = state.str;

Ref global(PyObject* name) { return steal(get_global(name)); }
Ref attr(const Ref& object, PyObject* name) { return steal(get_attr(object.get(), name)); }
int store(PyObject* name, const Ref& value) {
    return PyDict_SetItem(support.module_dict, name, value.get());
}

// The forms in which the script uses the general operations, named for
// what the script says. `import NAME` at module level: no from-list, the
// host's default level.
inline Ref import_named(PyObject* name) { return steal(import_module(name, nullptr, -1)); }
// sequence[INDEX] with a constant index that is not negative: any object,
// no count from the end, an index out of range left to the object.
inline Ref item_at(const Ref& sequence, Py_ssize_t index) {
    return steal(get_item_int(sequence.get(), index, 0, 0, 1));
}
// value + 1, not in place.
inline Ref plus_one(const Ref& value) {
    return steal(add_int_constant(value.get(), state.int_one, 1, 0));
}

// A signal that arrived while a call was out of the module is acted on
// before the call's result is used, as the interpreter acts on it at its
// next instruction: Ctrl-C stops the statement that was running.
bool signal_raised() { return PyErr_CheckSignals() < 0; }

// Raised when the encoder reports failure without raising: writing its
// empty buffer would leave a broken file and call it converted. The path
// is shown as '%s' shows it, so a unicode path gives a unicode message.
void raise_encoding_failed(const Ref& to_path) {
    Ref format = steal(PyString_FromString("JPEG encoding failed for '%s'"));
    if (!format) return;
    Ref args = steal(PyTuple_Pack(1, to_path.get()));
    if (!args) return;
    Ref message = steal(PyString_Format(format.get(), args.get()));
    if (!message) return;
    PyErr_SetObject(PyExc_RuntimeError, message.get());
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
        Ref os = global(S.os);
        if (!os) FAIL(18);
        Ref path = attr(os, S.path);
        if (!path) FAIL(18);
        Ref splitext = attr(path, S.splitext);
        if (!splitext) FAIL(18);
        Ref name = global(S.name);
        if (!name) FAIL(18);
        PyObject* args[] = {name.get()};
        Ref parts = steal(call_with_args(splitext.get(), args, 1));
        if (!parts) FAIL(18);
        if (signal_raised()) FAIL(18);
        PyObject* first;
        PyObject* second;
        if (unpack_pair(parts.release(), &first, &second) < 0) FAIL(18);
        Ref basename = steal(first);
        Ref ext = steal(second);
        if (store(S.basename, basename) < 0) FAIL(18);
        if (store(S.ext, ext) < 0) FAIL(18);
    }
    {  // 20: from_path = os.path.join(from_dir, name)
        Ref os = global(S.os);
        if (!os) FAIL(20);
        Ref path = attr(os, S.path);
        if (!path) FAIL(20);
        Ref join = attr(path, S.join);
        if (!join) FAIL(20);
        Ref from_dir = global(S.from_dir);
        if (!from_dir) FAIL(20);
        Ref name = global(S.name);
        if (!name) FAIL(20);
        PyObject* args[] = {from_dir.get(), name.get()};
        Ref from_path = steal(call_with_args(join.get(), args, 2));
        if (!from_path) FAIL(20);
        if (signal_raised()) FAIL(20);
        if (store(S.from_path, from_path) < 0) FAIL(20);
    }
    {  // 21: to_path = os.path.join(to_dir, basename + '.jpg')
        Ref os = global(S.os);
        if (!os) FAIL(21);
        Ref path = attr(os, S.path);
        if (!path) FAIL(21);
        Ref join = attr(path, S.join);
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
        if (signal_raised()) FAIL(21);
        if (store(S.to_path, to_path) < 0) FAIL(21);
    }
    {  // 23: if os.path.isfile(from_path):
        Ref os = global(S.os);
        if (!os) FAIL(23);
        Ref path = attr(os, S.path);
        if (!path) FAIL(23);
        Ref isfile = attr(path, S.isfile);
        if (!isfile) FAIL(23);
        Ref from_path = global(S.from_path);
        if (!from_path) FAIL(23);
        PyObject* args[] = {from_path.get()};
        Ref answer = steal(call_with_args(isfile.get(), args, 1));
        if (!answer) FAIL(23);
        if (signal_raised()) FAIL(23);
        int is_file = is_true(answer.get());
        if (is_file < 0) FAIL(23);
        if (!is_file) return 0;
    }
    {  // 24: print '{}/{} {}'.format(i + 1, num, name)
        Ref format = steal(get_attr(S.progress_format, S.format));
        if (!format) FAIL(24);
        Ref i = global(S.i);
        if (!i) FAIL(24);
        Ref position = plus_one(i);
        if (!position) FAIL(24);
        Ref num = global(S.num);
        if (!num) FAIL(24);
        Ref name = global(S.name);
        if (!name) FAIL(24);
        PyObject* args[] = {position.get(), num.get(), name.get()};
        Ref line = steal(call_with_args(format.get(), args, 3));
        if (!line) FAIL(24);
        if (signal_raised()) FAIL(24);
        if (print_one(nullptr, line.get()) < 0) FAIL(24);
        if (signal_raised()) FAIL(24);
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
        if (signal_raised()) FAIL(25);
        PyObject* decode_args[] = {data.get(), state.int_minus_one};
        Ref im_inp = steal(call_with_args(imdecode.get(), decode_args, 2));
        if (!im_inp) FAIL(25);
        if (signal_raised()) FAIL(25);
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
            if (signal_raised()) FAIL(28);
            if (store(S.im_gray, im_gray) < 0) FAIL(28);
        }
        {  // 29: cv2.imencode('.jpg', im_gray)[1].tofile(to_path)
            Ref cv2 = global(S.cv2);
            if (!cv2) FAIL(29);
            Ref imencode = attr(cv2, S.imencode);
            if (!imencode) FAIL(29);
            Ref im_gray = global(S.im_gray);
            if (!im_gray) FAIL(29);
            PyObject* encode_args[] = {S.jpg, im_gray.get()};
            Ref encoded = steal(call_with_args(imencode.get(), encode_args, 2));
            if (!encoded) FAIL(29);
            if (signal_raised()) FAIL(29);
            // The encoder's status (item 0): false means nothing to write.
            Ref status = item_at(encoded, 0);
            if (!status) FAIL(29);
            int ok = is_true(status.get());
            if (ok < 0) FAIL(29);
            if (!ok) {
                Ref failed_path = global(S.to_path);
                if (failed_path) raise_encoding_failed(failed_path);
                FAIL(29);
            }
            Ref buffer = item_at(encoded, 1);
            if (!buffer) FAIL(29);
            Ref tofile = attr(buffer, S.tofile);
            if (!tofile) FAIL(29);
            Ref to_path = global(S.to_path);
            if (!to_path) FAIL(29);
            PyObject* tofile_args[] = {to_path.get()};
            Ref written = steal(call_with_args(tofile.get(), tofile_args, 1));
            if (!written) FAIL(29);
            if (signal_raised()) FAIL(29);
        }
        return 0;
    }
    {  // 31 (else): cv2.imencode('.jpg', im_inp)[1].tofile(to_path)
        Ref cv2 = global(S.cv2);
        if (!cv2) FAIL(31);
        Ref imencode = attr(cv2, S.imencode);
        if (!imencode) FAIL(31);
        Ref im_inp = global(S.im_inp);
        if (!im_inp) FAIL(31);
        PyObject* encode_args[] = {S.jpg, im_inp.get()};
        Ref encoded = steal(call_with_args(imencode.get(), encode_args, 2));
        if (!encoded) FAIL(31);
        if (signal_raised()) FAIL(31);
        Ref status = item_at(encoded, 0);
        if (!status) FAIL(31);
        int ok = is_true(status.get());
        if (ok < 0) FAIL(31);
        if (!ok) {
            Ref failed_path = global(S.to_path);
            if (failed_path) raise_encoding_failed(failed_path);
            FAIL(31);
        }
        Ref buffer = item_at(encoded, 1);
        if (!buffer) FAIL(31);
        Ref tofile = attr(buffer, S.tofile);
        if (!tofile) FAIL(31);
        Ref to_path = global(S.to_path);
        if (!to_path) FAIL(31);
        PyObject* tofile_args[] = {to_path.get()};
        Ref written = steal(call_with_args(tofile.get(), tofile_args, 1));
        if (!written) FAIL(31);
        if (signal_raised()) FAIL(31);
    }
    return 0;
}

int run_job() {
    {  // 1: import os
        Ref os = import_named(S.os);
        if (!os) FAIL(1);
        if (signal_raised()) FAIL(1);
        if (store(S.os, os) < 0) FAIL(1);
    }
    {  // 2: import sys
        Ref sys = import_named(S.sys);
        if (!sys) FAIL(2);
        if (signal_raised()) FAIL(2);
        if (store(S.sys, sys) < 0) FAIL(2);
    }
    {  // 3: import cv2
        Ref cv2 = import_named(S.cv2);
        if (!cv2) FAIL(3);
        if (signal_raised()) FAIL(3);
        if (store(S.cv2, cv2) < 0) FAIL(3);
    }
    {  // 4: import numpy as np
        Ref numpy = import_named(S.numpy);
        if (!numpy) FAIL(4);
        if (signal_raised()) FAIL(4);
        if (store(S.np, numpy) < 0) FAIL(4);
    }
    {  // 6: from_dir = sys.argv[1]
        Ref sys = global(S.sys);
        if (!sys) FAIL(6);
        Ref argv = attr(sys, S.argv);
        if (!argv) FAIL(6);
        Ref from_dir = item_at(argv, 1);
        if (!from_dir) FAIL(6);
        if (store(S.from_dir, from_dir) < 0) FAIL(6);
    }
    {  // 7: to_dir = sys.argv[2]
        Ref sys = global(S.sys);
        if (!sys) FAIL(7);
        Ref argv = attr(sys, S.argv);
        if (!argv) FAIL(7);
        Ref to_dir = item_at(argv, 2);
        if (!to_dir) FAIL(7);
        if (store(S.to_dir, to_dir) < 0) FAIL(7);
    }
    {  // 9: if not os.path.exists(to_dir):
        Ref os = global(S.os);
        if (!os) FAIL(9);
        Ref path = attr(os, S.path);
        if (!path) FAIL(9);
        Ref exists = attr(path, S.exists);
        if (!exists) FAIL(9);
        Ref to_dir = global(S.to_dir);
        if (!to_dir) FAIL(9);
        Ref answer = steal(call_one_arg(exists.get(), to_dir.get()));
        if (!answer) FAIL(9);
        if (signal_raised()) FAIL(9);
        int found = is_true(answer.get());
        if (found < 0) FAIL(9);
        if (!found) {  // 10: os.makedirs(to_dir)
            Ref os_again = global(S.os);
            if (!os_again) FAIL(10);
            Ref makedirs = attr(os_again, S.makedirs);
            if (!makedirs) FAIL(10);
            Ref target = global(S.to_dir);
            if (!target) FAIL(10);
            Ref made = steal(call_one_arg(makedirs.get(), target.get()));
            if (!made) FAIL(10);
            if (signal_raised()) FAIL(10);
        }
    }
    {  // 12: names = os.listdir(from_dir)
        Ref os = global(S.os);
        if (!os) FAIL(12);
        Ref listdir = attr(os, S.listdir);
        if (!listdir) FAIL(12);
        Ref from_dir = global(S.from_dir);
        if (!from_dir) FAIL(12);
        Ref names = steal(call_one_arg(listdir.get(), from_dir.get()));
        if (!names) FAIL(12);
        if (signal_raised()) FAIL(12);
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
    if (signal_raised()) FAIL(16);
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
    if (check_host_version(Py_GetVersion()) < 0) FAIL(1);
    set_up_layout(module_source_path);
    if (make_empty_tuple() < 0) FAIL(1);
    if (make_empty_bytes() < 0) FAIL(1);
    // The host's table of modules keeps the reference that it returns; the
    // state takes one of its own.
    PyObject* module =
        Py_InitModule4_64("pallorix", no_methods, nullptr, nullptr, PYTHON_API_VERSION);
    if (attach_module(module) < 0) FAIL(1);
    if (attach_module_dict() < 0) FAIL(1);
    if (attach_builtins_module(PyImport_AddModule("__builtin__")) < 0) FAIL(1);
    // Shared by name with every module of this kind in the process.
    if (attach_runtime_module(PyImport_AddModule("native_runtime")) < 0) FAIL(1);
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
        detach_module();
    } else if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_ImportError, "init pallorix");
    }
}

#undef FAIL

// Entries under way. The host enters once per import of the module; a
// reload from inside the job (a hook on __import__, say) enters again while
// the first entry still runs.
int entries_running = 0;

// Each entry starts from an empty state and works on the one it makes, so
// that a failure of its own, before its module exists or after, concerns
// its own objects alone. One that starts while another runs sets the
// running one's state aside and puts it back when it ends, on failure too:
// the outer job reads on as if the inner one had not been.
void enter() {
    SupportState outer_support = set_aside_state();
    ModuleState outer_state = set_aside_module_state();
    bool nested = entries_running > 0;
    ++entries_running;
    if (run_entry() < 0) failure_exit();
    --entries_running;
    if (nested) {
        put_back_state(outer_support);
        put_back_module_state(outer_state);
    }
}

}  // namespace
}  // namespace pallorix

extern "C" __attribute__((visibility("default"))) void initpallorix(void) { pallorix::enter(); }

// Wrappers for support/traceback.
#include <vector>

#include "support/ref.h"
#include "support/traceback.h"
#include "tests/ext/testext.h"

using pallorix::support;

namespace pallorix_test {
namespace {

// The module's script file, which its records name.
const char script_file_name[] = "pallorix.py";

// raise_with_record(exception, source_line, script_line[, function, file]):
// makes `exception` pending, adds our record and lets it propagate.
PyObject* raise_with_record(PyObject*, PyObject* args) {
    PyObject* exception;
    int source_line, script_line;
    const char* function = "init pallorix";
    const char* file = script_file_name;
    if (!PyArg_ParseTuple(args, "Oii|ss", &exception, &source_line, &script_line, &function, &file))
        return nullptr;
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception)), exception);
    pallorix::add_traceback(function, source_line, script_line, file);
    return nullptr;
}

// call_with_record(callable, script_line): calls it and, when it raises,
// adds our record on top of the traceback it brought.
PyObject* call_with_record(PyObject*, PyObject* args) {
    PyObject* callable;
    int script_line;
    if (!PyArg_ParseTuple(args, "Oi", &callable, &script_line)) return nullptr;
    PyObject* result = PyObject_CallObject(callable, nullptr);
    if (!result) pallorix::add_traceback("init pallorix", 0, script_line, script_file_name);
    return result;
}

// source_line_to_show(source_line, pending): with `pending` (an exception
// instance or None) made pending around the call; returns the result and
// what is pending afterwards (None when nothing is).
PyObject* source_line_to_show(PyObject*, PyObject* args) {
    int source_line;
    PyObject* pending;
    if (!PyArg_ParseTuple(args, "iO", &source_line, &pending)) return nullptr;
    if (pending != Py_None) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(pending)), pending);
    int32_t shown = pallorix::source_line_to_show(_PyThreadState_Current, source_line);
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    pallorix::Ref after = pallorix::steal(value ? value : (Py_INCREF(Py_None), Py_None));
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return Py_BuildValue("(iO)", shown, after.get());
}

// code_cache(): (capacity, [(key, code object), ...]) in array order.
PyObject* code_cache(PyObject*, PyObject*) {
    const pallorix::TracebackCodeCache& cache = support.code_cache;
    pallorix::Ref entries = pallorix::steal(PyList_New(0));
    if (!entries) return nullptr;
    for (int32_t i = 0; i < cache.entry_count; ++i) {
        pallorix::Ref pair = pallorix::steal(
            Py_BuildValue("(iO)", cache.entries[i].line_key, cache.entries[i].code_object));
        if (!pair || PyList_Append(entries.get(), pair.get()) < 0) return nullptr;
    }
    return Py_BuildValue("(iO)", cache.entry_capacity, entries.get());
}

// Empties the cache, so that each test starts from a loaded module's state.
PyObject* code_cache_reset(PyObject*, PyObject*) {
    pallorix::TracebackCodeCache& cache = support.code_cache;
    for (int32_t i = 0; i < cache.entry_count; ++i) Py_DECREF(cache.entries[i].code_object);
    PyMem_Free(cache.entries);
    cache = pallorix::TracebackCodeCache{0, 0, nullptr};
    Py_RETURN_NONE;
}

// code_cache_search(keys, key) over an array holding `keys` in order.
PyObject* code_cache_search(PyObject*, PyObject* args) {
    PyObject* keys;
    int key;
    if (!PyArg_ParseTuple(args, "O!i", &PyList_Type, &keys, &key)) return nullptr;
    std::vector<pallorix::TracebackCodeEntry> entries;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys); ++i) {
        long k = PyInt_AsLong(PyList_GET_ITEM(keys, i));
        if (k == -1 && PyErr_Occurred()) return nullptr;
        entries.push_back({nullptr, static_cast<int32_t>(k)});
    }
    return PyInt_FromLong(
        pallorix::code_cache_search(entries.data(), static_cast<int32_t>(entries.size()), key));
}

PyObject* code_cache_lookup(PyObject*, PyObject* args) {
    int key;
    if (!PyArg_ParseTuple(args, "i", &key)) return nullptr;
    PyCodeObject* code = pallorix::code_cache_lookup(key);
    if (!code) Py_RETURN_NONE;
    return reinterpret_cast<PyObject*>(code);
}

PyObject* code_cache_insert(PyObject*, PyObject* args) {
    int key;
    PyObject* code;
    if (!PyArg_ParseTuple(args, "iO!", &key, &PyCode_Type, &code)) return nullptr;
    pallorix::code_cache_insert(key, reinterpret_cast<PyCodeObject*>(code));
    Py_RETURN_NONE;
}

PyObject* make_traceback_code(PyObject*, PyObject* args) {
    const char *function, *file;
    int source_line, script_line;
    if (!PyArg_ParseTuple(args, "siis", &function, &source_line, &script_line, &file))
        return nullptr;
    return reinterpret_cast<PyObject*>(
        pallorix::make_traceback_code(function, source_line, script_line, file));
}

PyMethodDef methods[] = {
    {"raise_with_record", raise_with_record, METH_VARARGS, nullptr},
    {"call_with_record", call_with_record, METH_VARARGS, nullptr},
    {"source_line_to_show", source_line_to_show, METH_VARARGS, nullptr},
    {"code_cache", code_cache, METH_NOARGS, nullptr},
    {"code_cache_reset", code_cache_reset, METH_NOARGS, nullptr},
    {"code_cache_search", code_cache_search, METH_VARARGS, nullptr},
    {"code_cache_lookup", code_cache_lookup, METH_VARARGS, nullptr},
    {"code_cache_insert", code_cache_insert, METH_VARARGS, nullptr},
    {"make_traceback_code", make_traceback_code, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
TEST_GROUP(methods, nullptr);

}  // namespace
}  // namespace pallorix_test

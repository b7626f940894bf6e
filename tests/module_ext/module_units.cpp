// The test-only extension _pallorix_module_test: the module's own units
// that the job's start-up uses (the constants table, the version check),
// reached without running the entry. Thin wrappers; the judgement lives in
// the Python tests.
#include "module/state.h"
#include "module/version.h"
#include "support/ref.h"

namespace {

// constants(): the table's objects in table order, made as start-up makes
// them the first time they are asked for.
PyObject* constants(PyObject*, PyObject*) {
    pallorix::Ref list = pallorix::steal(PyList_New(0));
    if (!list) return nullptr;
    for (const pallorix::StringConstant* c = pallorix::string_constant_table; c->target; ++c) {
        if (!*c->target && pallorix::make_string_constant(*c) < 0) return nullptr;
        if (PyList_Append(list.get(), *c->target) < 0) return nullptr;
    }
    return list.release();
}

// check_host_version(text, ...): the texts are checked back to back from
// this one frame, so that each check's buffers lie where the one before
// left its text; the status of the first failing check, else 0.
PyObject* check_host_version(PyObject*, PyObject* args) {
    int status = 0;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args) && status == 0; ++i) {
        PyObject* text = PyTuple_GET_ITEM(args, i);
        if (!PyString_Check(text)) return PyErr_Format(PyExc_TypeError, "texts only");
        status = pallorix::check_host_version(PyString_AS_STRING(text));
    }
    if (status == 0) return PyInt_FromLong(0);
    // Negative: hand back the status and the exception left pending.
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    PyObject* result = Py_BuildValue("(iO)", status, value ? value : Py_None);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return result;
}

PyMethodDef methods[] = {
    {"constants", constants, METH_NOARGS, nullptr},
    {"check_host_version", check_host_version, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

extern "C" __attribute__((visibility("default"))) void init_pallorix_module_test(void) {
    Py_InitModule4_64("_pallorix_module_test", methods, nullptr, nullptr, PYTHON_API_VERSION);
}

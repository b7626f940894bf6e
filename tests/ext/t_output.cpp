// Wrappers for support/output.
#include "support/output.h"
#include "tests/ext/testext.h"

namespace pallorix_test {
namespace {

// Lets Python fetch the support layer's output stream and print one value through it. The stream
// gains a reference here because the interpreter takes over the one a method returns; a null
// stream passes through.
PyObject* get_stdout(PyObject*, PyObject*) {
    PyObject* stream = pallorix::get_stdout();
    Py_XINCREF(stream);
    return stream;
}

// print_one(stream, value); stream None means sys.stdout. Returns the status.
PyObject* print_one(PyObject*, PyObject* args) {
    PyObject *stream, *value;
    if (!PyArg_ParseTuple(args, "OO", &stream, &value)) return nullptr;
    int status = pallorix::print_one(stream == Py_None ? nullptr : stream, value);
    // A negative status becomes a null return, so Python receives only zero or above as a number.
    if (status < 0) return nullptr;
    return PyInt_FromLong(status);
}

PyMethodDef methods[] = {
    {"get_stdout", get_stdout, METH_NOARGS, nullptr},
    {"print_one", print_one, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
TEST_GROUP(methods, nullptr);

}  // namespace
}  // namespace pallorix_test

#include "support/output.h"

#include "support/ref.h"

namespace pallorix {

static void raise_lost_stdout() { PyErr_SetString(PyExc_RuntimeError, "lost sys.stdout"); }

PyObject* get_stdout() {
    PyObject* stream = PySys_GetObject(const_cast<char*>("stdout"));
    if (!stream) {
        raise_lost_stdout();
        return nullptr;
    }
    return stream;
}

int print_one(PyObject* stream, PyObject* value) {
    if (!stream) {
        stream = get_stdout();
        if (!stream) return -1;
    }
    // A write may replace sys.stdout and with it drop the last other
    // reference to the stream we are still writing to.
    Ref held = borrow(stream);
    if (PyFile_SoftSpace(stream, 0) && PyFile_WriteString(" ", stream) < 0) return -1;
    if (PyFile_WriteObject(value, stream, Py_PRINT_RAW) < 0) return -1;
    if (PyFile_WriteString("\n", stream) < 0) return -1;
    return 0;
}

}  // namespace pallorix

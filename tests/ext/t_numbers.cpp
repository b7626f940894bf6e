// Wrappers for support/numbers.
#include "support/numbers.h"
#include "support/ref.h"
#include "tests/ext/testext.h"

namespace pallorix_test {
namespace {

// Exposes the support layer's integer addition, truth test and exception matchers to Python. The
// matchers share one path: a wrapper parses its arguments, with_pending sets the error indicator,
// runs the matcher and packs up what is left pending. The truth test and the matchers hand a
// leftover exception back as data instead of raising it.
PyObject* add_int_constant(PyObject*, PyObject* args) {
    PyObject *object, *constant_object;
    long constant;
    int inplace;
    if (!PyArg_ParseTuple(args, "OOli", &object, &constant_object, &constant, &inplace))
        return nullptr;
    return pallorix::add_int_constant(object, constant_object, constant, inplace);
}

// is_true(object): (result, the exception it left pending or None).
PyObject* is_true(PyObject*, PyObject* object) {
    int result = pallorix::is_true(object);
    PyObject *type, *value, *traceback;
    // Fetching clears the error indicator, so the tuple below can be returned as a normal result
    // even when an exception was set. With nothing pending all three pointers are null and the
    // caller gets (result, None).
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    pallorix::Ref t = pallorix::steal(type), v = pallorix::steal(value),
                  tb = pallorix::steal(traceback);
    return Py_BuildValue("(iO)", result, value ? value : Py_None);
}

// Makes `pending` ((type, value, traceback) or None) pending, runs `match`
// and returns (its result, what is pending afterwards as such a triple or
// None). Nothing is normalised, so identities can be compared.
PyObject* with_pending(PyObject* pending, int (*match)(PyObject*, PyObject*), PyObject* raised,
                       PyObject* wanted) {
    if (pending != Py_None) {
        PyObject *type, *value, *traceback;
        if (!PyArg_ParseTuple(pending, "OOO", &type, &value, &traceback)) return nullptr;
        // PyErr_Restore marks an absent part with null, not None. So (KeyError, None, None) goes
        // in as KeyError, null, null, and the return below turns the nulls back into None.
        if (value == Py_None) value = nullptr;
        if (traceback == Py_None) traceback = nullptr;
        // The parsed pointers are borrowed from the tuple, while PyErr_Restore takes over one
        // reference to each.
        Py_INCREF(type);
        Py_XINCREF(value);
        Py_XINCREF(traceback);
        PyErr_Restore(type, value, traceback);
    }
    int result = match(raised, wanted);
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    // The fetched references are owned here; the Refs drop them on return, after Py_BuildValue has
    // taken its own.
    pallorix::Ref t = pallorix::steal(type), v = pallorix::steal(value),
                  tb = pallorix::steal(traceback);
    if (!type) return Py_BuildValue("(iO)", result, Py_None);
    return Py_BuildValue("(i(OOO))", result, type, value ? value : Py_None,
                         traceback ? traceback : Py_None);
}

// name(raised, wanted[, pending]) for each of the three matchers.
#define MATCH_WRAPPER(name)                                                              \
    PyObject* name(PyObject*, PyObject* args) {                                          \
        PyObject *raised, *wanted, *pending = Py_None;                                   \
        if (!PyArg_ParseTuple(args, "OO|O", &raised, &wanted, &pending)) return nullptr; \
        return with_pending(pending, pallorix::name, raised, wanted);                    \
    }

MATCH_WRAPPER(exception_matches)
MATCH_WRAPPER(subclass_match)

PyObject* exception_matches_tuple(PyObject*, PyObject* args) {
    PyObject *raised, *tuple, *pending = Py_None;
    // O! raises TypeError for a non-tuple before the matcher runs.
    if (!PyArg_ParseTuple(args, "OO!|O", &raised, &PyTuple_Type, &tuple, &pending)) return nullptr;
    return with_pending(pending, pallorix::exception_matches_tuple, raised, tuple);
}

PyMethodDef methods[] = {
    {"add_int_constant", add_int_constant, METH_VARARGS, nullptr},
    {"is_true", is_true, METH_O, nullptr},
    {"exception_matches", exception_matches, METH_VARARGS, nullptr},
    {"exception_matches_tuple", exception_matches_tuple, METH_VARARGS, nullptr},
    {"subclass_match", subclass_match, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
TEST_GROUP(methods, nullptr);

}  // namespace
}  // namespace pallorix_test

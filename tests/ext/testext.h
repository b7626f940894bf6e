// The test-only extension _pallorix_test: thin wrappers that expose each
// support operation to Python, and small odd types the tests need. All
// judgement lives in the Python tests.
#pragma once

#include "support/python.h"

namespace pallorix_test {

// A group of wrappers; each tests/ext unit registers its own with
// TEST_GROUP, so units can be added without touching this one.
struct MethodGroup {
    PyMethodDef* methods;
    int (*add_types)(PyObject* module);  // may be null
    MethodGroup* next;
    MethodGroup(PyMethodDef* methods, int (*add_types)(PyObject*));
};

#define TEST_GROUP(methods, add_types) \
    static ::pallorix_test::MethodGroup test_group_instance_(methods, add_types)

// Readies a static type and adds it to the module under its short name.
int add_type(PyObject* module, PyTypeObject* type, const char* name);

// A pointer-sized argument as a Python int (addresses, counts).
PyObject* ssize(Py_ssize_t value);

}  // namespace pallorix_test

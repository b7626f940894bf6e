// Setting the pending exception aside and putting it back, straight in the
// thread state's fields (under the global lock).
#pragma once

#include "support/python.h"

namespace pallorix {

struct SavedException {
    PyObject* type;
    PyObject* value;
    PyObject* traceback;
};

// Takes the pending exception out of the thread state; the caller owns it.
SavedException fetch_exception(PyThreadState* thread_state);
// Makes `saved` pending (taking over its references) and releases whatever
// was pending before.
void restore_exception(PyThreadState* thread_state, SavedException saved);

}  // namespace pallorix

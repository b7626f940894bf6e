// The print statement for one value: soft space, str(value), newline,
// written through whatever sys.stdout is at the moment of the print.
#pragma once

#include "support/python.h"

namespace pallorix {

// Borrowed sys.stdout, or null with RuntimeError "lost sys.stdout".
PyObject* get_stdout();

// stream null means sys.stdout. 0 on success, -1 with the exception set.
int print_one(PyObject* stream, PyObject* value);

}  // namespace pallorix

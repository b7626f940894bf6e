// pallorix_faults.so: preloaded into a test's interpreter, it stands in
// front of the host calls of start-up steps 2, 4 and 5, which a real host
// fails only when it runs out of memory or is of another version. Once a
// step is armed, the module's own call of that step fails; every other
// call, and every call while nothing is armed, is the host's.
#include <dlfcn.h>

#include <cstring>

#include "support/python.h"

namespace {

int armed_step = 0;

// Whether the call was made from the module's library.
bool from_module(void* return_address) {
    Dl_info info;
    if (!dladdr(return_address, &info) || !info.dli_fname) return false;
    const char* slash = std::strrchr(info.dli_fname, '/');
    return std::strcmp(slash ? slash + 1 : info.dli_fname, "pallorix.so") == 0;
}

template <typename Function>
Function host(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

#pragma GCC visibility push(default)
extern "C" {

// fail_start_up_step(step): 2, 4 or 5 arms that step, 0 disarms.
void fail_start_up_step(int step) { armed_step = step; }

// Step 2: a host of version 2.6.
const char* Py_GetVersion(void) {
    static auto real = host<const char* (*)(void)>("Py_GetVersion");
    if (armed_step == 2 && from_module(__builtin_return_address(0))) return "2.6.9 (faults)";
    return real();
}

// Step 4: the empty tuple.
PyObject* PyTuple_New(Py_ssize_t size) {
    static auto real = host<PyObject* (*)(Py_ssize_t)>("PyTuple_New");
    if (armed_step == 4 && size == 0 && from_module(__builtin_return_address(0)))
        return PyErr_NoMemory();
    return real(size);
}

// Step 5: the empty byte string.
PyObject* PyString_FromStringAndSize(const char* text, Py_ssize_t size) {
    static auto real = host<PyObject* (*)(const char*, Py_ssize_t)>("PyString_FromStringAndSize");
    if (armed_step == 5 && size == 0 && from_module(__builtin_return_address(0)))
        return PyErr_NoMemory();
    return real(text, size);
}

}  // extern "C"
#pragma GCC visibility pop

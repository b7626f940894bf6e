#pragma once

namespace pallorix {

// Compares the major digit and the first minor digit of `host_version`
// (the host's Py_GetVersion() text) with the 2.7 we were built for; on a
// mismatch issues a RuntimeWarning at stack level 1. 0 when they agree or
// the warning was issued, negative when issuing it raised.
int check_host_version(const char* host_version);

}  // namespace pallorix

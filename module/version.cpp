#include "module/version.h"

#include "support/python.h"

namespace pallorix {

int check_host_version(const char* host_version) {
    // Zeroed: a host text shorter than three characters leaves the rest
    // unwritten, and the third character is compared all the same.
    char compiletime[4] = {};
    char runtime[4] = {};
    PyOS_snprintf(compiletime, sizeof(compiletime), "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
    PyOS_snprintf(runtime, sizeof(runtime), "%s", host_version);
    // The separator is not compared: "2.7" and "2+7" are the same version.
    if (compiletime[0] == runtime[0] && compiletime[2] == runtime[2]) return 0;
    char message[200];
    PyOS_snprintf(message, sizeof(message),
                  "compiletime version %s of module '%.100s' does not match runtime version %s",
                  compiletime, "pallorix", runtime);
    return PyErr_WarnEx(nullptr, message, 1);
}

}  // namespace pallorix

/*
 * Sets the pending exception aside and puts it back by moving its three references between the
 * thread state and a SavedException, which owns them in the meantime.
 */
#include "support/saved_exception.h"

namespace pallorix {

SavedException fetch_exception(PyThreadState* thread_state) {
    SavedException saved = {thread_state->curexc_type, thread_state->curexc_value,
                            thread_state->curexc_traceback};
    thread_state->curexc_type = nullptr;
    thread_state->curexc_value = nullptr;
    thread_state->curexc_traceback = nullptr;
    return saved;
}

void restore_exception(PyThreadState* thread_state, SavedException saved) {
    SavedException current = fetch_exception(thread_state);
    thread_state->curexc_type = saved.type;
    thread_state->curexc_value = saved.value;
    thread_state->curexc_traceback = saved.traceback;
    // Dropped last, since a destructor may run code that must find the saved exception already in
    // place.
    Py_XDECREF(current.type);
    Py_XDECREF(current.value);
    Py_XDECREF(current.traceback);
}

}  // namespace pallorix

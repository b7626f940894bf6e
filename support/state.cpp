#include "support/state.h"

namespace pallorix {

SupportState support;

SupportState set_aside_state() {
    SupportState saved = support;
    support = SupportState();
    support.code_cache = saved.code_cache;
    return saved;
}

void put_back_state(const SupportState& saved) {
    TracebackCodeCache cache = support.code_cache;
    support = saved;
    support.code_cache = cache;
}

}  // namespace pallorix

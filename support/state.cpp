#include "support/state.h"

namespace pallorix {

SupportState support;

}  // namespace pallorix

#include "platform/fine_timer.h"

namespace qplat {

// The kernel's timers are exact to well under a millisecond already: nothing to ask for.
FineTimerScope::FineTimerScope() = default;
FineTimerScope::~FineTimerScope() = default;

}  // namespace qplat

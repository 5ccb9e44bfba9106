#include "platform/fine_timer.h"
#include "platform/windows.h"
// After <windows.h>: timeBeginPeriod and timeEndPeriod (winmm).
#include <timeapi.h>

namespace qplat {

// The system keeps a count of the requests; each granted one is released once.
FineTimerScope::FineTimerScope() : m_granted(timeBeginPeriod(1) == TIMERR_NOERROR) {}

FineTimerScope::~FineTimerScope() {
    if (m_granted) {
        timeEndPeriod(1);
    }
}

}  // namespace qplat

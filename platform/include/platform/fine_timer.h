// Below the seam, with no Windows name: the system's timer resolution while a run is in
// progress. A run paces its blocks with short waits (50 ms between blocks); where the system
// rounds a wait up to its clock tick (15.6 ms on Windows unless a program asks for finer), a
// 512-block run would spend about 32 s in its pauses instead of 25.6 s.
//
// Each platform implements it (Linux: platform/linux/timer, where waits are already exact and
// this does nothing; Windows: timeBeginPeriod and timeEndPeriod).
#pragma once

namespace qplat {

// While an object lives, waits in this process are timed to 1 ms; the request is released when
// it goes. Objects may nest and live on any thread.
class FineTimerScope {
  public:
    FineTimerScope();
    ~FineTimerScope();
    FineTimerScope(const FineTimerScope&) = delete;
    FineTimerScope& operator=(const FineTimerScope&) = delete;

  private:
    bool m_granted = false;
};

}  // namespace qplat

// Small helpers shared by the serial service tests.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <string>

#include "platform/windows.h"

namespace serial_test {

using Clock = std::chrono::steady_clock;

inline long ElapsedMs(Clock::time_point since) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// CPU time of the whole process (all threads), in milliseconds.
inline double ProcessCpuMs() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
           (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// A manual-reset event closed with the scope.
class Event {
  public:
    Event() : h_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
    ~Event() { CloseHandle(h_); }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    HANDLE get() const { return h_; }
    bool Signalled() const { return WaitForSingleObject(h_, 0) == WAIT_OBJECT_0; }

  private:
    HANDLE h_;
};

inline bool SetTimeouts(HANDLE h, DWORD interval, DWORD multiplier, DWORD constant,
                        DWORD writeMultiplier = 0, DWORD writeConstant = 0) {
    COMMTIMEOUTS t{interval, multiplier, constant, writeMultiplier, writeConstant};
    return SetCommTimeouts(h, &t) != FALSE;
}

}  // namespace serial_test

// A kernel event of the Windows API, closed with its scope: manual-reset and not set unless
// asked otherwise.
#pragma once

#include "platform/windows.h"

namespace testsupport {

struct Event {
    HANDLE handle;

    explicit Event(bool manual = true, bool initial = false)
        : handle(CreateEventA(nullptr, manual, initial, nullptr)) {}
    ~Event() { CloseHandle(handle); }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    HANDLE get() const { return handle; }
    operator HANDLE() const { return handle; }
    // Set now (a wait of no time succeeds).
    bool Signalled() const { return WaitForSingleObject(handle, 0) == WAIT_OBJECT_0; }
};

}  // namespace testsupport

// Support for the kernel tests: threads that run a lambda, a thread's end deep in its stack, and
// windows whose procedure is one; events and clocks come from the shared test support.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/windows.h"
#include "tests/support/Event.h"
#include "tests/support/Timing.h"

namespace kerneltest {

inline unsigned RunFunction(void* raw) {
    std::unique_ptr<std::function<unsigned()>> body(static_cast<std::function<unsigned()>*>(raw));
    return (*body)();
}

// Starts `body` on a thread of the platform; returns its handle (null on failure).
inline HANDLE StartThread(std::function<unsigned()> body, unsigned flags = 0,
                          unsigned* id = nullptr) {
    auto* raw = new std::function<unsigned()>(std::move(body));
    const std::uintptr_t handle = _beginthreadex(nullptr, 0, RunFunction, raw, flags, id);
    if (handle == 0) {
        delete raw;
    }
    return reinterpret_cast<HANDLE>(handle);
}

// Memory a thread writes to; a test frees it right after a successful termination, so that
// AddressSanitizer reports any later touch.
struct Shared {
    long counter = 0;
};

// Gives a frozen thread every chance to (wrongly) run on: waits out a short window on an event
// that nobody sets.
inline void ObservationWindow() {
    testsupport::Event never;
    WaitForSingleObject(never, 100);
}

// Waits for a thread with a generous bound, closes its handle and returns its exit code.
inline DWORD JoinThread(HANDLE thread) {
    DWORD code = 0xDEAD;
    if (WaitForSingleObject(thread, 30000) == WAIT_OBJECT_0) {
        GetExitCodeThread(thread, &code);
    }
    CloseHandle(thread);
    return code;
}

using testsupport::ElapsedMs;
using testsupport::Event;
using testsupport::ProcessCpuMs;

// Counts its destruction: tells whether a thread's end unwound the stack it was on.
struct Marker {
    std::atomic<int>* destroyed;
    ~Marker() { ++*destroyed; }
};

[[noreturn]] inline void EndDeepInside(std::atomic<int>* destroyed) {
    Marker marker{destroyed};
    _endthreadex(31);
#ifdef _WIN32
    __builtin_unreachable();  // the runtime's declaration does not say it never returns
#endif
}

// A window of the calling thread whose procedure is a lambda (DefWindowProcA for what it leaves).
struct Handler {
    std::function<LRESULT(HWND, UINT, WPARAM, LPARAM)> onMessage;
};

inline LRESULT TestWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_CREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTA*>(lParam);
        SetWindowLongPtrA(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* handler = reinterpret_cast<Handler*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
    if (handler && handler->onMessage) {
        return handler->onMessage(hwnd, message, wParam, lParam);
    }
    return DefWindowProcA(hwnd, message, wParam, lParam);
}

inline HWND MakeWindow(Handler* handler, const char* text = "") {
    static const bool registered = [] {
        WNDCLASSA windowClass{};
        windowClass.lpfnWndProc = TestWindowProc;
        windowClass.lpszClassName = "KernelTestWindow";
        return RegisterClassA(&windowClass) != 0;
    }();
    (void)registered;
    return CreateWindowExA(0, "KernelTestWindow", text, 0, 0, 0, 10, 10, nullptr, nullptr, nullptr,
                           handler);
}

}  // namespace kerneltest

// Support for the kernel tests: threads that run a lambda, events, windows, timing of waits.
#pragma once

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/windows.h"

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

// Waits for a thread with a generous bound, closes its handle and returns its exit code.
inline DWORD JoinThread(HANDLE thread) {
    DWORD code = 0xDEAD;
    if (WaitForSingleObject(thread, 30000) == WAIT_OBJECT_0) {
        GetExitCodeThread(thread, &code);
    }
    CloseHandle(thread);
    return code;
}

inline double ElapsedMs(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since)
        .count();
}

inline double ProcessCpuMs() {
#ifdef _WIN32
    FILETIME created, exited, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    auto ms = [](const FILETIME& t) {
        return static_cast<double>((static_cast<ULONGLONG>(t.dwHighDateTime) << 32) |
                                   t.dwLowDateTime) /
               1e4;
    };
    return ms(kernel) + ms(user);
#else
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
#endif
}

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

// A manual-reset event closed with its scope.
struct Event {
    HANDLE handle;
    explicit Event(bool manual = true, bool initial = false)
        : handle(CreateEventA(nullptr, manual, initial, nullptr)) {}
    ~Event() { CloseHandle(handle); }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    operator HANDLE() const { return handle; }
};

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

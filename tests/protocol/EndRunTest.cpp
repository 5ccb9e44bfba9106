// Ending a run: Stop returns only once the worker has ended, serving the control changes the
// worker sends to the stopping thread meanwhile, on every platform's message semantics.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/windows.h"
#include "protocol/UpgradeStop.h"
#include "serial/port/ComPort.h"

namespace {

std::atomic<int> g_served{0};

LRESULT ControlProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_USER) {
        ++g_served;
        return 1;
    }
    return DefWindowProcA(hwnd, message, wParam, lParam);
}

struct Worker {
    HWND target;
    CUpgradeStop* stop;
    std::atomic<int> sent{0};
};

unsigned SendUntilStopped(void* raw) {
    auto* worker = static_cast<Worker*>(raw);
    // Control changes, as a run makes them, until the stop is seen; then a few more on the way
    // out (the buttons and the bar reset).
    while (!worker->stop->IsRequested()) {
        worker->sent += static_cast<int>(SendMessageA(worker->target, WM_USER, 0, 0));
    }
    for (int i = 0; i < 5; ++i) {
        worker->sent += static_cast<int>(SendMessageA(worker->target, WM_USER, 0, 0));
    }
    return 7;
}

TEST(EndUpgradeRun, ReturnsOnceTheWorkerHasEndedServingItsSends) {
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = ControlProc;
    windowClass.lpszClassName = "EndRunTestWindow";
    RegisterClassA(&windowClass);
    HWND target = CreateWindowExA(0, "EndRunTestWindow", "", 0, 0, 0, 10, 10, nullptr, nullptr,
                                  nullptr, nullptr);
    ASSERT_NE(target, nullptr);
    g_served = 0;
    CUpgradeStop stop;
    stop.Arm();
    CComPort port;  // not open: nothing to abort
    Worker worker{target, &stop};
    HANDLE thread =
        reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, SendUntilStopped, &worker, 0, nullptr));
    ASSERT_NE(thread, nullptr);
    // Serve the first sends, so that the worker is well under way.
    while (g_served < 3) {
        MSG msg;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_SENDMESSAGE);
        PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);
    }
    EndUpgradeRun(stop, port, thread);
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0) << "returned before the worker ended";
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 7u);
    EXPECT_EQ(worker.sent.load(), g_served.load());
    CloseHandle(thread);
    DestroyWindow(target);
}

}  // namespace

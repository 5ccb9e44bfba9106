// TerminateThread in the stand-in: a POSIX thread cannot be killed, so a terminated one is
// frozen at its next platform call; what that means for running threads and pending sends.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/kernel_object.h"
#include "platform/message_pump.h"
#include "tests/kernel/KernelTestSupport.h"

using namespace kerneltest;

namespace {

struct Shared {
    long counter = 0;
};

void ObservationWindow() {
    Event never;
    WaitForSingleObject(never, 100);
}

TEST(TerminateThread, RunningThreadIsParkedAtItsNextPlatformCall) {
    static std::atomic<long> progress{0};
    progress = 0;
    auto* shared = new Shared;
    Event running;
    HANDLE thread = StartThread([shared, &running] {
        SetEvent(running);
        for (;;) {
            ++shared->counter;
            ++progress;
            qplat::ThreadCheckpoint();
        }
        return 0u;
    });
    ASSERT_EQ(WaitForSingleObject(running, 30000), WAIT_OBJECT_0);
    ASSERT_TRUE(TerminateThread(thread, 4));
    delete shared;
    const long stopped = progress;
    ObservationWindow();
    EXPECT_EQ(progress, stopped);
    EXPECT_EQ(JoinThread(thread), 4u);
}

TEST(TerminateThread, ThreadThatNeverReachesAPlatformCallIsNotTerminated) {
    std::atomic<bool> spin{true};
    Event running;
    HANDLE thread = StartThread([&] {
        SetEvent(running);
        while (spin.load()) {
        }
        Sleep(1);  // a platform call after the failed termination: the thread goes on
        return 9u;
    });
    ASSERT_EQ(WaitForSingleObject(running, 30000), WAIT_OBJECT_0);
    SetLastError(0);
    EXPECT_FALSE(TerminateThread(thread, 4));
    EXPECT_EQ(GetLastError(), ERROR_BUSY);
    DWORD code = 0;
    GetExitCodeThread(thread, &code);
    EXPECT_EQ(code, STILL_ACTIVE);
    spin = false;
    EXPECT_EQ(JoinThread(thread), 9u);
}

// The Stop case: a worker blocked in SendMessageA to the UI thread is terminated by the UI thread;
// its message is never handled.
TEST(TerminateThread, TerminatedSenderMessageIsNeverHandled) {
    std::atomic<int> handled{0};
    Handler handler{[&](HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
        if (message == WM_USER) {
            ++handled;
            return 1;
        }
        return DefWindowProcA(hwnd, message, wParam, lParam);
    }};
    HWND hwnd = MakeWindow(&handler);
    Event queued;
    qplat::SetQueueWakeHook([&] { SetEvent(queued); });
    static std::atomic<bool> after{false};
    after = false;
    HANDLE worker = StartThread([&] {
        SendMessageA(hwnd, WM_USER, 0, 0);
        after = true;
        return 0u;
    });
    ASSERT_EQ(WaitForSingleObject(queued, 30000), WAIT_OBJECT_0);
    ASSERT_TRUE(TerminateThread(worker, 0));
    qplat::SetQueueWakeHook(nullptr);
    qplat::DispatchPendingMessages();
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        DispatchMessageA(&msg);
    }
    EXPECT_EQ(handled, 0);
    EXPECT_EQ(JoinThread(worker), 0u);
    ObservationWindow();
    EXPECT_FALSE(after);
    DestroyWindow(hwnd);
}

TEST(TerminateThread, TerminatedOwnerReleasesSendersAndLosesItsWindows) {
    Handler handler;
    HWND hwnd = nullptr;
    Event created;
    Event queued;
    HANDLE owner = StartThread([&] {
        hwnd = MakeWindow(&handler);
        qplat::SetQueueWakeHook([&] { SetEvent(queued); });
        SetEvent(created);
        Event never;
        WaitForSingleObject(never, INFINITE);
        return 0u;
    });
    ASSERT_EQ(WaitForSingleObject(created, 30000), WAIT_OBJECT_0);
    HANDLE sender =
        StartThread([&] { return static_cast<unsigned>(SendMessageA(hwnd, WM_USER, 0, 0) + 100); });
    ASSERT_EQ(WaitForSingleObject(queued, 30000), WAIT_OBJECT_0);
    ASSERT_TRUE(TerminateThread(owner, 2));
    EXPECT_EQ(JoinThread(sender), 100u);
    EXPECT_FALSE(IsWindow(hwnd));
    EXPECT_EQ(JoinThread(owner), 2u);
}

}  // namespace

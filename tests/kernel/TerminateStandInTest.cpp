// TerminateThread in the stand-in: a POSIX thread cannot be killed, so a terminated one is
// frozen at its next platform call; what that means for running threads and pending sends.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/kernel_object.h"
#include "platform/message_pump.h"
#include "tests/kernel/KernelTestSupport.h"

using namespace kerneltest;

namespace {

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

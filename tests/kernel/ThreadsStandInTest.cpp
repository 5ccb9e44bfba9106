// Threads in the stand-in where POSIX threads cannot do as Windows' do: a running thread is not
// suspended, and _endthreadex ends a thread by unwinding its stack.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "tests/kernel/KernelTestSupport.h"

using namespace kerneltest;

namespace {

TEST(Threads, SuspendingARunningThreadFailsHonestly) {
    Event go;
    Event started;
    HANDLE thread = StartThread([&] {
        SetEvent(started);
        WaitForSingleObject(go, 30000);
        return 0u;
    });
    ASSERT_EQ(WaitForSingleObject(started, 30000), WAIT_OBJECT_0);
    EXPECT_EQ(SuspendThread(thread), static_cast<DWORD>(-1));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    SetEvent(go);
    EXPECT_EQ(JoinThread(thread), 0u);
    EXPECT_EQ(ResumeThread(nullptr), static_cast<DWORD>(-1));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(Threads, EndThreadExEndsTheThreadWithItsCodeAndUnwinds) {
    std::atomic<int> destroyed{0};
    std::atomic<bool> after{false};
    HANDLE thread = StartThread([&] {
        Marker outer{&destroyed};
        try {
            EndDeepInside(&destroyed);
        } catch (const std::exception&) {
            // Ordinary error handlers do not stop the thread's end.
        }
        after = true;
        return 1u;
    });
    EXPECT_EQ(JoinThread(thread), 31u);
    EXPECT_FALSE(after);
    EXPECT_EQ(destroyed, 2);
}

}  // namespace

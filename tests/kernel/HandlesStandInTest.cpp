// The stand-in's handle table: foreign kinds of object, closing, and handles never reused.
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "platform/kernel_object.h"
#include "tests/kernel/KernelTestSupport.h"

using namespace kerneltest;

namespace {

struct CountingObject : qplat::KernelObject {
    std::atomic<int>* closed;
    explicit CountingObject(std::atomic<int>* counter) : closed(counter) {}
    void OnLastHandleClosed() override { ++*closed; }
};

// The stand-in never gives a closed handle's value again (Windows does), so a closed handle
// stays invalid and INVALID_HANDLE_VALUE names no object.
TEST(Handles, ClosedHandlesAndInvalidHandleValueNameNothing) {
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    ASSERT_NE(event, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(event));
    for (HANDLE handle : {INVALID_HANDLE_VALUE, event}) {
        SetLastError(0);
        EXPECT_FALSE(CloseHandle(handle)) << handle;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << handle;
    }
    SetLastError(0);
    EXPECT_FALSE(SetEvent(event));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(Handles, ForeignKindsAreClosedOnceAndHandlesAreNotReused) {
    std::atomic<int> closed{0};
    auto object = std::make_shared<CountingObject>(&closed);
    HANDLE first = qplat::RegisterHandle(object);
    HANDLE second = qplat::RegisterHandle(object);
    ASSERT_NE(first, second);
    EXPECT_EQ(qplat::LookupHandleAs<CountingObject>(first), object);
    EXPECT_TRUE(CloseHandle(first));
    EXPECT_EQ(closed, 0);  // the second handle still names it
    EXPECT_TRUE(CloseHandle(second));
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(qplat::LookupHandle(second), nullptr);
    // A foreign kind is not waitable.
    HANDLE third = qplat::RegisterHandle(object);
    EXPECT_EQ(WaitForSingleObject(third, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_TRUE(CloseHandle(third));

    // Stale handles never come back to name a new object.
    std::set<HANDLE> seen{first, second, third};
    for (int i = 0; i < 2000; ++i) {
        HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        EXPECT_TRUE(seen.insert(event).second);
        CloseHandle(event);
    }
    EXPECT_FALSE(SetEvent(first));
}

}  // namespace

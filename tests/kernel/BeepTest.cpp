// Beep: the caller is held for the tone at most, a device that cannot play falls back to the bell.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <utility>

#include "platform/beep.h"
#include "platform/windows.h"

namespace {

class BeepTest : public ::testing::Test {
  protected:
    void TearDown() override {
        qplat::SetBeepPlayer({});
        qplat::SetBeepFallback({});
    }
};

TEST_F(BeepTest, AStuckDeviceHoldsTheCallerNoLongerThanTheTone) {
    struct Gate {
        std::mutex mutex;
        std::condition_variable cv;
        bool open = false;
    };
    auto gate = std::make_shared<Gate>();
    std::atomic<int> fallbacks{0};
    qplat::SetBeepPlayer([gate](DWORD, DWORD) {
        std::unique_lock lock(gate->mutex);
        gate->cv.wait(lock, [&] { return gate->open; });
        return true;
    });
    qplat::SetBeepFallback([&] { ++fallbacks; });

    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(Beep(2000, 100));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(3));  // generous: the tone is 100 ms
    EXPECT_EQ(fallbacks.load(), 0);            // still playing is not "cannot play"
    {
        std::lock_guard lock(gate->mutex);
        gate->open = true;
    }
    gate->cv.notify_all();
}

TEST_F(BeepTest, NoSoundDeviceRingsTheFallbackOnce) {
    std::atomic<int> fallbacks{0};
    qplat::SetBeepPlayer([](DWORD, DWORD) { return false; });
    qplat::SetBeepFallback([&] { ++fallbacks; });
    // A long tone, so that even a slow start of the player's thread reports within it; Beep
    // returns as soon as the player has said it cannot play.
    EXPECT_TRUE(Beep(2000, 10000));
    EXPECT_EQ(fallbacks.load(), 1);
}

TEST_F(BeepTest, TheToneAsked) {
    // The player may run after Beep has returned (Beep waits for the tone's length only).
    std::promise<std::pair<DWORD, DWORD>> asked;
    auto answer = asked.get_future();
    qplat::SetBeepPlayer([&asked](DWORD f, DWORD d) {
        asked.set_value({f, d});
        return true;
    });
    EXPECT_TRUE(Beep(2000, 100));
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(answer.get(), std::make_pair(DWORD{2000}, DWORD{100}));
    EXPECT_FALSE(Beep(20, 100));  // below what a tone generator takes
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace

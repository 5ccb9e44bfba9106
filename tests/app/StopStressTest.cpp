// Start and Stop in quick succession at random moments, as the dialog's buttons drive them but
// without widgets: a worker runs the upgrade, another thread stops it and closes the port.
#include <chrono>
#include <random>
#include <thread>

#include "platform/windows.h"
#include "tests/protocol/UpgradeFixture.h"

namespace upgrade_test {
namespace {

using namespace std::chrono_literals;

struct WorkerContext {
    RecordingTarget* target;
    CUpgradeStop* stop;
};

unsigned RunOnWorker(void* argument) {
    auto* context = static_cast<WorkerContext*>(argument);
    return RunUpgrade(*context->target, *context->stop);
}

TEST(StartStopCycles, TwoHundredStopsAtRandomMomentsLeaveNothingRunningOrOpen) {
    SimulatedDevice device;
    g_portNumber = device.comNumber;
    g_baudRate = 115200;
    LoadImage(Pattern(3 * 1024 + 100));  // four blocks: a stop within 150 ms finds them going
    RecordingTarget target;
    CUpgradeStop stop;
    std::mt19937 random(20240611);
    std::uniform_int_distribution<int> delayMs(0, 150);
    int inTransfer = 0;  // cycles stopped after a block was acknowledged

    for (int cycle = 0; cycle < 200; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        const std::size_t eventsBefore = target.Events().size();
        stop.Arm();
        WorkerContext context{&target, &stop};
        unsigned id = 0;
        HANDLE worker =
            reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, RunOnWorker, &context, 0, &id));
        ASSERT_NE(worker, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(random)));

        // Stop: end the run, then close the port the run may have left open.
        const auto asked = std::chrono::steady_clock::now();
        EndUpgradeRun(stop, target.port, worker);
        ASSERT_EQ(WaitForSingleObject(worker, 0), WAIT_OBJECT_0) << "the worker still runs";
        stop.ClosePort(target.port);
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
        DWORD result = 0;
        GetExitCodeThread(worker, &result);
        CloseHandle(worker);
        EXPECT_EQ(result, 0u);

        ASSERT_EQ(target.port.m_hPort, INVALID_HANDLE_VALUE);
        ASSERT_FALSE(device.pair.a->IsOpen());
        // A stopped run shows nothing and puts nothing back: no box, no control turned on.
        const auto events = target.Events();
        bool progressed = false;
        for (std::size_t i = eventsBefore; i < events.size(); ++i) {
            EXPECT_EQ(events[i].rfind("box ", 0), std::string::npos) << events[i];
            EXPECT_NE(events[i], "upgrade on");
            progressed = progressed || events[i].rfind("progress ", 0) == 0;
        }
        inTransfer += progressed ? 1 : 0;
    }
    // The random moments fall both before the first block and in the transfer.
    EXPECT_GT(inTransfer, 0);
    EXPECT_LT(inTransfer, 200);
    // Nothing reached the device after the last stop.
    const std::size_t frames = device.simulator.FrameCount();
    EXPECT_FALSE(device.simulator.WaitForFrames(frames + 1, 200ms));
}

}  // namespace
}  // namespace upgrade_test

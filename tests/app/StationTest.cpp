// Station mode's loop, with boards that are in-process virtual ports registered and unregistered
// while it runs: first with a flasher of the test's own, which tells what was flashed when, then
// with the real one against simulated devices.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/station/Station.h"
#include "platform/virtual_serial.h"
#include "tools/devsim/DeviceLink.h"
#include "tools/devsim/DeviceSimulator.h"
#include "tools/devsim/VirtualLink.h"

namespace {

using namespace std::chrono_literals;
constexpr auto kDeadline = 60s;

StationOutcome Outcome(bool succeeded, const std::string& name) {
    StationOutcome outcome;
    outcome.succeeded = succeeded;
    outcome.outcome = name;
    return outcome;
}

// Waits on a condition of `state` with a deadline; true when it held in time.
template <typename Predicate>
bool WaitFor(std::mutex& lock, std::condition_variable& changed, Predicate predicate) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, kDeadline, predicate);
}

// What the station told.
class CRecorder final : public CStationObserver {
  public:
    void OnResult(const qplat::PortIdentity& port, const StationOutcome& outcome) override {
        std::lock_guard guard(m_lock);
        m_results.push_back({port.device, outcome});
        m_changed.notify_all();
    }
    void OnUnplugged(const qplat::PortIdentity& port) override {
        std::lock_guard guard(m_lock);
        m_unplugged.push_back(port.device);
        m_changed.notify_all();
    }

    bool WaitResults(std::size_t count) {
        return WaitFor(m_lock, m_changed, [&] { return m_results.size() >= count; });
    }
    bool WaitUnplugged(std::size_t count) {
        return WaitFor(m_lock, m_changed, [&] { return m_unplugged.size() >= count; });
    }
    std::vector<std::pair<std::string, StationOutcome>> Results() {
        std::lock_guard guard(m_lock);
        return m_results;
    }
    std::vector<std::string> Unplugged() {
        std::lock_guard guard(m_lock);
        return m_unplugged;
    }

  private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::pair<std::string, StationOutcome>> m_results;
    std::vector<std::string> m_unplugged;
};

// A flasher that records each run; a port it is told to hold runs until it is released or the
// station's stop event is set.
class CFakeFlasher {
  public:
    ~CFakeFlasher() {
        for (const auto& [port, release] : m_releases) {
            CloseHandle(release);
        }
    }

    StationFlasher Flasher() {
        return [this](const qplat::PortIdentity& port, HANDLE stop) {
            HANDLE release = nullptr;
            StationOutcome outcome = Outcome(true, "succeeded");
            {
                std::lock_guard guard(m_lock);
                m_started.push_back(port.device);
                m_maxRunning = std::max(m_maxRunning, ++m_running);
                m_changed.notify_all();
                if (const auto failure = m_failures.find(port.device);
                    failure != m_failures.end()) {
                    outcome = failure->second;
                }
                if (const auto held = m_releases.find(port.device); held != m_releases.end()) {
                    release = held->second;
                }
            }
            if (release != nullptr) {
                const HANDLE waits[2] = {stop, release};
                if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0) {
                    outcome = Outcome(false, "stopped");
                }
            }
            std::lock_guard guard(m_lock);
            // Read again: a test may change a held run's outcome before it releases it.
            if (const auto failure = m_failures.find(port.device);
                failure != m_failures.end() && outcome.outcome != "stopped") {
                outcome = failure->second;
            }
            --m_running;
            m_changed.notify_all();
            return outcome;
        };
    }

    // Ports are named by their device, which stays with a board that is replugged.
    void Fail(const std::string& device, const StationOutcome& outcome) {
        std::lock_guard guard(m_lock);
        m_failures[device] = outcome;
    }
    void Hold(const std::string& device) {
        std::lock_guard guard(m_lock);
        m_releases[device] = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    }
    void Release(const std::string& device) {
        std::lock_guard guard(m_lock);
        SetEvent(m_releases.at(device));
    }
    bool WaitStarted(std::size_t count) {
        return WaitFor(m_lock, m_changed, [&] { return m_started.size() >= count; });
    }
    std::vector<std::string> Started() {
        std::lock_guard guard(m_lock);
        return m_started;
    }
    int Running() {
        std::lock_guard guard(m_lock);
        return m_running;
    }
    int MaxRunning() {
        std::lock_guard guard(m_lock);
        return m_maxRunning;
    }

  private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::string> m_started;
    std::map<std::string, StationOutcome> m_failures;
    std::map<std::string, HANDLE> m_releases;  // manual-reset events of the held ports
    int m_running = 0;
    int m_maxRunning = 0;
};

// The station loop on a thread of its own, serving every port (the test's folders hold no other).
class CStationUnderTest {
  public:
    CStationUnderTest(StationFlasher flasher, CStationObserver& observer)
        : m_stop(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {
        m_thread = std::thread([this, flasher = std::move(flasher), &observer] {
            RunStation(
                m_watcher, [](const qplat::PortIdentity&) { return true; }, flasher, m_stop,
                observer);
            std::lock_guard guard(m_lock);
            m_ended = true;
            m_changed.notify_all();
        });
    }
    ~CStationUnderTest() {
        Stop();
        CloseHandle(m_stop);
    }

    // As Ctrl-C: the watcher stops (the station itself tells its runs); true when the loop
    // ended in time.
    bool Stop() {
        if (m_thread.joinable()) {
            m_watcher.Stop();
            const bool ended = WaitFor(m_lock, m_changed, [&] { return m_ended; });
            if (!ended) {
                ADD_FAILURE() << "the station did not end";
            }
            m_thread.join();
            return ended;
        }
        return true;
    }

  private:
    qplat::PortWatcher m_watcher;
    HANDLE m_stop;
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_ended = false;
    std::thread m_thread;
};

// A board: a virtual pair whose port end is listed as COMn while it is plugged in.
struct Board {
    qplat::VirtualSerialPair pair = qplat::CreateVirtualSerialPair();
    int number = 0;
    std::string Device() const { return pair.a->Device(); }
    void Plug() {
        number = pair.a->RegisterCom(number);
        ASSERT_NE(number, 0);
    }
    void Unplug() const { pair.a->UnregisterCom(); }
};

TEST(Station, ABoardIsFlashedOnceThenAgainOnlyOnceReplugged) {
    CFakeFlasher fake;
    CRecorder recorder;
    Board first;
    first.Plug();  // there before the station starts
    CStationUnderTest station(fake.Flasher(), recorder);
    ASSERT_TRUE(recorder.WaitResults(1));

    // It stays: a board plugged in after it is the next one flashed.
    Board second;
    second.Plug();
    ASSERT_TRUE(recorder.WaitResults(2));
    EXPECT_EQ(fake.Started(), (std::vector<std::string>{first.Device(), second.Device()}));

    first.Unplug();
    ASSERT_TRUE(recorder.WaitUnplugged(1));
    EXPECT_EQ(recorder.Unplugged().front(), first.Device());
    first.Plug();
    ASSERT_TRUE(recorder.WaitResults(3));
    EXPECT_EQ(fake.Started(),
              (std::vector<std::string>{first.Device(), second.Device(), first.Device()}));
    for (const auto& [port, outcome] : recorder.Results()) {
        EXPECT_TRUE(outcome.succeeded) << port;
        EXPECT_GE(outcome.seconds, 0.0);
    }
}

TEST(Station, BoardsPluggedInTogetherAreFlashedSideBySide) {
    CFakeFlasher fake;
    CRecorder recorder;
    Board boards[3];
    for (Board& board : boards) {
        board.Plug();
        fake.Hold(board.Device());
    }
    CStationUnderTest station(fake.Flasher(), recorder);
    // Each run holds until released: all of them run at the same time.
    ASSERT_TRUE(fake.WaitStarted(3));
    EXPECT_EQ(fake.MaxRunning(), 3);
    for (Board& board : boards) {
        fake.Release(board.Device());
    }
    ASSERT_TRUE(recorder.WaitResults(3));
    std::set<std::string> flashed;
    for (const auto& [port, outcome] : recorder.Results()) {
        flashed.insert(port);
    }
    EXPECT_EQ(flashed,
              (std::set<std::string>{boards[0].Device(), boards[1].Device(), boards[2].Device()}));
}

TEST(Station, AFailedBoardIsReportedAndRetriedOnlyOnceReplugged) {
    CFakeFlasher fake;
    CRecorder recorder;
    Board broken;
    broken.Plug();
    StationOutcome failure;
    failure.outcome = "no-response";
    failure.exitCode = 4;
    failure.why = "no answer at all from the device";
    fake.Fail(broken.Device(), failure);
    CStationUnderTest station(fake.Flasher(), recorder);
    ASSERT_TRUE(recorder.WaitResults(1));
    {
        const auto results = recorder.Results();
        EXPECT_EQ(results[0].first, broken.Device());
        EXPECT_FALSE(results[0].second.succeeded);
        EXPECT_EQ(results[0].second.outcome, "no-response");
        EXPECT_EQ(results[0].second.why, "no answer at all from the device");
    }
    // Not at once again: the next run is the next board's.
    Board good;
    good.Plug();
    ASSERT_TRUE(recorder.WaitResults(2));
    EXPECT_EQ(fake.Started(), (std::vector<std::string>{broken.Device(), good.Device()}));

    broken.Unplug();
    ASSERT_TRUE(recorder.WaitUnplugged(1));
    broken.Plug();
    ASSERT_TRUE(recorder.WaitResults(3));
    EXPECT_EQ(fake.Started().back(), broken.Device());
}

TEST(Station, ABoardUnpluggedWhileFlashedIsFlashedAgainWhenPluggedBack) {
    CFakeFlasher fake;
    CRecorder recorder;
    Board board;
    board.Plug();
    fake.Hold(board.Device());
    CStationUnderTest station(fake.Flasher(), recorder);
    ASSERT_TRUE(fake.WaitStarted(1));
    board.Unplug();
    // The unplugging is known before the run ends: a marker board plugged after it is flashed
    // once the watcher has passed it.
    Board marker;
    marker.Plug();
    ASSERT_TRUE(recorder.WaitResults(1));
    fake.Fail(board.Device(), Outcome(false, "transfer-failed"));
    fake.Release(board.Device());
    ASSERT_TRUE(recorder.WaitUnplugged(1));
    EXPECT_EQ(recorder.Unplugged().front(), board.Device());

    board.number = 0;  // the marker has its number now
    ASSERT_NO_FATAL_FAILURE(board.Plug());
    ASSERT_TRUE(fake.WaitStarted(3));
    EXPECT_EQ(fake.Started(),
              (std::vector<std::string>{board.Device(), marker.Device(), board.Device()}));
}

TEST(Station, StopEndsTheRunsInProgressAndLeavesNoneGoing) {
    CFakeFlasher fake;
    CRecorder recorder;
    Board boards[2];
    for (Board& board : boards) {
        board.Plug();
        fake.Hold(board.Device());
    }
    CStationUnderTest station(fake.Flasher(), recorder);
    ASSERT_TRUE(fake.WaitStarted(2));
    ASSERT_TRUE(station.Stop());
    // Every run had ended when the loop returned, each told as stopped.
    EXPECT_EQ(fake.Running(), 0);
    const auto results = recorder.Results();
    ASSERT_EQ(results.size(), 2u);
    for (const auto& [port, outcome] : results) {
        EXPECT_EQ(outcome.outcome, "stopped") << port;
    }
    // Nothing is flashed after the stop.
    Board late;
    late.Plug();
    EXPECT_EQ(fake.Started().size(), 2u);
}

TEST(Station, PortsAreChosenAsThePortOptionNamesThem) {
    qplat::PortIdentity adapter;
    adapter.comName = "COM101";
    adapter.device = "/dev/ttyUSB0";
    adapter.stableName = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
    adapter.vendorId = "0403";
    adapter.productId = "6001";
    adapter.serialNumber = "A50285BI";
    qplat::PortIdentity demo;
    demo.comName = "COM3";
    demo.device = "virtual:7";
    demo.isVirtual = true;
    qplat::PortIdentity builtIn;
    builtIn.comName = "COM1";
    builtIn.device = "/dev/ttyS0";

    const struct {
        const char* wanted;
        bool adapter, demo, builtIn;
    } cases[] = {
        {"COM101", true, false, false},
        {"\\\\.\\com101", true, false, false},
        {"COM1", false, false, true},
        {"COM3", false, true, false},
        {"/dev/ttyUSB0", true, false, false},
        {"/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", true, false, false},
        {"usb:A50285BI", true, false, false},
        {"usb:OTHER", false, false, false},
        {"usb:", false, false, false},
        {"auto", true, false, false},
        {"all-usb", true, false, false},
        {"ttyUSB0", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wanted);
        EXPECT_EQ(PortMatches(c.wanted, adapter), c.adapter);
        EXPECT_EQ(PortMatches(c.wanted, demo), c.demo);
        EXPECT_EQ(PortMatches(c.wanted, builtIn), c.builtIn);
    }

    // With no --port: USB adapters and the demo device, nothing else.
    const StationPorts any = StationPortsFor({}, "COM3");
    EXPECT_TRUE(any(adapter));
    EXPECT_TRUE(any(demo));
    EXPECT_FALSE(any(builtIn));
    EXPECT_FALSE(StationPortsFor({}, "")(demo));
    // With ports given, those alone.
    const StationPorts given = StationPortsFor({"COM1", "usb:A50285BI"}, "COM3");
    EXPECT_TRUE(given(adapter));
    EXPECT_TRUE(given(builtIn));
    EXPECT_FALSE(given(demo));

    // Boards are told apart by serial number and port (one adapter may have several), else by
    // device.
    qplat::PortIdentity secondPort = adapter;
    secondPort.device = "/dev/ttyUSB1";
    secondPort.stableName = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if01-port0";
    EXPECT_NE(BoardKey(adapter), BoardKey(secondPort));
    qplat::PortIdentity renumbered = adapter;
    renumbered.comName = "COM102";
    renumbered.device = "/dev/ttyUSB1";
    EXPECT_EQ(BoardKey(adapter), BoardKey(renumbered));
    EXPECT_EQ(BoardKey(builtIn), "/dev/ttyS0");
}

// The real flasher: each board a simulated device on a virtual pair.
struct SimulatedBoard {
    explicit SimulatedBoard(devsim::Options options = {}, bool paced = false)
        : simulator(options), pair(qplat::CreateVirtualSerialPair(paced)) {
        runner = std::make_unique<devsim::DeviceRunner>(
            simulator, std::make_unique<devsim::VirtualLink>(pair));
    }
    void Plug() {
        number = pair.a->RegisterCom(number);
        ASSERT_NE(number, 0);
    }
    void Unplug() const { pair.a->UnregisterCom(); }
    std::string Device() const { return pair.a->Device(); }

    devsim::DeviceSimulator simulator;
    qplat::VirtualSerialPair pair;
    std::unique_ptr<devsim::DeviceRunner> runner;
    int number = 0;
};

// An image of the test's own; the last block carries zeros past it, as the program's buffer does.
struct TestImage {
    DWORD length = 0;
    std::vector<BYTE> bytes;
    UpgradeImage Upgrade() const { return UpgradeImage{"fw.bin", bytes.data(), length, ""}; }
};

std::shared_ptr<TestImage> MakeImage(std::size_t length) {
    auto image = std::make_shared<TestImage>();
    image->length = static_cast<DWORD>(length);
    image->bytes.assign(IMAGE_BUFFER_SIZE, 0);
    for (std::size_t i = 0; i < length; ++i) {
        image->bytes[i] = static_cast<BYTE>((i * 13 + i / 1024) & 0xFF);
    }
    return image;
}

TEST(Station, ThePortFlasherUpgradesEachBoardAsItComesAndReportsAFailure) {
    const auto image = MakeImage(5 * 1024 + 100);
    const devsim::Bytes expected(image->bytes.begin(), image->bytes.begin() + image->length);
    CRecorder recorder;
    SimulatedBoard good;
    good.Plug();
    CStationUnderTest station(PortFlasher(image->Upgrade(), 115200), recorder);
    ASSERT_TRUE(recorder.WaitResults(1));
    EXPECT_EQ(recorder.Results()[0].second.outcome, "succeeded");
    EXPECT_EQ(recorder.Results()[0].second.blocks, 6);
    EXPECT_EQ(good.simulator.Image(), expected);

    // A board that drops off the line after its second block.
    devsim::Options hangsUp;
    hangsUp.hangUpAfterBlock = 2;
    SimulatedBoard failing(hangsUp);
    failing.Plug();
    ASSERT_TRUE(recorder.WaitResults(2));
    {
        const auto [port, outcome] = recorder.Results()[1];
        EXPECT_EQ(port, failing.Device());
        EXPECT_FALSE(outcome.succeeded);
        EXPECT_EQ(outcome.outcome, "transfer-failed");
        EXPECT_EQ(outcome.exitCode, 5);
        EXPECT_NE(outcome.why.find("dropped off the line"), std::string::npos) << outcome.why;
    }

    // The good board replugged gets the image again, from its start.
    const std::size_t framesBefore = good.simulator.FrameCount();
    good.Unplug();
    ASSERT_TRUE(recorder.WaitUnplugged(1));
    good.Plug();
    ASSERT_TRUE(recorder.WaitResults(3));
    EXPECT_EQ(recorder.Results()[2].second.outcome, "succeeded");
    EXPECT_GT(good.simulator.FrameCount(), framesBefore);
    EXPECT_TRUE(good.simulator.ImageComplete());
    EXPECT_EQ(good.simulator.Image(), expected);
}

TEST(Station, StopCutsARealRunShortAndClosesItsPort) {
    const auto image = MakeImage(64 * 1024);
    CRecorder recorder;
    // Paced at 9600 baud the image takes over a minute: the stop comes in the middle of it.
    SimulatedBoard slow({}, true);
    slow.Plug();
    CStationUnderTest station(PortFlasher(image->Upgrade(), 9600), recorder);
    ASSERT_TRUE(slow.simulator.WaitForFrames(5, kDeadline));
    ASSERT_TRUE(station.Stop());
    const auto results = recorder.Results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].second.outcome, "stopped");
    EXPECT_FALSE(slow.pair.a->IsOpen());
    EXPECT_FALSE(slow.simulator.ImageComplete());
}

}  // namespace

// The port watcher over the device map's in-process ports and the links of the ports folder:
// what was there at the start, what comes and goes after, a quick unplug and replug, and Stop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include "platform/devmap.h"
#include "platform/port_watch.h"
#include "platform/virtual_serial.h"
#include "tests/support/HermeticEnvironment.h"

namespace {

using namespace std::chrono_literals;
using Kind = qplat::PortEvent::Kind;

// The watcher's next event, or a failure (and the watcher stopped) when none comes in time.
std::optional<qplat::PortEvent> NextWithin(qplat::PortWatcher& watcher,
                                           std::chrono::seconds limit = 60s) {
    auto next = std::async(std::launch::async, [&watcher] { return watcher.Next(); });
    if (next.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "no port event within " << limit.count() << " s";
        watcher.Stop();
    }
    return next.get();
}

void ExpectEvent(qplat::PortWatcher& watcher, Kind kind, const std::string& comName,
                 const std::string& device) {
    const auto event = NextWithin(watcher);
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->kind, kind);
    EXPECT_EQ(event->port.comName, comName);
    EXPECT_EQ(event->port.device, device);
}

std::string Com(int number) {
    return "COM" + std::to_string(number);
}

// A pseudo-terminal whose slave stands in for a serial device behind a COM<n> link.
class Pty {
  public:
    Pty() : master_(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
        if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0) {
            path_ = ::ptsname(master_);
        }
    }
    ~Pty() {
        if (master_ >= 0) {
            ::close(master_);
        }
    }
    const std::string& Path() const { return path_; }

  private:
    int master_;
    std::string path_;
};

TEST(PortWatch, InProcessPortsPresentAtTheStartThenEachChange) {
    const auto first = qplat::CreateVirtualSerialPair();
    const int firstNumber = first.a->RegisterCom();
    ASSERT_NE(firstNumber, 0);
    qplat::PortWatcher watcher;

    {
        const auto event = NextWithin(watcher);
        ASSERT_TRUE(event.has_value());
        EXPECT_EQ(event->kind, Kind::kAppeared);
        EXPECT_EQ(event->port.comName, Com(firstNumber));
        EXPECT_TRUE(event->port.isVirtual);
    }

    const auto second = qplat::CreateVirtualSerialPair();
    const int secondNumber = second.a->RegisterCom();
    ExpectEvent(watcher, Kind::kAppeared, Com(secondNumber), second.a->Device());

    // Gone: it carries the identity it came with.
    first.a->UnregisterCom();
    ExpectEvent(watcher, Kind::kDisappeared, Com(firstNumber), first.a->Device());

    // Unplugged and plugged again before the watcher looked: both are told all the same.
    second.a->UnregisterCom();
    ASSERT_EQ(second.a->RegisterCom(secondNumber), secondNumber);
    ExpectEvent(watcher, Kind::kDisappeared, Com(secondNumber), second.a->Device());
    ExpectEvent(watcher, Kind::kAppeared, Com(secondNumber), second.a->Device());
}

TEST(PortWatch, LinksInThePortsFolderComeAndGo) {
    const Pty pty;
    ASSERT_FALSE(pty.Path().empty());
    const std::string link = testenv::Current().ports + "/COM7";
    qplat::PortWatcher watcher;
    // A port that shows up after the start, once the first listing (empty here) is taken: the
    // marker port tells that the listing is done.
    const auto marker = qplat::CreateVirtualSerialPair();
    const int markerNumber = marker.a->RegisterCom();
    ExpectEvent(watcher, Kind::kAppeared, Com(markerNumber), marker.a->Device());

    ASSERT_EQ(::symlink(pty.Path().c_str(), link.c_str()), 0);
    ExpectEvent(watcher, Kind::kAppeared, "COM7", pty.Path());
    ASSERT_EQ(::unlink(link.c_str()), 0);
    ExpectEvent(watcher, Kind::kDisappeared, "COM7", pty.Path());

    // Made, removed and made again at once.
    ASSERT_EQ(::symlink(pty.Path().c_str(), link.c_str()), 0);
    ExpectEvent(watcher, Kind::kAppeared, "COM7", pty.Path());
    ASSERT_EQ(::unlink(link.c_str()), 0);
    ASSERT_EQ(::symlink(pty.Path().c_str(), link.c_str()), 0);
    ExpectEvent(watcher, Kind::kDisappeared, "COM7", pty.Path());
    ExpectEvent(watcher, Kind::kAppeared, "COM7", pty.Path());
}

// A ports folder that is not there when the watcher starts (the runtime folder is empty after
// every boot), nor its parent: its links are seen once it is made, and again once it has been
// removed and made again, or moved away and made anew.
TEST(PortWatch, APortsFolderMadeLaterOrMadeAgainIsWatched) {
    const Pty pty;
    ASSERT_FALSE(pty.Path().empty());
    const std::string base = testenv::Current().ports + "/later";
    const std::string folder = base + "/qintara/ports";
    const char* const before = std::getenv("QINTARA_PORTS_DIR");
    const std::string previous = before != nullptr ? before : "";
    ASSERT_EQ(::setenv("QINTARA_PORTS_DIR", folder.c_str(), 1), 0);
    {
        qplat::PortWatcher watcher;
        const auto marker = qplat::CreateVirtualSerialPair();
        const int markerNumber = marker.a->RegisterCom();
        ExpectEvent(watcher, Kind::kAppeared, Com(markerNumber), marker.a->Device());

        std::filesystem::create_directories(folder);
        ASSERT_EQ(::symlink(pty.Path().c_str(), (folder + "/COM7").c_str()), 0);
        ExpectEvent(watcher, Kind::kAppeared, "COM7", pty.Path());

        std::filesystem::remove_all(base + "/qintara");
        ExpectEvent(watcher, Kind::kDisappeared, "COM7", pty.Path());
        std::filesystem::create_directories(folder);
        ASSERT_EQ(::symlink(pty.Path().c_str(), (folder + "/COM8").c_str()), 0);
        ExpectEvent(watcher, Kind::kAppeared, "COM8", pty.Path());

        std::filesystem::rename(folder, base + "/qintara/ports.old");
        ExpectEvent(watcher, Kind::kDisappeared, "COM8", pty.Path());
        std::filesystem::create_directories(folder);
        ASSERT_EQ(::symlink(pty.Path().c_str(), (folder + "/COM9").c_str()), 0);
        ExpectEvent(watcher, Kind::kAppeared, "COM9", pty.Path());
        // The folder moved away is no longer the ports folder.
        ASSERT_EQ(::symlink(pty.Path().c_str(), (base + "/qintara/ports.old/COM6").c_str()), 0);
        ASSERT_EQ(::unlink((folder + "/COM9").c_str()), 0);
        ExpectEvent(watcher, Kind::kDisappeared, "COM9", pty.Path());
    }
    ::setenv("QINTARA_PORTS_DIR", previous.c_str(), 1);
}

// A COM number the process gives a device path for one run is no port plugged in.
TEST(PortWatch, ARunsOwnNumberForADevicePathIsNoNewPort) {
    const Pty pty;
    ASSERT_FALSE(pty.Path().empty());
    qplat::PortWatcher watcher;
    const int alias = qplat::devmap::NumberForDevice(pty.Path(), true);
    ASSERT_NE(alias, 0);
    const auto marker = qplat::CreateVirtualSerialPair();
    const int markerNumber = marker.a->RegisterCom();
    // The first event is the marker: the alias was never reported.
    ExpectEvent(watcher, Kind::kAppeared, Com(markerNumber), marker.a->Device());
    qplat::devmap::UnregisterVirtual(alias, qplat::devmap::Find(alias)->device);
    marker.a->UnregisterCom();
    ExpectEvent(watcher, Kind::kDisappeared, Com(markerNumber), marker.a->Device());
}

TEST(PortWatch, StopEndsAWaitAndEveryLaterOne) {
    qplat::PortWatcher watcher;
    const auto marker = qplat::CreateVirtualSerialPair();
    marker.a->RegisterCom();
    ASSERT_TRUE(NextWithin(watcher).has_value());

    // Nothing changes now: the watcher is blocked until Stop.
    auto waiting = std::async(std::launch::async, [&watcher] { return watcher.Next(); });
    watcher.Stop();
    ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready);
    EXPECT_FALSE(waiting.get().has_value());
    // A change after the stop is not told.
    marker.a->UnregisterCom();
    EXPECT_FALSE(watcher.Next().has_value());
}

}  // namespace

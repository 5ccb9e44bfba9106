// The port watcher against the system's own registry: the test lists ports of its own under
// HKEY_LOCAL_MACHINE\HARDWARE\DEVICEMAP\SERIALCOMM, as a serial driver does, and takes them away
// again, and watches the events for them only (the machine's ports and other tests' come too).
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/port_watch.h"
#include "tests/support/PlatformDifference.h"

namespace {

using namespace std::chrono_literals;
using qplat::PortEvent;

constexpr auto kDeadline = 20s;  // far beyond a registry notice and a listing

// COM numbers from 200 up, a block of four for each process, so that cases run at once in other
// processes do not share a name.
int ComBase() {
    return 200 + static_cast<int>((GetCurrentProcessId() / 4) % 200) * 4;
}

// Values of this test's own under SERIALCOMM, deleted however the test ends.
class SerialCommValues {
  public:
    SerialCommValues() {
        const LONG result = RegCreateKeyExA(
            HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, nullptr, REG_OPTION_VOLATILE,
            KEY_SET_VALUE | KEY_QUERY_VALUE, nullptr, &m_key, nullptr);
        EXPECT_EQ(result, ERROR_SUCCESS) << "cannot open SERIALCOMM to write";
    }
    ~SerialCommValues() {
        for (const std::string& name : m_names) {
            RegDeleteValueA(m_key, name.c_str());
        }
        if (m_key != nullptr) {
            RegCloseKey(m_key);
        }
    }
    SerialCommValues(const SerialCommValues&) = delete;
    SerialCommValues& operator=(const SerialCommValues&) = delete;

    // The driver's object name for the n-th value of this process.
    static std::string Device(int n) {
        return "\\Device\\QintaraTest" + std::to_string(GetCurrentProcessId()) + "_" +
               std::to_string(n);
    }

    void Add(const std::string& device, const std::string& comName) {
        ASSERT_EQ(RegSetValueExA(m_key, device.c_str(), 0, REG_SZ,
                                 reinterpret_cast<const BYTE*>(comName.c_str()),
                                 static_cast<DWORD>(comName.size() + 1)),
                  ERROR_SUCCESS);
        m_names.insert(device);
    }
    void Remove(const std::string& device) {
        ASSERT_EQ(RegDeleteValueA(m_key, device.c_str()), ERROR_SUCCESS);
        m_names.erase(device);
    }

  private:
    HKEY m_key = nullptr;
    std::set<std::string> m_names;
};

struct Seen {
    PortEvent::Kind kind;
    std::string comName;
    bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Seen& seen) {
    return out << (seen.kind == PortEvent::Kind::kAppeared ? "appeared " : "disappeared ")
               << seen.comName;
}

// Next() on a thread of its own, keeping the events for the COM names the test watches.
class EventPump {
  public:
    EventPump(qplat::PortWatcher& watcher, std::set<std::string> names)
        : m_names(std::move(names)), m_thread([this, &watcher] { Run(watcher); }) {}
    ~EventPump() { m_thread.join(); }
    EventPump(const EventPump&) = delete;
    EventPump& operator=(const EventPump&) = delete;

    // True once `count` events were seen; the events are those seen by then.
    bool WaitFor(std::size_t count) {
        std::unique_lock guard(m_lock);
        return m_changed.wait_for(guard, kDeadline, [&] { return m_seen.size() >= count; });
    }
    bool WaitEnded() {
        std::unique_lock guard(m_lock);
        return m_changed.wait_for(guard, kDeadline, [&] { return m_ended; });
    }
    std::vector<Seen> Events() {
        std::lock_guard guard(m_lock);
        return m_seen;
    }

  private:
    void Run(qplat::PortWatcher& watcher) {
        while (const std::optional<PortEvent> event = watcher.Next()) {
            if (m_names.count(event->port.comName) != 0) {
                std::lock_guard guard(m_lock);
                m_seen.push_back(Seen{event->kind, event->port.comName});
                m_changed.notify_all();
            }
        }
        std::lock_guard guard(m_lock);
        m_ended = true;
        m_changed.notify_all();
    }

    std::set<std::string> m_names;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Seen> m_seen;
    bool m_ended = false;
    std::thread m_thread;
};

std::string Com(int offset) {
    return "COM" + std::to_string(ComBase() + offset);
}

TEST(WindowsPortWatchTest, SeesThePortsThereFirstThenEveryChangeInOrder) {
    SerialCommValues values;
    const std::string first = Com(0), second = Com(1), third = Com(2);
    values.Add(SerialCommValues::Device(0), first);

    qplat::PortWatcher watcher;
    EXPECT_EQ(watcher.Limitation(), "");
    EventPump pump(watcher, {first, second, third});
    std::vector<Seen> expected{{PortEvent::Kind::kAppeared, first}};
    const auto expect = [&](std::vector<Seen> more) {
        expected.insert(expected.end(), more.begin(), more.end());
        EXPECT_TRUE(pump.WaitFor(expected.size()));
        EXPECT_EQ(pump.Events(), expected);
    };
    expect({});

    values.Add(SerialCommValues::Device(1), second);
    expect({{PortEvent::Kind::kAppeared, second}});
    values.Remove(SerialCommValues::Device(0));
    expect({{PortEvent::Kind::kDisappeared, first}});
    // Another device under the same COM name: the port that was there went away.
    values.Remove(SerialCommValues::Device(1));
    values.Add(SerialCommValues::Device(2), second);
    expect({{PortEvent::Kind::kDisappeared, second}, {PortEvent::Kind::kAppeared, second}});
    // Two at once, as a hub brings them: seen in one listing or in two, in either order.
    values.Add(SerialCommValues::Device(3), third);
    values.Remove(SerialCommValues::Device(2));
    EXPECT_TRUE(pump.WaitFor(expected.size() + 2));
    const std::vector<Seen> all = pump.Events();
    ASSERT_GE(all.size(), expected.size() + 2);
    const std::vector<Seen> both{{PortEvent::Kind::kAppeared, third},
                                 {PortEvent::Kind::kDisappeared, second}};
    EXPECT_TRUE(std::is_permutation(all.begin() + static_cast<std::ptrdiff_t>(expected.size()),
                                    all.end(), both.begin(), both.end()));

    watcher.Stop();
    EXPECT_TRUE(pump.WaitEnded());
    EXPECT_EQ(pump.Events().size(), expected.size() + 2) << "no event after the last change";
}

TEST(WindowsPortWatchTest, StopFromAnotherThreadEndsABlockedNextAndEveryLaterOne) {
    SerialCommValues values;
    const std::string name = Com(3);
    values.Add(SerialCommValues::Device(10), name);
    qplat::PortWatcher watcher;
    {
        EventPump pump(watcher, {name});
        ASSERT_TRUE(pump.WaitFor(1));  // past the first listing: the next Next() waits
        auto stopped = std::async(std::launch::async, [&watcher] {
            watcher.Stop();
            watcher.Stop();  // a second Stop() changes nothing
        });
        EXPECT_TRUE(pump.WaitEnded());
        stopped.get();
    }
    // Changes after Stop() are not told: Next() returns at once.
    values.Remove(SerialCommValues::Device(10));
    EXPECT_FALSE(watcher.Next().has_value());
}

TEST(WindowsPortWatchTest, StopBeforeTheFirstNextEndsIt) {
    qplat::PortWatcher watcher;
    watcher.Stop();
    EXPECT_FALSE(watcher.Next().has_value());
}

// A port the device map lists without a device node behind it (as some virtual-port drivers make
// them; wine's own): listed, with nothing told of an adapter.
TEST(WindowsPortIdentityTest, PortWithoutADeviceNodeIsListedWithNoAdapterFields) {
    SerialCommValues values;
    const std::string name = Com(3);
    values.Add(SerialCommValues::Device(20), name);
    const auto identity = qplat::IdentifyPort("\\\\.\\" + name);
    ASSERT_TRUE(identity.has_value());
    EXPECT_EQ(identity->comName, name);
    EXPECT_EQ(identity->device, "\\\\.\\" + name);
    EXPECT_FALSE(identity->IsUsb());
    EXPECT_EQ(identity->serialNumber, "");
    EXPECT_EQ(identity->stableName, "");
    int listed = 0;
    for (const qplat::PortIdentity& port : qplat::ListPortIdentities()) {
        listed += port.comName == name ? 1 : 0;
    }
    EXPECT_EQ(listed, 1);
}

}  // namespace

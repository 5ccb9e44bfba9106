#include "app/station/Station.h"

#include <atomic>
#include <chrono>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "app/console/ExitCodes.h"
#include "app/console/PortChoice.h"
#include "app/console/PortList.h"
#include "platform/crtfile.h"
#include "platform/devmap.h"

namespace {

bool IsUsbAdapter(const qplat::PortIdentity& port) {
    return port.IsUsb() && !port.isVirtual;
}

}  // namespace

bool PortMatches(const std::string& wanted, const qplat::PortIdentity& port) {
    if (wanted == "auto" || wanted == "all-usb") {
        return IsUsbAdapter(port);
    }
    if (wanted.rfind("usb:", 0) == 0) {
        return IsUsbAdapter(port) && wanted.size() > 4 && port.serialNumber == wanted.substr(4);
    }
    if (const int number = qplat::devmap::ParseComName(wanted); number != 0) {
        return port.comName == "COM" + std::to_string(number);
    }
    if (IsDevicePath(wanted)) {
        // A by-id link exists only while its adapter is plugged in: compare by name too.
        return wanted == port.stableName || wanted == port.device ||
               qplat::ResolvedPath(wanted) == qplat::ResolvedPath(port.device);
    }
    return false;
}

StationPorts StationPortsFor(const std::vector<std::string>& wantedPorts,
                             const std::string& demoComName) {
    return [wantedPorts, demoComName](const qplat::PortIdentity& port) {
        if (wantedPorts.empty()) {
            return IsUsbAdapter(port) || (!demoComName.empty() && port.comName == demoComName);
        }
        for (const std::string& wanted : wantedPorts) {
            if (PortMatches(wanted, port)) {
                return true;
            }
        }
        return false;
    };
}

std::string BoardKey(const qplat::PortIdentity& port) {
    if (!port.serialNumber.empty()) {
        return "usb:" + port.serialNumber + " " + port.stableName;
    }
    return port.device;
}

namespace {

// The station's boards and their runs, each on a thread of its own. The events come from one
// thread (RunStation's); the runs tell their results from theirs.
class CStationRuns {
  public:
    CStationRuns(qplat::PortWatcher& watcher, const StationFlasher& flasher, HANDLE stop,
                 CStationObserver& observer)
        : m_watcher(watcher), m_flasher(flasher), m_stop(stop), m_observer(observer) {}
    CStationRuns(const CStationRuns&) = delete;
    CStationRuns& operator=(const CStationRuns&) = delete;

    // Runs that ended are joined as the station goes, so that a long shift keeps no threads.
    void JoinEnded() {
        m_runs.remove_if([](Run& run) {
            if (!run.ended.load()) {
                return false;
            }
            run.thread.join();
            return true;
        });
    }

    void Appeared(const qplat::PortIdentity& port) {
        // Asked afresh under the observer's lock: a result being told at this moment counts
        // before this board begins.
        {
            std::unique_lock guard(m_telling);
            if (m_halted.load() || !m_observer.MayStartMore()) {
                guard.unlock();
                Halt();
                return;
            }
        }
        const std::string key = BoardKey(port);
        {
            std::lock_guard guard(m_lock);
            if (!m_boards.emplace(key, Board{}).second) {
                return;  // served already, or now: not again until it is unplugged
            }
        }
        Run& run = m_runs.emplace_back();
        run.thread = std::thread([this, port, key, ended = &run.ended] {
            Flash(port, key);
            ended->store(true);
        });
    }

    void Disappeared(const qplat::PortIdentity& port) {
        std::unique_lock guard(m_lock);
        const auto found = m_boards.find(BoardKey(port));
        if (found == m_boards.end()) {
            return;
        }
        if (found->second.running) {
            found->second.unplugged = true;  // forgotten once its run has ended
            return;
        }
        m_boards.erase(found);
        guard.unlock();
        Tell([&] { m_observer.OnUnplugged(port); });
    }

    // Stopped: every run still going ends as a stopped console run does. Halted: they finish.
    void Finish() {
        if (!m_halted.load()) {
            SetEvent(m_stop);
        }
        for (Run& run : m_runs) {
            run.thread.join();
        }
        SetEvent(m_stop);
    }

  private:
    struct Board {
        bool running = true;
        bool unplugged = false;  // while it ran
    };
    struct Run {
        std::thread thread;
        std::atomic<bool> ended{false};
    };

    template <typename Call>
    void Tell(Call call) {
        std::lock_guard guard(m_telling);
        call();
    }
    void Halt() {
        m_halted = true;
        m_watcher.Stop();
    }

    // On the board's thread.
    void Flash(const qplat::PortIdentity& port, const std::string& key) {
        Tell([&] { m_observer.OnFlashing(port); });
        const auto started = std::chrono::steady_clock::now();
        StationOutcome outcome = m_flasher(port, m_stop);
        outcome.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        bool unplugged = false;
        {
            std::lock_guard guard(m_lock);
            Board& board = m_boards[key];
            board.running = false;
            unplugged = board.unplugged;
            if (unplugged) {
                m_boards.erase(key);
            }
        }
        Tell([&] {
            m_observer.OnResult(port, outcome);
            if (unplugged) {
                m_observer.OnUnplugged(port);
            }
            if (!m_observer.MayStartMore()) {
                Halt();
            }
        });
    }

    qplat::PortWatcher& m_watcher;
    const StationFlasher& m_flasher;
    const HANDLE m_stop;
    CStationObserver& m_observer;
    std::mutex m_lock;  // the boards
    std::map<std::string, Board> m_boards;
    std::mutex m_telling;               // one observer call at a time
    std::list<Run> m_runs;              // RunStation's thread alone
    std::atomic<bool> m_halted{false};  // the observer wants no further board started
};

}  // namespace

void RunStation(qplat::PortWatcher& watcher, const StationPorts& wanted,
                const StationFlasher& flasher, HANDLE stop, CStationObserver& observer) {
    CStationRuns runs(watcher, flasher, stop, observer);
    while (const std::optional<qplat::PortEvent> event = watcher.Next()) {
        runs.JoinEnded();
        if (!wanted(event->port)) {
            continue;
        }
        if (event->kind == qplat::PortEvent::Kind::kAppeared) {
            runs.Appeared(event->port);
        } else {
            runs.Disappeared(event->port);
        }
    }
    runs.Finish();
}

StationOutcome StationOutcomeOf(DeviceResult run, const UpgradeVerdict& verdict) {
    StationOutcome outcome;
    outcome.succeeded = verdict.code == EXIT_UPGRADED;
    outcome.outcome = verdict.outcome;
    outcome.exitCode = verdict.code;
    outcome.why = verdict.reason;
    outcome.blocks = run.report.blocks;
    outcome.acknowledged = run.report.acknowledged;
    outcome.resends = run.report.resends;
    outcome.run = std::move(run);
    outcome.verdict = verdict;
    return outcome;
}

StationFlasher PortFlasher(UpgradeImage image, int baudRate, std::function<int()> stopCode,
                           StationListenerFor listenerFor) {
    return [image = std::move(image), baudRate, stopCode = std::move(stopCode),
            listeners = std::move(listenerFor)](const qplat::PortIdentity& port, HANDLE stopEvent) {
        // The watcher names every port it reports by its COM name: no number is taken for it.
        // Its identity is the watcher's, looked up once as the board came (with the holders
        // then); the receipt names the board the watcher saw, also when it is gone again.
        int alias = 0;
        DevicePort device = ResolveDevicePortNumber(port.comName, &alias);
        device.identity = port;
        device.object = PortObject(device.number, device.given, device.identity);
        CDeviceListener* const listener = listeners ? listeners(port) : nullptr;
        const DeviceResult run = UpgradeDevice(image, device, baudRate, listener, stopEvent);
        const UpgradeVerdict verdict = VerdictOf(run, stopCode ? stopCode() : EXIT_STOPPED);
        return StationOutcomeOf(run, verdict);
    };
}

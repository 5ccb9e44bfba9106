#include "app/Station.h"

#include <atomic>
#include <chrono>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "app/ExitCodes.h"
#include "app/PortList.h"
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
    if (wanted.find('/') != std::string::npos) {  // a path, absolute or relative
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

void RunStation(qplat::PortWatcher& watcher, const StationPorts& wanted,
                const StationFlasher& flasher, HANDLE stop, CStationObserver& observer) {
    struct Board {
        bool running = true;
        bool unplugged = false;  // while it ran
    };
    struct Run {
        std::thread thread;
        std::atomic<bool> ended{false};
    };
    std::mutex lock;  // the boards
    std::map<std::string, Board> boards;
    std::mutex telling;  // one observer call at a time
    std::list<Run> runs;
    std::atomic<bool> halted{false};  // the observer wants no further board started

    const auto tell = [&](auto call) {
        std::lock_guard guard(telling);
        call();
    };
    const auto halt = [&] {
        halted = true;
        watcher.Stop();
    };
    while (const std::optional<qplat::PortEvent> event = watcher.Next()) {
        // Runs that ended are joined as the station goes, so that a long shift keeps no threads.
        runs.remove_if([](Run& run) {
            if (!run.ended.load()) {
                return false;
            }
            run.thread.join();
            return true;
        });
        const qplat::PortIdentity& port = event->port;
        if (!wanted(port)) {
            continue;
        }
        // Asked afresh under the observer's lock: a result being told at this moment counts
        // before this board begins.
        if (event->kind == qplat::PortEvent::Kind::kAppeared) {
            std::unique_lock guard(telling);
            if (halted.load() || !observer.MayStartMore()) {
                guard.unlock();
                halt();
                continue;
            }
        }
        const std::string key = BoardKey(port);
        std::unique_lock guard(lock);
        if (event->kind == qplat::PortEvent::Kind::kDisappeared) {
            const auto found = boards.find(key);
            if (found == boards.end()) {
                continue;
            }
            if (found->second.running) {
                found->second.unplugged = true;  // forgotten once its run has ended
            } else {
                boards.erase(found);
                guard.unlock();
                tell([&] { observer.OnUnplugged(port); });
            }
            continue;
        }
        if (!boards.emplace(key, Board{}).second) {
            continue;  // served already, or now: not again until it is unplugged
        }
        guard.unlock();
        Run& run = runs.emplace_back();
        run.thread = std::thread([&, port, key, ended = &run.ended] {
            tell([&] { observer.OnFlashing(port); });
            const auto started = std::chrono::steady_clock::now();
            StationOutcome outcome = flasher(port, stop);
            outcome.seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            bool unplugged = false;
            {
                std::lock_guard boardGuard(lock);
                Board& board = boards[key];
                board.running = false;
                unplugged = board.unplugged;
                if (unplugged) {
                    boards.erase(key);
                }
            }
            tell([&] {
                observer.OnResult(port, outcome);
                if (unplugged) {
                    observer.OnUnplugged(port);
                }
                if (!observer.MayStartMore()) {
                    halt();
                }
            });
            ended->store(true);
        });
    }
    // Stopped: every run still going ends as a stopped console run does. Halted: they finish.
    if (!halted.load()) {
        SetEvent(stop);
    }
    for (Run& run : runs) {
        run.thread.join();
    }
    SetEvent(stop);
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

#include "app/Station.h"

#include <limits.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "app/ConsoleUpgrade.h"
#include "platform/devmap.h"
#include "platform/open_failure.h"
#include "protocol/PortTarget.h"
#include "protocol/UpgradeRun.h"
#include "protocol/UpgradeStop.h"

namespace {

std::string Canonical(const std::string& path) {
    char buffer[PATH_MAX];
    return ::realpath(path.c_str(), buffer) != nullptr ? std::string(buffer) : path;
}

bool IsUsbAdapter(const qplat::PortIdentity& port) {
    return port.IsUsb() && !port.isVirtual;
}

}  // namespace

bool PortMatches(const std::string& spec, const qplat::PortIdentity& port) {
    if (spec == "auto" || spec == "all-usb") {
        return IsUsbAdapter(port);
    }
    if (spec.rfind("usb:", 0) == 0) {
        return IsUsbAdapter(port) && spec.size() > 4 && port.serialNumber == spec.substr(4);
    }
    if (const int number = qplat::devmap::ParseComName(spec); number != 0) {
        return port.comName == "COM" + std::to_string(number);
    }
    if (!spec.empty() && spec[0] == '/') {
        // A by-id link exists only while its adapter is plugged in: compare by name too.
        return spec == port.stableName || spec == port.device ||
               Canonical(spec) == Canonical(port.device);
    }
    return false;
}

StationPorts StationPortsFor(const std::vector<std::string>& specs,
                             const std::string& demoComName) {
    return [specs, demoComName](const qplat::PortIdentity& port) {
        if (specs.empty()) {
            return IsUsbAdapter(port) || (!demoComName.empty() && port.comName == demoComName);
        }
        for (const std::string& spec : specs) {
            if (PortMatches(spec, port)) {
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

    const auto tell = [&](auto call) {
        std::lock_guard guard(telling);
        call();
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
            });
            ended->store(true);
        });
    }
    // Stopped: every run still going ends as a stopped console run does.
    SetEvent(stop);
    for (Run& run : runs) {
        run.thread.join();
    }
}

namespace {

const char* OutcomeName(UpgradeOutcome outcome) {
    switch (outcome) {
        case UpgradeOutcome::kPortNotOpened:
            return "port-not-opened";
        case UpgradeOutcome::kNoResponse:
            return "no-response";
        case UpgradeOutcome::kTransferFailed:
            return "transfer-failed";
        case UpgradeOutcome::kSucceeded:
            return "succeeded";
        case UpgradeOutcome::kSucceededUnconfirmed:
            return "succeeded-unconfirmed";
        case UpgradeOutcome::kStopped:
            return "stopped";
    }
    return "";
}

// A run on one board's port with the station's image; it shows nothing itself.
class CStationTarget final : public CPortUpgradeTarget {
  public:
    CStationTarget(int portNumber, int baudRate, const StationImage& image)
        : m_portNumber(portNumber), m_baudRate(baudRate), m_image(image) {}

    void EnableBrowse(BOOL) override {}
    void EnableUpgrade(BOOL) override {}
    void SetUpgradeCaption(LPCSTR) override {}
    void SetProgress(int) override {}
    void ShowMessage(LPCSTR) override {}
    void OnOutcome(const UpgradeReport& report) override {
        m_report = report;
        m_ended = true;
    }

    int PortNumber() override { return m_portNumber; }
    int BaudRate() override { return m_baudRate; }
    DWORD ImageLength() override { return m_image.length; }
    const BYTE* Image() override { return m_image.bytes.data(); }

    // Read once the worker has ended.
    bool Ended() const { return m_ended; }
    const UpgradeReport& Report() const { return m_report; }

  private:
    const int m_portNumber;
    const int m_baudRate;
    const StationImage& m_image;
    UpgradeReport m_report;
    bool m_ended = false;
};

struct WorkerContext {
    CStationTarget* target;
    CUpgradeStop* stop;
};

unsigned RunOnWorker(void* argument) {
    auto* context = static_cast<WorkerContext*>(argument);
    return RunUpgrade(*context->target, *context->stop);
}

StationOutcome OutcomeOf(const CStationTarget& target, const std::string& comName) {
    StationOutcome outcome;
    if (!target.Ended()) {
        outcome.outcome = "not-started";
        outcome.exitCode = EXIT_TRANSFER_FAILED;
        outcome.why = "the upgrade could not be started (no thread for it)";
        return outcome;
    }
    const UpgradeReport& report = target.Report();
    outcome.outcome = OutcomeName(report.outcome);
    outcome.blocks = report.blocks;
    outcome.acknowledged = report.acknowledged;
    outcome.resends = report.resends;
    switch (report.outcome) {
        case UpgradeOutcome::kSucceeded:
            outcome.succeeded = true;
            outcome.exitCode = EXIT_UPGRADED;
            break;
        case UpgradeOutcome::kSucceededUnconfirmed:
            outcome.succeeded = true;
            outcome.exitCode = EXIT_UPGRADED;
            outcome.why = "the device did not confirm the last block";
            break;
        case UpgradeOutcome::kPortNotOpened:
            outcome.exitCode = EXIT_PORT_FAILED;
            outcome.why = qplat::DescribeOpenFailure("\\\\.\\" + comName).message;
            break;
        case UpgradeOutcome::kNoResponse:
            outcome.exitCode = EXIT_NO_RESPONSE;
            outcome.why = "no answer at all from the device";
            break;
        case UpgradeOutcome::kTransferFailed:
            outcome.exitCode = EXIT_TRANSFER_FAILED;
            outcome.why = report.lineDropped ? "it dropped off the line at block " +
                                                   std::to_string(report.failedBlock)
                                             : "block " + std::to_string(report.failedBlock) +
                                                   " was not acknowledged after " +
                                                   std::to_string(report.failedSends) + " sends";
            break;
        case UpgradeOutcome::kStopped:
            outcome.exitCode = EXIT_STOPPED;
            outcome.why = report.blockSends > 0 ? "ended before it completed; the device holds "
                                                  "an incomplete image"
                                                : "ended before anything was sent";
            break;
    }
    return outcome;
}

}  // namespace

StationFlasher PortFlasher(std::shared_ptr<const StationImage> image, int baudRate) {
    return [image, baudRate](const qplat::PortIdentity& port, HANDLE stopEvent) {
        CUpgradeStop stop;
        CStationTarget target(qplat::devmap::ParseComName(port.comName), baudRate, *image);
        stop.Arm();
        WorkerContext context{&target, &stop};
        unsigned threadId = 0;
        HANDLE worker = reinterpret_cast<HANDLE>(
            _beginthreadex(nullptr, 0, RunOnWorker, &context, 0, &threadId));
        if (worker != nullptr) {
            const HANDLE waits[2] = {worker, stopEvent};
            if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
                // As Ctrl-C ends a console run: at once, cutting short a reply wait.
                EndUpgradeRun(stop, target.Port(), worker);
            }
            WaitForSingleObject(worker, INFINITE);
            CloseHandle(worker);
        }
        // A stopped run leaves the port to its stopper; every other end has closed it already.
        stop.ClosePort(target.Port());
        return OutcomeOf(target, port.comName);
    };
}

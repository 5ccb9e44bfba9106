#include "app/ConsoleUpgrade.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "app/DemoDevice.h"
#include "platform/console.h"
#include "platform/devmap.h"
#include "platform/open_failure.h"
#include "platform/windows.h"
#include "protocol/OutcomeReason.h"
#include "protocol/PortTarget.h"
#include "protocol/UpgradeGlobals.h"
#include "protocol/UpgradeRun.h"
#include "protocol/UpgradeStop.h"
#include "serial/port/ComPort.h"
#include "ui/ImageFile.h"

namespace {

// Shows the run on the terminal from what the run tells: its stages become status lines, the
// acknowledged blocks a progress bar, the message boxes lines on standard output; the report of
// its end gives the exit code and the explanation.
class CConsoleTarget final : public CPortUpgradeTarget {
  public:
    CConsoleTarget() : m_terminal(qplat::IsTerminal(stdout)) {}

    void EnableBrowse(BOOL) override {}
    void EnableUpgrade(BOOL) override {}
    void SetUpgradeCaption(LPCSTR) override {}
    void SetProgress(int) override {}

    void OnPhase(UpgradePhase phase, DWORD length, int blocks) override {
        switch (phase) {
            case UpgradePhase::kWaiting:
                NoteOtherUsers();
                Line("等待响应 (waiting for the device)");
                break;
            case UpgradePhase::kTransfer:
                m_length = length;
                m_started = std::chrono::steady_clock::now();
                Line("开始升级 (sending " + std::to_string(length) + " bytes in " +
                     std::to_string(blocks) + " blocks)");
                ShowProgress();
                break;
            case UpgradePhase::kFinalWait:
                // Every block went out; one left unconfirmed still ends the run as done, so the
                // bar shows it full, as the dialog's does (a note on standard error tells the
                // rest).
                if (m_done < m_length) {
                    m_done = m_length;
                    ShowProgress();
                }
                break;
            case UpgradePhase::kOpening:
                break;
        }
    }

    void OnBlockAcknowledged(int, DWORD bytesDone) override {
        m_done = bytesDone;
        ShowProgress();
    }

    void ShowMessage(LPCSTR text) override {
        std::lock_guard lock(m_outputLock);
        if (m_barShown && m_terminal) {
            std::printf("\n");  // the message goes below the bar, not on its line
            m_barShown = false;
        }
        std::printf("%s\n", text);
        std::fflush(stdout);
    }

    void OnOutcome(const UpgradeReport& report) override {
        m_report = report;
        m_ended = true;
    }

    void EndProgress() {
        if (m_barShown && m_terminal) {
            std::lock_guard lock(m_outputLock);
            std::printf("\n");
            std::fflush(stdout);
            m_barShown = false;
        }
    }

    // The run's report; read once its worker has ended.
    bool Ended() const { return m_ended; }
    const UpgradeReport& Report() const { return m_report; }

    // How the port is named in warnings: what the user gave; the COM name when empty.
    void SetPortLabel(const std::string& label) { m_portLabel = label; }
    // "process 1234 (cat), ..." for the other programs found with the port open; empty for none.
    std::string OtherUsers() const { return DescribeUsers(m_otherUsers); }
    const std::vector<qplat::DeviceUser>& OtherUserList() const { return m_otherUsers; }

  private:
    // A program that holds the port open without a lock reads what the device answers, and the
    // run would end in "no answer": name it before the wait.
    void NoteOtherUsers() {
        m_otherUsers = qplat::OtherUsersOf(m_port.m_portName);
        if (m_otherUsers.empty()) {
            return;
        }
        const std::string label = m_portLabel.empty() ? m_port.m_portName : m_portLabel;
        std::lock_guard lock(m_outputLock);
        std::fprintf(stderr,
                     "warning: %s is also open in %s; a program that reads the port takes the "
                     "device's replies (ModemManager and brltty are the usual ones, probing newly "
                     "plugged adapters): stop it or have it leave the port alone\n",
                     label.c_str(), OtherUsers().c_str());
        std::fflush(stderr);
    }

    void Line(const std::string& text) {
        std::lock_guard lock(m_outputLock);
        if (m_barShown && m_terminal) {
            std::printf("\n");
            m_barShown = false;
        }
        std::printf("%s\n", text.c_str());
        std::fflush(stdout);
    }

    // On a terminal a bar redrawn in place; otherwise a plain line at every tenth.
    void ShowProgress() {
        const DWORD done = m_done;
        const int percent = m_length == 0 ? 100 : static_cast<int>(100.0 * done / m_length);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - m_started).count();
        const double rate = seconds > 0.05 ? done / seconds : 0.0;
        std::lock_guard lock(m_outputLock);
        if (m_terminal) {
            char tail[96];
            if (rate > 0 && done < m_length) {
                const int left = static_cast<int>((m_length - done) / rate + 0.5);
                std::snprintf(tail, sizeof tail, " %6.1f KiB/s  %d:%02d left", rate / 1024,
                              left / 60, left % 60);
            } else {
                std::snprintf(tail, sizeof tail, " %6.1f KiB/s", rate / 1024);
            }
            char head[96];
            std::snprintf(head, sizeof head, " %3d%%  %u/%u bytes", percent, done, m_length);
            const int columns = qplat::TerminalColumns(stdout);
            const int room =
                columns - 3 - static_cast<int>(std::string(head).size() + std::string(tail).size());
            const int width = std::clamp(room, 10, 50);
            const int filled = width * percent / 100;
            std::printf("\r[%s%s]%s%s\033[K", std::string(filled, '#').c_str(),
                        std::string(width - filled, '.').c_str(), head, tail);
            m_barShown = true;
        } else if (percent / 10 != m_lastTenth) {
            m_lastTenth = percent / 10;
            std::printf("progress: %d%% (%u/%u bytes, %.1f KiB/s)\n", percent, done, m_length,
                        rate / 1024);
        }
        std::fflush(stdout);
    }

    const bool m_terminal;
    DWORD m_length = 0;
    DWORD m_done = 0;
    std::chrono::steady_clock::time_point m_started = std::chrono::steady_clock::now();
    bool m_barShown = false;
    int m_lastTenth = -1;
    std::mutex m_outputLock;
    UpgradeReport m_report;
    bool m_ended = false;
    std::string m_portLabel;
    std::vector<qplat::DeviceUser> m_otherUsers;
};

struct RunContext {
    CConsoleTarget* target;
    CUpgradeStop* stop;
};

unsigned RunOnWorker(void* argument) {
    auto* context = static_cast<RunContext*>(argument);
    return RunUpgrade(*context->target, *context->stop);
}

// The COM number for a port named on the command line; a device path that the device map does
// not list gets a number of its own for this run. 0 when it names nothing usable.
int PortNumberFor(const std::string& port, int* aliasNumber) {
    *aliasNumber = 0;
    if (int number = qplat::devmap::ParseComName(port); number != 0) {
        return number;
    }
    if (port.empty() || port[0] != '/') {
        return 0;
    }
    if (int number = qplat::devmap::NumberForDevice(port, false); number != 0) {
        return number;
    }
    *aliasNumber = qplat::devmap::NumberForDevice(port, true);
    return *aliasNumber;
}

// What the shared explanation needs to know of this run.
OutcomeContext ContextFor(int number, const std::string& port, int baudRate,
                          const std::vector<qplat::DeviceUser>& otherUsers) {
    OutcomeContext context;
    context.portNumber = number;
    context.portGiven = port;
    // A device path is named as the user gave it; its COM number may be a temporary one.
    context.shownAs = !port.empty() && port[0] == '/' ? port : std::string();
    context.baudRate = baudRate;
    context.otherUsers = otherUsers;
    return context;
}

}  // namespace

int ListPorts() {
    for (const auto& entry : qplat::devmap::List()) {
        std::printf("%-8s %s\n", entry.name.c_str(), entry.valueName.c_str());
    }
    return 0;
}

int RunConsoleUpgrade(const ConsoleUpgradeOptions& options, CDemoDevice* demo) {
    // Before any thread starts, so that Ctrl-C reaches the handler's thread only.
    CUpgradeStop stop;
    std::atomic<bool> interrupted{false};
    std::atomic<int> stopSignal{SIGINT};
    HANDLE interruptEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    qplat::SetInterruptHandler([&](int signal) {
        stopSignal = signal;
        interrupted = true;
        stop.Request();
        SetEvent(interruptEvent);
    });
    // The handler refers to this frame: take it back on every way out.
    struct HandlerGuard {
        HANDLE event;
        ~HandlerGuard() {
            qplat::SetInterruptHandler({});
            CloseHandle(event);
        }
    } guard{interruptEvent};

    if (options.file.empty()) {
        std::printf("%s\n", kChooseFileText);
        return EXIT_FILE_FAILED;
    }
    DWORD length = 0;
    switch (LoadImageFile(options.file.c_str(), &length)) {
        case ImageLoadResult::kLoaded:
            break;
        case ImageLoadResult::kCannotOpen:
            std::printf("%s\n", kOpenFileFailedText);
            std::fprintf(stderr, "why: %s is not a readable regular file\n", options.file.c_str());
            return EXIT_FILE_FAILED;
        case ImageLoadResult::kTooLarge:
            std::printf("%s\n", kFileTooLargeText);
            std::fprintf(stderr, "why: %s is larger than %u bytes\n", options.file.c_str(),
                         IMAGE_BUFFER_SIZE);
            return EXIT_FILE_FAILED;
    }

    int alias = 0;
    int number = 0;
    if (options.port.empty() && demo != nullptr) {
        number = demo->ComNumber();
    } else {
        number = PortNumberFor(options.port, &alias);
    }
    g_portNumber = number;
    g_baudRate = options.baudRate;

    CConsoleTarget target;
    target.SetPortLabel(options.port);
    stop.Arm();
    if (interrupted) {
        stop.Request();
    }
    RunContext context{&target, &stop};
    unsigned threadId = 0;
    HANDLE worker =
        reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, RunOnWorker, &context, 0, &threadId));
    DWORD result = 0;
    if (worker != nullptr) {
        const HANDLE waits[2] = {worker, interruptEvent};
        if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
            // Ctrl-C, SIGTERM and SIGHUP act as Stop: end the run at once, cutting short a
            // reply wait.
            EndUpgradeRun(stop, target.Port(), worker);
        }
        WaitForSingleObject(worker, INFINITE);
        GetExitCodeThread(worker, &result);
        CloseHandle(worker);
    }
    // A stopped run leaves the port to its stopper; every other end has closed it already.
    stop.ClosePort(target.Port());
    target.EndProgress();
    if (alias != 0) {
        qplat::devmap::UnregisterVirtual(
            alias, qplat::devmap::Find(alias).value_or(qplat::devmap::Entry{}).device);
    }

    if (demo != nullptr) {
        std::fprintf(stderr, "%s\n", demo->Report(options.file).c_str());
        if (!options.saveReceived.empty() && !demo->SaveImage(options.saveReceived)) {
            std::fprintf(stderr, "could not write %s\n", options.saveReceived.c_str());
        }
    }

    const UpgradeReport& report = target.Report();
    if (!target.Ended()) {
        std::fprintf(stderr, "why: the upgrade could not be started (no thread for it)\n");
        return EXIT_TRANSFER_FAILED;
    }
    const std::string reason = OutcomeReason(
        report, ContextFor(number, options.port, options.baudRate, target.OtherUserList()));
    switch (report.outcome) {
        case UpgradeOutcome::kStopped:
            std::fprintf(stderr, "stopped: %s\n", reason.c_str());
            return interrupted ? 128 + stopSignal.load() : EXIT_STOPPED;
        case UpgradeOutcome::kSucceededUnconfirmed:
            std::fprintf(stderr, "note: %s\n", reason.c_str());
            return EXIT_UPGRADED;
        case UpgradeOutcome::kSucceeded:
            return EXIT_UPGRADED;
        case UpgradeOutcome::kPortNotOpened:
            std::fprintf(stderr, "why: %s\n", reason.c_str());
            return EXIT_PORT_FAILED;
        case UpgradeOutcome::kNoResponse:
            std::fprintf(stderr, "why: %s\n", reason.c_str());
            return EXIT_NO_RESPONSE;
        case UpgradeOutcome::kTransferFailed:
            break;
    }
    std::fprintf(stderr, "why: %s\n", reason.c_str());
    return EXIT_TRANSFER_FAILED;
}

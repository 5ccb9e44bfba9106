#include "app/ConsoleUpgrade.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "app/DemoDevice.h"
#include "platform/console.h"
#include "platform/devmap.h"
#include "platform/windows.h"
#include "protocol/Frames.h"
#include "protocol/UpgradeGlobals.h"
#include "protocol/UpgradeRun.h"
#include "protocol/UpgradeStop.h"
#include "serial/port/ComPort.h"
#include "serial/services/OpenFailure.h"
#include "ui/ImageFile.h"

namespace {

// Shows the run on the terminal: the controls become status lines and a progress bar, the
// message boxes become lines on standard output.
class CConsoleTarget final : public CUpgradeTarget {
  public:
    explicit CConsoleTarget(DWORD imageLength)
        : m_length(imageLength),
          m_blocks(static_cast<int>((imageLength + 1023) / 1024)),
          m_terminal(qplat::IsTerminal(stdout)) {
        m_port.m_options = PORT_OVERLAPPED;
    }

    CComPort& Port() override { return m_port; }

    int SendFrame(int command, const BYTE* payload, int length) override {
        const int sent = SendFrameOn(m_port, command, payload, length);
        if (command == CMD_TRANSFER && length == 1025 && payload != nullptr) {
            m_sentBlockByte = payload[0];
            m_blockSent = true;
            m_blockCutShort = sent < length + FRAME_OVERHEAD;
        } else {
            m_blockSent = false;
        }
        return sent;
    }

    int ReceiveReply(int expectedCommand, BYTE dataLength, BYTE* destination,
                     UINT timeoutMs) override {
        const int result = ReceiveReplyOn(m_port, MODEL_ORVIK, expectedCommand, dataLength,
                                          destination, timeoutMs);
        if (m_blockSent && expectedCommand == (CMD_TRANSFER | REPLY_FLAG)) {
            m_blockSent = false;
            const bool acknowledged =
                result >= 0 && destination != nullptr && destination[0] == m_sentBlockByte;
            if (acknowledged) {
                ++m_acknowledged;
                ShowProgress();
            } else {
                m_lastBlockUnconfirmed = m_acknowledged + 1 == m_blocks;
            }
        }
        return result;
    }

    void EnableBrowse(BOOL) override {}
    void EnableUpgrade(BOOL) override {}

    void SetUpgradeCaption(LPCSTR caption) override {
        const std::string text = caption;
        if (text == kWaitingCaption) {
            Line("等待响应 (waiting for the device)");
        } else if (text == kStartingCaption) {
            m_started = std::chrono::steady_clock::now();
            Line("开始升级 (sending " + std::to_string(m_length) + " bytes in " +
                 std::to_string(m_blocks) + " blocks)");
            ShowProgress();
        }
    }

    void SetProgress(int) override {}

    void ShowMessage(LPCSTR text) override {
        // An unconfirmed last block still ends the run as done: the bar shows it full, as the
        // dialog's does (a note on standard error tells the rest).
        if (std::string(text) == kUpgradeSucceededText && m_lastBlockUnconfirmed) {
            m_acknowledged = m_blocks;
            ShowProgress();
        } else if (m_barShown) {
            ShowProgress();
        }
        std::lock_guard lock(m_outputLock);
        if (m_barShown && m_terminal) {
            std::printf("\n");  // the message goes below the bar, not on its line
            m_barShown = false;
        }
        m_message = text;
        std::printf("%s\n", text);
        std::fflush(stdout);
    }

    void EndProgress() {
        if (m_barShown && m_terminal) {
            std::lock_guard lock(m_outputLock);
            std::printf("\n");
            std::fflush(stdout);
            m_barShown = false;
        }
    }

    std::string Message() {
        std::lock_guard lock(m_outputLock);
        return m_message;
    }
    bool LastBlockUnconfirmed() const { return m_lastBlockUnconfirmed; }
    // After a failed transfer: the device went away rather than refusing blocks. Either a block
    // frame did not reach the line whole, or the last block failed, which the run allows only
    // when the line is gone.
    bool DeviceDroppedOff() const { return m_blockCutShort || m_acknowledged + 1 == m_blocks; }
    int Acknowledged() const { return m_acknowledged; }

  private:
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
        const DWORD done = std::min<DWORD>(m_length, static_cast<DWORD>(m_acknowledged) * 1024);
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
            std::snprintf(head, sizeof head, " %3d%%  %u/%u bytes", percent,
                          static_cast<unsigned>(done), static_cast<unsigned>(m_length));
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
            std::printf("progress: %d%% (%u/%u bytes, %.1f KiB/s)\n", percent,
                        static_cast<unsigned>(done), static_cast<unsigned>(m_length), rate / 1024);
        }
        std::fflush(stdout);
    }

    CComPort m_port;
    const DWORD m_length;
    const int m_blocks;
    const bool m_terminal;
    std::chrono::steady_clock::time_point m_started = std::chrono::steady_clock::now();
    BYTE m_sentBlockByte = 0;
    bool m_blockSent = false;
    bool m_blockCutShort = false;
    int m_acknowledged = 0;
    bool m_lastBlockUnconfirmed = false;
    bool m_barShown = false;
    int m_lastTenth = -1;
    std::mutex m_outputLock;
    std::string m_message;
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

void ExplainOpenFailure(int number, const std::string& port) {
    char name[32];
    std::snprintf(name, sizeof name, "\\\\.\\COM%d", number);
    const qplat::OpenFailure failure = qplat::DescribeOpenFailure(number > 0 ? name : port);
    std::string why = failure.message;
    if (number < 1) {
        why = port + ": no such port (try --list-ports)";
    }
    if (failure.kind == qplat::OpenFailureKind::kPermissionDenied) {
        why +=
            "; on most systems serial ports belong to the 'dialout' group: "
            "sudo usermod -aG dialout $USER, then log in again";
    }
    if (why.empty()) {
        why = "the port could not be opened or configured";
    }
    std::fprintf(stderr, "why: %s\n", why.c_str());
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
    HANDLE interruptEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    qplat::SetInterruptHandler([&] {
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
                         static_cast<unsigned>(IMAGE_BUFFER_SIZE));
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

    CConsoleTarget target(length);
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
            // Ctrl-C acts as Stop: end the run at once, cutting short a reply wait.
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

    if (interrupted || stop.IsRequested()) {
        std::fprintf(stderr,
                     "stopped: the upgrade was ended before it completed (%d block(s) "
                     "acknowledged); the device holds an incomplete image\n",
                     target.Acknowledged());
        return EXIT_STOPPED;
    }
    const std::string message = target.Message();
    if (message == kUpgradeSucceededText) {
        if (target.LastBlockUnconfirmed()) {
            std::fprintf(stderr,
                         "note: the device did not confirm the last block (it may have "
                         "restarted before answering)\n");
        }
        return result == 1 ? EXIT_UPGRADED : EXIT_TRANSFER_FAILED;
    }
    if (message == kOpenFailedText) {
        ExplainOpenFailure(number, options.port);
        return EXIT_PORT_FAILED;
    }
    if (message == kNoResponseText) {
        std::fprintf(stderr,
                     "why: no answer at all from the device; check the cable, the baud "
                     "rate (%d) and that the device is in its boot mode\n",
                     options.baudRate);
        return EXIT_NO_RESPONSE;
    }
    if (target.DeviceDroppedOff()) {
        std::fprintf(stderr,
                     "why: block %d did not reach the device: it dropped off the line "
                     "(unplugged?) after %d block(s) were acknowledged; it holds an incomplete "
                     "image\n",
                     target.Acknowledged() + 1, target.Acknowledged());
        return EXIT_TRANSFER_FAILED;
    }
    std::fprintf(stderr,
                 "why: a block was not acknowledged after 6 sends (%d block(s) were); "
                 "the line may be noisy, the baud rate too high, or the device gone\n",
                 target.Acknowledged());
    return EXIT_TRANSFER_FAILED;
}

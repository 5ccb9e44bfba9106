#include "app/ConsoleUpgrade.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/ConsoleReport.h"
#include "app/DemoDevice.h"
#include "app/FrameTrace.h"
#include "app/MultiUpgrade.h"
#include "app/OutputQueue.h"
#include "app/PortChoice.h"
#include "app/PortList.h"
#include "app/ProgressLine.h"
#include "app/Receipts.h"
#include "app/TerminalText.h"
#include "image/ImageFile.h"
#include "platform/console.h"
#include "platform/devmap.h"
#include "platform/open_failure.h"
#include "platform/port_identity.h"
#include "platform/windows.h"
#include "protocol/OutcomeReason.h"
#include "protocol/PortTarget.h"
#include "protocol/UpgradeGlobals.h"
#include "protocol/UpgradeRun.h"
#include "protocol/UpgradeStop.h"
#include "serial/port/ComPort.h"

namespace {

using Clock = std::chrono::steady_clock;

// Where the console's output goes. The display (status lines, messages, the live line, the
// trace) is standard output, or standard error when standard output carries JSON; the
// explanations are standard error. Everything goes through the console's output queue
// (app/OutputQueue.h), written in order on a thread of its own, so that the two streams keep
// their order when they share a file (2>&1) and the run never waits for either.
//
// On a terminal the display has a live line at its foot, redrawn in place and fitted to the
// width so that it never wraps: the poll count while the device is awaited, then the bar. Other
// lines go above it.
class CConsoleDisplay {
  public:
    explicit CConsoleDisplay(const ConsoleUpgradeOptions& options)
        : m_quiet(options.quiet),
          m_json(options.json),
          m_display(options.json != CommandLine::Json::kNone ? stderr : stdout),
          m_terminal(!options.quiet && qplat::IsTerminal(m_display)),
          m_output(ConsoleOutput()) {}

    bool Quiet() const { return m_quiet; }

    // A status line; none with --quiet. On a terminal it is folded to the width, as the live
    // line is fitted to it, so that no row reaches the last column.
    void Line(const std::string& text) {
        if (m_quiet) {
            return;
        }
        std::lock_guard lock(m_lock);
        m_output.Text(StreamOf(m_display), Above(Folded(text)));
    }
    // A line of the trace: as a status line, but left out should the output not be read for
    // megabytes on end.
    void Trace(const std::string& text) {
        if (m_quiet) {
            return;
        }
        std::lock_guard lock(m_lock);
        m_output.Trace(StreamOf(m_display), Above(text));
    }

    // A message of the run's: below the live line, which stays as it was drawn.
    void Message(const std::string& text) {
        std::lock_guard lock(m_lock);
        m_output.Text(StreamOf(m_display), CloseLive() + Folded(text) + "\n");
    }

    // An explanation or a warning, on standard error.
    void Explain(const std::string& text) {
        std::lock_guard lock(m_lock);
        m_output.Text(StreamOf(m_display), CloseLive());
        m_output.Text(OutputStream::kErr, text + "\n");
    }

    // A progress event with --json=stream: one JSON line on standard output.
    void Event(const Json& event) {
        if (m_json != CommandLine::Json::kStream) {
            return;
        }
        std::lock_guard lock(m_lock);
        WriteJson(event);
    }
    // The object at the end with --json.
    void Final(const Json& object) {
        if (m_json == CommandLine::Json::kNone) {
            return;
        }
        std::lock_guard lock(m_lock);
        m_output.Text(StreamOf(m_display), CloseLive());
        WriteJson(object);
    }

    void ShowPolling(int attempt, int attempts) {
        std::lock_guard lock(m_lock);
        if (m_terminal && m_live != Live::kBar && m_live != Live::kDone) {
            m_live = Live::kPolling;
            m_attempt = attempt;
            m_attempts = attempts;
            m_output.Redraw(StreamOf(m_display), 0, DrawLive());
        }
    }

    // Progress of the transfer: the bar on a terminal, drawn at 100% once and then closed; a
    // line at every tenth elsewhere.
    void ShowProgress(const ProgressFigures& figures) {
        if (m_quiet) {
            return;
        }
        std::lock_guard lock(m_lock);
        const int percent = figures.length == 0
                                ? 100
                                : static_cast<int>(100.0 * static_cast<double>(figures.done) /
                                                   static_cast<double>(figures.length));
        if (m_terminal) {
            if (m_live == Live::kDone) {
                return;
            }
            m_figures = figures;
            m_live = Live::kBar;
            std::string drawing = DrawLive();
            if (percent >= 100) {
                // The full bar stays on the screen: it is no redraw that a later one replaces.
                drawing += CloseLive();
                m_live = Live::kDone;
                m_output.Text(StreamOf(m_display), std::move(drawing));
            } else {
                m_output.Redraw(StreamOf(m_display), 0, std::move(drawing));
            }
        } else if (percent / 10 != m_lastTenth) {
            m_lastTenth = percent / 10;
            char text[128];
            std::snprintf(text, sizeof text, "progress: %d%% (%lu/%lu bytes, %.1f KiB/s)\n",
                          percent, figures.done, figures.length, figures.bytesPerSecond / 1024);
            m_output.Text(StreamOf(m_display), text);
        }
    }

    // The poll count is done with: it goes from the screen.
    void DropPolling() {
        std::lock_guard lock(m_lock);
        if (m_live == Live::kPolling) {
            m_output.Text(StreamOf(m_display), EraseLive());
            m_live = Live::kNone;
        }
    }

    // Ends the live line where it stands.
    void EndLive() {
        std::lock_guard lock(m_lock);
        m_output.Text(StreamOf(m_display), CloseLive());
    }

    // The terminal's width changed: the live line is drawn again to the new width. Called on
    // the signal thread, which must not wait: when the display is busy, its next drawing takes
    // the new width anyway.
    void Resized() {
        std::unique_lock lock(m_lock, std::try_to_lock);
        if (lock.owns_lock() && m_open) {
            m_output.Redraw(StreamOf(m_display), 0, DrawLive());
        }
    }

  private:
    enum class Live { kNone, kPolling, kBar, kDone };

    // Under m_lock from here on; each gives the bytes that do what it says.

    std::string Folded(const std::string& text) const {
        return m_terminal ? FoldToColumns(text, qplat::TerminalColumns(m_display)) : text;
    }
    // `text` as a line above the live line.
    std::string Above(const std::string& text) {
        std::string out = EraseLive();
        out += text;
        out += '\n';
        out += DrawLive();
        return out;
    }
    std::string DrawLive() {
        if (!m_terminal || (m_live != Live::kPolling && m_live != Live::kBar)) {
            return "";
        }
        const int columns = qplat::TerminalColumns(m_display);
        const std::string text = m_live == Live::kBar ? ProgressLine(m_figures, columns)
                                                      : PollingLine(m_attempt, m_attempts, columns);
        m_open = true;
        return "\r" + text + "\033[K";
    }
    // Clears the live line so that a line can take its place; DrawLive puts it back below.
    std::string EraseLive() {
        if (!m_open) {
            return "";
        }
        m_open = false;
        return "\r\033[K";
    }
    // Leaves the live line as it stands and goes on below it.
    std::string CloseLive() {
        std::string out;
        if (m_open) {
            out = "\n";
            m_open = false;
        }
        if (m_live != Live::kDone) {
            m_live = Live::kNone;
        }
        return out;
    }
    void WriteJson(const Json& object) {
        m_output.Text(OutputStream::kOut, CompactJson(object) + "\n");
    }

    const bool m_quiet;
    const CommandLine::Json m_json;
    std::FILE* const m_display;
    const bool m_terminal;  // a live line is drawn
    COutputQueue& m_output;
    std::mutex m_lock;
    Live m_live = Live::kNone;
    bool m_open = false;  // the live line is on the screen, the cursor at its end
    ProgressFigures m_figures;
    int m_attempt = 0;
    int m_attempts = 0;
    int m_lastTenth = -1;
};

// Shows the run from what the run tells: its stages become status lines, the polls and the
// acknowledged blocks the live line, the message boxes lines with their meaning; with --verbose
// every frame and reply a line of the trace. The report of its end gives the exit code and the
// explanation.
class CConsoleTarget final : public CPortUpgradeTarget {
  public:
    CConsoleTarget(CConsoleDisplay& display, bool verbose, Clock::time_point start)
        : m_display(display),
          m_trace([this](const std::string& line) { m_display.Trace(line); }, start) {
        if (verbose) {
            SetFrameObserver(&m_trace);
        }
    }

    void EnableBrowse(BOOL) override {}
    void EnableUpgrade(BOOL) override {}
    void SetUpgradeCaption(LPCSTR) override {}
    void SetProgress(int) override {}

    void OnPhase(UpgradePhase phase, DWORD length, int blocks) override {
        Json event{{"event", "phase"}, {"phase", PhaseName(phase)}};
        switch (phase) {
            case UpgradePhase::kWaiting:
                NoteOtherUsers();
                m_display.Line(Bilingual(kWaitingCaption, "waiting for the device"));
                break;
            case UpgradePhase::kTransfer:
                m_length = length;
                m_transferStarted = Clock::now();
                m_transferReached = true;
                m_display.DropPolling();
                event["length"] = static_cast<std::int64_t>(length);
                event["blocks"] = blocks;
                m_display.Line(Bilingual(kStartingCaption, "sending " + std::to_string(length) +
                                                               " bytes in " +
                                                               std::to_string(blocks) + " blocks"));
                ShowProgress();
                break;
            case UpgradePhase::kFinalWait:
                m_transferEnded = Clock::now();
                m_transferEndSeen = true;
                m_trace.OnFinalWait();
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
        m_display.Event(event);
    }

    void OnPoll(int attempt, int attempts) override {
        m_display.ShowPolling(attempt, attempts);
        m_display.Event({{"event", "poll"}, {"attempt", attempt}, {"attempts", attempts}});
    }

    void OnBlockAcknowledged(int block, DWORD bytesDone) override {
        m_done = bytesDone;
        ShowProgress();
        m_display.Event({{"event", "block"},
                         {"block", block},
                         {"bytesDone", static_cast<std::int64_t>(bytesDone)},
                         {"length", static_cast<std::int64_t>(m_length)}});
    }

    void OnResend(int block, int send) override {
        ++m_resends[block];
        m_display.Event({{"event", "resend"}, {"block", block}, {"send", send}});
    }

    void ShowMessage(LPCSTR text) override {
        // The run tells its outcome just before its last message: that, not the text, says
        // whether this is the success.
        const bool succeeded =
            m_ended && (m_report.outcome == UpgradeOutcome::kSucceeded ||
                        m_report.outcome == UpgradeOutcome::kSucceededUnconfirmed);
        if (succeeded && m_display.Quiet()) {
            return;
        }
        std::string line = WithMeaning(text);
        if (succeeded && m_transferReached && m_length == 0) {
            // Inside the meaning's parentheses where there are any.
            if (!line.empty() && line.back() == ')') {
                line.back() = ';';
                line += " nothing to send: the image is empty)";
            } else {
                line += "; nothing to send: the image is empty";
            }
        }
        m_display.Message(line);
    }

    void OnOutcome(const UpgradeReport& report) override {
        m_report = report;
        if (!m_transferEndSeen) {
            m_transferEnded = Clock::now();
        }
        m_ended = true;
    }

    // The run's report and figures; read once its worker has ended.
    bool Ended() const { return m_ended; }
    const UpgradeReport& Report() const { return m_report; }
    const std::map<int, int>& Resends() const { return m_resends; }

    // "100352 bytes in 6.1 s (sent at 18.2 KiB/s)", or "3072 of 100352 bytes ...": what the
    // transfer delivered, in the run's `seconds` (those --json gives), at the rate of the
    // transfer itself; empty when it did not begin or had nothing to send.
    std::string Summary(double seconds) const {
        if (!m_transferReached || m_length == 0) {
            return "";
        }
        const double sending =
            std::chrono::duration<double>(m_transferEnded - m_transferStarted).count();
        const DWORD done = m_done;
        const double rate = sending > 0 ? done / sending / 1024 : 0.0;
        char text[128];
        if (done >= m_length) {
            std::snprintf(text, sizeof text, "%u bytes in %.1f s (sent at %.1f KiB/s)",
                          static_cast<unsigned>(done), seconds, rate);
        } else {
            std::snprintf(text, sizeof text, "%u of %u bytes in %.1f s (sent at %.1f KiB/s)",
                          static_cast<unsigned>(done), static_cast<unsigned>(m_length), seconds,
                          rate);
        }
        return text;
    }

    // How the port is named in warnings: what the user gave; the COM name when empty.
    void SetPortLabel(const std::string& label) { m_portLabel = label; }
    // "process 1234 (cat), ..." for the other programs found with the port open; empty for none.
    std::string OtherUsers() const { return DescribeUsers(m_otherUsers); }
    const std::vector<qplat::PortHolder>& OtherUserList() const { return m_otherUsers; }

  private:
    // A program that holds the port open without a lock reads what the device answers, and the
    // run would end in "no answer": name it before the wait.
    void NoteOtherUsers() {
        m_otherUsers = qplat::OtherHoldersOf(m_port.m_portName);
        if (m_otherUsers.empty() || m_display.Quiet()) {
            return;
        }
        const std::string label = m_portLabel.empty() ? m_port.m_portName : m_portLabel;
        const std::string probers = qplat::UsualPortProbers();
        std::string warning = "warning: " + label;
        warning += " is also open in " + OtherUsers();
        warning += "; a program that reads the port takes the device's replies";
        if (!probers.empty()) {
            warning += " (" + probers + " are the usual ones, probing newly plugged adapters)";
        }
        warning += ": stop it or have it leave the port alone";
        m_display.Explain(SafeForTerminal(warning));
    }

    void ShowProgress() {
        const ProgressFigures figures =
            FiguresOf(m_done, m_length,
                      std::chrono::duration<double>(Clock::now() - m_transferStarted).count());
        m_display.ShowProgress(figures);
    }

    CConsoleDisplay& m_display;
    CFrameTrace m_trace;
    // Written and read on the worker; the main thread reads them once the worker has ended.
    DWORD m_length = 0;
    DWORD m_done = 0;
    bool m_transferReached = false;
    Clock::time_point m_transferStarted = Clock::now();
    Clock::time_point m_transferEnded = Clock::now();  // the last block out, or the run's end
    bool m_transferEndSeen = false;
    std::map<int, int> m_resends;
    UpgradeReport m_report;
    bool m_ended = false;
    std::string m_portLabel;
    std::vector<qplat::PortHolder> m_otherUsers;
};

// A run's seconds to the millisecond, as every report of it gives them.
double RunSeconds(Clock::duration elapsed) {
    return static_cast<double>(
               std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()) /
           1000.0;
}

struct RunContext {
    CConsoleTarget* target;
    CUpgradeStop* stop;
};

unsigned RunOnWorker(void* argument) {
    auto* context = static_cast<RunContext*>(argument);
    return RunUpgrade(*context->target, *context->stop);
}

}  // namespace

int RunConsoleUpgrade(const ConsoleUpgradeOptions& given, CDemoDevice* demo) {
    if (WantsSeveralPorts(given)) {
        return RunSeveralUpgrades(given, demo);
    }
    ConsoleUpgradeOptions options = given;
    if (!ChooseConsolePort(&options.port, demo != nullptr)) {
        return EXIT_USAGE;
    }
    const Clock::time_point started = Clock::now();
    const std::string startedUtc = UtcNow();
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

    CConsoleDisplay display(options);
    // The end of a run that got no further than its file: the message, why, and with --json
    // the object.
    // The reason is a diagnostic under the program's name: nothing was run.
    const auto fileFailed = [&](const char* message, const char* outcome, const std::string& why) {
        display.Message(WithMeaning(message));
        if (!why.empty()) {
            display.Explain(Diagnostic(SafeForTerminal(why)));
        }
        display.Final({{"outcome", outcome},
                       {"exitCode", EXIT_FILE_FAILED},
                       {"message", message},
                       {"why", StringOrNull(why)},
                       {"port", PortObject(0, options.port)},
                       {"file", FileObject(options.file, nullptr)},
                       {"seconds", std::chrono::duration<double>(Clock::now() - started).count()}});
        return EXIT_FILE_FAILED;
    };
    if (options.file.empty()) {
        return fileFailed(kChooseFileText, "no-file", "");
    }
    ImageFileInfo image;
    const ImageLoadResult loaded = LoadImageFile(
        options.file.c_str(), &image, options.raw ? ImageReading::kRaw : ImageReading::kByContent,
        options.expectSha256);
    switch (loaded) {
        case ImageLoadResult::kLoaded:
            break;
        case ImageLoadResult::kCannotOpen:
            return fileFailed(kOpenFileFailedText,
                              image.notExpected ? "image-not-expected" : "cannot-open-file",
                              FileRefusal(options.file, loaded, image));
        case ImageLoadResult::kTooLarge:
            return fileFailed(kFileTooLargeText, "file-too-large",
                              FileRefusal(options.file, loaded, image));
    }
    const DWORD length = image.length;
    if (const std::string read = ImageLine(options.file, image); !read.empty()) {
        display.Line(read);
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

    std::string receiptError;
    if (!options.receipts.empty() && !PrepareReceiptFolder(options.receipts, &receiptError)) {
        display.Explain(
            Diagnostic(SafeForTerminal("receipts: " + receiptError + "; nothing was upgraded")));
        return EXIT_FILE_FAILED;
    }

    CConsoleTarget target(display, options.verbose, started);
    target.SetPortLabel(options.port);
    // The live line follows the terminal's width; the handler refers to the display.
    qplat::SetTerminalResizeHandler([&display] { display.Resized(); });
    struct ResizeGuard {
        ~ResizeGuard() { qplat::SetTerminalResizeHandler({}); }
    } resizeGuard;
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
    display.EndLive();
    // The run's time, taken once: the summary, --json and the receipt give the same.
    const double seconds = RunSeconds(Clock::now() - started);
    // Named before a temporary COM number goes.
    const Json portObject = PortObject(number, options.port);
    if (alias != 0) {
        qplat::devmap::UnregisterVirtual(
            alias, qplat::devmap::Find(alias).value_or(qplat::devmap::Entry{}).device);
    }

    const UpgradeReport& report = target.Report();
    const std::string summary = target.Summary(seconds);
    if (!summary.empty() && report.outcome != UpgradeOutcome::kStopped) {
        display.Line(summary);
    }
    if (demo != nullptr) {
        if (!display.Quiet()) {
            display.Explain(SafeForTerminal(demo->Report(options.file, g_image, length)));
        }
        if (!options.saveReceived.empty() && !demo->SaveImage(options.saveReceived)) {
            display.Explain(Diagnostic(SafeForTerminal("could not write " + options.saveReceived)));
        }
    }

    // The exit code, and what stderr (and the JSON object) say of it.
    const UpgradeVerdict verdict =
        JudgeRun(target.Ended(), report, interrupted ? 128 + stopSignal.load() : EXIT_STOPPED,
                 number, options.port, options.baudRate, target.OtherUserList());
    int code = verdict.code;
    const std::string& why = verdict.why;
    const std::string& note = verdict.note;
    const char* const message = verdict.message;
    const char* const outcome = verdict.outcome;
    if (!why.empty()) {
        display.Explain(SafeForTerminal(why));
    }
    if (!note.empty() && !display.Quiet()) {
        display.Explain(SafeForTerminal(note));
    }

    Json resends = Json::object();
    int totalResends = 0;
    for (const auto& [block, count] : target.Resends()) {
        resends[std::to_string(block)] = count;
        totalResends += count;
    }
    display.Final({
        {"outcome", outcome},
        {"exitCode", code},
        {"message", message != nullptr ? Json(message) : Json()},
        {"why", StringOrNull(WithoutLabel(why))},
        {"note", StringOrNull(WithoutLabel(note))},
        {"port", portObject},
        {"file", FileObject(options.file, image)},
        {"blocks", report.blocks},
        {"acknowledged", report.acknowledged},
        {"resends", totalResends},
        {"resendsPerBlock", resends},
        {"seconds", seconds},
    });
    if (!options.receipts.empty()) {
        ReceiptFacts facts;
        facts.startedUtc = startedUtc;
        facts.seconds = seconds;
        facts.port = portObject;
        facts.filePath = options.file;
        facts.fileSize = length;
        facts.sha256 = image.imageSha256;
        facts.image = image;
        facts.transferred = true;
        facts.verdict = verdict;
        facts.report = report;
        facts.resends = target.Resends();
        facts.labels = options.labels;
        std::string error;
        if (WriteReceipt(options.receipts, ReceiptStem(facts), ReceiptObject(facts), &error)
                .empty()) {
            display.Explain(SafeForTerminal("error: the receipt was not written: " + error));
            code = std::max(code, static_cast<int>(EXIT_FILE_FAILED));
        }
    }
    return code;
}

#include "app/upgrade/OneDeviceDisplay.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "app/console/OutputQueue.h"
#include "app/console/PortList.h"
#include "app/console/ProgressLine.h"
#include "app/console/TerminalText.h"
#include "platform/console.h"
#include "platform/port_identity.h"

namespace {

// Where the console's output goes. The display (status lines, messages, the live line, the
// trace) is standard output, or standard error when standard output carries JSON; the
// explanations are standard error. Everything goes through the console's output queue
// (app/console/OutputQueue.h), written in order on a thread of its own, so that the two streams
// keep their order when they share a file (2>&1) and the run never waits for either.
//
// On a terminal the display has a live line at its foot, redrawn in place and fitted to the
// width so that it never wraps: the poll count while the device is awaited, then the bar. Other
// lines go above it.
class CLiveOutput {
  public:
    explicit CLiveOutput(const ConsoleUpgradeOptions& options)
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

// Shows the device's run from what it tells: its stages become status lines, the polls and the
// acknowledged blocks the live line, its message a line with its meaning; with --verbose every
// frame and reply a line of the trace.
class COneDeviceDisplay final : public CRunDisplay, public CDeviceListener {
  public:
    COneDeviceDisplay(const ConsoleUpgradeOptions& options, const DevicePort& port)
        : m_options(options),
          // Warnings name the port as the user gave it; the demo device's by its COM name.
          m_portLabel(options.port.empty() ? "COM" + std::to_string(port.number) : options.port),
          m_output(options) {}

    bool Quiet() const override { return m_output.Quiet(); }

    void FileRefused(const char* message, UpgradeOutcome outcome, const std::string& why,
                     double seconds) override {
        m_output.Message(WithMeaning(message));
        // A diagnostic under the program's name: nothing was run.
        if (!why.empty()) {
            m_output.Explain(Diagnostic(SafeForTerminal(why)));
        }
        m_output.Final({{"outcome", OutcomeName(outcome)},
                        {"exitCode", EXIT_FILE_FAILED},
                        {"message", message},
                        {"why", StringOrNull(why)},
                        {"port", PortObject(0, m_options.port)},
                        {"file", FileObject(m_options.file)},
                        {"seconds", seconds}});
    }
    void Explain(const std::string& text) override { m_output.Explain(text); }
    void ImageLoaded(const UpgradeImage& image) override {
        if (const std::string read = ImageLine(image.path, image.file); !read.empty()) {
            m_output.Line(read);
        }
    }
    void Begin(const UpgradeImage&) override {}
    CDeviceListener* Listener(std::size_t) override { return this; }
    void Resized() override { m_output.Resized(); }

    void Ended(const std::vector<DeviceEnd>& devices) override {
        m_output.EndLive();
        const DeviceEnd& device = devices.front();
        const std::string summary = Summary(device.result);
        if (!summary.empty() && device.result.report.outcome != UpgradeOutcome::kStopped) {
            m_output.Line(summary);
        }
    }
    void Explained(const std::vector<DeviceEnd>& devices) override {
        const DeviceEnd& device = devices.front();
        if (!device.verdict.why.empty()) {
            m_output.Explain(SafeForTerminal(device.verdict.why));
        }
        if (!device.verdict.note.empty() && !Quiet()) {
            m_output.Explain(SafeForTerminal(device.verdict.note));
        }
    }
    void Recorded(const std::vector<DeviceEnd>& devices, const std::string&) override {
        const DeviceEnd& device = devices.front();
        if (!device.receiptError.empty()) {
            m_output.Explain(
                SafeForTerminal("error: the receipt was not written: " + device.receiptError));
        }
    }
    void Final(const std::vector<DeviceEnd>& devices, const UpgradeImage& image) override {
        const DeviceEnd& device = devices.front();
        const UpgradeVerdict& verdict = device.verdict;
        const UpgradeReport& report = device.result.report;
        Json resends = Json::object();
        int totalResends = 0;
        for (const auto& [block, count] : device.result.resends) {
            resends[std::to_string(block)] = count;
            totalResends += count;
        }
        m_output.Final({
            {"outcome", verdict.outcome},
            {"exitCode", verdict.code},
            {"message", verdict.message != nullptr ? Json(verdict.message) : Json()},
            {"why", StringOrNull(WithoutLabel(verdict.why))},
            {"note", StringOrNull(WithoutLabel(verdict.note))},
            {"port", device.result.port.object},
            {"file", FileObject(image.path, image.file)},
            {"blocks", report.blocks},
            {"acknowledged", report.acknowledged},
            {"resends", totalResends},
            {"resendsPerBlock", resends},
            {"seconds", device.result.seconds},
        });
    }

    // The device's run, on its worker.

    void OnPhase(UpgradePhase phase, DWORD length, int blocks) override {
        Json event{{"event", "phase"}, {"phase", PhaseName(phase)}};
        switch (phase) {
            case UpgradePhase::kWaiting:
                m_output.Line(Bilingual(kWaitingCaption, "waiting for the device"));
                break;
            case UpgradePhase::kTransfer:
                m_length = length;
                m_transferBegan = true;
                m_output.DropPolling();
                event["length"] = static_cast<std::int64_t>(length);
                event["blocks"] = blocks;
                m_output.Line(Bilingual(kStartingCaption, "sending " + std::to_string(length) +
                                                              " bytes in " +
                                                              std::to_string(blocks) + " blocks"));
                break;
            case UpgradePhase::kOpening:
            case UpgradePhase::kFinalWait:
                break;
        }
        m_output.Event(event);
    }
    void OnPoll(int attempt, int attempts) override {
        m_output.ShowPolling(attempt, attempts);
        m_output.Event({{"event", "poll"}, {"attempt", attempt}, {"attempts", attempts}});
    }
    // Every block that went out shows, and one left unconfirmed still ends the run as done: the
    // bar shows it full then, as the dialog's does (a note on standard error tells the rest).
    void OnProgress(const ProgressFigures& figures) override { m_output.ShowProgress(figures); }
    void OnBlock(int block, DWORD bytesDone) override {
        m_output.Event({{"event", "block"},
                        {"block", block},
                        {"bytesDone", static_cast<std::int64_t>(bytesDone)},
                        {"length", static_cast<std::int64_t>(m_length)}});
    }
    void OnResend(int block, int send) override {
        m_output.Event({{"event", "resend"}, {"block", block}, {"send", send}});
    }
    void OnOutcome(const UpgradeReport& report) override {
        m_succeeded = report.outcome == UpgradeOutcome::kSucceeded ||
                      report.outcome == UpgradeOutcome::kSucceededUnconfirmed;
    }
    void OnMessage(const char* text) override {
        // The run tells its outcome just before its last message: that, not the text, says
        // whether this is the success.
        if (m_succeeded && Quiet()) {
            return;
        }
        std::string line = WithMeaning(text);
        if (m_succeeded && m_transferBegan && m_length == 0) {
            // Inside the meaning's parentheses where there are any.
            if (!line.empty() && line.back() == ')') {
                line.back() = ';';
                line += " nothing to send: the image is empty)";
            } else {
                line += "; nothing to send: the image is empty";
            }
        }
        m_output.Message(line);
    }
    // A program that holds the port open without a lock reads what the device answers, and the
    // run would end in "no answer": named before the wait.
    void OnOtherUsers(const std::string& list) override {
        if (Quiet()) {
            return;
        }
        const std::string probers = qplat::UsualPortProbers();
        std::string warning = "warning: " + m_portLabel;
        warning += " is also open in " + list;
        warning += "; a program that reads the port takes the device's replies";
        if (!probers.empty()) {
            warning += " (" + probers + " are the usual ones, probing newly plugged adapters)";
        }
        warning += ": stop it or have it leave the port alone";
        m_output.Explain(SafeForTerminal(warning));
    }
    void OnTrace(const std::string& line) override { m_output.Trace(line); }

  private:
    // "100352 bytes in 6.1 s (sent at 18.2 KiB/s)", or "3072 of 100352 bytes ...": what the
    // transfer delivered, in the run's seconds (those --json gives), at the rate of the transfer
    // itself; empty when it did not begin or had nothing to send.
    static std::string Summary(const DeviceResult& result) {
        if (!result.transferBegan || result.transferLength == 0) {
            return "";
        }
        const DWORD done = result.transferDone;
        const double rate = result.sendingSeconds > 0 ? done / result.sendingSeconds / 1024 : 0.0;
        char text[128];
        if (done >= result.transferLength) {
            std::snprintf(text, sizeof text, "%u bytes in %.1f s (sent at %.1f KiB/s)",
                          static_cast<unsigned>(done), result.seconds, rate);
        } else {
            std::snprintf(text, sizeof text, "%u of %u bytes in %.1f s (sent at %.1f KiB/s)",
                          static_cast<unsigned>(done), static_cast<unsigned>(result.transferLength),
                          result.seconds, rate);
        }
        return text;
    }

    const ConsoleUpgradeOptions& m_options;
    const std::string m_portLabel;
    CLiveOutput m_output;
    // On the worker.
    DWORD m_length = 0;
    bool m_transferBegan = false;
    bool m_succeeded = false;
};

}  // namespace

std::unique_ptr<CRunDisplay> MakeOneDeviceDisplay(const ConsoleUpgradeOptions& options,
                                                  const DevicePort& port) {
    return std::make_unique<COneDeviceDisplay>(options, port);
}

#include "app/station/ConsoleStation.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "app/DemoDevice.h"
#include "app/console/ConsoleReport.h"
#include "app/console/LiveRows.h"
#include "app/console/OutputQueue.h"
#include "app/console/ProgressLine.h"
#include "app/console/TerminalText.h"
#include "app/records/Receipts.h"
#include "app/station/Station.h"
#include "app/upgrade/ConsoleUpgrade.h"
#include "app/upgrade/DeviceUpgrade.h"
#include "image/ImageFile.h"
#include "platform/console.h"
#include "platform/crtfile.h"
#include "platform/port_watch.h"
#include "protocol/UpgradeGlobals.h"

namespace {

// The board's port as its lines name it: "COM101 /dev/ttyUSB0 serial A50285BI".
std::string BoardName(const qplat::PortIdentity& port) {
    return SafeForTerminal(port.comName + " " + port.device + " serial " +
                           (port.serialNumber.empty() ? "-" : port.serialNumber));
}

// The time of day a line tells: "14:03:22".
std::string TimeOfDay() {
    const std::tm parts = qplat::LocalCalendarTime(std::time(nullptr));
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}

// A port on the panel: the --port value it stands for, or an adapter seen (by its COM name).
struct PanelRow {
    enum class State { kWaiting, kStarting, kPolling, kTransfer, kEnded };
    std::string wanted;  // empty for an adapter seen
    std::string comName;
    std::string label;   // made safe for the terminal
    std::string serial;  // made safe; "-" for none
    State state = State::kWaiting;
    int attempt = 0;
    int attempts = 0;
    ProgressFigures figures;
    std::string result;  // the last result, with its time of day, seconds and any reason
};

// What became of a board's receipt. Its object is also the board's JSON line: one shape for both.
struct BoardReceipt {
    Json object = Json::object();
    std::string path;  // where it was written; "" for none
    std::string error;
    bool failed = false;  // it was to be written and was not
};

class CStationDisplay;

// A board's run told to its row of the panel.
class CRowListener final : public CDeviceListener {
  public:
    CRowListener(CStationDisplay& display, std::size_t row) : m_display(display), m_row(row) {}
    void OnPhase(UpgradePhase phase, DWORD length, int blocks) override;
    void OnPoll(int attempt, int attempts) override;
    void OnProgress(const ProgressFigures& figures) override;

  private:
    CStationDisplay& m_display;
    const std::size_t m_row;
};

// What the operator sees. On a terminal: a panel at the foot of the output, one row per port
// (redrawn in place, fitted to the width) and the session's counts, with the boards' results
// going above it, each with its time of day; a failure stays on its row until its board is
// unplugged. Elsewhere (a log): a line per event, each with its time of day.
//
// Status lines and results go to standard output, or standard error when standard output carries
// JSON; both are written in the order they were told (the output queue keeps it), so that 2>&1
// keeps the order. Nothing here waits for the terminal.
class CStationDisplay final : public CStationObserver {
  public:
    CStationDisplay(const ConsoleStationOptions& options, const UpgradeImage& image)
        : m_quiet(options.quiet),
          m_json(options.json),
          m_receipts(options.receipts),
          m_labels(options.labels),
          m_status(options.json ? stderr : stdout),
          m_image(image),
          m_terminal(!options.quiet && qplat::IsTerminal(m_status)),
          m_panel(m_terminal),
          m_otherOnTerminal(m_panel && qplat::IsTerminal(options.json ? stdout : stderr)),
          m_output(ConsoleOutput()),
          m_live(m_output, StreamOf(m_status), m_otherOnTerminal,
                 [this] { return BlockLines(Columns()); }) {
        for (const std::string& wanted : options.ports) {
            if (wanted != "auto" && wanted != "all-usb") {
                AddRow(wanted, SafeForTerminal(wanted));
            }
        }
    }

    bool Panel() const { return m_panel; }

    void Status(const std::string& text) {
        if (!m_quiet) {
            std::lock_guard lock(m_lock);
            Above(m_status, TimeOfDay() + " " + text);
        }
    }
    void Explain(const std::string& text) {
        std::lock_guard lock(m_lock);
        Above(stderr, text);
    }

    // The panel goes up; from here on the lines go above it.
    void Begin() {
        std::lock_guard lock(m_lock);
        if (m_panel) {
            m_live.Show();
        }
    }
    // The panel is left as it stands; what follows goes below it.
    void End() {
        std::lock_guard lock(m_lock);
        if (m_panel) {
            m_live.Leave();
        }
        m_panel = false;
    }
    // The terminal's width changed. Called on the signal thread, which must not wait: when the
    // display is busy, its next drawing takes the new width anyway.
    void Resized() {
        std::unique_lock lock(m_lock, std::try_to_lock);
        if (lock.owns_lock() && m_panel) {
            m_live.Resized();
        }
    }

    void OnFlashing(const qplat::PortIdentity& port) override {
        std::lock_guard lock(m_lock);
        if (!m_panel) {
            if (!m_quiet) {
                Above(m_status, TimeOfDay() + " " + BoardName(port) + "  flashing");
            }
            return;
        }
        const std::size_t index = RowFor(port);
        PanelRow& row = m_rows[index];
        row.serial = port.serialNumber.empty() ? "-" : SafeForTerminal(port.serialNumber);
        row.state = PanelRow::State::kStarting;
        row.result.clear();
        RedrawRow(index);
    }

    // The listener of the board's run on `port`, on the panel; null without one.
    CDeviceListener* ListenerFor(const qplat::PortIdentity& port) {
        std::lock_guard lock(m_lock);
        if (!m_panel) {
            return nullptr;
        }
        return &m_listeners[RowFor(port)];
    }

    void Phase(std::size_t index, UpgradePhase phase, DWORD length) {
        std::lock_guard lock(m_lock);
        PanelRow& row = m_rows[index];
        switch (phase) {
            case UpgradePhase::kOpening:
                row.state = PanelRow::State::kStarting;
                break;
            case UpgradePhase::kWaiting:
                row.state = PanelRow::State::kPolling;
                row.attempt = 0;
                row.attempts = 0;
                break;
            case UpgradePhase::kTransfer:
                row.state = PanelRow::State::kTransfer;
                row.figures = ProgressFigures{};
                row.figures.length = length;
                break;
            case UpgradePhase::kFinalWait:
                break;
        }
        RedrawRow(index);
    }
    void Poll(std::size_t index, int attempt, int attempts) {
        std::lock_guard lock(m_lock);
        PanelRow& row = m_rows[index];
        if (row.state == PanelRow::State::kPolling) {
            row.attempt = attempt;
            row.attempts = attempts;
            RedrawRow(index);
        }
    }
    void Progress(std::size_t index, const ProgressFigures& figures) {
        std::lock_guard lock(m_lock);
        PanelRow& row = m_rows[index];
        if (row.state == PanelRow::State::kTransfer) {
            row.figures = figures;
            RedrawRow(index);
        }
    }

    void OnResult(const qplat::PortIdentity& port, const StationOutcome& outcome) override {
        // Written outside the display's lock, so that no other board's run waits for the disk.
        const BoardReceipt receipt = ReceiptOf(outcome);
        std::lock_guard lock(m_lock);
        Count(outcome);
        const std::string time = TimeOfDay();
        const std::string result = ResultText(outcome);
        TellReceipt(port, receipt, time);
        if (m_panel) {
            const std::size_t index = RowFor(port);
            m_rows[index].state = PanelRow::State::kEnded;
            m_rows[index].result = time + " " + (outcome.succeeded ? "" : "FAILED ") + result +
                                   (receipt.failed ? "; no receipt" : "");
            // The row, the counts and the notice as they are now.
            m_live.Update();
        }
        if (m_json) {
            Above(stdout, CompactJson(receipt.object));
        }
        if (!(outcome.succeeded && m_quiet)) {
            Above(m_status, time + " " + ResultName(port) + "  " + result);
        }
    }

    void OnUnplugged(const qplat::PortIdentity& port) override {
        std::lock_guard lock(m_lock);
        if (m_panel) {
            const auto found = m_boardRows.find(BoardKey(port));
            if (found != m_boardRows.end()) {
                const std::size_t index = found->second;
                m_boardRows.erase(found);
                m_rows[index].state = PanelRow::State::kWaiting;
                m_rows[index].result.clear();
                RedrawRow(index);
            }
        } else if (!m_quiet) {
            Above(m_status, TimeOfDay() + " " + BoardName(port) + "  unplugged");
        }
    }

    int Succeeded() const { return m_succeeded; }
    int Failed() const { return m_failed; }
    int Stopped() const { return m_stopped; }
    int Unwritten() const { return m_unwritten; }
    // A board with no receipt is a board with no record: none more is flashed.
    bool MayStartMore() override { return m_unwritten == 0; }

  private:
    int Columns() const { return qplat::TerminalColumns(m_status); }

    BoardReceipt ReceiptOf(const StationOutcome& outcome) const {
        BoardReceipt receipt;
        if (outcome.run) {
            ReceiptFacts facts = ReceiptFactsOf(*outcome.run, outcome.verdict, m_image);
            facts.labels = m_labels;
            receipt.object = ReceiptObject(facts);
            if (!m_receipts.empty()) {
                receipt.path =
                    WriteReceipt(m_receipts, ReceiptStem(facts), receipt.object, &receipt.error);
                receipt.failed = receipt.path.empty();
            }
        }
        return receipt;
    }
    // "succeeded  4.2 s", with the reason of a failure or a doubt.
    static std::string ResultText(const StationOutcome& outcome) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f s", outcome.seconds);
        std::string result = outcome.outcome + "  " + seconds;
        if (!outcome.why.empty()) {
            result += ": " + SafeForTerminal(outcome.why);
        }
        return result;
    }
    // The board as its result line above the panel names it: there the verdict comes soon,
    // before a narrow terminal cuts the line (the port's device is on its row already).
    std::string ResultName(const qplat::PortIdentity& port) const {
        if (!m_terminal) {
            return BoardName(port);
        }
        return SafeForTerminal(port.comName) + (port.serialNumber.empty()
                                                    ? std::string()
                                                    : " " + SafeForTerminal(port.serialNumber));
    }

    // Under m_lock from here on.

    // Counted under the lock: a redraw of the panel (on a resize) reads the counts.
    void Count(const StationOutcome& outcome) {
        const bool stopped = outcome.outcome == OutcomeName(UpgradeOutcome::kStopped);
        (outcome.succeeded ? m_succeeded : stopped ? m_stopped : m_failed) += 1;
    }
    // A receipt not written is told on standard error, the first time with what it means for
    // the station; where it was written is a line of the log.
    void TellReceipt(const qplat::PortIdentity& port, const BoardReceipt& receipt,
                     const std::string& time) {
        if (receipt.failed) {
            ++m_unwritten;
            Above(stderr, BoardName(port) + ": error: the receipt was not written: " +
                              SafeForTerminal(receipt.error));
            if (m_unwritten == 1) {
                Above(stderr,
                      "station: no further boards are started: a board flashed now would "
                      "leave no record (the runs in progress finish; mend the receipts "
                      "folder and start the station again)");
            }
        } else if (!receipt.path.empty() && !m_quiet && !m_panel) {
            Above(m_status,
                  time + " " + BoardName(port) + "  receipt " + SafeForTerminal(receipt.path));
        }
    }

    void AddRow(const std::string& wanted, const std::string& label) {
        PanelRow row;
        row.wanted = wanted;
        row.label = label;
        row.serial = "-";
        m_rows.push_back(std::move(row));
        m_listeners.emplace_back(*this, m_rows.size() - 1);
    }
    // The row of the board on `port`: the first --port value that names it, else the row of
    // the adapter seen with its COM name, a new one the first time.
    std::size_t RowFor(const qplat::PortIdentity& port) {
        const std::string key = BoardKey(port);
        if (const auto found = m_boardRows.find(key); found != m_boardRows.end()) {
            return found->second;
        }
        std::size_t index = m_rows.size();
        for (std::size_t i = 0; i < m_rows.size() && index == m_rows.size(); ++i) {
            if (!m_rows[i].wanted.empty() && PortMatches(m_rows[i].wanted, port)) {
                index = i;
            }
        }
        for (std::size_t i = 0; i < m_rows.size() && index == m_rows.size(); ++i) {
            if (m_rows[i].wanted.empty() && m_rows[i].comName == port.comName) {
                index = i;
            }
        }
        if (index == m_rows.size()) {
            AddRow("", SafeForTerminal(port.comName));
            m_rows.back().comName = port.comName;
            m_live.DrawAgain();  // a line longer
        }
        m_boardRows[key] = index;
        return index;
    }

    std::string CountsLine() const {
        std::string line = std::to_string(m_succeeded) + " passed, " + std::to_string(m_failed) +
                           " failed, yield ";
        if (m_succeeded + m_failed == 0) {
            line += "- %";
        } else {
            char yield[32];
            std::snprintf(yield, sizeof yield, "%.1f %%",
                          100.0 * m_succeeded / static_cast<double>(m_succeeded + m_failed));
            line += yield;
        }
        if (m_stopped > 0) {
            line += ", " + std::to_string(m_stopped) + " stopped";
        }
        return line;
    }
    std::string NoticeLine() const {
        return m_unwritten == 0 ? std::string()
                                : "RECEIPT NOT WRITTEN (" + std::to_string(m_unwritten) +
                                      "): no further boards are started";
    }

    // The row's line: the port, the adapter's serial number and the board's state, never
    // reaching the terminal's last column.
    std::string RowText(const PanelRow& row, int columns) const {
        int labelColumns = 6;
        int serialColumns = 6;
        for (const PanelRow& each : m_rows) {
            labelColumns = std::max(labelColumns, TerminalWidthOf(each.label));
            serialColumns = std::max(serialColumns, TerminalWidthOf(each.serial));
        }
        labelColumns = std::min(labelColumns, kRowLabelColumns);
        serialColumns = std::min(serialColumns, kRowSerialColumns);
        const std::string prefix =
            RowPrefix(row.label, row.serial, labelColumns, serialColumns, columns);
        const int room = columns - TerminalWidthOf(prefix);
        std::string state;
        switch (row.state) {
            case PanelRow::State::kWaiting:
                state = "waiting";
                break;
            case PanelRow::State::kStarting:
                state = "starting";
                break;
            case PanelRow::State::kPolling:
                state = row.attempts > 0 ? PollingLine(row.attempt, row.attempts, room)
                                         : std::string("polling");
                break;
            case PanelRow::State::kTransfer:
                state = ProgressLine(row.figures, room);
                break;
            case PanelRow::State::kEnded:
                state = row.result;
                break;
        }
        return FitToColumns(prefix + state, columns);
    }
    // The panel's lines: a row per port, the counts, and the notice of receipts not written.
    std::vector<std::string> BlockLines(int columns) const {
        std::vector<std::string> lines;
        for (const PanelRow& row : m_rows) {
            lines.push_back(RowText(row, columns));
        }
        lines.push_back(FitToColumns(CountsLine(), columns));
        if (const std::string notice = NoticeLine(); !notice.empty()) {
            lines.push_back(FitToColumns(notice, columns));
        }
        return lines;
    }
    void RedrawRow(std::size_t index) {
        if (m_live.Shown()) {
            m_live.RedrawLine(index, RowText(m_rows[index], Columns()));
        }
    }
    // A line above the panel (text from outside made safe by the caller); a status line on a
    // terminal is fitted to it.
    void Above(std::FILE* stream, const std::string& text) {
        const bool fitted = m_terminal && stream == m_status;
        m_live.Above(StreamOf(stream), fitted ? FitToColumns(text, Columns()) : text);
    }

    const bool m_quiet;
    const bool m_json;
    const std::string m_receipts;
    const ReceiptLabels m_labels;
    std::FILE* const m_status;
    const UpgradeImage& m_image;
    const bool m_terminal;  // the status lines' stream is a terminal: they are fitted to it
    bool m_panel;           // the panel is up (from Begin to End)
    const bool m_otherOnTerminal;
    COutputQueue& m_output;
    CLiveRows m_live;   // the panel on the terminal
    std::mutex m_lock;  // the rows and what is posted: the runs' listeners and the station's calls
    std::vector<PanelRow> m_rows;
    std::deque<CRowListener> m_listeners;            // one per row; a deque keeps their addresses
    std::map<std::string, std::size_t> m_boardRows;  // the row of each board (BoardKey) seen
    int m_succeeded = 0;  // under m_lock, and the station's one-call-at-a-time rule
    int m_failed = 0;
    int m_stopped = 0;
    int m_unwritten = 0;
};

void CRowListener::OnPhase(UpgradePhase phase, DWORD length, int /*blocks*/) {
    m_display.Phase(m_row, phase, length);
}
void CRowListener::OnPoll(int attempt, int attempts) {
    m_display.Poll(m_row, attempt, attempts);
}
void CRowListener::OnProgress(const ProgressFigures& figures) {
    m_display.Progress(m_row, figures);
}

std::string Served(const ConsoleStationOptions& options, CDemoDevice* demo) {
    if (options.ports.empty()) {
        return "any USB serial adapter" +
               (demo != nullptr
                    ? " and the demo device (COM" + std::to_string(demo->ComNumber()) + ")"
                    : std::string());
    }
    std::string list;
    for (const std::string& port : options.ports) {
        list += (list.empty() ? "" : ", ") + SafeForTerminal(port);
    }
    return list;
}

// The image every board gets, read once; 0, or the exit code when it cannot be used (told).
int LoadStationImage(const ConsoleStationOptions& options, UpgradeImage* image) {
    const std::optional<ImageRefused> refused =
        LoadRunImage(options.file, options.raw, options.expectSha256, image);
    if (!refused) {
        return 0;
    }
    // With --json standard output carries the boards' objects alone, as the display keeps it.
    std::FILE* const status = options.json ? stderr : stdout;
    std::fprintf(status, "%s\n", WithMeaning(refused->message).c_str());
    std::fflush(status);
    std::fprintf(stderr, "%s\n", Diagnostic(SafeForTerminal(refused->why)).c_str());
    return EXIT_FILE_FAILED;
}

// Ctrl-C, SIGTERM and SIGHUP end the station: the watcher stops and the runs are told to end.
// The handlers refer to this object: they are taken back on every way out.
class CStationStop {
  public:
    explicit CStationStop(qplat::PortWatcher& watcher)
        : m_event(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {
        qplat::SetInterruptHandler([this, &watcher](int signal) {
            m_signal = signal;
            SetEvent(m_event);
            watcher.Stop();
        });
    }
    ~CStationStop() {
        qplat::SetTerminalResizeHandler({});
        qplat::SetInterruptHandler({});
        CloseHandle(m_event);
    }
    CStationStop(const CStationStop&) = delete;
    CStationStop& operator=(const CStationStop&) = delete;

    HANDLE Event() const { return m_event; }
    int Signal() const { return m_signal.load(); }
    // What a board's run that was stopped exits with.
    int StoppedCode() const {
        const int signal = Signal();
        return signal != 0 ? 128 + signal : EXIT_STOPPED;
    }

  private:
    const HANDLE m_event;
    std::atomic<int> m_signal{0};
};

// The boards served, the panel up, until the station is stopped or may start no more.
void ServeBoards(const ConsoleStationOptions& options, CDemoDevice* demo, const UpgradeImage& image,
                 qplat::PortWatcher& watcher, const CStationStop& stopping,
                 CStationDisplay& display) {
    display.Begin();
    qplat::SetTerminalResizeHandler([&display] { display.Resized(); });
    RunStation(
        watcher,
        StationPortsFor(options.ports,
                        demo != nullptr ? "COM" + std::to_string(demo->ComNumber()) : ""),
        PortFlasher(
            image, options.baudRate, [&stopping] { return stopping.StoppedCode(); },
            [&display](const qplat::PortIdentity& port) { return display.ListenerFor(port); }),
        stopping.Event(), display);
    qplat::SetTerminalResizeHandler({});
    display.End();
}

// The session's end told; the station's exit code.
int StationEnded(const ConsoleStationOptions& options, CDemoDevice* demo, int signal,
                 CStationDisplay& display) {
    display.Status("station: ended; " + std::to_string(display.Succeeded()) +
                   " board(s) flashed, " + std::to_string(display.Failed()) + " failed, " +
                   std::to_string(display.Stopped()) + " stopped");
    if (display.Unwritten() > 0) {
        display.Explain("station: " + std::to_string(display.Unwritten()) +
                        " receipt(s) could not be written");
    }
    if (demo != nullptr && !options.saveReceived.empty() &&
        !demo->SaveImage(options.saveReceived)) {
        display.Explain(Diagnostic(SafeForTerminal("could not write " + options.saveReceived)));
    }
    // A board left without its receipt ended the station, or would have.
    if (display.Unwritten() > 0) {
        return EXIT_FILE_FAILED;
    }
    // The watcher ends only when stopped; without a signal, it could not go on watching.
    if (signal == 0) {
        display.Explain("station: the ports could no longer be watched");
        return EXIT_PORT_FAILED;
    }
    return 128 + signal;
}

}  // namespace

int RunConsoleStation(const ConsoleStationOptions& options, CDemoDevice* demo) {
    UpgradeImage image;
    if (const int refused = LoadStationImage(options, &image); refused != 0) {
        return refused;
    }
    CStationDisplay display(options, image);
    if (const std::string read = ImageLine(options.file, image.file); !read.empty()) {
        display.Status(read);
    }
    // Before any board is served, as for a --port run: a receipt that cannot be written would
    // leave a flashed board with no record.
    if (const std::string refused = ReceiptFolderRefusal(options.receipts); !refused.empty()) {
        display.Explain(refused);
        return EXIT_FILE_FAILED;
    }
    qplat::PortWatcher watcher;
    CStationStop stopping(watcher);
    if (const std::string limitation = watcher.Limitation(); !limitation.empty()) {
        display.Explain("warning: " + limitation);
    }
    display.Status("station: waiting for boards on " + Served(options, demo) +
                   "; each is flashed as it is plugged in, and again once replugged (Ctrl-C "
                   "ends)");
    ServeBoards(options, demo, image, watcher, stopping, display);
    return StationEnded(options, demo, stopping.Signal(), display);
}

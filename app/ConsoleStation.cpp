#include "app/ConsoleStation.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "app/ConsoleReport.h"
#include "app/ConsoleUpgrade.h"
#include "app/DemoDevice.h"
#include "app/DeviceUpgrade.h"
#include "app/OutputQueue.h"
#include "app/ProgressLine.h"
#include "app/Receipts.h"
#include "app/Station.h"
#include "app/TerminalText.h"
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
    std::string drawn;   // its line as the terminal shows it now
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
          m_output(ConsoleOutput()) {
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
            m_output.Text(StreamOf(m_status), DrawBlock());
        }
    }
    // The panel is left as it stands; what follows goes below it.
    void End() {
        std::lock_guard lock(m_lock);
        if (m_panel && m_drawnLines > 0) {
            m_output.Text(StreamOf(m_status), MoveToTopOfBlock() + DrawBlock());
        }
        m_drawnLines = 0;
        m_panel = false;
    }
    // The terminal's width changed. Called on the signal thread, which must not wait: when the
    // display is busy, its next drawing takes the new width anyway.
    void Resized() {
        std::unique_lock lock(m_lock, std::try_to_lock);
        if (lock.owns_lock() && m_panel && m_drawnLines > 0) {
            m_output.Redraw(StreamOf(m_status), kWholeBlock, MoveToTopOfBlock() + DrawBlock());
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
        // The receipt's object is also the board's JSON line: one shape for both. It is written
        // outside the display's lock, so that no other board's run waits for the disk.
        Json receipt = Json::object();
        std::string receiptPath;
        std::string receiptError;
        bool receiptFailed = false;
        if (outcome.run) {
            ReceiptFacts facts = ReceiptFactsOf(*outcome.run, outcome.verdict, m_image);
            facts.labels = m_labels;
            receipt = ReceiptObject(facts);
            if (!m_receipts.empty()) {
                receiptPath = WriteReceipt(m_receipts, ReceiptStem(facts), receipt, &receiptError);
                receiptFailed = receiptPath.empty();
            }
        }
        std::lock_guard lock(m_lock);
        // Counted under the lock too: a redraw of the panel (on a resize) reads them.
        (outcome.succeeded              ? m_succeeded
         : outcome.outcome == "stopped" ? m_stopped
                                        : m_failed) += 1;
        const std::string time = TimeOfDay();
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f s", outcome.seconds);
        std::string result = outcome.outcome + "  " + seconds;
        if (!outcome.why.empty()) {
            result += ": " + SafeForTerminal(outcome.why);
        }
        if (receiptFailed) {
            ++m_unwritten;
            Above(stderr, BoardName(port) + ": error: the receipt was not written: " +
                              SafeForTerminal(receiptError));
            if (m_unwritten == 1) {
                Above(stderr,
                      "station: no further boards are started: a board flashed now would "
                      "leave no record (the runs in progress finish; mend the receipts "
                      "folder and start the station again)");
            }
        } else if (!receiptPath.empty() && !m_quiet && !m_panel) {
            Above(m_status,
                  time + " " + BoardName(port) + "  receipt " + SafeForTerminal(receiptPath));
        }
        if (m_panel) {
            const std::size_t index = RowFor(port);
            PanelRow& row = m_rows[index];
            row.state = PanelRow::State::kEnded;
            row.result = time + " " + (outcome.succeeded ? "" : "FAILED ") + result +
                         (receiptFailed ? "; no receipt" : "");
            RedrawRow(index);
            RedrawCounts();
        }
        if (m_json) {
            Above(stdout, CompactJson(receipt));
        }
        if (!(outcome.succeeded && m_quiet)) {
            // Above the panel the verdict comes soon, before a narrow terminal cuts the line: the
            // port's device is on its row already.
            const std::string name =
                m_terminal
                    ? SafeForTerminal(port.comName) +
                          (port.serialNumber.empty() ? std::string()
                                                     : " " + SafeForTerminal(port.serialNumber))
                    : BoardName(port);
            Above(m_status, time + " " + name + "  " + result);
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
    static constexpr int kWholeBlock =
        -1;  // the redraw keys of the panel; its rows' are their index
    static constexpr int kCountsLine = -2;

    int Columns() const { return qplat::TerminalColumns(m_status); }

    // Under m_lock from here on.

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
            const std::string moveUp = m_drawnLines > 0 ? MoveToTopOfBlock() : std::string();
            AddRow("", SafeForTerminal(port.comName));
            m_rows.back().comName = port.comName;
            if (m_panel && m_drawnLines > 0) {
                m_output.Text(StreamOf(m_status), moveUp + DrawBlock());
            }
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
    std::vector<std::string> BlockLines(int columns) {
        std::vector<std::string> lines;
        for (PanelRow& row : m_rows) {
            row.drawn = RowText(row, columns);
            lines.push_back(row.drawn);
        }
        lines.push_back(FitToColumns(CountsLine(), columns));
        if (const std::string notice = NoticeLine(); !notice.empty()) {
            lines.push_back(FitToColumns(notice, columns));
        }
        return lines;
    }
    // Each gives the bytes that do what it says.
    std::string DrawBlock() {
        std::string out;
        const std::vector<std::string> lines = BlockLines(Columns());
        for (const std::string& line : lines) {
            out += "\r" + line + "\033[K\n";
        }
        m_drawnLines = lines.size();
        m_drawnCounts = CountsLine();
        m_drawnNotice = NoticeLine();
        return out;
    }
    std::string MoveToTopOfBlock() const { return "\033[" + std::to_string(m_drawnLines) + "A\r"; }
    // A line of the panel drawn again in place: up to it, the line, back down below the panel.
    void RedrawLine(int key, std::size_t line, const std::string& text) {
        const std::string up = std::to_string(m_drawnLines - line);
        m_output.Redraw(StreamOf(m_status), key,
                        "\033[" + up + "A\r" + text + "\033[K\033[" + up + "B\r");
    }
    void RedrawRow(std::size_t index) {
        if (!m_panel || m_drawnLines == 0) {
            return;
        }
        std::string text = RowText(m_rows[index], Columns());
        if (text != m_rows[index].drawn) {
            RedrawLine(static_cast<int>(index), index, text);
            m_rows[index].drawn = std::move(text);
        }
    }
    void RedrawCounts() {
        if (!m_panel || m_drawnLines == 0) {
            return;
        }
        if (NoticeLine() != m_drawnNotice) {
            // The panel takes a line more: drawn again whole.
            m_output.Text(StreamOf(m_status), MoveToTopOfBlock() + DrawBlock());
        } else if (CountsLine() != m_drawnCounts) {
            m_drawnCounts = CountsLine();
            RedrawLine(kCountsLine, m_rows.size(), FitToColumns(m_drawnCounts, Columns()));
        }
    }
    // A line above the panel: it takes the panel's first line and the panel is drawn again
    // below it. Text from outside is made safe by the caller.
    void Above(std::FILE* stream, const std::string& text) {
        const bool onPanel =
            m_panel && m_drawnLines > 0 && (stream == m_status || m_otherOnTerminal);
        const bool fitted = m_terminal && stream == m_status;
        std::string line =
            (fitted ? FitToColumns(text, Columns()) : text) + (onPanel ? "\033[K" : "") + "\n";
        if (stream == m_status) {
            m_output.Text(StreamOf(stream),
                          onPanel ? MoveToTopOfBlock() + line + DrawBlock() : std::move(line));
            return;
        }
        if (onPanel) {
            m_output.Text(StreamOf(m_status), MoveToTopOfBlock());
        }
        m_output.Text(StreamOf(stream), std::move(line));
        if (onPanel) {
            m_output.Text(StreamOf(m_status), DrawBlock());
        }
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
    std::mutex m_lock;  // the rows and what is posted: the runs' listeners and the station's calls
    std::vector<PanelRow> m_rows;
    std::deque<CRowListener> m_listeners;            // one per row; a deque keeps their addresses
    std::map<std::string, std::size_t> m_boardRows;  // the row of each board (BoardKey) seen
    std::size_t m_drawnLines = 0;                    // the panel's lines on the terminal; 0: none
    std::string m_drawnCounts;
    std::string m_drawnNotice;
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

}  // namespace

int RunConsoleStation(const ConsoleStationOptions& options, CDemoDevice* demo) {
    // The image every board gets, read once.
    UpgradeImage image;
    const auto fileFailed = [](const char* message, const std::string& why) {
        std::printf("%s\n", WithMeaning(message).c_str());
        std::fflush(stdout);
        std::fprintf(stderr, "%s\n", Diagnostic(SafeForTerminal(why)).c_str());
        return EXIT_FILE_FAILED;
    };
    const ImageLoadResult loaded = LoadUpgradeImage(
        options.file, &image, options.raw ? ImageReading::kRaw : ImageReading::kByContent,
        options.expectSha256);
    switch (loaded) {
        case ImageLoadResult::kLoaded:
            break;
        case ImageLoadResult::kCannotOpen:
        case ImageLoadResult::kTooLarge:
            return fileFailed(
                loaded == ImageLoadResult::kTooLarge ? kFileTooLargeText : kOpenFileFailedText,
                FileRefusal(options.file, loaded, image.file));
    }

    CStationDisplay display(options, image);
    if (const std::string read = ImageLine(options.file, image.file); !read.empty()) {
        display.Status(read);
    }
    // Before any board is served, as for a --port run: a receipt that cannot be written would
    // leave a flashed board with no record.
    if (std::string error;
        !options.receipts.empty() && !PrepareReceiptFolder(options.receipts, &error)) {
        display.Explain(
            Diagnostic(SafeForTerminal("receipts: " + error + "; nothing was upgraded")));
        return EXIT_FILE_FAILED;
    }
    qplat::PortWatcher watcher;
    HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::atomic<int> stopSignal{0};
    qplat::SetInterruptHandler([&](int signal) {
        stopSignal = signal;
        SetEvent(stop);
        watcher.Stop();
    });
    // The handler refers to this frame: take it back on every way out.
    struct HandlerGuard {
        HANDLE event;
        ~HandlerGuard() {
            qplat::SetTerminalResizeHandler({});
            qplat::SetInterruptHandler({});
            CloseHandle(event);
        }
    } guard{stop};

    if (const std::string limitation = watcher.Limitation(); !limitation.empty()) {
        display.Explain("warning: " + limitation);
    }
    display.Status("station: waiting for boards on " + Served(options, demo) +
                   "; each is flashed as it is plugged in, and again once replugged (Ctrl-C "
                   "ends)");
    display.Begin();
    qplat::SetTerminalResizeHandler([&display] { display.Resized(); });
    RunStation(
        watcher,
        StationPortsFor(options.ports,
                        demo != nullptr ? "COM" + std::to_string(demo->ComNumber()) : ""),
        PortFlasher(
            image, options.baudRate,
            [&stopSignal] {
                const int signal = stopSignal.load();
                return signal != 0 ? 128 + signal : EXIT_STOPPED;
            },
            [&display](const qplat::PortIdentity& port) { return display.ListenerFor(port); }),
        stop, display);
    qplat::SetTerminalResizeHandler({});
    display.End();

    display.Status("station: ended; " + std::to_string(display.Succeeded()) +
                   " board(s) flashed, " + std::to_string(display.Failed()) + " failed, " +
                   std::to_string(display.Stopped()) + " stopped");
    if (display.Unwritten() > 0) {
        display.Explain("station: " + std::to_string(display.Unwritten()) +
                        " receipt(s) could not be written");
    }
    if (demo != nullptr && !options.saveReceived.empty() &&
        !demo->SaveImage(options.saveReceived)) {
        display.Explain(SafeForTerminal("could not write " + options.saveReceived));
    }
    // A board left without its receipt ended the station, or would have.
    if (display.Unwritten() > 0) {
        return EXIT_FILE_FAILED;
    }
    // The watcher ends only when stopped; without a signal, it could not go on watching.
    if (stopSignal.load() == 0) {
        display.Explain("station: the ports could no longer be watched");
        return EXIT_PORT_FAILED;
    }
    return 128 + stopSignal.load();
}

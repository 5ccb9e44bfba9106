#include "app/upgrade/DeviceRowsDisplay.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/console/LiveRows.h"
#include "app/console/OutputQueue.h"
#include "app/console/PortList.h"
#include "app/console/ProgressLine.h"
#include "app/console/TerminalText.h"
#include "platform/console.h"

namespace {

// One device's run as the display shows it.
struct Row {
    enum class State { kStarting, kOpening, kWaiting, kPolling, kTransfer, kEnded };
    std::string label;
    std::string serial;
    State state = State::kStarting;
    int attempt = 0;
    int attempts = 0;
    ProgressFigures figures;
    std::string ended;  // the message of its end, with its meaning
    int lastTenth = -1;
};

// The display of a several-port run. On a terminal it keeps a block of one line per device at
// its foot, redrawn in place (each line fitted to the width), with other lines going above it;
// elsewhere each event of note is a line of its own, beginning with the device's label.
class CRowsOutput {
  public:
    CRowsOutput(const ConsoleUpgradeOptions& options, std::vector<Row> rows)
        : m_quiet(options.quiet),
          m_json(options.json),
          m_display(options.json != CommandLine::Json::kNone ? stderr : stdout),
          m_terminal(!options.quiet && qplat::IsTerminal(m_display)),
          m_errorOnTerminal(m_terminal && qplat::IsTerminal(stderr)),
          m_rows(std::move(rows)),
          m_output(ConsoleOutput()),
          m_live(m_output, StreamOf(m_display), m_errorOnTerminal,
                 [this] { return BlockLines(); }) {
        for (const Row& row : m_rows) {
            m_labelColumns = std::max(m_labelColumns, static_cast<int>(row.label.size()));
            m_serialColumns = std::max(m_serialColumns, static_cast<int>(row.serial.size()));
        }
        m_labelColumns = std::min(m_labelColumns, kRowLabelColumns);
        m_serialColumns = std::min(m_serialColumns, kRowSerialColumns);
    }

    bool Quiet() const { return m_quiet; }

    // A line of the display's own (not of a device): above the block on a terminal.
    void Line(const std::string& text) {
        if (m_quiet) {
            return;
        }
        std::lock_guard lock(m_lock);
        Above(m_display, m_terminal ? FitToColumns(text, Columns()) : text, false);
    }
    // The line above the block that names the image: `lead` + `file` + `size`, then `digest`. On
    // a terminal too narrow for it, the file's name is cut from its left and the digest goes on
    // lines of its own, in groups of eight digits, never cut.
    void Header(const std::string& lead, const std::string& file, const std::string& size,
                const std::string& digest) {
        if (m_quiet) {
            return;
        }
        std::lock_guard lock(m_lock);
        const std::string whole = lead + file + size + ", " + digest;
        const int room = Columns() - 1;
        if (!m_terminal || TerminalWidthOf(whole) <= room) {
            Above(m_display, whole, false);
            return;
        }
        std::string name = file;
        const int fixed = TerminalWidthOf(lead + size);
        if (fixed + TerminalWidthOf(name) > room) {
            // Whole characters off the front, for "..." and the rest.
            while (!name.empty() && fixed + 3 + TerminalWidthOf(name) > room) {
                name.erase(0, 1);
                while (!name.empty() && (static_cast<unsigned char>(name[0]) & 0xC0) == 0x80) {
                    name.erase(0, 1);
                }
            }
            name = "..." + name;
        }
        Above(m_display, FitToColumns(lead + name + size, Columns()), false);
        if (TerminalWidthOf(digest) <= room) {
            Above(m_display, digest, false);
            return;
        }
        const std::size_t space = digest.find(' ');
        const std::string label = digest.substr(0, space + 1);
        const std::string hex = digest.substr(space + 1);
        std::string text = label;
        bool first = true;
        for (std::size_t at = 0; at < hex.size(); at += 8) {
            const std::string group = hex.substr(at, 8);
            if (!first && TerminalWidthOf(text) + 1 + static_cast<int>(group.size()) > room) {
                Above(m_display, text, false);
                text = std::string(label.size(), ' ');
                first = true;
            }
            text += (first ? "" : " ") + group;
            first = false;
        }
        Above(m_display, FitToColumns(text, Columns()), false);
    }
    // A line of a device's: its trace, or an event in plain mode.
    void DeviceLine(std::size_t index, const std::string& text) {
        if (m_quiet) {
            return;
        }
        std::lock_guard lock(m_lock);
        Above(m_display, m_rows[index].label + ": " + text, true);
    }
    // A warning on standard error, above the block when both are the terminal.
    void Warn(std::size_t index, const std::string& text) {
        if (m_quiet) {
            return;
        }
        std::lock_guard lock(m_lock);
        Above(stderr, m_rows[index].label + ": " + text, false);
    }
    // An explanation on standard error once the runs are over.
    void Explain(const std::string& text) {
        std::lock_guard lock(m_lock);
        m_output.Text(OutputStream::kErr, text + "\n");
    }
    // A line of the display once the runs are over (the table, the messages with -q).
    void After(const std::string& text, bool evenQuiet = false) {
        if (m_quiet && !evenQuiet) {
            return;
        }
        std::lock_guard lock(m_lock);
        m_output.Text(StreamOf(m_display),
                      (m_terminal ? FitToColumns(text, Columns()) : text) + "\n");
    }

    // With --json=stream: the event, with the device's label.
    void Event(std::size_t index, Json event) {
        if (m_json != CommandLine::Json::kStream) {
            return;
        }
        event["port"] = m_rows[index].label;
        std::lock_guard lock(m_lock);
        WriteJson(CompactJson(event));
    }
    void Final(const Json& array) {
        if (m_json == CommandLine::Json::kNone) {
            return;
        }
        std::lock_guard lock(m_lock);
        WriteJson(IndentedJson(array));
    }

    // The block goes up on a terminal.
    void Begin() {
        std::lock_guard lock(m_lock);
        if (m_terminal) {
            m_live.Show();
        }
    }
    // The block is left as it stands; what follows goes below it.
    void End() {
        std::lock_guard lock(m_lock);
        if (m_terminal) {
            m_live.Leave();
        }
        m_terminal = false;
    }
    // The terminal's width changed: the block is drawn again to it. Called on the signal thread,
    // which must not wait: when the display is busy, its next drawing takes the new width anyway.
    void Resized() {
        std::unique_lock lock(m_lock, std::try_to_lock);
        if (lock.owns_lock() && m_terminal) {
            m_live.Resized();
        }
    }

    void Phase(std::size_t index, UpgradePhase phase, DWORD length, int blocks) {
        std::lock_guard lock(m_lock);
        Row& row = m_rows[index];
        switch (phase) {
            case UpgradePhase::kOpening:
                row.state = Row::State::kOpening;
                break;
            case UpgradePhase::kWaiting:
                row.state = Row::State::kWaiting;
                Plain(index, Bilingual(kWaitingCaption, "waiting for the device"));
                break;
            case UpgradePhase::kTransfer:
                row.state = Row::State::kTransfer;
                row.figures = ProgressFigures{};
                row.figures.length = length;
                Plain(index, Bilingual(kStartingCaption, "sending " + std::to_string(length) +
                                                             " bytes in " + std::to_string(blocks) +
                                                             " blocks"));
                break;
            case UpgradePhase::kFinalWait:
                break;
        }
        Redraw(index);
    }
    void Poll(std::size_t index, int attempt, int attempts) {
        std::lock_guard lock(m_lock);
        Row& row = m_rows[index];
        if (row.state == Row::State::kWaiting || row.state == Row::State::kPolling) {
            row.state = Row::State::kPolling;
            row.attempt = attempt;
            row.attempts = attempts;
            Redraw(index);
        }
    }
    void Progress(std::size_t index, const ProgressFigures& figures) {
        std::lock_guard lock(m_lock);
        Row& row = m_rows[index];
        row.figures = figures;
        const int percent = Percent(figures);
        if (!m_terminal && percent / 10 != row.lastTenth) {
            row.lastTenth = percent / 10;
            char text[128];
            std::snprintf(text, sizeof text, "progress: %d%% (%lu/%lu bytes, %.1f KiB/s)", percent,
                          figures.done, figures.length, figures.bytesPerSecond / 1024);
            Plain(index, text);
        }
        Redraw(index);
    }
    void Message(std::size_t index, const char* text) {
        std::lock_guard lock(m_lock);
        Row& row = m_rows[index];
        row.state = Row::State::kEnded;
        row.ended = WithMeaning(text);
        // With -q the failures' messages come at the end, with their explanations.
        if (!m_quiet) {
            Plain(index, row.ended);
        }
        Redraw(index);
    }
    // The run ended with no message (stopped, or not started).
    void Ended(std::size_t index, const std::string& text) {
        std::lock_guard lock(m_lock);
        Row& row = m_rows[index];
        if (row.state != Row::State::kEnded) {
            row.state = Row::State::kEnded;
            row.ended = text;
            Redraw(index);
        }
    }

    const Row& RowOf(std::size_t index) const { return m_rows[index]; }
    int LabelColumns() const { return m_labelColumns; }
    int SerialColumns() const { return m_serialColumns; }

  private:
    static int Percent(const ProgressFigures& figures) {
        return figures.length == 0
                   ? 100
                   : static_cast<int>(100.0 *
                                      static_cast<double>(std::min(figures.done, figures.length)) /
                                      static_cast<double>(figures.length));
    }
    int Columns() const { return qplat::TerminalColumns(m_display); }

    // Under m_lock from here on.

    // A device's event as a line of its own, in plain mode only.
    void Plain(std::size_t index, const std::string& text) {
        if (!m_terminal && !m_quiet) {
            m_output.Text(StreamOf(m_display), m_rows[index].label + ": " + text + "\n");
        }
    }

    // The device's line: its label, its adapter's serial number, and its state (the bar while it
    // takes the image), never reaching the terminal's last column.
    std::string RowText(const Row& row, int columns) const {
        const std::string prefix =
            RowPrefix(row.label, row.serial, m_labelColumns, m_serialColumns, columns);
        const int room = columns - TerminalWidthOf(prefix);
        std::string state;
        switch (row.state) {
            case Row::State::kStarting:
                state = "starting";
                break;
            case Row::State::kOpening:
                state = "opening the port";
                break;
            case Row::State::kWaiting:
                state = "waiting for the device";
                break;
            case Row::State::kPolling:
                state = PollingLine(row.attempt, row.attempts, room);
                break;
            case Row::State::kTransfer:
                state = ProgressLine(row.figures, room);
                break;
            case Row::State::kEnded:
                state = row.ended;
                break;
        }
        return FitToColumns(prefix + state, columns);
    }
    // The block's lines, fitted to the terminal's width as it is now.
    std::vector<std::string> BlockLines() const {
        const int columns = Columns();
        std::vector<std::string> lines;
        for (const Row& row : m_rows) {
            lines.push_back(RowText(row, columns));
        }
        return lines;
    }
    // Redraws one device's line in place.
    void Redraw(std::size_t index) {
        if (m_terminal && m_live.Shown()) {
            m_live.RedrawLine(index, RowText(m_rows[index], Columns()));
        }
    }
    // A line above the block. A trace line (`trace`) may be left out when the output is not read
    // for megabytes on end; it is always on the display's own stream.
    void Above(std::FILE* stream, const std::string& text, bool trace) {
        m_live.Above(StreamOf(stream), text,
                     trace ? CLiveRows::LineKind::kTrace : CLiveRows::LineKind::kText);
    }
    void WriteJson(const std::string& text) {
        m_output.Text(OutputStream::kOut, text.empty() || text.back() != '\n' ? text + "\n" : text);
    }

    const bool m_quiet;
    const CommandLine::Json m_json;
    std::FILE* const m_display;
    bool m_terminal;
    const bool m_errorOnTerminal;
    std::mutex m_lock;
    std::vector<Row> m_rows;
    COutputQueue& m_output;
    CLiveRows m_live;        // the block on the terminal
    int m_labelColumns = 6;  // "device"
    int m_serialColumns = 0;
};

// A device's run told to the display.
class CDeviceRow final : public CDeviceListener {
  public:
    CDeviceRow(CRowsOutput& display, std::size_t index) : m_display(display), m_index(index) {}

    void OnPhase(UpgradePhase phase, DWORD length, int blocks) override {
        if (phase == UpgradePhase::kTransfer) {
            m_length = length;
        }
        m_display.Phase(m_index, phase, length, blocks);
        Json event{{"event", "phase"}, {"phase", PhaseName(phase)}};
        if (phase == UpgradePhase::kTransfer) {
            event["length"] = static_cast<std::int64_t>(length);
            event["blocks"] = blocks;
        }
        m_display.Event(m_index, event);
    }
    void OnPoll(int attempt, int attempts) override {
        m_display.Poll(m_index, attempt, attempts);
        m_display.Event(m_index, {{"event", "poll"}, {"attempt", attempt}, {"attempts", attempts}});
    }
    void OnProgress(const ProgressFigures& figures) override {
        m_display.Progress(m_index, figures);
    }
    void OnBlock(int block, DWORD bytesDone) override {
        m_display.Event(m_index, {{"event", "block"},
                                  {"block", block},
                                  {"bytesDone", static_cast<std::int64_t>(bytesDone)},
                                  {"length", static_cast<std::int64_t>(m_length)}});
    }
    void OnResend(int block, int send) override {
        m_display.Event(m_index, {{"event", "resend"}, {"block", block}, {"send", send}});
    }
    void OnMessage(const char* text) override { m_display.Message(m_index, text); }
    void OnOtherUsers(const std::string& list) override {
        m_display.Warn(m_index, "warning: also open in " + SafeForTerminal(list) +
                                    "; a program that reads the port takes the device's "
                                    "replies: stop it or have it leave the port alone");
    }
    void OnTrace(const std::string& line) override { m_display.DeviceLine(m_index, line); }

  private:
    CRowsOutput& m_display;
    const std::size_t m_index;
    DWORD m_length = 0;
};

std::string Seconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", seconds);
    return text;
}

// The several devices' display: the rows while they run, then the table and each failure's
// reasons, the receipts and with --json the array of the devices' objects.
class CDeviceRowsDisplay final : public CRunDisplay {
  public:
    CDeviceRowsDisplay(const ConsoleUpgradeOptions& options, const std::vector<DevicePort>& ports)
        : m_options(options), m_ports(ports), m_display(options, RowsOf(ports)) {
        for (std::size_t i = 0; i < ports.size(); ++i) {
            m_listeners.push_back(std::make_unique<CDeviceRow>(m_display, i));
        }
    }

    bool Quiet() const override { return m_display.Quiet(); }

    void FileRefused(const char* message, UpgradeOutcome outcome, const std::string& why,
                     double seconds) override {
        m_display.After(WithMeaning(message), true);
        if (!why.empty()) {
            m_display.Explain(Diagnostic(SafeForTerminal(why)));
        }
        Json array = Json::array();
        for (const DevicePort& port : m_ports) {
            array.push_back(Json{{"outcome", OutcomeName(outcome)},
                                 {"exitCode", EXIT_FILE_FAILED},
                                 {"message", message},
                                 {"why", StringOrNull(why)},
                                 {"port", port.object},
                                 {"file", FileObject(m_options.file)},
                                 {"seconds", seconds}});
        }
        m_display.Final(array);
    }
    void Explain(const std::string& text) override { m_display.Explain(text); }
    void ImageLoaded(const UpgradeImage&) override {}
    void Begin(const UpgradeImage& image) override {
        if (const std::string read = ImageLine(image.path, image.file); !read.empty()) {
            m_display.Line(read);
        }
        m_display.Header(std::to_string(m_ports.size()) + " devices, image ",
                         SafeForTerminal(image.path),
                         ": " + std::to_string(image.length) + " bytes", "SHA-256 " + image.sha256);
        m_display.Begin();
    }
    CDeviceListener* Listener(std::size_t index) override { return m_listeners[index].get(); }
    void Resized() override { m_display.Resized(); }

    void Ended(const std::vector<DeviceEnd>& devices) override {
        for (std::size_t i = 0; i < devices.size(); ++i) {
            const DeviceResult& result = devices[i].result;
            if (!result.ended || result.report.outcome == UpgradeOutcome::kStopped) {
                m_display.Ended(i, result.ended ? "stopped" : "not started");
            }
        }
        m_display.End();
        Table(devices);
    }
    void Explained(const std::vector<DeviceEnd>& devices) override {
        for (std::size_t i = 0; i < devices.size(); ++i) {
            const std::string& label = m_display.RowOf(i).label;
            const UpgradeVerdict& verdict = devices[i].verdict;
            if (Quiet() && verdict.code != EXIT_UPGRADED && verdict.message) {
                m_display.After(label + ": " + WithMeaning(verdict.message), true);
            }
            if (!verdict.why.empty()) {
                m_display.Explain(label + ": " + SafeForTerminal(verdict.why));
            }
            if (!verdict.note.empty() && !Quiet()) {
                m_display.Explain(label + ": " + SafeForTerminal(verdict.note));
            }
        }
    }
    void Recorded(const std::vector<DeviceEnd>& devices, const std::string& folder) override {
        bool written = false;
        for (std::size_t i = 0; i < devices.size(); ++i) {
            const std::string& label = m_display.RowOf(i).label;
            if (!devices[i].receiptError.empty()) {
                m_display.Explain(label + ": error: the receipt was not written: " +
                                  SafeForTerminal(devices[i].receiptError));
            } else if (!devices[i].receiptPath.empty()) {
                written = true;
                // Each path is for whoever looks into a run; the folder says enough otherwise.
                if (m_options.verbose) {
                    m_display.Explain(label + ": receipt " +
                                      SafeForTerminal(devices[i].receiptPath));
                }
            }
        }
        if (written && !Quiet() && !m_options.verbose) {
            m_display.Explain("receipts in " + SafeForTerminal(folder));
        }
    }
    void Final(const std::vector<DeviceEnd>& devices, const UpgradeImage&) override {
        Json array = Json::array();
        for (const DeviceEnd& device : devices) {
            array.push_back(device.receipt);
        }
        m_display.Final(array);
    }

  private:
    static std::vector<Row> RowsOf(const std::vector<DevicePort>& ports) {
        std::vector<Row> rows;
        for (const DevicePort& port : ports) {
            Row row;
            // Every line of a device begins with these.
            row.label = SafeForTerminal(port.label);
            row.serial = SafeForTerminal(port.identity ? port.identity->serialNumber : "");
            rows.push_back(row);
        }
        return rows;
    }

    // The table at the end: a line per device.
    void Table(const std::vector<DeviceEnd>& devices) {
        const int labelColumns = std::max(m_display.LabelColumns(), 6);
        const int serialColumns = std::max(m_display.SerialColumns(), 6);
        const auto tableLine = [&](const std::string& device, const std::string& serial,
                                   const std::string& outcome, const std::string& seconds,
                                   const std::string& resends) {
            char numbers[64];
            std::snprintf(numbers, sizeof numbers, "%8s %8s", seconds.c_str(), resends.c_str());
            return PadToColumns(CutLeft(device, labelColumns), labelColumns) + "  " +
                   PadToColumns(serial.substr(0, static_cast<std::size_t>(serialColumns)),
                                serialColumns) +
                   "  " + PadToColumns(outcome, 21) + numbers;
        };
        m_display.After("");
        m_display.After(tableLine("device", "serial", "outcome", "seconds", "resends"));
        for (std::size_t i = 0; i < devices.size(); ++i) {
            const Row& row = m_display.RowOf(i);
            m_display.After(tableLine(row.label, row.serial.empty() ? "-" : row.serial,
                                      devices[i].verdict.outcome,
                                      Seconds(devices[i].result.seconds),
                                      std::to_string(devices[i].result.report.resends)));
        }
    }

    const ConsoleUpgradeOptions& m_options;
    const std::vector<DevicePort> m_ports;
    CRowsOutput m_display;
    std::vector<std::unique_ptr<CDeviceRow>> m_listeners;
};

}  // namespace

std::unique_ptr<CRunDisplay> MakeDeviceRowsDisplay(const ConsoleUpgradeOptions& options,
                                                   const std::vector<DevicePort>& ports) {
    return std::make_unique<CDeviceRowsDisplay>(options, ports);
}

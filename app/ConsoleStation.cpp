#include "app/ConsoleStation.h"

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "app/ConsoleReport.h"
#include "app/ConsoleUpgrade.h"
#include "app/DemoDevice.h"
#include "app/DeviceUpgrade.h"
#include "app/OutputQueue.h"
#include "app/Receipts.h"
#include "app/Station.h"
#include "app/TerminalText.h"
#include "image/ImageFile.h"
#include "platform/console.h"
#include "platform/port_watch.h"
#include "protocol/UpgradeGlobals.h"

namespace {

// The board's port as its lines name it: "COM101 /dev/ttyUSB0 serial A50285BI".
std::string BoardName(const qplat::PortIdentity& port) {
    return SafeForTerminal(port.comName + " " + port.device + " serial " +
                           (port.serialNumber.empty() ? "-" : port.serialNumber));
}

// Status lines go to standard output, or standard error when it carries JSON; a board's result
// goes to standard output either way. Both are written in the order they were told (the output
// queue keeps it), so that 2>&1 keeps the order.
class CStationDisplay final : public CStationObserver {
  public:
    CStationDisplay(const ConsoleStationOptions& options, const UpgradeImage& image)
        : m_quiet(options.quiet),
          m_json(options.json),
          m_receipts(options.receipts),
          m_labels(options.labels),
          m_status(options.json ? stderr : stdout),
          m_image(image) {}

    void Status(const std::string& text) {
        if (!m_quiet) {
            Write(m_status, text);
        }
    }
    void Explain(const std::string& text) { Write(stderr, text); }

    void OnFlashing(const qplat::PortIdentity& port) override {
        Status(BoardName(port) + "  flashing");
    }

    void OnResult(const qplat::PortIdentity& port, const StationOutcome& outcome) override {
        (outcome.succeeded              ? m_succeeded
         : outcome.outcome == "stopped" ? m_stopped
                                        : m_failed) += 1;
        // The receipt's object is also the board's JSON line: one shape for both.
        Json receipt = Json::object();
        if (outcome.run) {
            ReceiptFacts facts = ReceiptFactsOf(*outcome.run, outcome.verdict, m_image);
            facts.labels = m_labels;
            receipt = ReceiptObject(facts);
            if (!m_receipts.empty()) {
                std::string error;
                const std::string path =
                    WriteReceipt(m_receipts, ReceiptStem(facts), receipt, &error);
                if (path.empty()) {
                    ++m_unwritten;
                    Explain(BoardName(port) +
                            ": error: the receipt was not written: " + SafeForTerminal(error));
                    if (m_unwritten == 1) {
                        Explain(
                            "station: no further boards are started: a board flashed now would "
                            "leave no record (the runs in progress finish; mend the receipts "
                            "folder and start the station again)");
                    }
                } else {
                    Status(BoardName(port) + "  receipt " + SafeForTerminal(path));
                }
            }
        }
        if (m_json) {
            const std::string text = CompactJson(receipt);
            Write(stdout, text);
            return;
        }
        if (outcome.succeeded && m_quiet) {
            return;
        }
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f s", outcome.seconds);
        std::string line = BoardName(port);
        line += "  ";
        line += outcome.outcome;
        line += "  ";
        line += seconds;
        if (!outcome.why.empty()) {
            line += ": ";
            line += SafeForTerminal(outcome.why);
        }
        Write(stdout, line);
    }

    void OnUnplugged(const qplat::PortIdentity& port) override {
        Status(BoardName(port) + "  unplugged");
    }

    int Succeeded() const { return m_succeeded; }
    int Failed() const { return m_failed; }
    int Stopped() const { return m_stopped; }
    int Unwritten() const { return m_unwritten; }
    // A board with no receipt is a board with no record: none more is flashed.
    bool MayStartMore() override { return m_unwritten == 0; }

  private:
    // Through the console's output queue, in order: no board's run waits for the terminal.
    void Write(std::FILE* stream, const std::string& text) {
        ConsoleOutput().Text(StreamOf(stream), text + "\n");
    }

    const bool m_quiet;
    const bool m_json;
    const std::string m_receipts;
    const ReceiptLabels m_labels;
    std::FILE* const m_status;
    const UpgradeImage& m_image;
    int m_succeeded = 0;  // counted under the station's one-call-at-a-time rule
    int m_failed = 0;
    int m_stopped = 0;
    int m_unwritten = 0;
};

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
    RunStation(watcher,
               StationPortsFor(options.ports,
                               demo != nullptr ? "COM" + std::to_string(demo->ComNumber()) : ""),
               PortFlasher(image, options.baudRate,
                           [&stopSignal] {
                               const int signal = stopSignal.load();
                               return signal != 0 ? 128 + signal : EXIT_STOPPED;
                           }),
               stop, display);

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

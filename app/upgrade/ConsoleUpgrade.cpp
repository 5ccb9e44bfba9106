#include "app/upgrade/ConsoleUpgrade.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/DemoDevice.h"
#include "app/console/ConsoleReport.h"
#include "app/console/PortChoice.h"
#include "app/console/TerminalText.h"
#include "app/records/Receipts.h"
#include "app/upgrade/DeviceRowsDisplay.h"
#include "app/upgrade/DeviceUpgrade.h"
#include "app/upgrade/OneDeviceDisplay.h"
#include "app/upgrade/RunDisplay.h"
#include "platform/console.h"
#include "platform/devmap.h"
#include "platform/port_identity.h"
#include "platform/windows.h"
#include "protocol/UpgradeRun.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kAllUsb[] = "all-usb";

// A port to upgrade, as the command line named it, and what it names.
struct PortToUpgrade {
    std::string given;  // as given ("usb:A50285BI", "COM5", a path) or the adapter's COM name
    std::string open;   // what PortNumberFor takes
};

// The ports several --port name, all-usb expanded, auto and usb:SERIAL chosen. False (with the
// reason on standard error) when one cannot be decided.
bool SeveralPortsToUpgrade(const ConsoleUpgradeOptions& options, CDemoDevice* demo,
                           std::vector<PortToUpgrade>* wanted) {
    // The ports listed once, when a name needs the listing, for all the names.
    std::optional<std::vector<qplat::PortIdentity>> listed;
    const auto list = [&listed] {
        if (!listed) {
            listed = qplat::ListPortIdentities();
        }
        return *listed;
    };
    for (const std::string& given : options.ports) {
        if (given == kAllUsb) {
            bool any = false;
            for (const qplat::PortIdentity& port : list()) {
                if (port.IsUsb() && !port.isVirtual) {
                    wanted->push_back({port.comName, port.comName});
                    any = true;
                }
            }
            if (!any) {
                SayBeforeTheRun(
                    "--port all-usb: no USB serial adapter is plugged in (see --list-ports)", true);
                return false;
            }
            continue;
        }
        const PortChoice choice = ChoosePort(given, "", false, list);
        if (!choice.note.empty() &&
            (!options.quiet || choice.kind == PortChoice::Kind::kUndecided)) {
            SayBeforeTheRun(choice.note, choice.kind == PortChoice::Kind::kUndecided);
        }
        if (choice.kind == PortChoice::Kind::kUndecided) {
            return false;
        }
        wanted->push_back({given, choice.port});
    }
    if (demo != nullptr) {
        const std::string name = "COM" + std::to_string(demo->ComNumber());
        wanted->push_back({name, name});
    }
    return true;
}

// Gives back the COM numbers taken for device paths, whatever way the run ends.
struct Aliases {
    std::vector<int> numbers;
    Aliases() = default;
    Aliases(const Aliases&) = delete;
    Aliases& operator=(const Aliases&) = delete;
    ~Aliases() {
        for (int number : numbers) {
            qplat::devmap::UnregisterVirtual(
                number, qplat::devmap::Find(number).value_or(qplat::devmap::Entry{}).device);
        }
    }
};

// The devices of the run, each once (two names of one port would open it twice, and the second
// run would find it taken), with their COM numbers and identities. For one device `options.port`
// is the port chosen ("" for the demo device). False, with the reason said, when the ports
// cannot be decided.
bool DevicesOfRun(const ConsoleUpgradeOptions& options, bool several, CDemoDevice* demo,
                  Aliases* aliases, std::vector<DevicePort>* ports) {
    std::vector<PortToUpgrade> wanted;
    if (!several) {
        wanted.push_back({options.port, options.port});
    } else if (!SeveralPortsToUpgrade(options, demo, &wanted)) {
        return false;
    }
    for (const PortToUpgrade& port : wanted) {
        int alias = 0;
        DevicePort resolved;
        if (!several && port.open.empty() && demo != nullptr) {
            resolved.number = demo->ComNumber();
        } else {
            resolved = ResolveDevicePortNumber(port.open, &alias);
        }
        if (alias != 0) {
            aliases->numbers.push_back(alias);
        }
        resolved.given = port.given;
        resolved.label = port.given;
        for (const DevicePort& earlier : *ports) {
            if (resolved.number != 0 ? earlier.number == resolved.number
                                     : earlier.given == resolved.given) {
                const std::string com =
                    resolved.number != 0 ? " (COM" + std::to_string(resolved.number) + ")" : "";
                SayBeforeTheRun(SafeForTerminal(earlier.given) + " and " +
                                    SafeForTerminal(port.given) + " are the same port" + com +
                                    ": give each device once",
                                true);
                return false;
            }
        }
        ports->push_back(std::move(resolved));
    }
    IdentifyDevicePorts(ports);
    return true;
}

// Ctrl-C, SIGTERM and SIGHUP act as Stop for every device of the run. Made before any worker
// starts, so that the signals reach the handler's thread only; the handler refers to this, and is
// taken back (with the resize handler) on every way out.
class CRunInterrupt {
  public:
    CRunInterrupt() : m_event(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {
        qplat::SetInterruptHandler([this](int signal) {
            m_signal = signal;
            m_interrupted = true;
            std::lock_guard lock(m_lock);
            for (CDeviceUpgrade* device : m_devices) {
                device->RequestStop();
            }
            SetEvent(m_event);
        });
    }
    ~CRunInterrupt() {
        qplat::SetInterruptHandler({});
        qplat::SetTerminalResizeHandler({});
        CloseHandle(m_event);
    }
    CRunInterrupt(const CRunInterrupt&) = delete;
    CRunInterrupt& operator=(const CRunInterrupt&) = delete;

    // A device the handler stops; one made after a signal is stopped at once.
    void Add(CDeviceUpgrade* device) {
        std::lock_guard lock(m_lock);
        m_devices.push_back(device);
        if (m_interrupted) {
            device->RequestStop();
        }
    }
    // Set once a signal came.
    HANDLE Event() const { return m_event; }
    // The exit code of a stopped run: 128 plus the signal, or Stop's own.
    int StopCode() const { return m_interrupted ? 128 + m_signal.load() : EXIT_STOPPED; }

  private:
    const HANDLE m_event;
    std::atomic<bool> m_interrupted{false};
    std::atomic<int> m_signal{SIGINT};
    std::mutex m_lock;  // the handler may come while the devices are being made
    std::vector<CDeviceUpgrade*> m_devices;
};

// The file: read and hashed once, for every device. False when it ends the run (the display has
// told why).
bool LoadTheImage(const ConsoleUpgradeOptions& options, CRunDisplay& display,
                  Clock::time_point started, UpgradeImage* image) {
    const std::optional<ImageRefused> refused =
        LoadRunImage(options.file, options.raw, options.expectSha256, image);
    if (refused) {
        display.FileRefused(refused->message, refused->outcome, refused->why,
                            std::chrono::duration<double>(Clock::now() - started).count());
    }
    return !refused;
}

// Every device's run, side by side, until each has ended or a signal ends them all. What each
// did, in the order of `ports`.
std::vector<DeviceResult> RunDevices(const ConsoleUpgradeOptions& options,
                                     const UpgradeImage& image,
                                     const std::vector<DevicePort>& ports, CRunDisplay& display,
                                     CRunInterrupt& interrupt, Clock::time_point started) {
    std::vector<std::unique_ptr<CDeviceUpgrade>> devices;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        devices.push_back(std::make_unique<CDeviceUpgrade>(
            image, ports[i], options.baudRate, options.verbose, display.Listener(i), started));
        interrupt.Add(devices.back().get());
    }
    for (auto& device : devices) {
        device->Start();
    }
    bool stopAll = false;
    for (auto& device : devices) {
        if (device->Worker() == nullptr) {
            continue;
        }
        const HANDLE waits[2] = {device->Worker(), interrupt.Event()};
        if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
            stopAll = true;
            break;
        }
    }
    if (stopAll) {
        // Every run is asked first, so that they end together rather than one after another;
        // each is then ended at once, cutting short a reply wait.
        for (auto& device : devices) {
            device->RequestStop();
        }
        for (auto& device : devices) {
            device->Stop();
        }
    }
    std::vector<DeviceResult> results;
    for (auto& device : devices) {
        device->Join();
        results.push_back(device->Result());
    }
    return results;
}

// A receipt per device (written with --receipts), each also --json's object for several devices.
// The exit code, at least EXIT_FILE_FAILED when a receipt could not be written.
int WriteReceipts(const ConsoleUpgradeOptions& options, const UpgradeImage& image,
                  std::vector<DeviceEnd>* devices, int code) {
    for (DeviceEnd& device : *devices) {
        ReceiptFacts facts = ReceiptFactsOf(device.result, device.verdict, image);
        facts.labels = options.labels;
        device.receipt = ReceiptObject(facts);
        if (options.receipts.empty()) {
            continue;
        }
        device.receiptPath = WriteReceipt(options.receipts, ReceiptStem(facts), device.receipt,
                                          &device.receiptError);
        if (device.receiptPath.empty()) {
            if (device.receiptError.empty()) {
                device.receiptError = "unknown error";
            }
            code = std::max(code, static_cast<int>(EXIT_FILE_FAILED));
        } else {
            device.receiptError.clear();
        }
    }
    return code;
}

// What the demo device received, and with --save-received a copy of it.
void TellTheDemo(const ConsoleUpgradeOptions& options, const UpgradeImage& image, CDemoDevice& demo,
                 CRunDisplay& display) {
    if (!display.Quiet()) {
        display.Explain(SafeForTerminal(demo.Report(options.file, image.bytes, image.length)));
    }
    if (!options.saveReceived.empty() && !demo.SaveImage(options.saveReceived)) {
        display.Explain(Diagnostic(SafeForTerminal("could not write " + options.saveReceived)));
    }
}

}  // namespace

bool WantsSeveralPorts(const ConsoleUpgradeOptions& options) {
    return options.ports.size() > 1 ||
           std::find(options.ports.begin(), options.ports.end(), kAllUsb) != options.ports.end();
}

int RunConsoleUpgrade(const ConsoleUpgradeOptions& given, CDemoDevice* demo) {
    const bool several = WantsSeveralPorts(given);
    ConsoleUpgradeOptions options = given;
    if (!several && !ChooseConsolePort(&options.port, demo != nullptr)) {
        return EXIT_USAGE;
    }
    const Clock::time_point started = Clock::now();
    CRunInterrupt interrupt;
    Aliases aliases;
    std::vector<DevicePort> ports;
    if (!DevicesOfRun(options, several, demo, &aliases, &ports)) {
        return EXIT_USAGE;
    }
    const std::unique_ptr<CRunDisplay> display = several
                                                     ? MakeDeviceRowsDisplay(options, ports)
                                                     : MakeOneDeviceDisplay(options, ports.front());

    UpgradeImage image;
    if (!LoadTheImage(options, *display, started, &image)) {
        return EXIT_FILE_FAILED;
    }
    display->ImageLoaded(image);
    // No record, no flash: a folder that cannot take a receipt stops the run before any device.
    if (const std::string refused = ReceiptFolderRefusal(options.receipts); !refused.empty()) {
        display->Explain(refused);
        return EXIT_FILE_FAILED;
    }

    display->Begin(image);
    // The live line and the rows follow the terminal's width; the handler refers to the display.
    qplat::SetTerminalResizeHandler([&display] { display->Resized(); });
    std::vector<DeviceResult> results =
        RunDevices(options, image, ports, *display, interrupt, started);
    qplat::SetTerminalResizeHandler({});

    std::vector<DeviceEnd> devices;
    int code = EXIT_UPGRADED;
    for (DeviceResult& result : results) {
        DeviceEnd device;
        device.verdict = VerdictOf(result, interrupt.StopCode());
        device.result = std::move(result);
        code = std::max(code, device.verdict.code);
        devices.push_back(std::move(device));
    }
    display->Ended(devices);
    if (demo != nullptr) {
        TellTheDemo(options, image, *demo, *display);
    }
    display->Explained(devices);
    code = WriteReceipts(options, image, &devices, code);
    display->Recorded(devices, options.receipts);
    display->Final(devices, image);
    return code;
}

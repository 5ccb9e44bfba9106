// One device's upgrade with an image shared by every device of the run: the same RunUpgrade on a
// port object, a worker and a stop of its own, and what it did at its end (the receipt's facts).
// Several side by side make a production run; a station runs one per board as it comes.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/console/ConsoleReport.h"
#include "app/console/JsonText.h"
#include "app/console/ProgressLine.h"
#include "app/records/Receipts.h"
#include "image/ImageFile.h"
#include "platform/port_identity.h"
#include "platform/windows.h"
#include "protocol/UpgradeRun.h"

// The image every device gets: loaded and hashed once, read by every run, written by none.
struct UpgradeImage {
    std::string path;
    const BYTE* bytes = nullptr;  // IMAGE_BUFFER_SIZE bytes, the image first
    DWORD length = 0;
    std::string sha256;
    ImageFileInfo file = {};  // what the file held; on a refusal, why
};

// Loads `path` into the program's image buffer once, for every device from then on, and hashes
// it. Call while no run is going: the runs read that buffer. `expectedSha256` pins the image as
// LoadImageFile does.
ImageLoadResult LoadUpgradeImage(const std::string& path, UpgradeImage* image,
                                 ImageReading reading = ImageReading::kByContent,
                                 const std::string& expectedSha256 = "");

// Why a run's file gives no image: the fixed message the dialog would show, the outcome and the
// reason (empty for a missing file, which the message says all of).
struct ImageRefused {
    const char* message = nullptr;
    UpgradeOutcome outcome = UpgradeOutcome::kCannotOpenFile;
    std::string why;
};

// LoadUpgradeImage for a console run or a station (`raw`: the file's bytes as they are); nullopt
// once the image is loaded, else why not ("" for `path` is a file not given).
std::optional<ImageRefused> LoadRunImage(const std::string& path, bool raw,
                                         const std::string& expectedSha256, UpgradeImage* image);

// A device's port, resolved before its run begins.
struct DevicePort {
    std::string given;  // as the command line named it
    std::string label;  // how lines and tables name it
    int number = 0;     // its COM number; 0 when it names none (the run ends "port not opened")
    std::optional<qplat::PortIdentity> identity;
    Json object;  // PortObject(number, given), taken before the run
};

// Resolves `given` ("COMn", a device path; not auto or usb:, which the port choice turns into
// one of these first). A path that the device map does not list gets a COM number for this
// process; `*alias` is it (0 for none), to unregister once the run is over.
DevicePort ResolveDevicePort(const std::string& given, int* alias);

// The two halves of it, for many ports at once: the COM number only (no identity nor object
// yet), then the identity and object of each, with one look for the holders of them all.
DevicePort ResolveDevicePortNumber(const std::string& given, int* alias);
void IdentifyDevicePorts(std::vector<DevicePort>* ports);

// What a device's run tells as it goes; called on its worker thread.
class CDeviceListener {
  public:
    virtual ~CDeviceListener() = default;
    virtual void OnPhase(UpgradePhase /*phase*/, DWORD /*length*/, int /*blocks*/) {}
    virtual void OnPoll(int /*attempt*/, int /*attempts*/) {}
    virtual void OnProgress(const ProgressFigures& /*figures*/) {}
    // Block `block` was acknowledged; `bytesDone` of the image are now taken.
    virtual void OnBlock(int /*block*/, DWORD /*bytesDone*/) {}
    virtual void OnResend(int /*block*/, int /*send*/) {}
    // How the run ended; told just before its last message, so that the message can be shown
    // knowing what it means.
    virtual void OnOutcome(const UpgradeReport& /*report*/) {}
    // The run's fixed message ("升级成功!", "下位机无响应!", ...).
    virtual void OnMessage(const char* /*text*/) {}
    // Other programs have the port open ("process 1234 (cat)"); told before the device is awaited.
    virtual void OnOtherUsers(const std::string& /*list*/) {}
    // With a trace: a line for each frame sent and reply read.
    virtual void OnTrace(const std::string& /*line*/) {}
};

// How a device's run ended, with all a receipt tells of it.
struct DeviceResult {
    DevicePort port;
    int baudRate = 0;
    bool ended = false;  // false: the run could not be started
    UpgradeReport report;
    std::map<int, int> resends;  // per block
    std::string startedUtc;
    double seconds = 0;                         // the run's, to the millisecond
    std::vector<qplat::PortHolder> otherUsers;  // seen with the port open before the wait
    // The transfer, for a summary of it: whether it began, the image's bytes it had to send and
    // those it delivered, and how long it sent (to the final wait, or the run's end).
    bool transferBegan = false;
    DWORD transferLength = 0;
    DWORD transferDone = 0;
    double sendingSeconds = 0;
};

// The verdict on a device's run; `stopCode` is the exit code a stopped run gets.
UpgradeVerdict VerdictOf(const DeviceResult& result, int stopCode);
// The receipt's facts for a device's run with `image`.
ReceiptFacts ReceiptFactsOf(const DeviceResult& result, const UpgradeVerdict& verdict,
                            const UpgradeImage& image);

// One device's run on a worker of its own.
class CDeviceUpgrade {
  public:
    // `image` and `listener` (may be null) outlive this; `start` is the time the trace counts from.
    CDeviceUpgrade(const UpgradeImage& image, DevicePort port, int baudRate, bool trace,
                   CDeviceListener* listener,
                   std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now());
    ~CDeviceUpgrade();  // stops a run still going and waits for it
    CDeviceUpgrade(const CDeviceUpgrade&) = delete;
    CDeviceUpgrade& operator=(const CDeviceUpgrade&) = delete;

    // Begins the run; false when no thread could be started for it (Result() then says so).
    bool Start();
    // The worker's handle, signalled at its end; null before Start or when it failed.
    HANDLE Worker() const { return m_worker; }
    // From any thread: the run is to end now; returns at once.
    void RequestStop();
    // Ends the run at once (cutting short a reply wait) and returns once it has ended.
    void Stop();
    // Waits for the run's end and closes what it left open.
    void Join();
    // After Join.
    DeviceResult Result() const;

  private:
    class Target;
    std::unique_ptr<Target> m_target;
    HANDLE m_worker = nullptr;
    bool m_joined = false;
};

// The whole of one device's upgrade on the calling thread's behalf: runs it, and ends it at once
// when `stopEvent` (a manual-reset event; may be null) is set. Returns what it did.
DeviceResult UpgradeDevice(const UpgradeImage& image, const DevicePort& port, int baudRate,
                           CDeviceListener* listener, HANDLE stopEvent, bool trace = false);

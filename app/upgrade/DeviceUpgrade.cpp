/*
 * Carries one device's upgrade from a loaded image and a resolved port to a verdict and the facts
 * for its receipt. CDeviceUpgrade owns a Target and a worker thread; on that thread RunUpgrade
 * asks the Target for port, baud rate and image and tells it each step, which the Target notes and
 * hands on to the listener. Those notes have no lock, so the order is Start, then RequestStop or
 * Stop if wanted, then Join, and only then Result. UpgradeDevice shows that sequence for a single
 * device. Listener calls made during the run come from the worker, not from the thread that called
 * Start.
 */
#include "app/upgrade/DeviceUpgrade.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "app/console/FrameTrace.h"
#include "platform/devmap.h"
#include "platform/open_failure.h"
#include "protocol/OutcomeReason.h"
#include "protocol/PortTarget.h"
#include "protocol/UpgradeGlobals.h"
#include "protocol/UpgradeStop.h"

namespace {

using Clock = std::chrono::steady_clock;

// A run's seconds to the millisecond, as every report of it gives them.
double Seconds(Clock::duration elapsed) {
    // The cast to whole milliseconds cuts rather than rounds: 1234.9 ms becomes 1234 and is given
    // as 1.234.
    return static_cast<double>(
               std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()) /
           1000.0;
}

}  // namespace

ImageLoadResult LoadUpgradeImage(const std::string& path, UpgradeImage* image, ImageReading reading,
                                 const std::string& expectedSha256) {
    ImageFileInfo file;
    const ImageLoadResult result = LoadImageFile(path.c_str(), &file, reading, expectedSha256);
    // The bytes are not copied: the UpgradeImage refers to the global g_image, so another load
    // must wait until no device is still sending from it.
    if (result == ImageLoadResult::kLoaded) {
        *image = UpgradeImage{path, g_image, file.length, file.imageSha256, file};
    } else {
        // On failure only the file's details are handed back, since LoadRunImage words its refusal
        // from them; the other members keep what they held.
        image->file = file;
    }
    return result;
}

// An empty result means the image is loaded and the run may go on. Otherwise it holds the message
// to show, the outcome to report and the reason in words, which is empty when no file was named.
std::optional<ImageRefused> LoadRunImage(const std::string& path, bool raw,
                                         const std::string& expectedSha256, UpgradeImage* image) {
    if (path.empty()) {
        return ImageRefused{kChooseFileText, UpgradeOutcome::kNoFile, ""};
    }
    const ImageLoadResult loaded = LoadUpgradeImage(
        path, image, raw ? ImageReading::kRaw : ImageReading::kByContent, expectedSha256);
    switch (loaded) {
        case ImageLoadResult::kLoaded:
            return std::nullopt;
        case ImageLoadResult::kCannotOpen:
            // One load result stands for two outcomes here: notExpected separates an image other
            // than the one insisted on from a file that could not be opened.
            return ImageRefused{kOpenFileFailedText,
                                image->file.notExpected ? UpgradeOutcome::kImageNotExpected
                                                        : UpgradeOutcome::kCannotOpenFile,
                                FileRefusal(path, loaded, image->file)};
        case ImageLoadResult::kTooLarge:
            return ImageRefused{kFileTooLargeText, UpgradeOutcome::kFileTooLarge,
                                FileRefusal(path, loaded, image->file)};
    }
    return std::nullopt;
}

// Settles only the number. The identity and the object stay unset until IdentifyDevicePorts, so
// that several ports can be looked up together.
DevicePort ResolveDevicePortNumber(const std::string& given, int* alias) {
    DevicePort port;
    port.given = given;
    port.label = given;
    port.number = PortNumberFor(given, alias);
    return port;
}

// Looks all the ports up in one call. The names keep one entry per port, empty where there is no
// number, so that identities[i] belongs to ports[i]: numbers 3, 0 and 5 give "COM3", "" and
// "COM5".
void IdentifyDevicePorts(std::vector<DevicePort>* ports) {
    std::vector<std::string> names;
    for (const DevicePort& port : *ports) {
        names.push_back(port.number > 0 ? "COM" + std::to_string(port.number) : std::string());
    }
    std::vector<std::optional<qplat::PortIdentity>> identities = qplat::IdentifyPorts(names);
    for (std::size_t i = 0; i < ports->size(); ++i) {
        DevicePort& port = (*ports)[i];
        if (port.number > 0) {
            port.identity = std::move(identities[i]);
        }
        // Built after the identity has been moved in, because the object is made from it.
        port.object = PortObject(port.number, port.given, port.identity);
    }
}

DevicePort ResolveDevicePort(const std::string& given, int* alias) {
    std::vector<DevicePort> ports{ResolveDevicePortNumber(given, alias)};
    IdentifyDevicePorts(&ports);
    return std::move(ports.front());
}

// The run's target: the shared image, the device's own port number and baud rate, and what the
// run tells passed on to the listener.
class CDeviceUpgrade::Target final : public CPortUpgradeTarget {
  public:
    // The image is held by reference and must outlive the run. The trace's callback captures this,
    // so a Target must stay at one address; CDeviceUpgrade keeps it behind a unique_ptr for its
    // whole life.
    Target(const UpgradeImage& image, DevicePort port, int baudRate, bool trace,
           CDeviceListener* listener, Clock::time_point start)
        : m_image(image),
          m_device(std::move(port)),
          m_baudRate(baudRate),
          m_listener(listener),
          m_trace(
              [this](const std::string& line) {
                  if (m_listener != nullptr) {
                      m_listener->OnTrace(line);
                  }
              },
              start) {
        // The trace object exists in either case, but it sees frames only once it is set as the
        // observer.
        if (trace) {
            SetFrameObserver(&m_trace);
        }
    }

    int PortNumber() override { return m_device.number; }
    int BaudRate() override { return m_baudRate; }
    DWORD ImageLength() override { return m_image.length; }
    const BYTE* Image() override { return m_image.bytes; }

    // These calls have no use here: what the run tells goes to the listener through the On...
    // methods and ShowMessage.
    void EnableBrowse(BOOL) override {}
    void EnableUpgrade(BOOL) override {}
    void SetUpgradeCaption(LPCSTR) override {}
    void SetProgress(int) override {}

    void OnPhase(UpgradePhase phase, DWORD length, int blocks) override {
        if (phase == UpgradePhase::kWaiting) {
            // A program that reads the port takes the device's replies: named before the wait,
            // as seen when the port was resolved (one look for all the run's ports).
            m_otherUsers =
                m_device.identity ? m_device.identity->holders : std::vector<qplat::PortHolder>{};
            if (!m_otherUsers.empty() && m_listener != nullptr) {
                m_listener->OnOtherUsers(DescribeUsers(m_otherUsers));
            }
        }
        // Length and start time are set before the listener is told, as the Progress call below
        // computes its figures from both.
        if (phase == UpgradePhase::kTransfer) {
            m_length = length;
            m_transferStarted = Clock::now();
            m_transferBegan = true;
        }
        // Sending ends where the final wait begins, so that wait does not count in sendingSeconds.
        // The flag keeps OnOutcome from moving this time to the run's end.
        if (phase == UpgradePhase::kFinalWait) {
            m_transferEnded = Clock::now();
            m_transferEndSeen = true;
            m_trace.OnFinalWait();
        }
        // The phase goes out before its figures: a row display clears its figures on kTransfer,
        // and the first progress of 0 bytes must come after that.
        if (m_listener != nullptr) {
            m_listener->OnPhase(phase, length, blocks);
        }
        if (phase == UpgradePhase::kTransfer) {
            Progress();
        } else if (phase == UpgradePhase::kFinalWait && m_done < m_length) {
            // Every block went out; one left unconfirmed still ends the run as done.
            m_done = m_length;
            Progress();
        }
    }
    void OnPoll(int attempt, int attempts) override {
        if (m_listener != nullptr) {
            m_listener->OnPoll(attempt, attempts);
        }
    }
    void OnBlockAcknowledged(int block, DWORD bytesDone) override {
        // bytesDone is the running total, not the block's size, so it is assigned and not added.
        m_done = bytesDone;
        if (m_listener != nullptr) {
            m_listener->OnBlock(block, bytesDone);
        }
        Progress();
    }
    void OnResend(int block, int send) override {
        // A block's count starts at zero when first looked up, so its first resend makes it 1;
        // blocks that went through at once have no entry.
        ++m_resends[block];
        if (m_listener != nullptr) {
            m_listener->OnResend(block, send);
        }
    }
    void ShowMessage(LPCSTR text) override {
        if (m_listener != nullptr) {
            m_listener->OnMessage(text);
        }
    }
    void OnOutcome(const UpgradeReport& report) override {
        m_report = report;
        // With no final wait, as when the transfer broke off, the outcome itself marks the end of
        // sending.
        if (!m_transferEndSeen) {
            m_transferEnded = Clock::now();
        }
        // Tells a run that reached an outcome from one that never did, whose report still holds
        // its defaults.
        m_ended = true;
        if (m_listener != nullptr) {
            m_listener->OnOutcome(report);
        }
    }

    // Called on the starting thread before the worker exists, so the start times and the armed
    // stop are in place when the worker first looks at them.
    bool Begin() {
        m_startedUtc = UtcNow();
        m_started = Clock::now();
        m_stop.Arm();
        return true;
    }
    // The thread's entry. The Target passed as the argument stays alive because the destructor of
    // CDeviceUpgrade joins the worker before releasing it.
    static unsigned Run(void* argument) {
        auto* target = static_cast<Target*>(argument);
        const UINT result = RunUpgrade(*target, target->m_stop);
        // Taken before the late look at the port's users, so the time that look needs is not
        // counted in the run's seconds.
        target->m_finished = Clock::now();
        target->NoteLateUsers();
        return result;
    }

    CUpgradeStop& Stop() { return m_stop; }

    // A copy of the notes, to be taken after Join or after a failed Start, when no worker can be
    // writing them.
    DeviceResult Result() const {
        DeviceResult result;
        result.port = m_device;
        result.baudRate = m_baudRate;
        result.ended = m_ended;
        result.report = m_report;
        result.resends = m_resends;
        // The start is empty when Begin was never called; the present time then stands in.
        result.startedUtc = m_startedUtc.empty() ? UtcNow() : m_startedUtc;
        result.seconds = Seconds(m_finished - m_started);
        result.otherUsers = m_otherUsers;
        result.transferBegan = m_transferBegan;
        result.transferLength = m_length;
        result.transferDone = m_done;
        // Has a meaning only when transferBegan is true; otherwise its start is merely the time
        // the Target was made.
        result.sendingSeconds =
            std::chrono::duration<double>(m_transferEnded - m_transferStarted).count();
        return result;
    }
    // Without a worker nothing else sets the end. It would stay at the time of construction,
    // before Begin's start: made at 10 s and begun at 12 s, the run would last -2 s.
    void MarkUnstarted() { m_finished = Clock::now(); }

  private:
    // "No answer" is explained by who else has the port open: looked at again, now, for the
    // programs that opened it since the run's ports were resolved.
    void NoteLateUsers() {
        if (!m_ended || m_report.outcome != UpgradeOutcome::kNoResponse || m_device.number < 1) {
            return;
        }
        for (qplat::PortHolder& user :
             qplat::OtherHoldersOf("COM" + std::to_string(m_device.number))) {
            // Programs are matched by process id, so one already named before the wait is not
            // listed twice.
            const bool known = std::any_of(
                m_otherUsers.begin(), m_otherUsers.end(),
                [&user](const qplat::PortHolder& seen) { return seen.pid == user.pid; });
            if (!known) {
                m_otherUsers.push_back(std::move(user));
            }
        }
    }

    void Progress() {
        if (m_listener == nullptr) {
            return;
        }
        const ProgressFigures figures =
            FiguresOf(m_done, m_length,
                      std::chrono::duration<double>(Clock::now() - m_transferStarted).count());
        m_listener->OnProgress(figures);
    }

    const UpgradeImage& m_image;
    const DevicePort m_device;
    const int m_baudRate;
    CDeviceListener* const m_listener;
    CFrameTrace m_trace;
    CUpgradeStop m_stop;
    // Written on the worker; read by others once it has ended.
    DWORD m_length = 0;
    DWORD m_done = 0;
    bool m_transferBegan = false;
    Clock::time_point m_transferStarted = Clock::now();
    Clock::time_point m_transferEnded = Clock::now();  // the final wait, or the run's end
    bool m_transferEndSeen = false;
    std::map<int, int> m_resends;
    UpgradeReport m_report;
    bool m_ended = false;
    std::vector<qplat::PortHolder> m_otherUsers;
    std::string m_startedUtc;
    Clock::time_point m_started = Clock::now();
    Clock::time_point m_finished = Clock::now();
};

CDeviceUpgrade::CDeviceUpgrade(const UpgradeImage& image, DevicePort port, int baudRate, bool trace,
                               CDeviceListener* listener, Clock::time_point start)
    : m_target(std::make_unique<Target>(image, std::move(port), baudRate, trace, listener, start)) {
}

// A worker still running is stopped first; otherwise Join would hold the destructor until the
// whole upgrade was over.
CDeviceUpgrade::~CDeviceUpgrade() {
    if (m_worker != nullptr && !m_joined) {
        Stop();
    }
    Join();
}

// Returns false when the thread could not be created. Join and Result may still be called then,
// and the result has ended false.
bool CDeviceUpgrade::Start() {
    m_target->Begin();
    unsigned threadId = 0;
    m_worker = reinterpret_cast<HANDLE>(
        _beginthreadex(nullptr, 0, &Target::Run, m_target.get(), 0, &threadId));
    if (m_worker == nullptr) {
        m_target->MarkUnstarted();
    }
    return m_worker != nullptr;
}

// Only raises the request, without the port or the worker's handle; Stop hands both to
// EndUpgradeRun.
void CDeviceUpgrade::RequestStop() {
    m_target->Stop().Request();
}

void CDeviceUpgrade::Stop() {
    // The handle is valid only between Start and Join, so outside that span just the request is
    // raised.
    if (m_worker != nullptr && !m_joined) {
        EndUpgradeRun(m_target->Stop(), m_target->Port(), m_worker);
    } else {
        m_target->Stop().Request();
    }
}

// Does its work once; later calls return at once. The wait comes before the handle and the port
// are closed, so neither is taken from a running worker, and after it the run's notes can be read.
void CDeviceUpgrade::Join() {
    if (m_joined) {
        return;
    }
    m_joined = true;
    if (m_worker != nullptr) {
        WaitForSingleObject(m_worker, INFINITE);
        CloseHandle(m_worker);
        m_worker = nullptr;
    }
    // A stopped run leaves the port to its stopper; every other end has closed it already.
    m_target->Stop().ClosePort(m_target->Port());
}

DeviceResult CDeviceUpgrade::Result() const {
    return m_target->Result();
}

// The users passed on include those NoteLateUsers added, so the result must come from a joined
// run.
UpgradeVerdict VerdictOf(const DeviceResult& result, int stopCode) {
    return JudgeRun(result.ended, result.report, stopCode, result.port.number, result.port.given,
                    result.baudRate, result.otherUsers);
}

// Path, size and hash come from the shared image and the rest from this device's own result, so
// the receipts of one run agree on the file.
ReceiptFacts ReceiptFactsOf(const DeviceResult& result, const UpgradeVerdict& verdict,
                            const UpgradeImage& image) {
    ReceiptFacts facts;
    facts.startedUtc = result.startedUtc;
    facts.seconds = result.seconds;
    facts.port = result.port.object;
    facts.filePath = image.path;
    facts.fileSize = image.length;
    facts.sha256 = image.sha256;
    facts.image = image.file;
    facts.transferred = true;
    facts.verdict = verdict;
    facts.report = result.report;
    facts.resends = result.resends;
    return facts;
}

DeviceResult UpgradeDevice(const UpgradeImage& image, const DevicePort& port, int baudRate,
                           CDeviceListener* listener, HANDLE stopEvent, bool trace) {
    CDeviceUpgrade device(image, port, baudRate, trace, listener);
    if (device.Start()) {
        // The worker stands first because the lowest signalled index is returned: a run that
        // finishes just as the stop event is set counts as finished. With a null stop event the
        // count is 1, and the second entry is not looked at.
        const HANDLE waits[2] = {device.Worker(), stopEvent};
        if (WaitForMultipleObjects(stopEvent != nullptr ? 2 : 1, waits, FALSE, INFINITE) ==
            WAIT_OBJECT_0 + 1) {
            device.Stop();
        }
    }
    device.Join();
    return device.Result();
}

// The upgrade procedure: port preparation, waking the device, the header, the acknowledged
// blocks with their retries, progress and the outcome message. It runs on a target that a
// front-end gives it: the dialog's (UpgradeThreadProc, in ui/), the console front-end's, or a
// test's own.
#pragma once

#include "platform/windows.h"
#include "protocol/Frames.h"
#include "protocol/UpgradeGlobals.h"

class CComPort;
class CUpgradeStop;

// How a run ended.
enum class UpgradeOutcome {
    kPortNotOpened,         // "打开串口失败!"
    kNoResponse,            // "下位机无响应!": no answer to any poll
    kTransferFailed,        // "升级失败!": UpgradeReport::failedBlock was not taken
    kSucceeded,             // "升级成功!", every block acknowledged by its own number
    kSucceededUnconfirmed,  // "升级成功!", the last block went out whole but met silence or noise
    kStopped,               // Stop ended the run; it showed nothing more
    // Ends before any run, told by the front-ends (a run never reports them): the file, or no
    // thread to run on.
    kNoFile,            // no file was given
    kCannotOpenFile,    // the file could not be read, or held no image
    kImageNotExpected,  // the image is not the one the run pins by its SHA-256
    kFileTooLarge,      // the image is larger than the image buffer
    kNotStarted,        // no thread could be started for the run
};

// "succeeded", "no-response", "no-file", ...: the outcome's name in records and JSON.
const char* OutcomeName(UpgradeOutcome outcome);

// The stages of a run, in order; a run may end in any of them.
enum class UpgradePhase {
    kOpening,    // opening and configuring a closed port
    kWaiting,    // waking the device and polling it
    kTransfer,   // the header and the blocks
    kFinalWait,  // the last read before the successful end
};

// "opening", "waiting", "transfer", "final-wait".
const char* PhaseName(UpgradePhase phase);

// What a run did, given with its outcome.
struct UpgradeReport {
    UpgradeOutcome outcome = UpgradeOutcome::kStopped;
    DWORD length = 0;          // the image length announced in the header (0 before the transfer)
    int blocks = 0;            // the image's block count
    int acknowledged = 0;      // blocks the device acknowledged
    int blockSends = 0;        // block frames sent, resends included
    int resends = 0;           // of those, sends of a block after its first
    int failedBlock = 0;       // kTransferFailed: the block that was not taken ...
    int failedSends = 0;       // ... after this many sends of it
    bool lineDropped = false;  // kTransferFailed: that block did not reach a device still there
    // (kNoResponse: the port vanished while the device was polled)
    UpgradePhase phase = UpgradePhase::kOpening;  // the stage the run ended in
    // kNoResponse: what came in answer to the polls: the bytes, how many of the reads were
    // replies to the poll (none of them saying the device is ready), and the first bytes.
    static constexpr int kPollBytesKept = 16;
    int pollBytes = 0;
    int pollReplies = 0;
    int pollBytesKept = 0;
    BYTE pollFirstBytes[kPollBytesKept] = {};
};

// What a run needs from its front-end: the port, the two frame operations, the controls, and
// (for front-ends that show more than the controls do) typed progress and the outcome. The
// progress calls and the outcome change nothing the dialog shows.
class CUpgradeTarget {
  public:
    virtual ~CUpgradeTarget() = default;
    virtual CComPort& Port() = 0;
    virtual int SendFrame(int command, const BYTE* payload, int length) = 0;
    virtual int ReceiveReply(int expectedCommand, BYTE dataLength, BYTE* destination,
                             UINT timeoutMs) = 0;
    // What the last ReceiveReply read: how much of the reply arrived and whether it was one to
    // the command asked. False when the target cannot tell (a fake that hands over whole
    // replies): the run then takes an accepted reply as whole and a refused one as no reply.
    virtual bool LastReply(ReplyDetail& /*detail*/) { return false; }
    virtual void EnableBrowse(BOOL enable) = 0;
    virtual void EnableUpgrade(BOOL enable) = 0;
    virtual void SetUpgradeCaption(LPCSTR caption) = 0;
    virtual void SetProgress(int position) = 0;
    // Shows a message box with one OK button and returns once it is dismissed.
    virtual void ShowMessage(LPCSTR text) = 0;

    // A new stage begins; from kTransfer on, `length` and `blocks` are the image's.
    virtual void OnPhase(UpgradePhase /*phase*/, DWORD /*length*/, int /*blocks*/) {}
    // The poll `attempt` (1 ... `attempts`) is about to be sent.
    virtual void OnPoll(int /*attempt*/, int /*attempts*/) {}
    // Block `block` (1 ... blocks) was acknowledged; `bytesDone` of the image are now taken.
    virtual void OnBlockAcknowledged(int /*block*/, DWORD /*bytesDone*/) {}
    // Block `block` was not acknowledged and goes out again, for its `send`-th time.
    virtual void OnResend(int /*block*/, int /*send*/) {}
    // How the run ended, told once: just before its last message where it shows one (so that a
    // front-end can give the reason with the message), else as it ends. A stop requested after
    // it changes nothing told: the run then shows nothing more and the report stands.
    virtual void OnOutcome(const UpgradeReport& /*report*/) {}

    // What the run works on, each read when the run needs it: the port number and baud rate
    // while it prepares a closed port, the image when it sends the header and the blocks. By
    // default the program's globals, which the dialog's Start sets; a front-end that runs
    // several upgrades at once gives each its own.
    virtual int PortNumber() { return g_portNumber.load(); }
    virtual int BaudRate() { return g_baudRate.load(); }
    virtual DWORD ImageLength() { return g_imageLength; }
    // IMAGE_BUFFER_SIZE bytes: a block past the image's end carries what follows it here.
    virtual const BYTE* Image() { return g_image; }
};

// Texts the run shows.
inline constexpr char kOpenFailedText[] = "打开串口失败!";
inline constexpr char kNoResponseText[] = "下位机无响应!";
inline constexpr char kUpgradeFailedText[] = "升级失败!";
inline constexpr char kUpgradeSucceededText[] = "升级成功!";
inline constexpr char kWaitingCaption[] = "等待响应";
inline constexpr char kStartingCaption[] = "开始升级";
inline constexpr char kUpgradeCaption[] = "升级(&S)";

// One whole run; 1 after a successful one, 0 after every other end (a stop included). Once
// `stop` is requested the run sends no frame, changes no control and shows no message; it leaves
// the port as it is for Stop to close. Every end is told to the target's OnOutcome, once; the
// result follows what was told (1 for a success told before a late stop).
UINT RunUpgrade(CUpgradeTarget& target, CUpgradeStop& stop);

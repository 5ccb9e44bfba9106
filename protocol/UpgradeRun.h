// The upgrade procedure: port preparation, waking the device, the header, the acknowledged
// blocks with their retries, progress and the outcome message. It runs on a target that a
// front-end gives it: the dialog's (UpgradeThreadProc, in ui/), the console front-end's, or a
// test's own.
#pragma once

#include "platform/windows.h"

class CComPort;
class CUpgradeStop;

// What a run needs from its front-end: a port, the two frame operations on it, and the controls
// (or what stands for them) that show the run.
class CUpgradeTarget {
  public:
    virtual ~CUpgradeTarget() = default;
    virtual CComPort& Port() = 0;
    virtual int SendFrame(int command, const BYTE* payload, int length) = 0;
    virtual int ReceiveReply(int expectedCommand, BYTE dataLength, BYTE* destination,
                             UINT timeoutMs) = 0;
    virtual void EnableBrowse(BOOL enable) = 0;
    virtual void EnableUpgrade(BOOL enable) = 0;
    virtual void SetUpgradeCaption(LPCSTR caption) = 0;
    virtual void SetProgress(int position) = 0;
    // Shows a message box with one OK button and returns once it is dismissed.
    virtual void ShowMessage(LPCSTR text) = 0;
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
// the port as it is for Stop to close.
UINT RunUpgrade(CUpgradeTarget& target, CUpgradeStop& stop);

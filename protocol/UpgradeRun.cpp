#include "protocol/UpgradeRun.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/fine_timer.h"
#include "platform/winbeep.h"
#include "protocol/Frames.h"
#include "protocol/UpgradeGlobals.h"
#include "protocol/UpgradeStop.h"
#include "serial/port/ComPort.h"

namespace {

constexpr int kBlockSize = BLOCK_SIZE;
constexpr int kQueryAttempts = 30;
constexpr int kHeaderReads = 30;
constexpr int kMaxBlockFailures = 5;  // the sixth unacknowledged send of a block ends the run
constexpr DWORD kPauseBeforeBlockMs = 50;
constexpr UINT kLongReplyMs = 10000;
constexpr UINT kBlockReplyMs = 3000;
constexpr UINT kFinalReplyMs = 1000;
constexpr int kReplyAreaSize = 100;

// Opens and configures a closed port from the selected number and baud rate.
bool PreparePort(CUpgradeTarget& target, CComPort& port, CUpgradeStop& stop) {
    const int number = target.PortNumber();
    const int baudRate = target.BaudRate();
    if (number < 1 || number > 1024)
        return false;
    port.m_portNumber = number;
    std::snprintf(port.m_portName, sizeof port.m_portName, "\\\\.\\COM%d", number);
    if (!stop.OpenPort(port))
        return false;
    if (!GetCommState(port.m_hPort, &port.m_dcb)) {
        stop.ClosePort(port);
        return false;
    }
    port.m_dcb.BaudRate = static_cast<DWORD>(baudRate);
    port.m_dcb.fParity = 0;
    port.m_dcb.ByteSize = 8;
    port.m_dcb.Parity = NOPARITY;
    port.m_dcb.StopBits = ONESTOPBIT;
    if (!SetCommState(port.m_hPort, &port.m_dcb) || !port.Setup()) {
        stop.ClosePort(port);
        return false;
    }
    if ((port.m_options & (PORT_EVENT_THREAD | PORT_READ_THREAD | PORT_WRITE_THREAD)) != 0 &&
        !port.StartThreads(0)) {
        stop.ClosePort(port);
        return false;
    }
    return true;
}

// A port whose device has gone (a pty hung up, an adapter pulled) fails every call from then on.
bool PortStillThere(CComPort& port) {
    DWORD errors = 0;
    return port.m_hPort != INVALID_HANDLE_VALUE && ClearCommError(port.m_hPort, &errors, nullptr);
}

// What the last reply read brought, from the target, or as a target that cannot tell is taken:
// an accepted reply read whole, a refused one as none.
ReplyDetail LastReplyOf(CUpgradeTarget& target, int result) {
    ReplyDetail detail;
    if (!target.LastReply(detail)) {
        detail = ReplyDetail{};
        detail.matched = detail.accepted = detail.dataReceived = result != -1;
    }
    return detail;
}

}  // namespace

UINT RunUpgrade(CUpgradeTarget& target, CUpgradeStop& stop) {
    // The pauses between blocks and the reply waits last what they say, not a clock tick more.
    const qplat::FineTimerScope fineTimer;
    UpgradeReport report;
    bool told = false;
    // Each stage is told as it begins, and the report keeps the one a run ends in.
    const auto phase = [&](UpgradePhase reached, DWORD length, int blocks) {
        report.phase = reached;
        target.OnPhase(reached, length, blocks);
    };
    // The target hears the outcome once: just before the run's last message, so that a front-end
    // can give the reason with it, or at the end of a run that shows none. A stop that comes
    // after it changes nothing of what was told.
    const auto tell = [&](UpgradeOutcome outcome) {
        if (!told) {
            told = true;
            report.outcome = outcome;
            target.OnOutcome(report);
        }
    };
    const auto end = [&](UpgradeOutcome outcome) -> UINT {
        tell(outcome);
        return report.outcome == UpgradeOutcome::kSucceeded ||
                       report.outcome == UpgradeOutcome::kSucceededUnconfirmed
                   ? 1
                   : 0;
    };
    // Every step that sends, waits or touches a control first makes sure no stop came.
#define UPGRADE_STEP(statement)                   \
    do {                                          \
        if (stop.IsRequested())                   \
            return end(UpgradeOutcome::kStopped); \
        statement;                                \
    } while (0)

    CComPort& port = target.Port();
    if (stop.IsRequested())
        return end(UpgradeOutcome::kStopped);
    if (port.m_hPort == INVALID_HANDLE_VALUE) {
        phase(UpgradePhase::kOpening, 0, 0);
        if (!PreparePort(target, port, stop)) {
            UPGRADE_STEP(tell(UpgradeOutcome::kPortNotOpened));
            UPGRADE_STEP(target.ShowMessage(kOpenFailedText));
            return end(UpgradeOutcome::kPortNotOpened);
        }
    }

    // Waiting for the device.
    BYTE reply[kReplyAreaSize] = {};
    UPGRADE_STEP(phase(UpgradePhase::kWaiting, 0, 0));
    UPGRADE_STEP(target.EnableBrowse(FALSE));
    UPGRADE_STEP(target.EnableUpgrade(FALSE));
    UPGRADE_STEP(target.SetUpgradeCaption(kWaitingCaption));
    UPGRADE_STEP(target.SendFrame(CMD_START, nullptr, 0));
    UPGRADE_STEP(target.ReceiveReply(CMD_START | REPLY_FLAG, 1, reply, kLongReplyMs));
    bool answered = false;
    for (int attempt = 0; attempt < kQueryAttempts && !answered; ++attempt) {
        UPGRADE_STEP(target.OnPoll(attempt + 1, kQueryAttempts));
        UPGRADE_STEP(target.SendFrame(CMD_QUERY, nullptr, 0));
        int result = -1;
        UPGRADE_STEP(result = target.ReceiveReply(CMD_QUERY | REPLY_FLAG, 1, reply, kLongReplyMs));
        answered = result > 0;
        // What came is kept for the explanation of a device that never answers as it should.
        const ReplyDetail detail = LastReplyOf(target, result);
        report.pollBytes += static_cast<int>(detail.received);
        report.pollReplies += detail.accepted ? 1 : 0;
        for (DWORD i = 0; i < detail.received && i < ReplyDetail::kKeptBytes &&
                          report.pollBytesKept < UpgradeReport::kPollBytesKept;
             ++i) {
            report.pollFirstBytes[report.pollBytesKept++] = detail.bytes[i];
        }
        // A device that is gone answers no further poll.
        if (!answered && !PortStillThere(port)) {
            report.lineDropped = true;
            break;
        }
    }
    if (!answered) {
        UPGRADE_STEP(stop.ClosePort(port));
        UPGRADE_STEP(target.EnableBrowse(TRUE));
        UPGRADE_STEP(target.EnableUpgrade(TRUE));
        UPGRADE_STEP(target.SetUpgradeCaption(kUpgradeCaption));
        UPGRADE_STEP(tell(UpgradeOutcome::kNoResponse));
        UPGRADE_STEP(target.ShowMessage(kNoResponseText));
        return end(UpgradeOutcome::kNoResponse);
    }

    // The header: the image length and the block size. A missing answer does not stop the run.
    UPGRADE_STEP(target.SetUpgradeCaption(kStartingCaption));
    const DWORD length = target.ImageLength();
    const BYTE* const image = target.Image();
    const int blockCount = static_cast<int>((length + kBlockSize - 1) / kBlockSize);
    report.length = length;
    report.blocks = blockCount;
    UPGRADE_STEP(phase(UpgradePhase::kTransfer, length, blockCount));
    const BYTE header[HEADER_PAYLOAD_SIZE] = {0x00,
                                              static_cast<BYTE>(length >> 24),
                                              static_cast<BYTE>(length >> 16),
                                              static_cast<BYTE>(length >> 8),
                                              static_cast<BYTE>(length),
                                              0x04,
                                              0x00};
    UPGRADE_STEP(target.SendFrame(CMD_TRANSFER, header, sizeof header));
    for (int read = 0; read < kHeaderReads; ++read) {
        int result = -1;
        UPGRADE_STEP(result =
                         target.ReceiveReply(CMD_TRANSFER | REPLY_FLAG, 1, reply, kLongReplyMs));
        if (result > 0)
            break;
    }

    // The blocks, each acknowledged by its own number.
    bool lastUnconfirmed = false;
    if (length > 0) {
        int block = 1;
        int offset = 0;
        int failures = 0;
        int accumulator = 100;
        int sendsOfBlock = 0;
        BYTE payload[kBlockSize + 1];
        while (offset < static_cast<int>(length)) {
            payload[0] = static_cast<BYTE>(block & 0xFF);
            std::memcpy(payload + 1, image + offset, kBlockSize);
            if (stop.Wait(kPauseBeforeBlockMs))
                return end(UpgradeOutcome::kStopped);
            int sent = 0;
            UPGRADE_STEP(sent = target.SendFrame(CMD_TRANSFER, payload, sizeof payload));
            ++report.blockSends;
            ++sendsOfBlock;
            const bool whole = sent == static_cast<int>(sizeof payload) + FRAME_OVERHEAD;
            int result = -1;
            UPGRADE_STEP(
                result = target.ReceiveReply(CMD_TRANSFER | REPLY_FLAG, 1, reply, kBlockReplyMs));
            const ReplyDetail detail = LastReplyOf(target, result);
            // Acknowledged only by a reply whose data byte arrived and holds the block's number:
            // a reply cut short reads its missing data byte as zero, the number of every 256th
            // block. A block that did not go out whole cannot have been taken, whatever came.
            if (whole && result >= 0 && detail.dataReceived &&
                reply[0] == static_cast<BYTE>(block & 0xFF)) {
                accumulator += 100;
                failures = 0;
                offset += kBlockSize;
                report.acknowledged = block;
                sendsOfBlock = 0;
                UPGRADE_STEP(target.SetProgress(accumulator / blockCount));
                UPGRADE_STEP(target.OnBlockAcknowledged(
                    block, std::min<DWORD>(length, static_cast<DWORD>(offset))));
                ++block;
            } else if (const bool lineThere = PortStillThere(port);
                       block == blockCount && whole && lineThere && !detail.matched) {
                // Not sent again after silence or line noise: the device may restart as it takes
                // the last block, before it answers. That holds only for a block that went out
                // whole to a line that is still there (a device that dropped off before it could
                // take the block holds an incomplete image), and never for a reply: a device
                // that answers with another number, a refusal or a reply cut short says that it
                // does not have the block, which then goes out again as any other.
                lastUnconfirmed = true;
                UPGRADE_STEP(target.SetProgress(100));
                break;
            } else if ((block == blockCount && (!whole || !lineThere)) ||
                       ++failures > kMaxBlockFailures) {
                report.failedBlock = block;
                report.failedSends = sendsOfBlock;
                report.lineDropped = !whole || !lineThere;
                UPGRADE_STEP(stop.ClosePort(port));
                UPGRADE_STEP(tell(UpgradeOutcome::kTransferFailed));
                UPGRADE_STEP(target.ShowMessage(kUpgradeFailedText));
                UPGRADE_STEP(target.EnableBrowse(TRUE));
                UPGRADE_STEP(target.EnableUpgrade(TRUE));
                UPGRADE_STEP(target.SetUpgradeCaption(kUpgradeCaption));
                UPGRADE_STEP(target.SetProgress(0));
                return end(UpgradeOutcome::kTransferFailed);
            } else {
                // Counted as it is told, so that the report and what the target counts agree.
                UPGRADE_STEP(++report.resends; target.OnResend(block, failures + 1));
            }
        }
    }

    // The successful end.
    UPGRADE_STEP(phase(UpgradePhase::kFinalWait, length, blockCount));
    UPGRADE_STEP(target.ReceiveReply(CMD_QUERY | REPLY_FLAG, 1, reply, kFinalReplyMs));
    UPGRADE_STEP(target.EnableBrowse(TRUE));
    UPGRADE_STEP(target.EnableUpgrade(TRUE));
    UPGRADE_STEP(target.SetUpgradeCaption(kUpgradeCaption));
    UPGRADE_STEP(stop.ClosePort(port));
    UPGRADE_STEP(Beep(2000, 100));
    const UpgradeOutcome succeeded =
        lastUnconfirmed ? UpgradeOutcome::kSucceededUnconfirmed : UpgradeOutcome::kSucceeded;
    UPGRADE_STEP(tell(succeeded));
    UPGRADE_STEP(target.ShowMessage(kUpgradeSucceededText));
    return end(succeeded);
#undef UPGRADE_STEP
}

const char* PhaseName(UpgradePhase phase) {
    switch (phase) {
        case UpgradePhase::kOpening:
            return "opening";
        case UpgradePhase::kWaiting:
            return "waiting";
        case UpgradePhase::kTransfer:
            return "transfer";
        case UpgradePhase::kFinalWait:
            return "final-wait";
    }
    return "";
}

const char* OutcomeName(UpgradeOutcome outcome) {
    switch (outcome) {
        case UpgradeOutcome::kPortNotOpened:
            return "port-not-opened";
        case UpgradeOutcome::kNoResponse:
            return "no-response";
        case UpgradeOutcome::kTransferFailed:
            return "transfer-failed";
        case UpgradeOutcome::kSucceeded:
            return "succeeded";
        case UpgradeOutcome::kSucceededUnconfirmed:
            return "succeeded-unconfirmed";
        case UpgradeOutcome::kStopped:
            return "stopped";
        case UpgradeOutcome::kNoFile:
            return "no-file";
        case UpgradeOutcome::kCannotOpenFile:
            return "cannot-open-file";
        case UpgradeOutcome::kImageNotExpected:
            return "image-not-expected";
        case UpgradeOutcome::kFileTooLarge:
            return "file-too-large";
        case UpgradeOutcome::kNotStarted:
            return "not-started";
    }
    return "";
}

/*
 * Turns the frames a run sends and the replies it reads into one stamped text line each and hands
 * every line to the `write` function given at construction. Sending a frame leaves behind the
 * block count and whether that frame was a block, and the next reply is described from that state,
 * so the calls must come in the order of the traffic. The final-wait mark has to be set before the
 * reply it concerns and is used up by it. The line builders keep no state: block number and reply
 * role are passed in.
 */
#include "app/console/FrameTrace.h"

#include <cstdio>
#include <utility>

#include "app/console/TerminalText.h"

namespace {

constexpr int kShownBytes = 4;  // of a block's image bytes, this many from each end

// The reply flag is masked off first, so a request and the reply expected to it get the same name.
const char* CommandName(int command) {
    switch (command & ~REPLY_FLAG) {
        case CMD_START:
            return "START";
        case CMD_QUERY:
            return "QUERY";
        case CMD_TRANSFER:
            return "TRANSFER";
        default:
            return "?";
    }
}

std::string Hex(const BYTE* bytes, int count) {
    std::string text;
    // Room for a space, two digits and the terminating zero.
    char byte[4];
    for (int i = 0; i < count; ++i) {
        std::snprintf(byte, sizeof byte, i == 0 ? "%02X" : " %02X", bytes[i]);
        text += byte;
    }
    return text;
}

}  // namespace

CFrameTrace::CFrameTrace(std::function<void(const std::string&)> write,
                         std::chrono::steady_clock::time_point start)
    : m_write(std::move(write)), m_start(start) {}

std::string CFrameTrace::Stamp() const {
    // The steady clock keeps the times from jumping when the system time is set.
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - m_start)
            .count();
    char text[32];
    std::snprintf(text, sizeof text, "%10.1f ms  ", ms);
    return text;
}

// A block frame carries only the low byte of its number, so the full number is counted here. After
// block 255, byte 00 makes it 256; 00 again stays at 256, and 01 makes it 257. The count moves
// before the line is built, so the line shows this frame's own block.
void CFrameTrace::OnFrameSent(const BYTE* frame, int size, int written) {
    const RequestFrameView view = ViewRequestFrame(frame, size);
    m_blockSent = view.kind == RequestFrameView::Kind::kBlock;
    if (view.kind == RequestFrameView::Kind::kHeader) {
        m_block = 0;  // a new image
    } else if (m_blockSent) {
        // The same number byte again is a resend of the block; any other is the next block.
        if (m_block == 0 || (m_block & 0xFF) != view.blockByte) {
            ++m_block;
        }
    }
    m_write(SafeForTerminal(Stamp() + SentLine(frame, size, written, m_block)));
}

void CFrameTrace::OnFinalWait() {
    m_finalWait = true;
}

void CFrameTrace::OnReplyReceived(int modelIndex, int expectedCommand, const BYTE* reply,
                                  const ReplyDetail& detail, int result) {
    // The final wait is tested first because the last frame sent may still be a block, which would
    // otherwise give its role to this reply.
    const ReplyRole role = m_finalWait ? ReplyRole::kFinalWait
                           : m_blockSent && expectedCommand == (CMD_TRANSFER | REPLY_FLAG)
                               ? ReplyRole::kBlock
                               : ReplyRole::kReply;
    m_finalWait = false;
    // The device's bytes are shown in hex; the line passes the one gate all the same.
    m_write(SafeForTerminal(Stamp() +
                            ReplyLine(modelIndex, expectedCommand, reply, detail, result, role)));
}

std::string CFrameTrace::SentLine(const BYTE* frame, int size, int written, int block) {
    const RequestFrameView view = ViewRequestFrame(frame, size);
    if (view.kind == RequestFrameView::Kind::kShort) {
        return "-> (" + std::to_string(size) + " bytes) " + Hex(frame, size);
    }
    char head[64];
    std::snprintf(head, sizeof head, "-> %-8s seq %-2d len %-4d  ", CommandName(view.command),
                  view.sequence, view.lengthField);
    std::string line = head;
    // The payload begins with the block number byte, hence the + 1. With a payloadLength of 9 the
    // line shows payload bytes 1 to 4 and 5 to 8; below 5 these reads would leave the payload.
    if (view.kind == RequestFrameView::Kind::kBlock) {
        // Header, block number | first image bytes .. last image bytes | checksum.
        line += "block " + std::to_string(block) + ": " + Hex(frame, 7) + " | " +
                Hex(view.payload + 1, kShownBytes) + " .. " +
                Hex(view.payload + view.payloadLength - kShownBytes, kShownBytes) + " | " +
                Hex(&view.checksum, 1);
    } else {
        if (view.kind == RequestFrameView::Kind::kHeader) {
            line += "header: " + std::to_string(view.imageLength) + " bytes, blocks of " +
                    std::to_string(view.blockSize) + ": ";
        }
        line += Hex(frame, size);
    }
    if (written != size) {
        line += "  (only " + std::to_string(written) + " of " + std::to_string(size) +
                " bytes written)";
    }
    return line;
}

std::string CFrameTrace::ReplyLine(int modelIndex, int expectedCommand, const BYTE* reply,
                                   const ReplyDetail& detail, int result, ReplyRole role) {
    char head[64];
    std::snprintf(head, sizeof head, "<- %-8s %lu/%lu bytes  ", CommandName(expectedCommand),
                  static_cast<unsigned long>(detail.received),
                  static_cast<unsigned long>(detail.wanted));
    std::string line = head;
    // Only bytes that arrived are shown, so the zeros standing in for missing ones are not
    // mistaken for data.
    if (detail.received > 0) {
        line += Hex(reply, static_cast<int>(detail.received)) + "  ";
    }
    if (role == ReplyRole::kFinalWait) {
        // The run is done once this wait is over, whatever it brings.
        if (detail.received == 0) {
            return line + "final wait over: no reply expected, none came";
        }
        return line + "final wait over: no reply expected, " +
               (detail.accepted ? "this one (result " + std::to_string(result) + ") left unused"
                                : "these bytes ignored");
    }
    // A null result means the reply was not refused, and only then do the checks below say how
    // complete it was.
    if (const char* why = WhyReplyRefused(modelIndex, expectedCommand, reply, detail.received)) {
        return line + "refused: " + why;
    }
    if (!detail.dataReceived) {
        // The data byte reads as 0, which could pass for the number of every 256th block.
        return line + (role == ReplyRole::kBlock
                           ? "cut short before its data byte: not an acknowledgement"
                           : "accepted, result " + std::to_string(result) +
                                 " (cut short before its data byte, which reads as 0)");
    }
    line += "accepted, result " + std::to_string(result);
    // The data byte did arrive here, so a short reply still counts as accepted, for a block too.
    if (detail.received < detail.wanted) {
        line += " (short: the missing bytes read as 0)";
    }
    return line;
}

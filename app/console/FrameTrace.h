// A trace of the frames a run sends and the replies it reads, one line each, for a person
// reading it after the fact: time since the start, direction, command, sequence, length and
// bytes, with a block frame cut to its number and the first and last of its payload.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "protocol/Frames.h"

class CFrameTrace final : public CFrameObserver {
  public:
    // `write` takes each line (without its newline); it is called on the run's worker.
    explicit CFrameTrace(
        std::function<void(const std::string&)> write,
        std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now());

    void OnFrameSent(const BYTE* frame, int size, int written) override;
    void OnReplyReceived(int modelIndex, int expectedCommand, const BYTE* reply,
                         const ReplyDetail& detail, int result) override;

    // The run has reached its final wait (UpgradePhase::kFinalWait): the next reply read is
    // that wait's, which needs no reply. Called on the run's worker.
    void OnFinalWait();

    // What a reply read was for, which says what the run made of it.
    enum class ReplyRole {
        kReply,      // to a start, a poll or the header
        kBlock,      // to a block: only one whose data byte arrived acknowledges it
        kFinalWait,  // the last wait, which needs no reply
    };

    // The lines themselves, apart from the clock. `block`: the block a block frame carries
    // (its frame holds only the low byte of it).
    static std::string SentLine(const BYTE* frame, int size, int written, int block);
    static std::string ReplyLine(int modelIndex, int expectedCommand, const BYTE* reply,
                                 const ReplyDetail& detail, int result, ReplyRole role);

  private:
    std::string Stamp() const;

    std::function<void(const std::string&)> m_write;
    std::chrono::steady_clock::time_point m_start;
    int m_block = 0;           // the last block frame's block, 0 before the first
    bool m_blockSent = false;  // the last frame sent was a block
    bool m_finalWait = false;  // the next reply read is the final wait's
};

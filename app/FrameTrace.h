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
    void OnReplyReceived(int modelIndex, int expectedCommand, const BYTE* reply, DWORD wanted,
                         DWORD received, int result) override;

    // The lines themselves, apart from the clock. `block`: the block a block frame carries
    // (its frame holds only the low byte of it).
    static std::string SentLine(const BYTE* frame, int size, int written, int block);
    static std::string ReplyLine(int modelIndex, int expectedCommand, const BYTE* reply,
                                 DWORD wanted, DWORD received, int result);

  private:
    std::string Stamp() const;

    std::function<void(const std::string&)> m_write;
    std::chrono::steady_clock::time_point m_start;
    int m_block = 0;  // the last block frame's block, 0 before the first
};

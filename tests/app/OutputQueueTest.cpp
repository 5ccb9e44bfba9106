// The console's output queue on its own, with a writer of the test's that records what it is
// given and can be held, as a stopped terminal or an unread pipe holds the real one.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/console/OutputQueue.h"

namespace {

using namespace std::chrono_literals;

class HeldWriter {
  public:
    // While held, a write waits (after noting that it began) until Release.
    void Hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void Release() {
        std::lock_guard lock(mutex_);
        held_ = false;
        changed_.notify_all();
    }
    // Waits until `count` writes have begun.
    bool WaitForWrites(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 60s, [&] { return begun_ >= count; });
    }
    void FailStream(OutputStream stream) {
        std::lock_guard lock(mutex_);
        failing_ = stream;
        failing = true;
    }

    COutputQueue::Writer Writer() {
        return [this](OutputStream stream, const std::string& bytes) {
            std::unique_lock lock(mutex_);
            ++begun_;
            changed_.notify_all();
            changed_.wait(lock, [&] { return !held_; });
            if (failing && stream == failing_) {
                return false;
            }
            (stream == OutputStream::kOut ? out : err) += bytes;
            both.emplace_back(stream, bytes);
            return true;
        };
    }

    // Read once the queue has drained.
    std::string out;
    std::string err;
    std::vector<std::pair<OutputStream, std::string>> both;

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    std::size_t begun_ = 0;
    bool failing = false;
    OutputStream failing_ = OutputStream::kOut;
};

// Texts and trace lines of both streams come out whole and in the order they went in, however
// long the writer was held.
TEST(OutputQueueTest, EveryTextAndTraceComesOutInOrder) {
    HeldWriter writer;
    std::string wantOut;
    std::string order;  // the stream of each text in turn
    {
        COutputQueue queue(writer.Writer());
        writer.Hold();
        queue.Text(OutputStream::kOut, "first\n");
        ASSERT_TRUE(writer.WaitForWrites(1));
        wantOut = "first\n";
        for (int i = 0; i < 1000; ++i) {
            const std::string line = "line " + std::to_string(i) + "\n";
            if (i % 100 == 50) {
                queue.Text(OutputStream::kErr, "why: " + line);
            } else if (i % 2 == 0) {
                queue.Trace(OutputStream::kOut, line);
                wantOut += line;
            } else {
                queue.Text(OutputStream::kOut, line);
                wantOut += line;
            }
        }
        writer.Release();
        queue.Drain();
        EXPECT_EQ(queue.DroppedTraces(), 0u);
    }
    EXPECT_EQ(writer.out, wantOut);
    // Standard error's lines stand between the same lines of standard output as they were told.
    std::string merged;
    for (const auto& [stream, bytes] : writer.both) {
        merged += bytes;
    }
    std::size_t at = 0;
    for (int i = 0; i < 1000; ++i) {
        const std::string line =
            (i % 100 == 50 ? "why: line " : "line ") + std::to_string(i) + "\n";
        const std::size_t found = merged.find(line, at);
        ASSERT_NE(found, std::string::npos) << line;
        at = found + line.size();
    }
}

// Redraws waiting behind a held write: the newest of each live line is the one drawn; one
// that other text follows is drawn before it, since that text may leave it on the screen.
TEST(OutputQueueTest, TheNewestRedrawWinsAndNoneIsLostBeforeText) {
    HeldWriter writer;
    COutputQueue queue(writer.Writer());
    writer.Hold();
    queue.Text(OutputStream::kOut, "<");
    ASSERT_TRUE(writer.WaitForWrites(1));
    for (int i = 1; i <= 50; ++i) {
        queue.Redraw(OutputStream::kOut, 0, "[bar " + std::to_string(i) + "]");
        queue.Redraw(OutputStream::kOut, 1, "[row " + std::to_string(i) + "]");
    }
    queue.Text(OutputStream::kOut, "|");
    queue.Redraw(OutputStream::kOut, 0, "[bar 51]");
    queue.Text(OutputStream::kOut, "|");
    queue.Redraw(OutputStream::kOut, 0, "[bar 52]");
    queue.Redraw(OutputStream::kOut, 0, "[bar 53]");
    writer.Release();
    queue.Drain();
    EXPECT_EQ(writer.out, "<[bar 50][row 50]|[bar 51]|[bar 53]");
}

// A redraw with nothing behind it waits for the redraw interval; the newer ones posted meanwhile
// replace it, and a drain takes the newest along at once.
TEST(OutputQueueTest, RedrawsComeAtMostOncePerInterval) {
    HeldWriter writer;
    COutputQueue queue(writer.Writer(), COutputQueue::Limits{1024, std::chrono::hours(1)});
    queue.Redraw(OutputStream::kOut, 0, "[1]");
    ASSERT_TRUE(writer.WaitForWrites(1));
    for (int i = 2; i <= 9; ++i) {
        std::string drawing = "[";
        drawing += std::to_string(i);
        drawing += ']';
        queue.Redraw(OutputStream::kOut, 0, drawing);
    }
    queue.Drain();
    EXPECT_EQ(writer.out, "[1][9]");
}

// Beyond the bound only trace lines are left out, and their count stands where they were; texts
// are kept whatever waits.
TEST(OutputQueueTest, BeyondTheBoundTraceLinesAreCountedAndTextsKept) {
    HeldWriter writer;
    const std::string trace(30, 't');
    const std::string text(30, 'x');
    std::string want = "held\n";
    {
        COutputQueue queue(writer.Writer(),
                           COutputQueue::Limits{100, std::chrono::milliseconds(0)});
        writer.Hold();
        queue.Text(OutputStream::kOut, "held\n");
        ASSERT_TRUE(writer.WaitForWrites(1));
        for (int i = 0; i < 10; ++i) {
            queue.Trace(OutputStream::kOut, trace);
        }
        want += trace + trace + trace + COutputQueue::DroppedLine(7);
        for (int i = 0; i < 10; ++i) {
            queue.Text(OutputStream::kOut, text);
            want += text;
        }
        // Still beyond the bound: the next trace lines are counted afresh, the count written at
        // the end.
        queue.Trace(OutputStream::kOut, trace);
        queue.Trace(OutputStream::kOut, trace);
        want += COutputQueue::DroppedLine(2);
        writer.Release();
        queue.Drain();
        EXPECT_EQ(queue.DroppedTraces(), 9u);
        // Once written, the queue takes trace lines again.
        queue.Trace(OutputStream::kOut, "after\n");
        want += "after\n";
    }
    EXPECT_EQ(writer.out, want);
}

// A stream that takes no more (its reader gone) loses what follows for it; the other goes on, and
// a drain still returns.
TEST(OutputQueueTest, AFailedStreamHoldsUpNeitherTheOtherNorTheEnd) {
    HeldWriter writer;
    COutputQueue queue(writer.Writer());
    writer.FailStream(OutputStream::kOut);
    queue.Text(OutputStream::kOut, "lost\n");
    queue.Text(OutputStream::kErr, "one\n");
    queue.Drain();
    queue.Text(OutputStream::kOut, "lost too\n");
    queue.Trace(OutputStream::kOut, "lost as well\n");
    queue.Text(OutputStream::kErr, "two\n");
    queue.Drain();
    EXPECT_EQ(writer.out, "");
    EXPECT_EQ(writer.err, "one\ntwo\n");
}

}  // namespace

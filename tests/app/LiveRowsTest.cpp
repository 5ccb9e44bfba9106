// The block of live rows on its own: the bytes it writes through an output queue of the test's,
// and what they leave on a screen. The queue's redraws wait their turn for an hour here, so that
// those posted after the first stay waiting (where a newer one takes the place of an older) until
// the test drains the queue, as they do while a terminal is slow.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/console/LiveRows.h"
#include "tests/app/TerminalCapture.h"

namespace {

constexpr int kColumns = 40;
constexpr int kScreenRows = 10;

// What was written, both streams on one terminal, in the order written.
struct Written {
    std::mutex mutex;
    std::string terminal;
    std::string err;
};

class LiveRowsTest : public ::testing::Test {
  protected:
    // What was written since the last call, once all posted is written.
    std::string Since() {
        queue_.Drain();
        std::lock_guard lock(written_->mutex);
        std::string text = written_->terminal.substr(mark_);
        mark_ = written_->terminal.size();
        return text;
    }
    // What the screen shows (what was written so far counts as seen). A line end comes to the
    // screen as a terminal's driver sends it on, with a carriage return.
    std::vector<std::string> Screen() {
        queue_.Drain();
        std::lock_guard lock(written_->mutex);
        mark_ = written_->terminal.size();
        std::string sent;
        for (const char c : written_->terminal) {
            sent += c == '\n' ? std::string("\r\n") : std::string(1, c);
        }
        return app_test::Screen(sent, kColumns, kScreenRows);
    }
    std::string Err() {
        queue_.Drain();
        std::lock_guard lock(written_->mutex);
        return written_->err;
    }
    // The screen's first lines, the rest blank.
    static std::vector<std::string> Showing(std::vector<std::string> lines) {
        lines.resize(kScreenRows);
        return lines;
    }

    const std::shared_ptr<Written> written_ = std::make_shared<Written>();
    COutputQueue queue_{[written = written_](OutputStream stream, const std::string& bytes) {
                            std::lock_guard lock(written->mutex);
                            written->terminal += bytes;
                            if (stream == OutputStream::kErr) {
                                written->err += bytes;
                            }
                            return true;
                        },
                        COutputQueue::Limits{8 * 1024 * 1024, std::chrono::hours(1)}};
    std::vector<std::string> rows_ = {"COM7 waiting", "COM8 waiting", "0 passed"};
    CLiveRows live_{queue_, OutputStream::kOut, true, [this] { return rows_; }};
    std::size_t mark_ = 0;
};

// A row is redrawn in place (up to it, the row, back down below the block) only when its text
// changed; a line above takes the block's first line and the block is drawn again below it.
TEST_F(LiveRowsTest, ARowIsRedrawnInPlaceAndALineGoesAboveTheBlock) {
    live_.Show();
    EXPECT_EQ(Since(), "\rCOM7 waiting\033[K\n\rCOM8 waiting\033[K\n\r0 passed\033[K\n");

    rows_[1] = "COM8 starting";
    live_.RedrawLine(1, rows_[1]);
    EXPECT_EQ(Since(), "\033[2A\rCOM8 starting\033[K\033[2B\r");
    live_.RedrawLine(1, rows_[1]);
    EXPECT_EQ(Since(), "");
    EXPECT_EQ(Screen(), Showing({"COM7 waiting", "COM8 starting", "0 passed"}));

    live_.Above(OutputStream::kOut, "14:03:22 COM7  succeeded");
    EXPECT_EQ(Since(),
              "\033[3A\r14:03:22 COM7  succeeded\033[K\n"
              "\rCOM7 waiting\033[K\n\rCOM8 starting\033[K\n\r0 passed\033[K\n");
    // Out of the block: nothing.
    live_.RedrawLine(3, "COM9 waiting");
    EXPECT_EQ(Since(), "");
    EXPECT_EQ(Screen(),
              Showing({"14:03:22 COM7  succeeded", "COM7 waiting", "COM8 starting", "0 passed"}));
}

// A resize draws the whole block again, as a redraw. A row's redraw after it must not take the
// place of one that waits before it: the whole block, older, would then be written last.
TEST_F(LiveRowsTest, ARowRedrawnAfterAResizeShowsItsNewestState) {
    live_.Show();
    Since();
    rows_[0] = "COM7 polling 1/30";
    live_.RedrawLine(0, rows_[0]);
    EXPECT_EQ(Since(), "\033[3A\rCOM7 polling 1/30\033[K\033[3B\r");  // the first goes at once

    // These three wait, as behind a slow terminal.
    rows_[0] = "COM7 polling 2/30";
    live_.RedrawLine(0, rows_[0]);
    rows_ = {"COM7 polling 3/30", "COM8 wait", "0 passed"};  // fitted to the new width
    live_.Resized();
    rows_[0] = "COM7 12% [##       ]";
    live_.RedrawLine(0, rows_[0]);
    EXPECT_EQ(Screen(), Showing({"COM7 12% [##       ]", "COM8 wait", "0 passed"}));

    // Resizes with nothing between them leave one drawing: a drag while the terminal is stopped
    // does not pile up.
    rows_[1] = "COM8 waiting";
    live_.Resized();
    rows_[1] = "COM8 waiting.";
    live_.Resized();
    const std::string since = Since();
    EXPECT_EQ(since,
              "\033[3A\r\rCOM7 12% [##       ]\033[K\n\rCOM8 waiting.\033[K\n"
              "\r0 passed\033[K\n")
        << since;

    // A drawing that makes the block longer is not replaced by the next: that one would move up
    // by lines never drawn, over the line above the block.
    live_.Above(OutputStream::kOut, "14:03:22 COM8  failed");
    rows_.push_back("RECEIPT NOT WRITTEN (1)");
    live_.Resized();
    rows_[0] = "COM7 13% [##       ]";
    live_.Resized();
    EXPECT_EQ(Screen(), Showing({"14:03:22 COM8  failed", "COM7 13% [##       ]", "COM8 waiting.",
                                 "0 passed", "RECEIPT NOT WRITTEN (1)"}));
}

// Standard error's lines go above the block when it is the same terminal (the block's stream
// moved up first, drawn again after); elsewhere they are lines of their own and the block stays.
TEST_F(LiveRowsTest, AnErrorLineGoesAboveTheBlockOnlyWhenItSharesTheTerminal) {
    live_.Show();
    live_.Above(OutputStream::kErr, "COM8: warning: also open in cat");
    EXPECT_EQ(Err(), "COM8: warning: also open in cat\033[K\n");
    EXPECT_EQ(Screen(), Showing({"COM8: warning: also open in cat", "COM7 waiting", "COM8 waiting",
                                 "0 passed"}));

    CLiveRows apart(queue_, OutputStream::kOut, false, [this] { return rows_; });
    Since();
    apart.Show();
    apart.Above(OutputStream::kErr, "COM8: warning: also open in cat");
    EXPECT_EQ(Since(),
              "\rCOM7 waiting\033[K\n\rCOM8 waiting\033[K\n\r0 passed\033[K\n"
              "COM8: warning: also open in cat\n");
}

// The block grows (a notice under the counts) and shrinks: drawn again whole, what it no longer
// holds cleared, the cursor below it. Once left, it stays as it stands and lines go below it.
TEST_F(LiveRowsTest, TheBlockGrowsShrinksAndIsLeftAsItStands) {
    live_.Show();
    rows_.push_back("RECEIPT NOT WRITTEN (1)");
    live_.Update();
    EXPECT_EQ(Screen(),
              Showing({"COM7 waiting", "COM8 waiting", "0 passed", "RECEIPT NOT WRITTEN (1)"}));

    rows_[2] = "1 passed";
    live_.Update();  // the same number of lines: the one that changed, in place
    EXPECT_EQ(Since(), "\033[2A\r1 passed\033[K\033[2B\r");

    rows_ = {"COM7 waiting"};
    live_.Update();
    live_.Above(OutputStream::kOut, "note");
    EXPECT_EQ(Screen(), Showing({"note", "COM7 waiting"}));

    rows_ = {"COM7 succeeded"};
    live_.Leave();
    live_.Above(OutputStream::kOut, "station: ended");
    live_.RedrawLine(0, "COM7 waiting");
    EXPECT_FALSE(live_.Shown());
    EXPECT_EQ(Screen(), Showing({"note", "COM7 succeeded", "station: ended"}));
}

}  // namespace

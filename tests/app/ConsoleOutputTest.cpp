// The console's live line laid out for a width, and the lines of the frame trace.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/FrameTrace.h"
#include "app/ProgressLine.h"

namespace {

ProgressFigures Figures(unsigned long done, unsigned long length, double rate, int left) {
    ProgressFigures figures;
    figures.done = done;
    figures.length = length;
    figures.bytesPerSecond = rate;
    figures.secondsLeft = left;
    return figures;
}

TEST(ProgressLine, NeverReachesTheLastColumnAndKeepsThePercentage) {
    const ProgressFigures cases[] = {
        Figures(0, 100352, 0, -1),
        Figures(45056, 524288, 20275.2, 23),
        Figures(524287, 524288, 20275.2, 0),
        Figures(524288, 524288, 20275.2, 0),
        Figures(0, 0, 0, -1),  // the empty image
    };
    for (const ProgressFigures& figures : cases) {
        for (int columns = 1; columns <= 200; ++columns) {
            SCOPED_TRACE(std::to_string(figures.done) + "/" + std::to_string(figures.length) +
                         " at " + std::to_string(columns) + " columns");
            const std::string line = ProgressLine(figures, columns);
            EXPECT_LE(static_cast<int>(line.size()), std::max(columns - 1, 0)) << line;
            if (columns >= 6) {
                EXPECT_NE(line.find('%'), std::string::npos) << line;
            }
            // The bar, when there is one, is never wider than fifty.
            const auto open = line.find('[');
            if (open != std::string::npos) {
                EXPECT_LE(line.find(']') - open - 1, 50u) << line;
            }
        }
    }
}

TEST(ProgressLine, DropsFieldsInTurnAsTheWidthShrinks) {
    const ProgressFigures figures = Figures(45056, 100352, 20275.2, 3);
    const struct {
        int columns;
        bool bar, bytes, rate, left;
    } cases[] = {
        {200, true, true, true, true},   {80, true, true, true, true},
        {40, true, false, true, true},   {30, true, false, false, true},
        {20, true, false, false, false}, {10, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.columns) + " columns");
        const std::string line = ProgressLine(figures, c.columns);
        EXPECT_NE(line.find(" 44%"), std::string::npos) << line;
        EXPECT_EQ(line.find('[') != std::string::npos, c.bar) << line;
        EXPECT_EQ(line.find("45056/100352 bytes") != std::string::npos, c.bytes) << line;
        EXPECT_EQ(line.find("19.8 KiB/s") != std::string::npos, c.rate) << line;
        EXPECT_EQ(line.find("0:03 left") != std::string::npos, c.left) << line;
    }
    // A full bar says nothing of time left.
    const std::string full = ProgressLine(Figures(100352, 100352, 20275.2, 0), 200);
    EXPECT_NE(full.find("[##################################################] 100%"),
              std::string::npos)
        << full;
    EXPECT_EQ(full.find("left"), std::string::npos) << full;
}

TEST(PollingLine, CountsTheAttemptsWithinTheWidth) {
    EXPECT_EQ(PollingLine(7, 30, 80), "polling 7/30");
    EXPECT_EQ(PollingLine(30, 30, 8), "polling");
    EXPECT_EQ(PollingLine(1, 30, 1), "");
}

std::vector<BYTE> Frame(std::vector<BYTE> bytes) {
    return bytes;
}

// A device's line on a terminal is cut to the width by the columns its characters take (two
// for a Chinese one), never inside a character.
TEST(FitToColumns, CutsByColumnsAtCharacterBoundaries) {
    const struct {
        const char* text;
        int columns;
        const char* fitted;
    } cases[] = {
        {"COM5  done", 80, "COM5  done"},
        {"COM5  done", 6, "COM5 "},
        {"COM5  done", 1, ""},
        {"COM5  done", 0, ""},
        {"升级成功! (upgrade succeeded)", 80, "升级成功! (upgrade succeeded)"},
        {"升级成功! (upgrade succeeded)", 6, "升级"},  // a third would need 6 of the 5
        {"升级成功! (upgrade succeeded)", 8, "升级成"},
        {"升级成功! (upgrade succeeded)", 10, "升级成功!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " in " + std::to_string(c.columns));
        const std::string fitted = FitToColumns(c.text, c.columns);
        EXPECT_EQ(fitted, c.fitted);
        EXPECT_LE(TerminalWidthOf(fitted), std::max(c.columns - 1, 0));
    }
    EXPECT_EQ(TerminalWidthOf("升级成功! (ok)"), 14);
}

TEST(FrameTrace, ABlockFrameShowsItsNumberAndTheEndsOfItsPayload) {
    // A block frame: header, block byte 0x2C, 1,024 bytes counting up from 0, checksum.
    std::vector<BYTE> frame = {0x55, 0xAA, 0x34, 0x04, 0x06, 0x04, 0x2C};
    for (int i = 0; i < 1024; ++i) {
        frame.push_back(static_cast<BYTE>(i));
    }
    frame.push_back(0x9D);
    const std::string line =
        CFrameTrace::SentLine(frame.data(), static_cast<int>(frame.size()), 1032, 300);
    for (const char* part : {"-> TRANSFER", "seq 3", "len 1028", "block 300:",
                             "55 AA 34 04 06 04 2C | 00 01 02 03 .. FC FD FE FF | 9D"}) {
        EXPECT_NE(line.find(part), std::string::npos) << part << "\n" << line;
    }
    EXPECT_LT(line.size(), 160u) << line;
    EXPECT_EQ(line.find("written"), std::string::npos) << line;

    const std::string cut =
        CFrameTrace::SentLine(frame.data(), static_cast<int>(frame.size()), 12, 300);
    EXPECT_NE(cut.find("(only 12 of 1032 bytes written)"), std::string::npos) << cut;
}

TEST(FrameTrace, TheHeaderAndTheShortFramesShowWhole) {
    const std::vector<BYTE> header =
        Frame({0x55, 0xAA, 0x20, 0x0A, 0x06, 0x04, 0x00, 0x00, 0x01, 0x88, 0x00, 0x04, 0x00, 0xA5});
    EXPECT_NE(CFrameTrace::SentLine(header.data(), 14, 14, 0)
                  .find("header: 100352 bytes, blocks of 1024: 55 AA 20 0A 06 04 00 00 01 88 00 "
                        "04 00 A5"),
              std::string::npos);
    const std::vector<BYTE> query = Frame({0x55, 0xAA, 0x10, 0x03, 0x06, 0x03, 0x16});
    const std::string line = CFrameTrace::SentLine(query.data(), 7, 7, 0);
    EXPECT_NE(line.find("-> QUERY"), std::string::npos) << line;
    EXPECT_NE(line.find("seq 1"), std::string::npos) << line;
    EXPECT_NE(line.find("55 AA 10 03 06 03 16"), std::string::npos) << line;
}

TEST(FrameTrace, ARefusedReplyIsShownRawWithWhy) {
    const struct {
        const char* name;
        std::vector<BYTE> reply;
        DWORD received;
        int result;
        const char* expected;
    } cases[] = {
        {"accepted",
         {0x55, 0xAA, 0x10, 0x04, 0x46, 0x03, 0x01, 0x50},
         8,
         2,
         "8/8 bytes  55 AA 10 04 46 03 01 50  accepted, result 2"},
        {"nothing",
         {0, 0, 0, 0, 0, 0, 0, 0},
         0,
         -1,
         "0/8 bytes  refused: no reply within the time-out"},
        {"noise",
         {0x13, 0x55, 0xAA, 0, 0, 0, 0, 0},
         3,
         -1,
         "3/8 bytes  13 55 AA  refused: no 55 AA at its start"},
        {"another command's",
         {0x55, 0xAA, 0x10, 0x04, 0x46, 0x04, 0x01, 0x50},
         8,
         -1,
         "refused: not the reply to this command"},
        {"short",
         {0x55, 0xAA, 0x10, 0x04, 0x46, 0x03, 0, 0},
         6,
         2,
         "accepted, result 2 (short: the missing bytes read as 0)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string line = CFrameTrace::ReplyLine(MODEL_ORVIK, CMD_QUERY | REPLY_FLAG,
                                                        c.reply.data(), 8, c.received, c.result);
        EXPECT_NE(line.find("<- QUERY"), std::string::npos) << line;
        EXPECT_NE(line.find(c.expected), std::string::npos) << line;
    }
}

// A block number beyond 255 is counted from the frames, a resend keeping its number.
TEST(FrameTrace, CountsBlocksPastTheirLowByte) {
    std::vector<std::string> lines;
    CFrameTrace trace([&](const std::string& line) { lines.push_back(line); });
    std::vector<BYTE> header = {0x55, 0xAA, 0x20, 0x0A, 0x06, 0x04, 0, 0, 0, 0, 0, 4, 0, 0};
    trace.OnFrameSent(header.data(), 14, 14);
    std::vector<BYTE> block(1032, 0);
    block[0] = 0x55;
    block[1] = 0xAA;
    block[4] = 0x06;
    block[5] = 0x04;
    for (int number = 1; number <= 257; ++number) {
        block[6] = static_cast<BYTE>(number);
        trace.OnFrameSent(block.data(), 1032, 1032);
        if (number == 257) {
            trace.OnFrameSent(block.data(), 1032, 1032);  // sent again
        }
    }
    ASSERT_EQ(lines.size(), 259u);
    EXPECT_NE(lines[256].find("block 256:"), std::string::npos) << lines[256];
    EXPECT_NE(lines[257].find("block 257:"), std::string::npos) << lines[257];
    EXPECT_NE(lines[258].find("block 257:"), std::string::npos) << lines[258];
    EXPECT_NE(lines[0].find(" ms  -> TRANSFER"), std::string::npos) << lines[0];
}

}  // namespace

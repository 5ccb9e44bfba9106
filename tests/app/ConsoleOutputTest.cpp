// The console's live line laid out for a width, and the lines of the frame trace.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/console/FrameTrace.h"
#include "app/console/ProgressLine.h"
#include "protocol/Frames.h"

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

// The bar's width depends on the terminal's alone: from 0 % to 100 %, as the counts grow, the
// rate comes and the time left goes, it neither shifts nor changes its width.
TEST(ProgressLine, TheBarKeepsOneWidthFromStartToEnd) {
    for (const unsigned long length : {3000ul, 100352ul, 524288ul}) {
        for (int columns = 12; columns <= 200; ++columns) {
            SCOPED_TRACE(std::to_string(length) + " bytes at " + std::to_string(columns) +
                         " columns");
            std::size_t width = std::string::npos;
            for (unsigned long done = 0; done <= length; done += length / 97 + 1) {
                const double seconds = 0.3 + done / 5000.0;
                for (const unsigned long shown : {done, length}) {
                    const std::string line =
                        ProgressLine(FiguresOf(shown, length, shown == 0 ? 0 : seconds), columns);
                    const std::size_t close = line.find("] ");
                    const std::size_t bar =
                        line[0] == '[' && close != std::string::npos ? close : std::string::npos;
                    if (width == std::string::npos) {
                        width = bar;
                    }
                    EXPECT_EQ(bar, width) << line;
                    EXPECT_LE(TerminalWidthOf(line), columns - 1) << line;
                }
            }
        }
    }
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

// A row's label too long for its column keeps its end, in whole characters: a cut inside one
// would send the terminal a piece of a character.
TEST(CutLeft, KeepsWholeCharactersFromTheEnd) {
    const struct {
        const char* text;
        int columns;
        const char* cut;
    } cases[] = {
        {"COM5", 6, "COM5"},
        {"/dev/serial/by-id/usb-FTDI-port0", 12, "...TDI-port0"},
        {"/dev/ttyUSB0", 3, "SB0"},
        {"/dev/端口甲乙", 13, "/dev/端口甲乙"},  // thirteen columns in seventeen bytes
        {"/dev/端口甲乙", 8, "...甲乙"},         // a third would need 6 of the 5
        {"/dev/端口甲乙", 3, "乙"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " in " + std::to_string(c.columns));
        const std::string cut = CutLeft(c.text, c.columns);
        EXPECT_EQ(cut, c.cut);
        EXPECT_LE(TerminalWidthOf(cut), c.columns);
    }
}

// Widths as the terminal's character table gives them, not from the length of a character's
// UTF-8 form: three bytes may take one column or two, two bytes none.
TEST(TerminalWidthOf, TakesEachCharactersColumns) {
    const struct {
        const char* text;
        int columns;
    } cases[] = {
        {"plain", 5},
        {"升级", 4},             // wide, three bytes each
        {"\u20ac 5 \u2713", 5},  // the euro and a tick: three bytes each, one column
        {"e\u0301t\u00e9", 3},   // a combining accent takes none; a precomposed one is one
        {"\uff21\uff22", 4},     // fullwidth Latin letters
        {"\U0001f600", 2},       // an emoji, four bytes
        {"a\xff"
         "b",
         3},  // a byte that is not UTF-8 (shown escaped) takes one
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(TerminalWidthOf(c.text), c.columns);
    }
    // The accent goes with the character before it, taking no column of its own.
    EXPECT_EQ(FitToColumns("ae\u0301b", 3), "ae\u0301");
}

// A status line on a terminal is folded at its spaces into rows that fit, nothing left out.
TEST(FoldToColumns, FoldsAtSpacesAndKeepsEveryCharacter) {
    const struct {
        const char* text;
        int columns;
        const char* folded;
    } cases[] = {
        {"sending 100352 bytes in 98 blocks", 80, "sending 100352 bytes in 98 blocks"},
        {"sending 100352 bytes in 98 blocks", 21, "sending 100352 bytes\nin 98 blocks"},
        {"开始升级 (sending 100352 bytes in 98 blocks)", 40,
         "开始升级 (sending 100352 bytes in 98\nblocks)"},
        {"/a/very/long/path/name.hex: Intel HEX", 12, "/a/very/lon\ng/path/name\n.hex: Intel\nHEX"},
        {"升级成功!", 4, "升\n级\n成\n功!"},
        {"", 40, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " in " + std::to_string(c.columns));
        const std::string folded = FoldToColumns(c.text, c.columns);
        EXPECT_EQ(folded, c.folded);
        for (std::size_t start = 0; start <= folded.size();) {
            const std::size_t end = std::min(folded.find('\n', start), folded.size());
            EXPECT_LE(TerminalWidthOf(folded.substr(start, end - start)), c.columns - 1);
            start = end + 1;
        }
    }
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
    using Role = CFrameTrace::ReplyRole;
    const struct {
        const char* name;
        int expectedCommand;
        std::vector<BYTE> reply;
        DWORD received;
        int result;
        Role role;
        const char* expected;
    } cases[] = {
        {"accepted",
         CMD_QUERY | REPLY_FLAG,
         {0x55, 0xAA, 0x10, 0x04, 0x46, 0x03, 0x01, 0x50},
         8,
         2,
         Role::kReply,
         "<- QUERY    8/8 bytes  55 AA 10 04 46 03 01 50  accepted, result 2"},
        {"nothing",
         CMD_QUERY | REPLY_FLAG,
         {0, 0, 0, 0, 0, 0, 0, 0},
         0,
         -1,
         Role::kReply,
         "0/8 bytes  refused: no reply within the time-out"},
        {"noise",
         CMD_QUERY | REPLY_FLAG,
         {0x13, 0x55, 0xAA, 0, 0, 0, 0, 0},
         3,
         -1,
         Role::kReply,
         "3/8 bytes  13 55 AA  refused: no 55 AA at its start"},
        {"another command's",
         CMD_QUERY | REPLY_FLAG,
         {0x55, 0xAA, 0x10, 0x04, 0x46, 0x04, 0x01, 0x50},
         8,
         -1,
         Role::kReply,
         "refused: not the reply to this command"},
        {"a poll's, cut before its data byte",
         CMD_QUERY | REPLY_FLAG,
         {0x55, 0xAA, 0x10, 0x04, 0x46, 0x03, 0, 0},
         6,
         2,
         Role::kReply,
         "accepted, result 2 (cut short before its data byte, which reads as 0)"},
        {"a block's, its checksum missing",
         CMD_TRANSFER | REPLY_FLAG,
         {0x55, 0xAA, 0x10, 0x04, 0x46, 0x04, 0x07, 0},
         7,
         2,
         Role::kBlock,
         "accepted, result 2 (short: the missing bytes read as 0)"},
        // The run takes no acknowledgement from it: the trace says so rather than "accepted".
        {"a block's, cut before its data byte",
         CMD_TRANSFER | REPLY_FLAG,
         {0x55, 0xAA, 0x10, 0x04, 0x46, 0x04, 0, 0},
         6,
         2,
         Role::kBlock,
         "55 AA 10 04 46 04  cut short before its data byte: not an acknowledgement"},
        // The final wait needs no reply: silence there is how a run ends.
        {"the final wait, silent",
         CMD_QUERY | REPLY_FLAG,
         {0, 0, 0, 0, 0, 0, 0, 0},
         0,
         -1,
         Role::kFinalWait,
         "<- QUERY    0/8 bytes  final wait over: no reply expected, none came"},
        {"the final wait, answered",
         CMD_QUERY | REPLY_FLAG,
         {0x55, 0xAA, 0x10, 0x04, 0x46, 0x03, 0x01, 0x50},
         8,
         2,
         Role::kFinalWait,
         "final wait over: no reply expected, this one (result 2) left unused"},
        {"the final wait, noise",
         CMD_QUERY | REPLY_FLAG,
         {0x13, 0, 0, 0, 0, 0, 0, 0},
         1,
         -1,
         Role::kFinalWait,
         "13  final wait over: no reply expected, these bytes ignored"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ReplyDetail detail =
            DescribeReply(MODEL_ORVIK, c.expectedCommand, c.reply.data(), 1, c.received);
        const std::string line = CFrameTrace::ReplyLine(MODEL_ORVIK, c.expectedCommand,
                                                        c.reply.data(), detail, c.result, c.role);
        EXPECT_NE(line.find(c.expected), std::string::npos) << line;
        if (c.role != Role::kReply) {
            EXPECT_EQ(line.find("refused"), std::string::npos) << line;
        }
    }
}

// The trace tells a block's reply and the final wait's from what the run did: the frame it sent
// last, and the stage it told.
TEST(FrameTrace, KnowsABlocksReplyAndTheFinalWait) {
    std::vector<std::string> lines;
    CFrameTrace trace([&](const std::string& line) { lines.push_back(line); });
    std::vector<BYTE> block(1032, 0);
    block[0] = 0x55;
    block[1] = 0xAA;
    block[4] = 0x06;
    block[5] = 0x04;
    block[6] = 1;
    const std::vector<BYTE> cut = {0x55, 0xAA, 0x10, 0x04, 0x46, 0x04, 0, 0};
    trace.OnFrameSent(block.data(), 1032, 1032);
    trace.OnReplyReceived(MODEL_ORVIK, CMD_TRANSFER | REPLY_FLAG, cut.data(),
                          DescribeReply(MODEL_ORVIK, 0x4604, cut.data(), 1, 6), 2);
    const std::vector<BYTE> none(8, 0);
    trace.OnFinalWait();
    trace.OnReplyReceived(MODEL_ORVIK, CMD_QUERY | REPLY_FLAG, none.data(),
                          DescribeReply(MODEL_ORVIK, 0x4603, none.data(), 1, 0), -1);
    // A wait after that one is no final wait.
    trace.OnReplyReceived(MODEL_ORVIK, CMD_QUERY | REPLY_FLAG, none.data(),
                          DescribeReply(MODEL_ORVIK, 0x4603, none.data(), 1, 0), -1);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[1].find("not an acknowledgement"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("final wait over: no reply expected"), std::string::npos) << lines[2];
    EXPECT_NE(lines[3].find("refused: no reply within the time-out"), std::string::npos)
        << lines[3];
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

// Outside text on its way to a terminal: every control character and every byte that is not
// UTF-8 written out, everything else as it came.
#include <gtest/gtest.h>

#include <string>

#include "app/console/TerminalText.h"

namespace {

TEST(TerminalTextTest, ControlsAndBadBytesAreWrittenOutTheRestStays) {
    const struct {
        const char* name;
        std::string text;
        std::string shown;
    } cases[] = {
        {"plain", "FT232R USB UART A50285BI", "FT232R USB UART A50285BI"},
        {"empty", "", ""},
        {"Chinese file name", "固件 v2.bin", "固件 v2.bin"},
        {"four-byte UTF-8", "\xF0\x9F\x94\x8C plug", "\xF0\x9F\x94\x8C plug"},
        {"a Windows device name keeps its backslashes", "\\\\.\\COM3", "\\\\.\\COM3"},
        {"clear screen", "A5\x1b[2J", "A5\\x1b[2J"},
        {"retitle", "\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
        {"a forged line", "A1\nCOM9     /dev/ttyUSB9  succeeded",
         "A1\\nCOM9     /dev/ttyUSB9  succeeded"},
        {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
        {"NUL", std::string("a\0b", 3), "a\\x00b"},
        {"DEL", "a\x7f", "a\\x7f"},
        {"C1 CSI as UTF-8",
         "a\xC2\x9B"
         "2J",
         "a\\u009b2J"},
        {"the last C1 and the first after it", "\xC2\x9F\xC2\xA0", "\\u009f\xC2\xA0"},
        {"a stray continuation byte", "a\x80z", "a\\x80z"},
        {"a raw C1 byte (Latin-1 CSI)",
         "\x9b"
         "2J",
         "\\x9b2J"},
        {"Latin-1", "caf\xE9", "caf\\xe9"},
        {"cut short at the end", "ok\xE5\x9B", "ok\\xe5\\x9b"},
        {"cut short before ASCII", "\xE5\x9Bz", "\\xe5\\x9bz"},
        {"overlong slash", "\xC0\xAF", "\\xc0\\xaf"},
        {"overlong three bytes", "\xE0\x80\xAF", "\\xe0\\x80\\xaf"},
        {"a surrogate", "\xED\xA0\x80", "\\xed\\xa0\\x80"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"a byte that never leads", "\xFF\xFE", "\\xff\\xfe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string shown = SafeForTerminal(c.text);
        EXPECT_EQ(shown, c.shown);
        // Once safe, always the same: the writers may each pass a line through it.
        EXPECT_EQ(SafeForTerminal(shown), shown);
        for (const char byte : shown) {
            const auto value = static_cast<unsigned char>(byte);
            EXPECT_TRUE(value >= 0x20 && value != 0x7F) << static_cast<int>(value);
        }
    }
}

// For a terminal that takes ASCII alone, every byte beyond ASCII is written out too: a Chinese
// name reads as the bytes the shell would take for it, and nothing else changes.
TEST(TerminalTextTest, AnAsciiTerminalGetsEveryOtherByteWrittenOut) {
    const struct {
        const char* text;
        const char* shown;
    } cases[] = {
        {"fw.bin", "fw.bin"},
        {"固件.bin", "\\xe5\\x9b\\xba\\xe4\\xbb\\xb6.bin"},
        {"caf\xc3\xa9\x1b[2J", "caf\\xc3\\xa9\\x1b[2J"},
        {"\xc2\x9b"
         "31m",
         "\\xc2\\x9b31m"},                   // a C1 control, as its bytes
        {"cut \xe5\x9b", "cut \\xe5\\x9b"},  // not UTF-8
        {"\\\\.\\COM3", "\\\\.\\COM3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        const std::string shown = SafeForTerminal(c.text, TerminalCharset::kAscii);
        EXPECT_EQ(shown, c.shown);
        EXPECT_EQ(SafeForTerminal(shown, TerminalCharset::kAscii), shown);
        for (const char byte : shown) {
            const auto value = static_cast<unsigned char>(byte);
            EXPECT_TRUE(value >= 0x20 && value < 0x7F) << static_cast<int>(value);
        }
    }
    // The UTF-8 terminal keeps the name as it is.
    EXPECT_EQ(SafeForTerminal("固件.bin", TerminalCharset::kUtf8), "固件.bin");
}

}  // namespace

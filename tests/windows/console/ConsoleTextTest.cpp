// The console seam's writer on a console of the test's own, read back from its screen buffer: the
// characters as the console shows them, the live line redrawn in place with the console's
// virtual-terminal sequences and, where they are off, with the writer's own means.
#include <windows.h>
// After <windows.h>.
#include <gtest/gtest.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "platform/console.h"
#include "tests/support/PlatformDifference.h"

namespace {

class ConsoleTextTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
            saved_.push_back(GetStdHandle(which));
        }
        FreeConsole();
        ASSERT_TRUE(AllocConsole()) << GetLastError();
        // Read access too: a console's mode is read through the handle.
        handle_ =
            CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(handle_, INVALID_HANDLE_VALUE);
        console_ = _fdopen(_open_osfhandle(reinterpret_cast<intptr_t>(handle_), 0), "w");
        ASSERT_NE(console_, nullptr);
        ASSERT_TRUE(GetConsoleMode(handle_, &mode_));
    }
    void TearDown() override {
        if (console_ != nullptr) {
            std::fclose(console_);
        }
        FreeConsole();
        const DWORD which[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
        for (std::size_t i = 0; i < saved_.size(); ++i) {
            SetStdHandle(which[i], saved_[i]);
        }
    }

    // The console with its virtual-terminal processing on or off; false when it refuses.
    bool Sequences(bool on) {
        const DWORD mode = on ? mode_ | ENABLE_VIRTUAL_TERMINAL_PROCESSING
                              : mode_ & ~static_cast<DWORD>(ENABLE_VIRTUAL_TERMINAL_PROCESSING);
        return SetConsoleMode(handle_, mode | ENABLE_PROCESSED_OUTPUT) != FALSE;
    }
    void Write(const std::string& text) {
        ASSERT_TRUE(qplat::WriteText(console_, text.data(), text.size()));
    }
    // The rows from the top down to the cursor's, their trailing blanks cut.
    std::vector<std::wstring> Rows() const {
        CONSOLE_SCREEN_BUFFER_INFO info{};
        EXPECT_TRUE(GetConsoleScreenBufferInfo(handle_, &info));
        std::vector<std::wstring> rows;
        for (SHORT y = 0; y <= info.dwCursorPosition.Y; ++y) {
            std::wstring row(static_cast<std::size_t>(info.dwSize.X), L' ');
            DWORD read = 0;
            ReadConsoleOutputCharacterW(handle_, row.data(), info.dwSize.X, COORD{0, y}, &read);
            row.resize(read);
            row.erase(row.find_last_not_of(L' ') + 1);
            rows.push_back(row);
        }
        return rows;
    }

    std::vector<HANDLE> saved_;
    std::FILE* console_ = nullptr;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    DWORD mode_ = 0;
};

// What the console front-end writes, the same bytes on every console: its UTF-8 texts, a bar
// redrawn shorter, a line put above it, the bar closed, and a block of rows of which the middle
// one is redrawn by moving up and back down.
void WriteARun(const std::function<void(const std::string&)>& write) {
    write("等待响应 (waiting for the device)\n");
    write("\r[##########..........]  50%  512/1024 bytes\033[K");
    write("\r[####################] 100%\033[K");
    write("\r\033[K开始升级 (sending)\n");
    write("\r[####################] 100%\033[K");
    write("\n升级成功! (upgrade succeeded)\n");
    write("\rone\033[K\n\rtwo\033[K\n\rthree\033[K\n");
    write("\033[2A\rTWO, redrawn\033[K\033[2B\r");
    write("end\n");
}

// The rows WriteARun leaves, from the row it began on.
const std::vector<std::wstring> kRunRows = {
    L"等待响应 (waiting for the device)",
    L"开始升级 (sending)",
    L"[####################] 100%",
    L"升级成功! (upgrade succeeded)",
    L"one",
    L"TWO, redrawn",
    L"three",
    L"end",
    L"",
};

bool HasSequences(const std::vector<std::wstring>& rows) {
    for (const std::wstring& row : rows) {
        if (row.find(L'\x1b') != std::wstring::npos || row.find(L"[K") != std::wstring::npos) {
            return true;
        }
    }
    return false;
}

void ExpectRunRows(const std::vector<std::wstring>& rows) {
    EXPECT_EQ(rows.size(), kRunRows.size());
    for (std::size_t i = 0; i < std::min(rows.size(), kRunRows.size()); ++i) {
        EXPECT_TRUE(rows[i] == kRunRows[i]) << "row " << i;
    }
    EXPECT_FALSE(HasSequences(rows));
}

// A console without virtual-terminal processing (before Windows 10): the writer blanks and moves
// itself.
TEST_F(ConsoleTextTest, WithoutSequencesTheWriterRedrawsInPlace) {
    ASSERT_TRUE(Sequences(false));
    const std::size_t top = Rows().size() - 1;
    WriteARun([&](const std::string& text) { Write(text); });
    std::vector<std::wstring> rows = Rows();
    rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(top));
    ExpectRunRows(rows);
}

// A console that takes the sequences carries them out: they go to it as they are.
TEST_F(ConsoleTextTest, WithSequencesTheConsoleRedrawsInPlace) {
    if (!Sequences(true)) {
        GTEST_SKIP() << "this console takes no virtual-terminal sequences (before Windows 10)";
    }
    const std::size_t top = Rows().size() - 1;
    WriteARun([&](const std::string& text) { Write(text); });
    std::vector<std::wstring> rows = Rows();
    rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(top));
    if (HasSequences(rows)) {
        WINE_DEVIATION(
            "wine's console takes ENABLE_VIRTUAL_TERMINAL_PROCESSING but shows the "
            "sequences as characters; the program finds this out and redraws by "
            "itself (scripts/test-windows runs the console twin on a console)");
    }
    ExpectRunRows(rows);
}

}  // namespace

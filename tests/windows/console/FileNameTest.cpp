// Files by the names the program holds: UTF-8, whatever the ANSI code page (the test programs have
// no manifest, so theirs is the system's own), and a name in the ANSI code page as an older
// Windows gives the command line.
#include <windows.h>
// After <windows.h>.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/crtfile.h"

namespace {

// Checks that qplat opens and creates files whose names hold characters outside ASCII. The fixture
// makes a folder per test and puts files in it through the wide Windows calls, so the names on
// disk depend on no code page. Each test then hands qplat the same path as narrow bytes, converted
// by InCodePage, and compares the contents or the result. Paths recorded in made_ are what
// TearDown deletes.
class FileNameTest : public ::testing::Test {
  protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH];
        ASSERT_NE(GetTempPathW(MAX_PATH, temp), 0u);
        // The process id keeps test programs running at the same time out of each other's folder.
        folder_ = std::wstring(temp) + L"qintara-names-" + std::to_wstring(GetCurrentProcessId());
        ASSERT_TRUE(CreateDirectoryW(folder_.c_str(), nullptr)) << GetLastError();
    }
    void TearDown() override {
        // The files go first: RemoveDirectoryW removes only an empty folder.
        for (const std::wstring& file : made_) {
            DeleteFileW(file.c_str());
        }
        RemoveDirectoryW(folder_.c_str());
    }

    // Makes a file of the given wide name holding `bytes`; returns its full wide path.
    std::wstring Make(const std::wstring& name, const std::string& bytes) {
        const std::wstring path = folder_ + L"\\" + name;
        // Opened with no sharing, so the handle has to be closed before a test can open the file
        // again.
        const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
        DWORD written = 0;
        WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
        CloseHandle(file);
        made_.push_back(path);
        return path;
    }

    static std::string InCodePage(UINT codePage, const std::wstring& text, bool* exact = nullptr) {
        BOOL lost = FALSE;
        // WideCharToMultiByte fails for CP_UTF8 if it is given a lost-character flag, so that
        // argument is null there and `exact` comes out true.
        const bool utf8 = codePage == CP_UTF8;
        const int length = WideCharToMultiByte(codePage, 0, text.c_str(), -1, nullptr, 0, nullptr,
                                               utf8 ? nullptr : &lost);
        std::string out(static_cast<std::size_t>(length), '\0');
        WideCharToMultiByte(codePage, 0, text.c_str(), -1, out.data(), length, nullptr,
                            utf8 ? nullptr : &lost);
        // A length of -1 makes the call count and write the terminating null, which is cut here:
        // "é" in UTF-8 gives length 3 and leaves 2 bytes.
        out.resize(out.size() - 1);
        if (exact != nullptr) {
            *exact = !lost;
        }
        return out;
    }

    static std::string ReadAll(std::FILE* file) {
        std::string bytes;
        char buffer[256];
        size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
            bytes.append(buffer, n);
        }
        return bytes;
    }

    std::wstring folder_;
    std::vector<std::wstring> made_;
};

TEST_F(FileNameTest, AnImageNamedInUtf8Opens) {
    const std::wstring path = Make(L"固件-测试.bin", "image bytes");
    std::FILE* file = qplat::OpenRegularFile(InCodePage(CP_UTF8, path).c_str());
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(ReadAll(file), "image bytes");
    std::fclose(file);
}

TEST_F(FileNameTest, AnImageNamedInTheAnsiCodePageOpens) {
    const std::wstring path = Make(L"caf\u00e9.bin", "other bytes");
    bool exact = false;
    const std::string ansi = InCodePage(CP_ACP, path, &exact);
    // Goes on only if the bytes are invalid as UTF-8. In code page 1252 the é is the single byte
    // E9, which the following "." cannot continue, so the strict conversion returns 0.
    if (!exact ||
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, ansi.c_str(), -1, nullptr, 0) != 0) {
        GTEST_SKIP() << "the ANSI code page " << GetACP()
                     << " has no name for it that is not also UTF-8";
    }
    std::FILE* file = qplat::OpenRegularFile(ansi.c_str());
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(ReadAll(file), "other bytes");
    std::fclose(file);
}

TEST_F(FileNameTest, ANewFileTakesItsUtf8Name) {
    const std::wstring path = folder_ + L"\\回执.json";
    // Recorded before the write, so the file is removed even when an assertion ends the test
    // early.
    made_.push_back(path);
    std::string error;
    ASSERT_EQ(qplat::WriteNewFile(InCodePage(CP_UTF8, path).c_str(), "{}", 2, &error),
              qplat::NewFileResult::kWritten)
        << error;
    EXPECT_NE(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);
    // The name is now taken, so the same call must report that.
    EXPECT_EQ(qplat::WriteNewFile(InCodePage(CP_UTF8, path).c_str(), "{}", 2, &error),
              qplat::NewFileResult::kExists);
}

}  // namespace

// The console in the user's locale and under the shell's conventions: ASCII alone where the
// locale's character set is not UTF-8, the Chinese kept where it is; diagnostics under the
// program's name; the trace's last line and the summary's seconds after a success; the bar of
// one width on a terminal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/app/ChildProcess.h"
#include "tests/app/ConsoleFixture.h"
#include "tests/app/TerminalCapture.h"

namespace app_test {
namespace {

namespace fs = std::filesystem;

class ConsoleLocaleTest : public CConsoleFixture {};

std::string NonAsciiIn(const std::string& text) {
    std::string found;
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
            found += hex;
        }
    }
    return found;
}

// What each kind of output is in either locale: ASCII alone in the C locale (the meanings in
// place of the Chinese, a Chinese file name written as its bytes), both in a UTF-8 one.
TEST_F(ConsoleLocaleTest, ACLocaleGetsAsciiAndAUtf8LocaleTheChinese) {
    const std::string image = File("固件.bin", 3000);
    const std::string received = Path("received.bin");
    // A port whose device path is Chinese: a link to a terminal of the test's own.
    Terminal terminal(80);
    ASSERT_TRUE(terminal.Opened());
    fs::create_symlink(terminal.SlavePath(), dir_ / "端口");
    fs::create_symlink(dir_ / "端口", dir_ / "links" / "COM7");

    const struct {
        const char* name;
        std::vector<std::string> arguments;
        int exitCode;
        std::vector<std::string> ascii;  // in the C locale
        std::vector<std::string> utf8;   // in a UTF-8 locale
    } cases[] = {
        {"a success",
         {"--demo-unpaced", "--save-received", received, image},
         0,
         {"waiting for the device\n", "sending 3000 bytes in 3 blocks\n", "\nupgrade succeeded\n",
          "\\xe5\\x9b\\xba\\xe4\\xbb\\xb6.bin"},
         {"等待响应 (waiting for the device)", "开始升级 (sending 3000 bytes in 3 blocks)",
          "升级成功! (upgrade succeeded)", "固件.bin"}},
        {"a failure with why",
         {"--demo-unpaced", "--demo-fault", "no-ack", image},
         5,
         {"\nupgrade failed\n", "why: block 1 was not acknowledged"},
         {"升级失败! (upgrade failed)", "why: block 1 was not acknowledged"}},
        {"a file that cannot be opened",
         {"--demo-unpaced", Path("缺.bin")},
         2,
         {"cannot open the file\n", "qintara-upgrade: ", "\\xe7\\xbc\\xba.bin"},
         {"打开文件失败 (cannot open the file)", "缺.bin"}},
        {"--help", {"--help"}, 0, {"  0 upgraded\n", "  5 transfer failed\n"}, {"(升级成功!)"}},
        {"--version", {"--version"}, 0, {"\nQintara Upgrade\n"}, {"Qintara升级"}},
        {"--list-ports",
         {"--list-ports"},
         0,
         {"COM7     " + (dir_ / "").string() + "\\xe7\\xab\\xaf\\xe5\\x8f\\xa3"},
         {"COM7     " + (dir_ / "端口").string()}},
    };
    const std::vector<std::vector<std::string>> asciiLocales = {
        {"LC_ALL=C"},
        {"LC_ALL=POSIX"},
        {"LC_ALL", "LC_CTYPE", "LANG=C"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& locale : asciiLocales) {
            SCOPED_TRACE(locale.back());
            auto child = Start(c.arguments, locale);
            EXPECT_EQ(child->Wait(), c.exitCode) << child->Err();
            const std::string all = child->Out() + child->Err();
            EXPECT_EQ(NonAsciiIn(all), "") << all;
            for (const std::string& text : c.ascii) {
                EXPECT_NE(all.find(text), std::string::npos) << text << "\n" << all;
            }
        }
        auto child = Start(c.arguments, {"LC_ALL=C.UTF-8"});
        EXPECT_EQ(child->Wait(), c.exitCode) << child->Err();
        const std::string all = child->Out() + child->Err();
        for (const std::string& text : c.utf8) {
            EXPECT_NE(all.find(text), std::string::npos) << text << "\n" << all;
        }
    }
    // The device holds the image the C locale's run reported as upgraded.
    EXPECT_EQ(ContentsOf(received), ContentsOf(image));
}

// Errors before a run (files, folders, ports) come under the program's name, as the shell's
// tools write them; a run's results do not.
TEST_F(ConsoleLocaleTest, DiagnosticsBeforeARunBeginWithTheProgramsName) {
    const std::string image = File("fw.bin", 3000);
    const std::string notAFolder = File("plain", 1);
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        int exitCode;
        const char* diagnostic;  // after "qintara-upgrade: "
    } cases[] = {
        {"a file that cannot be opened",
         {"--demo-unpaced", Path("missing.bin")},
         2,
         "is not a readable regular file"},
        {"a receipts folder refused",
         {"--demo-unpaced", "--receipts", notAFolder + "/receipts", image},
         2,
         "receipts: "},
        {"no port chosen", {image}, 1, "no port given, and no USB serial adapter is plugged in"},
        {"one port twice",
         {"--port", "COM4", "--port", "\\\\.\\COM4", image},
         1,
         "are the same port"},
        {"no adapter for all-usb",
         {"--port", "all-usb", image},
         1,
         "--port all-usb: no USB serial adapter is plugged in"},
        {"several ports, a file that cannot be opened",
         {"--port", "COM4", "--port", "COM5", Path("missing.bin")},
         2,
         "is not a readable regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto child = Start(c.arguments);
        EXPECT_EQ(child->Wait(), c.exitCode) << child->Err();
        bool found = false;
        for (const std::string& line : Lines(child->Err())) {
            if (line.rfind("qintara-upgrade: ", 0) == 0 &&
                line.find(c.diagnostic) != std::string::npos) {
                found = true;
            }
        }
        EXPECT_TRUE(found) << child->Err();
    }
    // A run's outcome and its why line stay as they were.
    auto child = Start({"--demo-unpaced", "--demo-fault", "no-ack", image});
    EXPECT_EQ(child->Wait(), 5);
    EXPECT_EQ(child->Out().find("qintara-upgrade: "), std::string::npos) << child->Out();
    EXPECT_NE(child->Err().find("\nwhy: block 1 was not acknowledged"), std::string::npos)
        << child->Err();
    EXPECT_EQ(child->Err().find("qintara-upgrade: why"), std::string::npos) << child->Err();
}

// After a success the trace ends with the final wait, told as the wait that needs no reply, and
// the summary gives the run's seconds as --json does.
TEST_F(ConsoleLocaleTest, AVerboseSuccessEndsClearlyAndItsSecondsMatchTheJson) {
    const std::string image = File("fw.bin", 5000);
    auto child = Start({"-v", "--json", "--demo-unpaced", image});
    ASSERT_EQ(child->Wait(), 0) << child->Err();
    std::string lastTrace;
    std::string summary;
    for (const std::string& line : Lines(child->Err())) {
        if (line.find(" ms  ") != std::string::npos) {
            lastTrace = line;
        }
        if (line.rfind("5000 bytes in ", 0) == 0) {
            summary = line;
        }
    }
    EXPECT_NE(lastTrace.find("<- QUERY"), std::string::npos) << lastTrace;
    EXPECT_NE(lastTrace.find("final wait over: no reply expected, none came"), std::string::npos)
        << lastTrace;
    EXPECT_EQ(lastTrace.find("refused"), std::string::npos) << lastTrace;

    const QJsonObject object =
        QJsonDocument::fromJson(QByteArray::fromStdString(child->Out())).object();
    ASSERT_TRUE(object.contains("seconds")) << child->Out();
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f s", object["seconds"].toDouble());
    EXPECT_EQ(summary.rfind(std::string("5000 bytes in ") + seconds + " (sent at ", 0), 0u)
        << summary << "\n"
        << child->Out();
}

// On a terminal the bar keeps one width from 0 % to 100 %, and every line fits: the status lines
// are folded to the width as the bar is fitted to it.
TEST_F(ConsoleLocaleTest, TheBarKeepsOneWidthOnATerminal) {
    // Paced, so that the bar is drawn at many points of the transfer.
    const std::string image = File("fw.bin", 12 * 1024);
    for (const int columns : {40, 120}) {
        SCOPED_TRACE(std::to_string(columns) + " columns");
        const TerminalRun run = RunOnTerminal({"--demo", image}, columns);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        const std::string& output = run.output;
        std::vector<std::size_t> widths;
        std::vector<std::string> percents;
        for (std::string line : Lines(output)) {
            for (std::size_t start = 0; start <= line.size();) {
                const std::size_t end = std::min(line.find('\r', start), line.size());
                std::string segment = line.substr(start, end - start);
                start = end + 1;
                const std::size_t erase = segment.find("\033[K");
                if (erase != std::string::npos) {
                    segment.erase(erase);
                }
                EXPECT_LT(DisplayColumns(segment), columns) << segment;
                const std::size_t close = segment.find("] ");
                if (!segment.empty() && segment[0] == '[' && close != std::string::npos) {
                    widths.push_back(close);
                    percents.push_back(segment.substr(close + 2, 4));
                }
            }
        }
        ASSERT_GE(widths.size(), 3u) << output;
        EXPECT_EQ(percents.front(), "  0%") << output;
        EXPECT_EQ(percents.back(), "100%") << output;
        for (const std::size_t width : widths) {
            EXPECT_EQ(width, widths.front()) << output;
        }
    }
}

}  // namespace
}  // namespace app_test

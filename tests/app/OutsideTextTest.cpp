// What an adapter says of itself reaches the operator's terminal written out, never obeyed: a
// mocked adapter (umockdev) whose maker, product and serial number hold a screen clear, a
// window retitle and a newline that would forge a line of our own.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/app/ChildProcess.h"
#include "tests/app/ConsoleFixture.h"

namespace app_test {
namespace {

using namespace std::chrono_literals;

constexpr char kHostile[] = "hostile-adapter.umockdev";
// The adapter's strings as they are shown (tests/app/devices/hostile-adapter.umockdev holds
// them raw).
constexpr char kMakerShown[] = "Evil\\x1b]0;owned\\x07";
constexpr char kProductShown[] = "FT232R\\x1b[2J UART";
constexpr char kSerialShown[] = "A1\\nCOM9     /dev/ttyUSB9  forged";
constexpr char kSerial[] = "A1\nCOM9     /dev/ttyUSB9  forged";

// The bytes a terminal would obey: every control character but the newline that ends a line.
std::string ControlsIn(const std::string& text) {
    std::string found;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\n') || byte == 0x7F) {
            found += "\\x" + std::to_string(byte);
        }
    }
    return found;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The processes whose parent is `parent`: the program that umockdev-run started.
std::vector<pid_t> ChildrenOf(pid_t parent) {
    std::vector<pid_t> children;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
        return children;
    }
    while (const dirent* entry = ::readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) {
            continue;
        }
        std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent) {
            children.push_back(pid);
        }
    }
    ::closedir(proc);
    return children;
}

class OutsideTextTest : public CConsoleFixture {
  protected:
    void SetUp() override {
        CConsoleFixture::SetUp();
        if (UmockdevRun().empty()) {
            GTEST_SKIP() << "umockdev-run is not installed (scripts/install-deps has it)";
        }
    }

    std::unique_ptr<ChildProcess> StartOnHostileAdapter(const std::vector<std::string>& arguments,
                                                        std::vector<std::string> environment = {}) {
        // The mock's preload library opens and closes files below the thread sanitizer's sight.
        environment.push_back("TSAN_OPTIONS=report_bugs=0");
        return StartOnDevices({kHostile}, arguments, environment);
    }
};

// The port list: one line for the one adapter, its strings written out, nothing a terminal obeys.
TEST_F(OutsideTextTest, ThePortListWritesTheAdaptersStringsOut) {
    auto child = StartOnHostileAdapter({"--list-ports"});
    ASSERT_EQ(child->Wait(), 0) << child->Err();
    EXPECT_EQ(ControlsIn(child->Out()), "") << child->Out();
    const std::vector<std::string> lines = Lines(child->Out());
    ASSERT_EQ(lines.size(), 1u) << child->Out();
    for (const char* shown : {kMakerShown, kProductShown, kSerialShown}) {
        EXPECT_NE(lines[0].find(shown), std::string::npos) << shown << "\n" << lines[0];
    }
    // JSON keeps the strings as they are, escaped by JSON itself.
    auto json = StartOnHostileAdapter({"--list-ports", "--json"});
    ASSERT_EQ(json->Wait(), 0) << json->Err();
    EXPECT_EQ(ControlsIn(json->Out()), "");
    EXPECT_NE(json->Out().find(R"("serial": "A1\nCOM9     /dev/ttyUSB9  forged")"),
              std::string::npos)
        << json->Out();
    EXPECT_NE(json->Out().find(R"(Evil\u001b]0;owned\u0007)"), std::string::npos) << json->Out();
}

// The note that names the adapter a run picked, whether the run found it alone, by its serial
// number given on the command line, or by QINTARA_PORT; and the run's why line after it.
TEST_F(OutsideTextTest, ThePickedPortsNoteAndTheWhyLineWriteItOut) {
    const std::string image = File("fw.bin", 10);
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        std::vector<std::string> environment;
        std::string note;
    } cases[] = {
        {"the only adapter", {image}, {}, "the only USB serial adapter plugged in"},
        {"by its serial number",
         {"--port", std::string("usb:") + kSerial, image},
         {},
         std::string("port: usb:") + kSerialShown + " is COM101 ("},
        {"from the environment",
         {image},
         {std::string("QINTARA_PORT=usb:") + kSerial},
         std::string("port: QINTARA_PORT=usb:") + kSerialShown + " is COM101 ("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto child = StartOnHostileAdapter(c.arguments, c.environment);
        // The mocked node is no serial line: the run ends at the port.
        EXPECT_EQ(child->Wait(), 3) << child->Err();
        EXPECT_EQ(ControlsIn(child->Out() + child->Err()), "") << child->Err();
        EXPECT_NE(child->Err().find(c.note), std::string::npos) << child->Err();
        for (const char* shown : {kMakerShown, kProductShown, kSerialShown}) {
            EXPECT_NE(child->Err().find(shown), std::string::npos) << shown << "\n" << child->Err();
        }
        // No line begins with what the serial number would have forged.
        for (const std::string& line : Lines(child->Out() + child->Err())) {
            EXPECT_NE(line.rfind("COM9", 0), 0u) << line;
        }
    }
}

// Station mode: the board's lines (flashing, its result) name it by the adapter's serial number,
// written out; the forged line never appears as one.
TEST_F(OutsideTextTest, StationLinesWriteTheSerialNumberOut) {
    auto child = StartOnHostileAdapter({"--station", File("fw.bin", 10)});
    const bool ended = child->WaitForOutput("port-not-opened", 60s);
    for (const pid_t program : ChildrenOf(child->Pid())) {
        ::kill(program, SIGINT);
    }
    const int code = child->Wait();
    ASSERT_TRUE(ended) << child->Out() << child->Err();
    EXPECT_EQ(code, 130) << child->Err();
    EXPECT_EQ(ControlsIn(child->Out() + child->Err()), "") << child->Out() << child->Err();
    const std::string board = std::string("COM101 /dev/ttyUSB0 serial ") + kSerialShown;
    EXPECT_NE(child->Out().find(board + "  flashing"), std::string::npos) << child->Out();
    EXPECT_NE(child->Out().find(board + "  port-not-opened"), std::string::npos) << child->Out();
    for (const std::string& line : Lines(child->Out() + child->Err())) {
        EXPECT_NE(line.rfind("COM9", 0), 0u) << line;
    }
}

}  // namespace
}  // namespace app_test

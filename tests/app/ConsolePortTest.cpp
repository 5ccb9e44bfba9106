// The console run against ports that are not what they seem: the reason given when a device path
// cannot be opened, the user's own terminal refused as a port, and other programs that have the
// port open named before they can take the device's replies.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/app/ChildProcess.h"
#include "tests/support/Pty.h"

namespace app_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testsupport::Pty;
using testsupport::SameSettings;
using testsupport::UnusedCharDevice;
using testsupport::ViewLine;

// Single quotes for the shell; the paths used here hold none.
std::string Quoted(const std::string& s) {
    return "'" + s + "'";
}

class ConsolePortTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::temp_directory_path() /
               ("qintara-port-" + std::to_string(::getpid()) + "-" + info->name());
        fs::remove_all(dir_);
        for (const char* sub : {"links", "home", "run"}) {
            fs::create_directories(dir_ / sub);
        }
        // A run under another user's identity must reach its files.
        fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        image_ = File("fw.bin", 1500);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string File(const std::string& name, std::size_t size) {
        const fs::path path = dir_ / name;
        std::ofstream out(path, std::ios::binary);
        out << std::string(size, '\x5a');
        return path.string();
    }
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }

    std::vector<std::string> Environment() const {
        return {"QINTARA_NO_SYSTEM_PORTS=1", "QINTARA_PORT",
                "QINTARA_PORTS_DIR=" + (dir_ / "links").string(),
                "HOME=" + (dir_ / "home").string(), "XDG_RUNTIME_DIR=" + (dir_ / "run").string()};
    }

    // The program itself, or any other program with the same environment.
    std::unique_ptr<ChildProcess> Run(const std::string& program,
                                      const std::vector<std::string>& arguments) {
        auto child = std::make_unique<ChildProcess>(program, arguments, Environment());
        EXPECT_TRUE(child->Started());
        return child;
    }
    std::unique_ptr<ChildProcess> Upgrade(const std::vector<std::string>& arguments) {
        return Run(QINTARA_UPGRADE_EXE, arguments);
    }
    // A shell command line that runs the program with `arguments` (quoted here).
    std::string UpgradeCommand(const std::vector<std::string>& arguments) const {
        std::string command = Quoted(QINTARA_UPGRADE_EXE);
        for (const std::string& a : arguments) {
            command += ' ';
            command += Quoted(a);
        }
        return command;
    }

    fs::path dir_;
    std::string image_;
};

struct OpenCase {
    std::string name;
    std::string port;
    std::string why;           // expected in the explanation
    std::string hint;          // and this as well, when not empty
    bool asOtherUser = false;  // run under an unprivileged identity
};

TEST_F(ConsolePortTest, AFailedOpenOfADevicePathGivesItsOwnReason) {
    std::vector<OpenCase> cases = {
        {"absent device", Path("ttyUSB0"), Path("ttyUSB0") + ": no such device", ""},
        {"/dev/null", "/dev/null", "/dev/null is not a serial device", ""},
        {"regular file", File("plain.txt", 10), "plain.txt is not a serial device", ""},
    };

    // A device that another process holds: this test takes the lock.
    Pty held;
    ASSERT_FALSE(held.Path().empty());
    const int holder = open(held.Path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    cases.push_back({"held by another process", held.Path(),
                     held.Path() + " is in use by process " + std::to_string(getpid()), ""});

    // A node left behind by a device that is gone: only root can make one.
    const std::string stale = Path("ttyUSB9");
    if (const dev_t number = UnusedCharDevice();
        geteuid() == 0 && number != 0 && mknod(stale.c_str(), S_IFCHR | 0666, number) == 0) {
        cases.push_back({"stale node", stale, stale + ": the device is gone (unplugged?)", ""});
    } else {
        std::printf("note: no stale device node can be made here; the open of one is left out\n");
    }

    // Permission denied, with the hint that fits the device's group. Root opens anything, so
    // under root the runs take the identity of an unprivileged user.
    const bool root = geteuid() == 0;
    Pty dialout, uucp, rootOnly;
    auto deny = [&](Pty& pty, const char* group, mode_t mode, const std::string& why,
                    const std::string& hint) {
        ASSERT_FALSE(pty.Path().empty());
        const struct group* g = getgrnam(group);
        if (root && g == nullptr) {
            std::printf("note: no group %s here; that case is left out\n", group);
            return;
        }
        if (root) {
            ASSERT_EQ(chown(pty.Path().c_str(), 0, g->gr_gid), 0);
        }
        ASSERT_EQ(chmod(pty.Path().c_str(), mode), 0);
        cases.push_back(
            {std::string("permission: ") + group, pty.Path(), pty.Path() + why, hint, root});
    };
    if (root && access("/usr/bin/setpriv", X_OK) != 0) {
        std::printf("note: no setpriv here to run as another user; permission cases left out\n");
    } else if (root) {
        deny(dialout, "dialout", 0660, ": permission denied (the device's group is 'dialout')",
             "sudo usermod -aG dialout $USER");
        deny(uucp, "uucp", 0660, ": permission denied (the device's group is 'uucp')",
             "sudo usermod -aG uucp $USER");
        deny(rootOnly, "root", 0600, ": permission denied (only root may open it)",
             "no group gives access to it");
    } else {
        // As an ordinary user: a pty of one's own that only its group (tty) may use, when the
        // user is not in that group.
        std::printf("note: not root; only the group case of permission denied is run\n");
        struct stat st {};
        ASSERT_EQ(stat(dialout.Path().c_str(), &st), 0);
        std::vector<gid_t> mine(static_cast<std::size_t>(getgroups(0, nullptr)) + 1);
        mine.resize(
            static_cast<std::size_t>(getgroups(static_cast<int>(mine.size()), mine.data())));
        const struct group* g = getgrgid(st.st_gid);
        if (g != nullptr && st.st_gid != getgid() &&
            std::find(mine.begin(), mine.end(), st.st_gid) == mine.end()) {
            ASSERT_EQ(chmod(dialout.Path().c_str(), 0060), 0);
            cases.push_back({"permission: pty group", dialout.Path(),
                             dialout.Path() + ": permission denied (the device's group is '" +
                                 g->gr_name + "')",
                             std::string("sudo usermod -aG ") + g->gr_name});
        }
    }

    for (const OpenCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<ChildProcess> child;
        if (c.asOtherUser) {
            child = Run("/usr/bin/setpriv", {"--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                             "--", QINTARA_UPGRADE_EXE, "--port", c.port, image_});
        } else {
            child = Upgrade({"--port", c.port, image_});
        }
        EXPECT_EQ(child->Wait(60s), 3) << child->Err();
        EXPECT_NE(child->Out().find("打开串口失败!"), std::string::npos) << child->Out();
        EXPECT_NE(child->Err().find("why: "), std::string::npos) << child->Err();
        EXPECT_NE(child->Err().find(c.why), std::string::npos) << child->Err();
        if (!c.hint.empty()) {
            EXPECT_NE(child->Err().find(c.hint), std::string::npos) << child->Err();
        }
        // The temporary COM number the path was given is not what the user hears about.
        EXPECT_EQ(child->Err().find("no such port"), std::string::npos) << child->Err();
        EXPECT_EQ(child->Err().find("\\\\.\\COM"), std::string::npos) << child->Err();
    }
    close(holder);
}

// The terminal the program runs in is not a device: the frames would land on the screen and the
// terminal would be left raw. It is refused before anything is sent, and left as it was.
TEST_F(ConsolePortTest, TheProgramsOwnTerminalIsRefusedAsAPort) {
    Pty terminal;
    ASSERT_FALSE(terminal.Path().empty());
    const std::string slave = terminal.Path();
    const testsupport::LineView before = ViewLine(slave);
    ASSERT_TRUE(before.opened);
    const std::string run = UpgradeCommand({"--port", slave, image_});

    const struct {
        const char* name;
        std::string program;
        std::vector<std::string> arguments;
        std::string port;  // as the refusal names it
    } cases[] = {
        {"standard input", "/bin/sh", {"-c", "exec " + run + " <" + Quoted(slave)}, slave},
        {"standard output", "/bin/sh", {"-c", "exec " + run + " >" + Quoted(slave)}, slave},
        // A session of its own whose controlling terminal is the pty, with none of the standard
        // streams on it.
        {"controlling terminal",
         "/bin/sh",
         {"-c", "exec /usr/bin/setsid -c /bin/sh -c " + Quoted("exec \"$@\" </dev/null") + " sh " +
                    run + " <" + Quoted(slave)},
         slave},
        {"/dev/tty", QINTARA_UPGRADE_EXE, {"--port", "/dev/tty", image_}, "/dev/tty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.arguments.size() > 1 && c.arguments[1].find("setsid") != std::string::npos &&
            access("/usr/bin/setsid", X_OK) != 0) {
            std::printf("note: no setsid here; the controlling-terminal case is left out\n");
            continue;
        }
        auto child = Run(c.program, c.arguments);
        EXPECT_EQ(child->Wait(60s), 3) << child->Err();
        EXPECT_NE(
            child->Err().find("why: " + c.port + " is this program's own terminal, not a device"),
            std::string::npos)
            << child->Err();
        const testsupport::LineView after = ViewLine(slave);
        ASSERT_TRUE(after.opened);
        EXPECT_TRUE(SameSettings(before.settings, after.settings));
        EXPECT_EQ(after.exclusive, 0);
    }
    // Nothing was written to the terminal but what the program prints (no frame: no 55 AA).
    std::string seen;
    char buffer[512];
    const int flags = fcntl(terminal.Master(), F_GETFL);
    fcntl(terminal.Master(), F_SETFL, flags | O_NONBLOCK);
    for (ssize_t n; (n = read(terminal.Master(), buffer, sizeof buffer)) > 0;) {
        seen.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(seen.find("\x55\xAA"), std::string::npos);
}

// Several devices at once: who holds each port is seen in one look before the runs; the one
// held by another program is named, with its no-answer explained, the other is not.
TEST_F(ConsolePortTest, AnotherProgramWithOneOfSeveralPortsOpenIsNamed) {
    Pty held, free;
    ASSERT_FALSE(held.Path().empty());
    ASSERT_FALSE(free.Path().empty());
    auto coReader =
        Run("/bin/sh", {"-c", "exec 3<>\"$0\"; echo ready; exec sleep 600", held.Path()});
    ASSERT_TRUE(coReader->WaitForOutput("ready", 60s));
    const std::string who = "process " + std::to_string(coReader->Pid()) + " (sleep)";

    auto child = Upgrade({"--port", held.Path(), "--port", free.Path(), image_});
    EXPECT_EQ(child->Wait(180s), 4) << child->Err();
    const std::string& err = child->Err();
    const std::size_t warning = err.find("also open in " + who);
    ASSERT_NE(warning, std::string::npos) << err;
    EXPECT_EQ(err.find("also open in", warning + 1), std::string::npos) << err;
    EXPECT_NE(err.find("open in it now: " + who), std::string::npos) << err;
    EXPECT_EQ(err.find("open in it now:", err.find("open in it now:") + 1), std::string::npos)
        << err;
}

// A program that holds the port open without a lock reads what the device answers. It is named
// as soon as the port is open, and again in the explanation of a device that never answered.
TEST_F(ConsolePortTest, AnotherProgramWithThePortOpenIsNamed) {
    Pty device;
    ASSERT_FALSE(device.Path().empty());
    {
        // Nobody else but the device's own side, which (as a simulator does) holds the slave
        // open besides the master: no warning.
        const int deviceSide = open(device.Path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(deviceSide, 0);
        auto child = Upgrade({"--port", device.Path(), image_});
        ASSERT_TRUE(child->WaitForOutput("等待响应", 60s)) << child->Out() << child->Err();
        child->Signal(SIGINT);
        EXPECT_EQ(child->Wait(60s), 130);
        EXPECT_EQ(child->Err().find("warning:"), std::string::npos) << child->Err();
        close(deviceSide);
    }
    auto coReader =
        Run("/bin/sh", {"-c", "exec 3<>\"$0\"; echo ready; exec sleep 600", device.Path()});
    ASSERT_TRUE(coReader->WaitForOutput("ready", 60s));
    const std::string who = "process " + std::to_string(coReader->Pid());

    auto child = Upgrade({"--port", device.Path(), image_});
    EXPECT_EQ(child->Wait(180s), 4) << child->Err();
    EXPECT_NE(child->Out().find("下位机无响应!"), std::string::npos) << child->Out();
    const std::string& err = child->Err();
    const std::size_t warning = err.find("warning: " + device.Path() + " is also open in " + who);
    ASSERT_NE(warning, std::string::npos) << err;
    const std::string warningLine = err.substr(warning, err.find('\n', warning) - warning);
    EXPECT_NE(warningLine.find("ModemManager"), std::string::npos) << warningLine;
    EXPECT_NE(warningLine.find("brltty"), std::string::npos) << warningLine;
    const std::size_t why = err.find("why: no answer at all");
    ASSERT_NE(why, std::string::npos) << err;
    const std::string whyLine = err.substr(why, err.find('\n', why) - why);
    EXPECT_NE(whyLine.find("ModemManager"), std::string::npos) << whyLine;
    EXPECT_NE(whyLine.find("brltty"), std::string::npos) << whyLine;
    EXPECT_NE(whyLine.find(who), std::string::npos) << whyLine;

    // The port list names it too, for a port the link folder lists.
    fs::create_symlink(device.Path(), dir_ / "links" / "COM7");
    auto list = Upgrade({"--list-ports"});
    EXPECT_EQ(list->Wait(60s), 0) << list->Err();
    EXPECT_NE(list->Out().find("COM7     " + device.Path() + "  in use by " + who + " (sleep)"),
              std::string::npos)
        << list->Out();
}

}  // namespace
}  // namespace app_test

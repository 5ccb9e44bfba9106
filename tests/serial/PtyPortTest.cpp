// What only the termios driver on ptys does: no modem lines, only 8 data bits, exclusive open
// across processes, the line left as it was found, explanations of failed opens, a virtual
// hang-up, links that name a pty as COMn. What it shares with every line is in the serial
// contract suite.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/open_failure.h"
#include "platform/windows.h"
#include "tests/support/Event.h"
#include "tests/support/Pty.h"
#include "tests/support/TempDir.h"

namespace {

using testsupport::Event;

using testsupport::Pty;
using testsupport::SameSettings;
using testsupport::TempDir;
using testsupport::UnusedCharDevice;
using testsupport::ViewLine;

HANDLE OpenPath(const std::string& path, DWORD flags = FILE_FLAG_OVERLAPPED) {
    return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL | flags, nullptr);
}

// The user a child opens a port as where a line's exclusive mark must bind it, which it does not
// for root: "nobody" where the tests run as root, else this user, an ordinary one already.
class OrdinaryUser {
  public:
    // False where this runs as root and finds no such user.
    bool Exists() const { return !root_ || user_ != nullptr; }
    // Gives `path` to that user, so that it may open it.
    bool Own(const std::string& path) const {
        return !root_ || chown(path.c_str(), user_->pw_uid, user_->pw_gid) == 0;
    }
    // In a forked child: takes that user's identity; false when it could not.
    bool Become() const {
        return !root_ || (setgid(user_->pw_gid) == 0 && setuid(user_->pw_uid) == 0);
    }

  private:
    const bool root_ = geteuid() == 0;
    const passwd* const user_ = root_ ? getpwnam("nobody") : nullptr;
};

class PtyPort : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(pty_.Path().empty());
        port_ = OpenPath(pty_.Path());
        ASSERT_NE(port_, INVALID_HANDLE_VALUE) << GetLastError();
    }
    void TearDown() override {
        if (port_ != INVALID_HANDLE_VALUE) {
            CloseHandle(port_);
        }
    }
    Pty pty_;
    HANDLE port_ = INVALID_HANDLE_VALUE;
};

// A pty has no modem lines: the status shows none, and asking for their events is no error.
TEST_F(PtyPort, ReportsNoModemLines) {
    DWORD status = 0xff;
    ASSERT_TRUE(GetCommModemStatus(port_, &status));
    EXPECT_EQ(status, 0u);
    EXPECT_TRUE(SetCommMask(port_, EV_CTS | EV_RXCHAR));
}

// A pty holds only 8 data bits without parity; GetCommState tells the line's real state.
TEST_F(PtyPort, SettingsItCannotHoldAreReportedAsTheLineHasThem) {
    DCB dcb{};
    ASSERT_TRUE(GetCommState(port_, &dcb));
    dcb.ByteSize = 7;
    dcb.Parity = MARKPARITY;
    ASSERT_TRUE(SetCommState(port_, &dcb));
    ASSERT_TRUE(GetCommState(port_, &dcb));
    EXPECT_EQ(dcb.ByteSize, 8);
    EXPECT_EQ(dcb.Parity, NOPARITY);
}

TEST(PtyOpen, ExclusiveAcrossProcesses) {
    Pty pty;
    ASSERT_FALSE(pty.Path().empty());
    int ready[2];
    int go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        HANDLE h = OpenPath(pty.Path());
        const char ok = h != INVALID_HANDLE_VALUE ? 'y' : 'n';
        [[maybe_unused]] ssize_t w = write(ready[1], &ok, 1);
        char c;
        [[maybe_unused]] ssize_t r = read(go[0], &c, 1);
        _exit(0);
    }
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');
    HANDLE h = OpenPath(pty.Path());
    const DWORD error = GetLastError();
    const qplat::OpenFailure why = qplat::DescribeOpenFailure(pty.Path());
    [[maybe_unused]] ssize_t w = write(go[1], "x", 1);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(error, ERROR_ACCESS_DENIED);
    EXPECT_EQ(why.kind, qplat::OpenFailureKind::kInUse);
    EXPECT_EQ(why.holderPid, child);
    EXPECT_FALSE(why.holderName.empty());
    // Once the other process has gone, the port opens.
    h = OpenPath(pty.Path());
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    for (int fd : {ready[0], ready[1], go[0], go[1]}) {
        close(fd);
    }
}

// One look at the system's processes gives the holders of each port asked for: a process that
// has the pty's slave open holds it; one that also holds that pty's master is its device's side
// (a simulator) and does not; this process is never among them.
TEST(PtyOpen, OtherUsersOfManyPortsAtOnce) {
    Pty first, second, simulated, free;
    for (const Pty* pty : {&first, &second, &simulated, &free}) {
        ASSERT_FALSE(pty->Path().empty());
    }
    const int mine = open(free.Path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(mine, 0);
    int ready[2];
    int go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Holds the slaves of `first` and `second` only, and `simulated` with its master.
        close(first.Master());
        close(second.Master());
        const bool opened = open(first.Path().c_str(), O_RDWR | O_NOCTTY) >= 0 &&
                            open(second.Path().c_str(), O_RDWR | O_NOCTTY) >= 0 &&
                            open(simulated.Path().c_str(), O_RDWR | O_NOCTTY) >= 0;
        const char ok = opened ? 'y' : 'n';
        [[maybe_unused]] ssize_t w = write(ready[1], &ok, 1);
        char c;
        [[maybe_unused]] ssize_t r = read(go[0], &c, 1);
        _exit(0);
    }
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');
    const std::vector<std::vector<qplat::PortHolder>> users = qplat::OtherHoldersOfEach(
        {first.Path(), "/nonexistent/tty", second.Path(), simulated.Path(), free.Path()});
    const std::vector<qplat::PortHolder> one = qplat::OtherHoldersOf(second.Path());
    [[maybe_unused]] ssize_t w = write(go[1], "x", 1);
    int status = 0;
    waitpid(child, &status, 0);
    close(mine);
    for (int fd : {ready[0], ready[1], go[0], go[1]}) {
        close(fd);
    }
    ASSERT_EQ(users.size(), 5u);
    for (std::size_t held : {0u, 2u}) {
        ASSERT_EQ(users[held].size(), 1u) << held;
        EXPECT_EQ(users[held][0].pid, child);
        EXPECT_FALSE(users[held][0].name.empty());
    }
    EXPECT_TRUE(users[1].empty());
    EXPECT_TRUE(users[3].empty());  // the device's side
    EXPECT_TRUE(users[4].empty());  // this process
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].pid, child);
}

TEST(PtyOpen, MissingNotSerialAndForbiddenDevices) {
    HANDLE h = OpenPath("/dev/qintara-no-such-tty");
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(qplat::DescribeOpenFailure("/dev/qintara-no-such-tty").kind,
              qplat::OpenFailureKind::kNoSuchPort);
    h = OpenPath("/dev/null");
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_NE(qplat::DescribeOpenFailure("/dev/null").message.find("not a serial device"),
              std::string::npos);
    h = OpenPath("relative/ttyUSB0");
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    // A user without rights on the device: permission denied (root is let in, so drop it).
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to take another user's identity";
    }
    Pty pty;
    chmod(pty.Path().c_str(), 0600);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const passwd* nobody = getpwnam("nobody");
        if (!nobody || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) {
            _exit(3);
        }
        HANDLE c = OpenPath(pty.Path());
        if (c != INVALID_HANDLE_VALUE || GetLastError() != ERROR_ACCESS_DENIED) {
            _exit(1);
        }
        _exit(qplat::DescribeOpenFailure(pty.Path()).kind ==
                      qplat::OpenFailureKind::kPermissionDenied
                  ? 0
                  : 2);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 3) {
        GTEST_SKIP() << "no unprivileged user here";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A program that closes the port leaves the line as it found it: its settings back, and not
// exclusive, so that the next program (or the next run of this one) can open it.
TEST(PtyClose, TheLineIsLeftAsItWasFound) {
    Pty pty;
    ASSERT_FALSE(pty.Path().empty());
    {
        // As a terminal program leaves it: canonical input, echo, 9600 baud.
        const int fd = open(pty.Path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        termios t{};
        ASSERT_EQ(tcgetattr(fd, &t), 0);
        t.c_lflag |= ICANON | ECHO;
        t.c_oflag |= OPOST;
        cfsetspeed(&t, B9600);
        ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
        close(fd);
    }
    const testsupport::LineView before = ViewLine(pty.Path());
    ASSERT_TRUE(before.opened);
    ASSERT_EQ(before.exclusive, 0);

    HANDLE h = OpenPath(pty.Path());
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    const testsupport::LineView during = ViewLine(pty.Path());
    EXPECT_NE(during.exclusive, 0);  // exclusive while open (an ordinary user cannot even look)
    DCB dcb{};
    ASSERT_TRUE(GetCommState(h, &dcb));
    dcb.BaudRate = 115200;
    ASSERT_TRUE(SetCommState(h, &dcb));
    ASSERT_TRUE(CloseHandle(h));

    const testsupport::LineView after = ViewLine(pty.Path());
    ASSERT_TRUE(after.opened);
    EXPECT_EQ(after.exclusive, 0);
    EXPECT_TRUE(SameSettings(before.settings, after.settings));
    EXPECT_EQ(cfgetospeed(&after.settings), static_cast<speed_t>(B9600));
    EXPECT_NE(after.settings.c_lflag & ICANON, 0u);
}

// A line that was exclusive already when the port opened it stays so: its owner made it so.
TEST(PtyClose, ALineFoundExclusiveStaysExclusive) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "only root may open a line that is exclusive already";
    }
    Pty pty;
    ASSERT_FALSE(pty.Path().empty());
    const int owner = open(pty.Path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(owner, 0);
    ASSERT_EQ(ioctl(owner, TIOCEXCL), 0);
    HANDLE h = OpenPath(pty.Path());
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    ASSERT_TRUE(CloseHandle(h));
    int exclusive = 0;
    ASSERT_EQ(ioctl(owner, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 1);
    close(owner);
}

// An ordinary user (for whom exclusivity is binding) opens the same port run after run.
TEST(PtyClose, AnOrdinaryUserOpensThePortAgainAfterClosingIt) {
    Pty pty;
    ASSERT_FALSE(pty.Path().empty());
    const OrdinaryUser ordinary;
    if (!ordinary.Exists()) {
        GTEST_SKIP() << "no unprivileged user here";
    }
    ASSERT_TRUE(ordinary.Own(pty.Path()));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (!ordinary.Become()) {
            _exit(3);
        }
        for (int run = 0; run < 3; ++run) {
            HANDLE h = OpenPath(pty.Path());
            if (h == INVALID_HANDLE_VALUE) {
                _exit(10 + run);
            }
            CloseHandle(h);
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10 + n: the open of run n failed";
}

// The failure that the explanation gives is the one the open met, whichever thread made it.
TEST(PtyOpen, TheFailureDescribedIsTheOneTheOpenMet) {
    struct Case {
        std::string name;
        std::string path;
        qplat::OpenFailureKind kind;
        std::string message;
    };
    std::vector<Case> cases = {
        {"own terminal", "/dev/tty", qplat::OpenFailureKind::kOwnTerminal,
         "/dev/tty is this program's own terminal, not a device"},
        {"not a tty", "/dev/null", qplat::OpenFailureKind::kNotSerial,
         "/dev/null is not a serial device"},
    };
    TempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    const std::string stale = dir.Path() + "/ttyUSB9";
    if (const dev_t number = UnusedCharDevice();
        geteuid() == 0 && number != 0 && mknod(stale.c_str(), S_IFCHR | 0666, number) == 0) {
        // Looking at the node alone, it could be opened; the open says otherwise.
        cases.push_back({"stale node", stale, qplat::OpenFailureKind::kGone,
                         stale + ": the device is gone (unplugged?)"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HANDLE h = INVALID_HANDLE_VALUE;
        std::thread opener([&] { h = OpenPath(c.path); });
        opener.join();
        EXPECT_EQ(h, INVALID_HANDLE_VALUE);
        const qplat::OpenFailure why = qplat::DescribeOpenFailure(c.path);
        EXPECT_EQ(why.kind, c.kind);
        EXPECT_EQ(why.message, c.message);
    }
}

// A pty marked exclusive by a program that was killed keeps the mark while its other end lives:
// the open is refused as busy with no program holding the port, and the explanation says so and
// how to clear it, instead of blaming another program. (Root is not held by the mark: the open is
// made as an ordinary user.)
TEST(PtyOpen, APtyLeftExclusiveIsToldAsSuch) {
    Pty pty;
    ASSERT_FALSE(pty.Path().empty());
    const OrdinaryUser ordinary;
    if (!ordinary.Exists()) {
        GTEST_SKIP() << "no unprivileged user here";
    }
    ASSERT_TRUE(ordinary.Own(pty.Path()));
    // The program that marks it and is killed without a word.
    const pid_t marker = fork();
    ASSERT_GE(marker, 0);
    if (marker == 0) {
        const int fd = open(pty.Path().c_str(), O_RDWR | O_NOCTTY);
        _exit(fd >= 0 && ioctl(fd, TIOCEXCL) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(marker, &status, 0), marker);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    int result[2];
    ASSERT_EQ(pipe(result), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (!ordinary.Become()) {
            _exit(3);
        }
        HANDLE h = OpenPath(pty.Path());
        std::string report = h == INVALID_HANDLE_VALUE ? "refused\n" : "opened\n";
        const qplat::OpenFailure why = qplat::DescribeOpenFailure(pty.Path());
        report += std::to_string(static_cast<int>(why.kind)) + "\n" +
                  (why.leftExclusive ? "left" : "not left") + "\n" + why.message;
        [[maybe_unused]] ssize_t w = write(result[1], report.data(), report.size());
        _exit(0);
    }
    close(result[1]);
    std::string report;
    char buffer[512];
    for (ssize_t got; (got = read(result[0], buffer, sizeof buffer)) > 0;) {
        report.append(buffer, static_cast<std::size_t>(got));
    }
    close(result[0]);
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 3) {
        GTEST_SKIP() << "could not become an unprivileged user";
    }
    EXPECT_EQ(report, "refused\n" +
                          std::to_string(static_cast<int>(qplat::OpenFailureKind::kInUse)) +
                          "\nleft\n" + pty.Path() +
                          " is marked exclusive, but no program holds it (one that had it open "
                          "ended without clearing the mark); to clear it, restart the program "
                          "that made the pty");
}

// What each errno of a failed open means, and who may open a device that this user may not.
TEST(PtyOpen, EachOpenErrorHasItsMeaning) {
    const struct {
        DWORD error;
        int err;
        qplat::OpenFailureKind kind;
        const char* message;
    } errors[] = {
        {ERROR_FILE_NOT_FOUND, ENOENT, qplat::OpenFailureKind::kNoSuchPort, ": no such device"},
        {ERROR_FILE_NOT_FOUND, ENXIO, qplat::OpenFailureKind::kGone,
         ": the device is gone (unplugged?)"},
        {ERROR_FILE_NOT_FOUND, ENODEV, qplat::OpenFailureKind::kGone,
         ": the device is gone (unplugged?)"},
        {ERROR_FILE_NOT_FOUND, ENOTTY, qplat::OpenFailureKind::kNotSerial,
         " is not a serial device"},
        {ERROR_ACCESS_DENIED, EBUSY, qplat::OpenFailureKind::kInUse, " is in use by"},
        {ERROR_ACCESS_DENIED, EWOULDBLOCK, qplat::OpenFailureKind::kInUse, " is in use by"},
    };
    const std::string device = "/dev/qintara-no-such-tty";
    for (const auto& e : errors) {
        SCOPED_TRACE(e.err);
        const qplat::OpenFailure f = qplat::DescribeOpenError(device, e.error, e.err);
        EXPECT_EQ(f.kind, e.kind);
        EXPECT_EQ(f.message.rfind(device + e.message, 0), 0u) << f.message;
    }

    // Permission denied: the device's own group, or nobody but its owner and root.
    TempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    const std::string node = dir.Path() + "/ttyUSB0";
    std::ofstream(node).put('x');
    struct Access {
        const char* group;  // the node's group; nullptr: the user's own
        mode_t mode;
        std::string expected;  // the group named; empty: none
    };
    std::vector<Access> access;
    if (geteuid() == 0) {
        for (const char* g : {"dialout", "uucp"}) {
            if (getgrnam(g) != nullptr) {
                access.push_back({g, 0660, g});
                access.push_back({g, 0640, ""});  // the group may not write: joining it is no use
            }
        }
        access.push_back({"root", 0660, ""});
    } else if (const group* own = getgrgid(getgid()); own != nullptr && getgid() != 0) {
        access.push_back({nullptr, 0660, own->gr_name});
        access.push_back({nullptr, 0600, ""});
    }
    for (const Access& a : access) {
        SCOPED_TRACE(std::string(a.group ? a.group : "own group") + " " + std::to_string(a.mode));
        const gid_t gid = a.group ? getgrnam(a.group)->gr_gid : getgid();
        ASSERT_EQ(chown(node.c_str(), static_cast<uid_t>(-1), gid), 0);
        ASSERT_EQ(chmod(node.c_str(), a.mode), 0);
        const qplat::OpenFailure f = qplat::DescribeOpenError(node, ERROR_ACCESS_DENIED, EACCES);
        EXPECT_EQ(f.kind, qplat::OpenFailureKind::kPermissionDenied);
        EXPECT_EQ(f.group, a.expected);
        EXPECT_EQ(f.owner, getpwuid(geteuid())->pw_name);
        if (a.expected.empty()) {
            EXPECT_NE(f.message.find("only"), std::string::npos) << f.message;
        } else {
            EXPECT_NE(f.message.find("'" + a.expected + "'"), std::string::npos) << f.message;
        }
    }
}

TEST_F(PtyPort, VirtualHangupActsAsAnUnplug) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "TIOCVHANGUP needs root";
    }
    COMMTIMEOUTS waitForever{0, 0, 0, 0, 0};
    ASSERT_TRUE(SetCommTimeouts(port_, &waitForever));
    Event ev;
    OVERLAPPED ov{};
    ov.hEvent = ev.get();
    char buffer[4];
    DWORD n = 0;
    ASSERT_FALSE(ReadFile(port_, buffer, sizeof buffer, &n, &ov));
    const int fd = open(pty_.Path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ioctl(fd, TIOCVHANGUP), 0);
    close(fd);
    ASSERT_EQ(WaitForSingleObject(ev.get(), 10000), WAIT_OBJECT_0);
    EXPECT_FALSE(GetOverlappedResult(port_, &ov, &n, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_FALSE(WriteFile(port_, "x", 1, &n, &ov));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
}

TEST(PtyLinks, ALinkNamesAPtyAsComN) {
    Pty pty;
    ASSERT_FALSE(pty.Path().empty());
    const TempDir ports("qintara-ports");
    ASSERT_FALSE(ports.Path().empty());
    const std::string& dir = ports.Path();
    ASSERT_EQ(symlink(pty.Path().c_str(), (dir + "/COM7").c_str()), 0);
    setenv("QINTARA_PORTS_DIR", dir.c_str(), 1);
    setenv("QINTARA_NO_SYSTEM_PORTS", "1", 1);
    HANDLE h = OpenPath("\\\\.\\COM7");
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, "via-link", 8, &n, nullptr));
    EXPECT_EQ(pty.ReadString(8), "via-link");
    CloseHandle(h);
}

}  // namespace

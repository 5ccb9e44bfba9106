// The COM device map: the machine's serial devices as udev enumerates them (on a mocked device
// tree), the links folder, and in-process ports.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "platform/devmap.h"
#include "tests/app/ChildProcess.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DeviceMap : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qintara-devmap-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        fs::create_directories(root_ + "/links");
        setenv("QINTARA_PORTS_DIR", (root_ + "/links").c_str(), 1);
    }
    void TearDown() override { fs::remove_all(root_); }
    void Link(const std::string& name, const std::string& target) {
        ASSERT_EQ(symlink(target.c_str(), (root_ + "/links/" + name).c_str()), 0);
    }
    std::map<int, std::string> Map() {
        std::map<int, std::string> m;
        for (const auto& e : qplat::devmap::List()) {
            EXPECT_EQ(e.name, "COM" + std::to_string(e.number));
            EXPECT_EQ(e.valueName, e.device);
            m[e.number] = e.device;
        }
        return m;
    }
    std::string root_;
};

// Set in the copy of this test that runs inside the mocked device tree.
constexpr char kInTheMock[] = "QINTARA_TEST_IN_DEVICE_MOCK";

// The serial devices of a mocked /sys and /dev (tests/serial/devices/tty-kinds.umockdev: ttyS0
// to ttyS3 of which two are phantoms, one without a driver and one of unknown UART type, a
// device of each kind, names no rule knows and a device without a node). The test runs itself
// again under umockdev-run, which shows that tree to udev in place of the machine's.
TEST_F(DeviceMap, SystemDevicesFromUdevByRangesSkippingPhantoms) {
    if (std::getenv(kInTheMock) == nullptr) {
        const char* runner = "/usr/bin/umockdev-run";
        if (::access(runner, X_OK) != 0) {
            GTEST_SKIP() << "umockdev-run is not installed (scripts/install-deps has it)";
        }
        const std::string self = fs::read_symlink("/proc/self/exe").string();
        app_test::ChildProcess child(
            runner,
            {"-d", QINTARA_TEST_TTY_DEVICES, "--", self,
             "--gtest_filter=DeviceMap.SystemDevicesFromUdevByRangesSkippingPhantoms"},
            {std::string(kInTheMock) + "=1",
             app_test::AsanOptionsWith("verify_asan_link_order=0")});
        ASSERT_TRUE(child.Started());
        EXPECT_EQ(child.Wait(60s), 0) << child.Out() << child.Err();
        EXPECT_NE(child.Out().find("[  PASSED  ] 1 test"), std::string::npos) << child.Out();
        return;
    }
    // Inside the mock its devices are listed even where the machine's would be left out.
    ASSERT_EQ(std::string(std::getenv("QINTARA_NO_SYSTEM_PORTS")), "1");
    const std::map<int, std::string> expected = {
        {1, "/dev/ttyS0"},     {4, "/dev/ttyS3"},     {101, "/dev/ttyUSB0"},
        {204, "/dev/ttyACM3"}, {302, "/dev/ttyAMA1"}, {401, "/dev/rfcomm0"},
    };
    EXPECT_EQ(Map(), expected);
    // Numbers stay when another device goes.
    fs::remove(std::string(std::getenv("UMOCKDEV_DIR")) + "/dev/ttyUSB0");
    auto m = Map();
    EXPECT_EQ(m.count(101), 0u);
    EXPECT_EQ(m[204], "/dev/ttyACM3");
    // A link takes its number first, and its device is not listed again under its own.
    Link("COM1", "/dev/ttyACM3");
    m = Map();
    EXPECT_EQ(m[1], "/dev/ttyACM3");
    EXPECT_EQ(m.count(204), 0u);
    for (const auto& [n, device] : m) {
        EXPECT_NE(device, "/dev/ttyS0") << n;  // ttyS0 is not listed under another number
    }
}

TEST_F(DeviceMap, TheMachinesDevicesCanBeLeftOut) {
    setenv("QINTARA_NO_SYSTEM_PORTS", "1", 1);
    EXPECT_TRUE(qplat::devmap::List().empty());
}

TEST_F(DeviceMap, LinksAddAndOverrideButOnlyExactComNamesToDevices) {
    setenv("QINTARA_NO_SYSTEM_PORTS", "1", 1);
    Link("COM7", "/dev/null");
    Link("COM1", "/dev/zero");
    Link("COM10", "/dev/null");  // the same device again: listed once
    for (const char* bad : {"COM0", "COM1025", "com5", "COM05", "COMX", "COM3x", "xCOM3"}) {
        Link(bad, "/dev/null");
    }
    Link("COM6", "/nonexistent/pts/9");                   // dangling
    Link("COM8", "/etc/hostname");                        // not a device
    std::ofstream(root_ + "/links/COM9") << "/dev/null";  // not a link
    const auto m = Map();
    EXPECT_EQ(m.at(1), "/dev/zero");
    EXPECT_EQ(m.at(7), "/dev/null");
    for (int n : {0, 3, 5, 6, 8, 9, 10, 1024}) {
        EXPECT_EQ(m.count(n), 0u) << n;
    }
    EXPECT_EQ(m.size(), 2u);
}

TEST_F(DeviceMap, VirtualPortsTakeFreeNumbersAndResolve) {
    setenv("QINTARA_NO_SYSTEM_PORTS", "1", 1);
    Link("COM1", "/dev/zero");
    Link("COM2", "/dev/null");
    const int first = qplat::devmap::RegisterVirtual(0, "virtual:901");
    EXPECT_EQ(first, 3);  // COM1 and COM2 are links
    EXPECT_EQ(qplat::devmap::RegisterVirtual(2, "virtual:902"), 0);
    EXPECT_EQ(qplat::devmap::RegisterVirtual(1025, "virtual:902"), 0);
    EXPECT_EQ(qplat::devmap::RegisterVirtual(77, "virtual:902"), 77);
    for (const char* name : {"\\\\.\\COM77", "COM77", "com77", "\\\\.\\cOm77", "77"}) {
        const auto e = qplat::devmap::Resolve(name);
        ASSERT_TRUE(e) << name;
        EXPECT_EQ(e->device, "virtual:902");
    }
    EXPECT_FALSE(qplat::devmap::Resolve("COM077"));
    EXPECT_FALSE(qplat::devmap::Resolve("\\\\.\\COM78"));
    EXPECT_FALSE(qplat::devmap::Resolve("LPT1"));
    qplat::devmap::UnregisterVirtual(77, "virtual:902");
    qplat::devmap::UnregisterVirtual(first, "virtual:901");
    EXPECT_FALSE(qplat::devmap::Find(77));
}

TEST(DeviceMapFolders, DefaultsAndOverride) {
    unsetenv("QINTARA_PORTS_DIR");
    setenv("HOME", "/home/u", 1);
    setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
    const std::vector<std::string> expected = {"/home/u/.local/share/qintara/ports",
                                               "/run/user/1000/qintara/ports"};
    EXPECT_EQ(qplat::devmap::LinkFolders(), expected);
    setenv("QINTARA_PORTS_DIR", "/tmp/p", 1);
    EXPECT_EQ(qplat::devmap::LinkFolders(), std::vector<std::string>{"/tmp/p"});
}

}  // namespace

// The COM device map over a fake /dev + /sys root and a links folder.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "platform/devmap.h"

namespace {

namespace fs = std::filesystem;

class DeviceMap : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qintara-devmap-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        fs::create_directories(root_ + "/dev");
        fs::create_directories(root_ + "/sys/bus/serial8250");
        fs::create_directories(root_ + "/links");
        // name, has a driver, uart type ("" = no type file)
        AddTty("ttyS0", true, "4");
        AddTty("ttyS1", false, "");  // phantom: no driver
        AddTty("ttyS2", true, "0");  // phantom: PORT_UNKNOWN
        AddTty("ttyS3", true, "");   // real, no type file
        AddTty("ttyUSB0", true, "");
        AddTty("ttyACM3", true, "");
        AddTty("ttyAMA1", true, "");
        AddTty("rfcomm0", true, "");
        AddTty("ttyUSB007", true, "");  // not a name the rule knows
        AddTty("tty0", true, "");
        AddTty("ttyfoo", true, "");
        fs::create_directories(root_ + "/sys/class/tty/ttyUSB5");  // no node in /dev
        setenv("QINTARA_DEVMAP_ROOT", root_.c_str(), 1);
        setenv("QINTARA_PORTS_DIR", (root_ + "/links").c_str(), 1);
        unsetenv("QINTARA_NO_SYSTEM_PORTS");
    }
    void TearDown() override {
        unsetenv("QINTARA_DEVMAP_ROOT");
        fs::remove_all(root_);
    }
    void AddTty(const std::string& name, bool driver, const std::string& type) {
        const std::string sys = root_ + "/sys/class/tty/" + name;
        fs::create_directories(sys + "/device");
        if (driver) {
            fs::create_directory_symlink(root_ + "/sys/bus/serial8250", sys + "/device/driver");
        }
        if (!type.empty()) {
            std::ofstream(sys + "/type") << type << "\n";
        }
        std::ofstream(root_ + "/dev/" + name).put('\0');
    }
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

TEST_F(DeviceMap, SystemDevicesByRangesSkippingPhantoms) {
    const std::map<int, std::string> expected = {
        {1, root_ + "/dev/ttyS0"},     {4, root_ + "/dev/ttyS3"},     {101, root_ + "/dev/ttyUSB0"},
        {204, root_ + "/dev/ttyACM3"}, {302, root_ + "/dev/ttyAMA1"}, {401, root_ + "/dev/rfcomm0"},
    };
    EXPECT_EQ(Map(), expected);
    // Numbers stay when another device goes.
    fs::remove(root_ + "/dev/ttyUSB0");
    auto m = Map();
    EXPECT_EQ(m.count(101), 0u);
    EXPECT_EQ(m[204], root_ + "/dev/ttyACM3");

    setenv("QINTARA_NO_SYSTEM_PORTS", "1", 1);
    EXPECT_TRUE(qplat::devmap::List().empty());
}

TEST_F(DeviceMap, LinksAddAndOverrideButOnlyExactComNamesToDevices) {
    Link("COM7", "/dev/null");
    Link("COM1", "/dev/zero");   // overrides ttyS0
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
    EXPECT_EQ(m.at(4), root_ + "/dev/ttyS3");
    // ttyS0 is not listed under another number either.
    for (const auto& [n, device] : m) {
        EXPECT_NE(device, root_ + "/dev/ttyS0");
    }
}

TEST_F(DeviceMap, VirtualPortsTakeFreeNumbersAndResolve) {
    Link("COM2", "/dev/null");
    const int first = qplat::devmap::RegisterVirtual(0, "virtual:901");
    EXPECT_EQ(first, 3);  // COM1 ttyS0, COM2 the link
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

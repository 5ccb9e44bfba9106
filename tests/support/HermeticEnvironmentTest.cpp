// The folders each test gets: its own, empty, and all that the device map and the simulator's
// ports folder look at, even when a test clears the variable that names the ports folder.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/devmap.h"
#include "tests/support/HermeticEnvironment.h"
#include "tools/devsim/PortsDir.h"

namespace {

namespace fs = std::filesystem;

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

bool Within(const std::string& path, const std::string& folder) {
    return path.compare(0, folder.size() + 1, folder + "/") == 0;
}

TEST(HermeticEnvironment, TheEnvironmentNamesTheTestsOwnEmptyFolders) {
    const testenv::Folders& f = testenv::Current();
    EXPECT_EQ(Env("HOME"), f.home);
    EXPECT_EQ(Env("XDG_RUNTIME_DIR"), f.runtime);
    EXPECT_EQ(Env("QINTARA_PORTS_DIR"), f.ports);
    for (const std::string& folder : {f.home, f.runtime, f.ports}) {
        ASSERT_TRUE(fs::is_directory(folder)) << folder;
        EXPECT_TRUE(fs::is_empty(folder)) << folder;
    }
    struct stat st {};
    ASSERT_EQ(::stat(f.runtime.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "a runtime folder is the user's alone";
    EXPECT_TRUE(qplat::devmap::List().empty()) << "no port but the test's own";
}

TEST(HermeticEnvironment, WithoutAPortsFolderTheLookupStaysInTheTestsFolders) {
    const testenv::Folders& f = testenv::Current();
    ::unsetenv("QINTARA_PORTS_DIR");
    for (const std::string& folder : qplat::devmap::LinkFolders()) {
        EXPECT_TRUE(Within(folder, f.home) || Within(folder, f.runtime)) << folder;
    }
    EXPECT_TRUE(Within(devsim::DefaultPortsDir(), f.runtime)) << devsim::DefaultPortsDir();
    // A link there is seen: the test's folders are the ones the program reads.
    const std::string links = f.home + "/.local/share/qintara/ports";
    fs::create_directories(links);
    ASSERT_EQ(::symlink("/dev/null", (links + "/COM9").c_str()), 0);
    const auto com9 = qplat::devmap::Find(9);
    ASSERT_TRUE(com9.has_value());
    EXPECT_EQ(com9->device, "/dev/null");
}

// Run twice: whichever runs second in the process finds the first one's folders gone and its
// changes to the environment undone; alone, or first, it has nothing to compare with.
class EarlierTest : public ::testing::TestWithParam<int> {
  protected:
    static inline std::string s_earlierHome;
};

TEST_P(EarlierTest, LeavesNothingBehind) {
    const testenv::Folders& f = testenv::Current();
    if (!s_earlierHome.empty()) {
        EXPECT_NE(s_earlierHome, f.home);
        EXPECT_FALSE(fs::exists(s_earlierHome)) << "the earlier test's folders were kept";
        EXPECT_EQ(Env("QINTARA_PORTS_DIR"), f.ports) << "the earlier test's change stands";
        EXPECT_TRUE(qplat::devmap::List().empty());
    }
    ASSERT_EQ(::symlink("/dev/null", (f.ports + "/COM3").c_str()), 0);
    ASSERT_TRUE(qplat::devmap::Find(3).has_value());
    ::setenv("QINTARA_PORTS_DIR", "/", 1);
    s_earlierHome = f.home;
}

INSTANTIATE_TEST_SUITE_P(Twice, EarlierTest, ::testing::Values(1, 2));

}  // namespace

#include "tests/support/HermeticEnvironment.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "tests/support/WindowsPosix.h"

namespace testenv {

namespace {

namespace fs = std::filesystem;

// Names the folder all of a run's folders live in. A child that the run starts again (a
// death test in the "threadsafe" style) inherits it and puts its own folders there, so that
// what the child cannot remove (it ends with _exit) goes with the parent's.
constexpr const char* kRootVariable = "QINTARA_TEST_ROOT";

std::string g_root;
bool g_ownsRoot = false;
Folders g_process;
Folders g_test;
const Folders* g_current = nullptr;

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "test environment: %s\n", what.c_str());
    std::abort();
}

void MakeFolder(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0) {
        Fail("cannot create " + path);
    }
}

Folders MakeFolders(const std::string& prefix) {
    std::string pattern = g_root + "/" + prefix + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        Fail("cannot create a folder in " + g_root);
    }
    Folders f{pattern + "/home", pattern + "/runtime", pattern + "/ports"};
    for (const std::string* folder : {&f.home, &f.runtime, &f.ports}) {
        MakeFolder(*folder);
    }
    return f;
}

void PointAt(const Folders& f) {
    ::setenv("HOME", f.home.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", f.runtime.c_str(), 1);
    ::setenv("QINTARA_PORTS_DIR", f.ports.c_str(), 1);
    ::setenv("QINTARA_NO_SYSTEM_PORTS", "1", 1);
    for (const char* name :
         {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
        ::unsetenv(name);
    }
    g_current = &f;
}

void RemoveFolders(const Folders& f) {
    std::error_code ignored;
    fs::remove_all(fs::path(f.home).parent_path(), ignored);
}

void RemoveRoot() {
    if (g_ownsRoot) {
        std::error_code ignored;
        fs::remove_all(g_root, ignored);
    }
}

// Fresh folders for each test, made before its fixture is built and removed after it is gone;
// between tests the process's own folders stand.
class PerTestFolders final : public ::testing::EmptyTestEventListener {
  public:
    void OnTestStart(const ::testing::TestInfo&) override {
        g_test = MakeFolders("test");
        PointAt(g_test);
    }
    void OnTestEnd(const ::testing::TestInfo&) override {
        PointAt(g_process);
        RemoveFolders(g_test);
    }
};

}  // namespace

void InstallHermeticEnvironment() {
    if (!g_root.empty()) {
        return;
    }
    std::error_code ec;
    if (const char* inherited = std::getenv(kRootVariable);
        inherited != nullptr && *inherited != '\0' && fs::is_directory(inherited, ec)) {
        g_root = inherited;
    } else {
#ifdef _WIN32
        const char* tmp = std::getenv("TEMP");
#else
        const char* tmp = std::getenv("TMPDIR");
#endif
        std::string pattern =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/qintara-test-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            Fail("cannot create a folder for the tests in " + pattern);
        }
        g_root = pattern;
        g_ownsRoot = true;
        ::setenv(kRootVariable, g_root.c_str(), 1);
        std::atexit(RemoveRoot);
    }
    g_process = MakeFolders("process");
    PointAt(g_process);
    ::testing::UnitTest::GetInstance()->listeners().Append(new PerTestFolders);
}

const Folders& Current() {
    return *g_current;
}

}  // namespace testenv

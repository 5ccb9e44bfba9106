// What the tests of the program run from outside share: a folder of the test's own for its files,
// ports folder, home and runtime folder, and the program started as a child process in it, seeing
// no serial port of the machine and no link but the test's own.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "tests/app/ChildProcess.h"
#include "tests/app/TerminalCapture.h"

namespace app_test {

class CConsoleFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        namespace fs = std::filesystem;
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::temp_directory_path() / ("qintara-" + std::string(info->test_suite_name()) +
                                            "-" + std::to_string(::getpid()) + "-" + info->name());
        // Empty, whatever a run before this one left under the same name.
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "links");
        fs::create_directories(dir_ / "home");
        fs::create_directories(dir_ / "run");
        fs::permissions(dir_ / "run", fs::perms::owner_all);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // A file of `size` bytes of a pattern that differs from block to block.
    std::string File(const std::string& name, std::size_t size) {
        const std::filesystem::path path = dir_ / name;
        std::ofstream out(path, std::ios::binary);
        for (std::size_t i = 0; i < size; ++i) {
            out.put(static_cast<char>((i * 7 + i / 1024) & 0xFF));
        }
        return path.string();
    }
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }
    static std::string ContentsOf(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    // The child's environment: this test's folders, a UTF-8 locale, none of the machine's ports
    // and no port chosen by the environment.
    std::vector<std::string> Environment() const {
        // A UTF-8 locale, whatever the machine's: the console's Chinese texts are written then.
        return {"LC_ALL=C.UTF-8",
                "QINTARA_NO_SYSTEM_PORTS=1",
                "QINTARA_PORT",
                "QINTARA_PORTS_DIR=" + (dir_ / "links").string(),
                "HOME=" + (dir_ / "home").string(),
                "XDG_RUNTIME_DIR=" + (dir_ / "run").string()};
    }
    // Environment() changed by the test's own entries ("NAME=value", or "NAME" to unset), which
    // replace the fixture's of the same name (a locale of its own, no ports folder).
    std::vector<std::string> Environment(const std::vector<std::string>& own) const {
        const auto nameOf = [](const std::string& entry) {
            return entry.substr(0, entry.find('='));
        };
        std::vector<std::string> all;
        for (const std::string& entry : Environment()) {
            const bool replaced = std::any_of(own.begin(), own.end(), [&](const std::string& o) {
                return nameOf(o) == nameOf(entry);
            });
            if (!replaced) {
                all.push_back(entry);
            }
        }
        all.insert(all.end(), own.begin(), own.end());
        return all;
    }
    // `environment` changes the child's environment further, as for Environment(own).
    std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& arguments,
                                        const std::vector<std::string>& environment = {},
                                        const ChildStreams& streams = {}) {
        auto child = std::make_unique<ChildProcess>(QINTARA_UPGRADE_EXE, arguments,
                                                    Environment(environment), streams);
        EXPECT_TRUE(child->Started());
        return child;
    }

    std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& arguments,
                                        const ChildStreams& streams) {
        return Start(arguments, {}, streams);
    }

    // What a run with its standard output on a terminal of the test's own (not its controlling
    // terminal) left: what the terminal received, the exit status and standard error.
    struct TerminalRun {
        std::string output;
        int exitCode = -1;
        std::string err;
    };
    TerminalRun RunOnTerminal(const std::vector<std::string>& arguments, int columns) {
        TerminalRun run;
        Terminal terminal(columns);
        EXPECT_TRUE(terminal.Opened());
        ChildStreams streams;
        streams.output = terminal.OpenSlave();
        EXPECT_GE(streams.output, 0);
        if (streams.output < 0) {
            return run;
        }
        auto child = Start(arguments, streams);
        ::close(streams.output);
        terminal.StartReading();
        run.exitCode = child->Wait();
        run.err = child->Err();
        run.output = terminal.Finish();
        return run;
    }

    // umockdev-run, which starts a program on a mocked device tree; "" when it is not installed.
    static std::string UmockdevRun() {
        for (const char* path : {"/usr/bin/umockdev-run", "/usr/local/bin/umockdev-run"}) {
            if (::access(path, X_OK) == 0) {
                return path;
            }
        }
        return {};
    }
    // The program on a mocked device tree made of these descriptions (tests/app/devices), which
    // stands in for the machine's /sys and /dev: its ports are listed, the machine's are not.
    // Null when umockdev-run is not installed. `environment` as for Start.
    std::unique_ptr<ChildProcess> StartOnDevices(const std::vector<std::string>& devices,
                                                 const std::vector<std::string>& arguments,
                                                 const std::vector<std::string>& environment = {}) {
        const std::string runner = UmockdevRun();
        if (runner.empty()) {
            return nullptr;
        }
        std::vector<std::string> line;
        for (const std::string& device : devices) {
            line.insert(line.end(), {"-d", std::string(QINTARA_TEST_DEVICES) + "/" + device});
        }
        line.push_back("--");
        line.push_back(QINTARA_UPGRADE_EXE);
        line.insert(line.end(), arguments.begin(), arguments.end());
        std::vector<std::string> all = Environment(environment);
        // The sanitizers' runtime wants to come first among the libraries; the mock's preload
        // library comes before it, harmlessly.
        all.push_back(AsanOptionsWith("verify_asan_link_order=0"));
        auto child = std::make_unique<ChildProcess>(runner, line, all);
        EXPECT_TRUE(child->Started());
        return child;
    }

    std::filesystem::path dir_;
};

}  // namespace app_test

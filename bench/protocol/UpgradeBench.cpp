// A whole 524,288-byte upgrade through a pty to the simulated device, unpaced and paced at
// 115,200 baud (bench/protocol/WholeRun.h says what is measured). The device runs in a process
// of its own, on a pty linked as a COM port in a ports folder of this run's own.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "bench/protocol/WholeRun.h"
#include "platform/beep.h"
#include "tests/support/TempDir.h"

namespace {

constexpr int kComNumber = 9;

// Starts the device on a pty linked as COM<kComNumber>; returns its pid, or -1.
pid_t StartDevice(const std::string& devsim, const std::string& portsDir, unsigned paceBaud) {
    int out[2];
    if (pipe(out) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        const std::string com = "COM" + std::to_string(kComNumber);
        const std::string pace = std::to_string(paceBaud);
        if (paceBaud > 0)
            execl(devsim.c_str(), devsim.c_str(), "--quiet", "--link", com.c_str(), "--ports-dir",
                  portsDir.c_str(), "--pace", pace.c_str(), static_cast<char*>(nullptr));
        else
            execl(devsim.c_str(), devsim.c_str(), "--quiet", "--link", com.c_str(), "--ports-dir",
                  portsDir.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    // The device prints its pty path once the link is in place.
    char line[256] = {};
    std::size_t used = 0;
    while (used < sizeof line - 1) {
        const auto got = read(out[0], line + used, 1);
        if (got <= 0 || line[used] == '\n')
            break;
        ++used;
    }
    close(out[0]);
    if (used == 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

bool RunOnce(const std::string& devsim, const std::string& portsDir, unsigned paceBaud) {
    const pid_t device = StartDevice(devsim, portsDir, paceBaud);
    if (device < 0) {
        std::fprintf(stderr, "cannot start %s\n", devsim.c_str());
        return false;
    }
    const bool success =
        wholerun::MeasureRun(paceBaud > 0 ? "paced 115200" : "unpaced", kComNumber, paceBaud);
    kill(device, SIGTERM);
    waitpid(device, nullptr, 0);
    return success;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string devsim = argc > 1 ? argv[1] : QINTARA_DEVSIM_PATH;
    const testsupport::TempDir ports("qintara-bench");
    if (ports.Path().empty())
        return 1;
    const std::string portsDir = ports.Path();
    setenv("QINTARA_PORTS_DIR", portsDir.c_str(), 1);
    setenv("QINTARA_NO_SYSTEM_PORTS", "1", 1);
    wholerun::FillImage();
    qplat::SetBeepPlayer([](DWORD, DWORD) { return true; });  // no sound device needed

    return RunOnce(devsim, portsDir, 0) && RunOnce(devsim, portsDir, 115200) ? 0 : 1;
}

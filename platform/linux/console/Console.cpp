#include "platform/console.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/crtfile.h"

namespace qplat {

bool IsTerminal(std::FILE* stream) {
    return stream != nullptr && ::isatty(::fileno(stream)) == 1;
}

int TerminalColumns(std::FILE* stream) {
    winsize size{};
    if (stream != nullptr && ::ioctl(::fileno(stream), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    return 80;
}

void SetInterruptHandler(std::function<void()> handler) {
    static std::once_flag started;
    static std::function<void()> g_handler;
    // Held while the handler runs, so that once this returns the old handler is not running
    // and whatever it refers to may go.
    static std::mutex mutex;
    {
        std::lock_guard lock(mutex);
        g_handler = std::move(handler);
    }
    std::call_once(started, [] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        // The signals wait for this thread in sigwait: no handler runs in signal context, so
        // the handler may take locks and call the platform.
        std::thread([set] {
            int count = 0;
            for (;;) {
                int signal = 0;
                if (sigwait(&set, &signal) != 0) {
                    continue;
                }
                std::lock_guard lock(mutex);
                // Without a handler, or at the second request, the process ends as it would
                // have without us.
                if (!g_handler || ++count > 1) {
                    std::_Exit(128 + signal);
                }
                g_handler();
            }
        }).detach();
    });
}

bool IsRegularFile(std::FILE* file) {
    struct stat info {};
    return file != nullptr && ::fstat(::fileno(file), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace qplat

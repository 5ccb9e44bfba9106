#include "platform/console.h"

#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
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

bool TakeUserLocale() {
    if (std::setlocale(LC_CTYPE, "") == nullptr) {
        return false;  // a locale that is not installed: the C locale stays, ASCII
    }
    const char* codeset = ::nl_langinfo(CODESET);
    return codeset != nullptr &&
           (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
}

int CharacterColumns(char32_t codePoint) {
    // wcwidth under a UTF-8 locale of its own: glibc gives every UTF-8 locale the widths of its
    // UTF-8 character map, and the process's own locale may be none (a test's, or C with the
    // text escaped to ASCII). uselocale changes this thread's locale only.
    static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    int columns = -1;
    if (utf8 != static_cast<locale_t>(0)) {
        const locale_t before = ::uselocale(utf8);
        columns = ::wcwidth(static_cast<wchar_t>(codePoint));
        ::uselocale(before);
    } else {
        columns = ::wcwidth(static_cast<wchar_t>(codePoint));
    }
    if (columns >= 0) {
        return columns;
    }
    // Controls take none; a character the table does not know is taken as one column.
    return codePoint < 0x20 || (codePoint >= 0x7F && codePoint < 0xA0) ? 0 : 1;
}

bool WriteText(std::FILE* stream, const char* text, std::size_t size) {
    if (stream == nullptr) {
        return false;
    }
    const int fd = ::fileno(stream);
    while (size > 0) {
        const ssize_t written = ::write(fd, text, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            // A file left non-blocking by whoever shares it: wait until it takes more.
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd ready{fd, POLLOUT, 0};
                ::poll(&ready, 1, -1);
                continue;
            }
            return false;
        }
        text += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

void PrepareStandardStreams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // The lowest free descriptor is taken, and the lower ones are open by now: this is fd.
        int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened < 0) {
            // No /dev/null (a bare chroot): a pipe whose other end is closed holds the place
            // as well, reading as end of file or failing to write.
            int ends[2];
            if (::pipe(ends) != 0) {
                continue;
            }
            const int keep = fd == STDIN_FILENO ? 0 : 1;
            opened = ends[keep];
            ::close(ends[1 - keep]);
        }
        if (opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
}

namespace {

// The handlers, each with a lock held while it runs, so that once a setter returns the old
// handler is not running and whatever it refers to may go.
std::mutex g_interruptLock;
std::function<void(int)> g_interruptHandler;
std::mutex g_resizeLock;
std::function<void()> g_resizeHandler;

// Blocks the signals in the calling thread (and so in every thread started after it) and takes
// them on a thread of its own in sigwait: no handler runs in signal context, so the handlers may
// take locks and call the platform, and no other thread's call is cut short by a signal.
void StartSignalThread() {
    static std::once_flag started;
    std::call_once(started, [] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGHUP);
        sigaddset(&set, SIGWINCH);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        std::thread([set] {
            int count = 0;
            for (;;) {
                int signal = 0;
                if (sigwait(&set, &signal) != 0) {
                    continue;
                }
                if (signal == SIGWINCH) {
                    // Its default is to be ignored: without a handler nothing happens.
                    std::lock_guard lock(g_resizeLock);
                    if (g_resizeHandler) {
                        g_resizeHandler();
                    }
                    continue;
                }
                std::lock_guard lock(g_interruptLock);
                // Without a handler, or at the second request, the process ends as it would
                // have without us.
                if (!g_interruptHandler || ++count > 1) {
                    std::_Exit(128 + signal);
                }
                g_interruptHandler(signal);
            }
        }).detach();
    });
}

}  // namespace

void SetInterruptHandler(std::function<void(int signal)> handler) {
    {
        std::lock_guard lock(g_interruptLock);
        g_interruptHandler = std::move(handler);
    }
    StartSignalThread();
}

void SetTerminalResizeHandler(std::function<void()> handler) {
    {
        std::lock_guard lock(g_resizeLock);
        g_resizeHandler = std::move(handler);
    }
    StartSignalThread();
}

std::FILE* OpenRegularFile(const char* path) {
    // O_NONBLOCK: opening a FIFO would otherwise wait for a writer, and a tty for its carrier.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    // Reads of a regular file never wait; the flag is dropped only so that the stream is plain.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::FILE* file = ::fdopen(fd, "rb");
    if (file == nullptr) {
        ::close(fd);
    }
    return file;
}

}  // namespace qplat

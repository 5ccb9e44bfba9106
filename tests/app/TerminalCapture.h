// A terminal of a test's own for the program to write to, and what its output takes on a screen.
#pragma once

#include <fcntl.h>
#include <locale.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <wchar.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cwchar>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace app_test {

inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    if (start < text.size()) {
        lines.push_back(text.substr(start));
    }
    return lines;
}

// A terminal of the test's own: the master side read on a thread of its own, the slave given to
// the child.
class Terminal {
  public:
    explicit Terminal(int columns) {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
            return;
        }
        slavePath_ = ::ptsname(master_);
        Resize(columns);
    }
    ~Terminal() {
        if (reader_.joinable()) {
            reader_.join();
        }
        if (master_ >= 0) {
            ::close(master_);
        }
    }

    bool Opened() const { return !slavePath_.empty(); }
    const std::string& SlavePath() const { return slavePath_; }
    // The slave, opened for a child to write to (without becoming its controlling terminal).
    int OpenSlave() const { return ::open(slavePath_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC); }
    void Resize(int columns) {
        winsize size{};
        size.ws_row = 24;
        size.ws_col = static_cast<unsigned short>(columns);
        ::ioctl(master_, TIOCSWINSZ, &size);
    }

    // Reads until every slave is closed. Call once the child has its slave and ours is closed.
    void StartReading() {
        reader_ = std::thread([this] {
            char buffer[4096];
            for (;;) {
                const ssize_t got = ::read(master_, buffer, sizeof buffer);
                if (got < 0 && errno == EINTR) {
                    continue;
                }
                std::lock_guard lock(mutex_);
                if (got <= 0) {
                    ended_ = true;  // EIO: the last slave has gone
                    changed_.notify_all();
                    return;
                }
                text_.append(buffer, static_cast<std::size_t>(got));
                changed_.notify_all();
            }
        });
    }
    // Waits until what came from `offset` on holds a match; its offset, or npos at the deadline.
    std::size_t WaitFor(const std::function<std::size_t(const std::string&, std::size_t)>& match,
                        std::size_t offset, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        std::size_t found = std::string::npos;
        changed_.wait_for(lock, timeout, [&] {
            found = match(text_, offset);
            return found != std::string::npos || ended_;
        });
        return found;
    }
    std::size_t Size() {
        std::lock_guard lock(mutex_);
        return text_.size();
    }
    // Everything, once the reader has ended.
    std::string Finish() {
        if (reader_.joinable()) {
            reader_.join();
        }
        std::lock_guard lock(mutex_);
        return text_;
    }

  private:
    int master_ = -1;
    std::string slavePath_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string text_;
    bool ended_ = false;
};

// How many columns `text` takes on a terminal, as the C library's UTF-8 table gives them (two for
// a Chinese character, none for a combining mark), none for an escape sequence.
inline int DisplayColumns(const std::string& text) {
    static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    const locale_t before = ::uselocale(utf8);
    int columns = 0;
    std::mbstate_t state{};
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == 0x1B) {
            i += 2;
            while (i < text.size() && (text[i] < 0x40 || text[i] > 0x7E)) {
                ++i;
            }
            ++i;
            continue;
        }
        wchar_t wide = 0;
        const std::size_t length = std::mbrtowc(&wide, text.data() + i, text.size() - i, &state);
        if (length == 0 || length > text.size() - i) {
            state = std::mbstate_t{};
            columns += 1;  // a byte that is not UTF-8
            ++i;
            continue;
        }
        columns += std::max(::wcwidth(wide), 0);
        i += length;
    }
    ::uselocale(before);
    return columns;
}

}  // namespace app_test

// A pseudo-terminal for tests and benchmarks on POSIX systems: the code under test opens the
// slave by its path as a serial device, the test drives the master as the far end of the line.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

class Pty {
  public:
    Pty();
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    bool Ok() const { return !path_.empty(); }
    // The slave's path ("/dev/pts/N"): what a port opens.
    const std::string& Path() const { return path_; }
    // The master's descriptor (non-blocking), or -1 once closed.
    int Master() const { return master_; }

    // The line in raw mode (no echo, no translation), as a device program sets it.
    void MakeRaw();

    // Writes every byte, waiting for room as needed; false when no room came within 10 s.
    bool Write(const void* data, std::size_t count);
    bool Write(const std::string& text) { return Write(text.data(), text.size()); }
    bool Write(const std::vector<std::uint8_t>& bytes) { return Write(bytes.data(), bytes.size()); }

    // Gathers exactly `count` bytes from the master, or what came until `timeoutMs` passed
    // without a byte.
    std::vector<std::uint8_t> ReadExact(std::size_t count, int timeoutMs = 10000);
    std::string ReadString(std::size_t count, int timeoutMs = 10000);
    // Bytes the master can read now.
    std::size_t Available() const;

    // The far end goes away: the slave sees a hang-up.
    void CloseMaster();

  private:
    int master_ = -1;
    std::string path_;
};

// Raw mode (no echo, no translation, reads of at least one byte) on a terminal descriptor.
void MakeRaw(int fd);

// A terminal line as another program opening it finds it: its settings, and whether it is
// exclusive (1), not (0), or so exclusive that this process may not even open it (-1).
struct LineView {
    bool opened = false;  // opened, and both settings and exclusivity read
    termios settings{};
    int exclusive = -1;
};
LineView ViewLine(const std::string& path);

// The same line settings: modes, speed and control characters.
bool SameSettings(const termios& a, const termios& b);

// A character device number with no driver behind it, from the free local range; 0 when none.
dev_t UnusedCharDevice();

}  // namespace testsupport

// Buffered receive through a pty: CComPort with an overlapped event thread and PORT_RX_BUFFER,
// its reader woken by WM_COMPORT_RECEIVE, against raw termios reads with poll(), for 4 MiB.
// The sender writes as fast as the pty takes bytes, or paced to a line rate.
// Usage: bench_port_receive [baud ...]   (0 = unpaced; default: 0 115200 921600)
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/windows.h"
#include "serial/port/ComPort.h"
#include "tests/support/PatternBytes.h"
#include "tests/support/Pty.h"
#include "tests/support/Timing.h"

namespace {

// Sends one known byte pattern through two receivers in turn at each rate and prints their speeds
// and their ratio. Each receiver has a pty of its own, with Send filling the master from a second
// thread while the calling thread reads the slave. A byte's expected value depends on its position
// in the stream, and the count received so far gives that position, so lost or reordered bytes
// show up as wrong. About 5 s without data ends a receive early.
constexpr std::size_t kTotal = 4 * 1024 * 1024;

double NowS() {
    return testsupport::NowMs() / 1e3;
}

// Sends kTotal pattern bytes into the master, paced to `baud` (10 bits a byte) unless 0.
void Send(testsupport::Pty& pty, DWORD baud) {
    std::vector<BYTE> chunk(4096);
    const double start = NowS();
    std::size_t sent = 0;
    while (sent < kTotal) {
        std::size_t n = std::min(chunk.size(), kTotal - sent);
        if (baud != 0) {
            // At 115200 baud this gives 11520 / 200 + 1 = 58 bytes. The 1 keeps n above zero below
            // 2000 baud, where the division gives 0 and the loop would never advance.
            n = std::min<std::size_t>(n, baud / 10 / 200 + 1);  // about 5 ms of line time
            // Reckoned from the start and the total sent, so a late wake-up is made good by
            // shorter waits instead of adding up: at 115200 baud, byte 11520 is due at 1 s.
            const double due = start + static_cast<double>(sent) * 10.0 / baud;
            const double wait = due - NowS();
            if (wait > 0) {
                timespec ts{static_cast<time_t>(wait),
                            static_cast<long>((wait - static_cast<time_t>(wait)) * 1e9)};
                nanosleep(&ts, nullptr);
            }
        }
        for (std::size_t i = 0; i < n; ++i) {
            chunk[i] = testsupport::PatternByte(sent + i);
        }
        if (!pty.Write(chunk.data(), n)) {
            return;
        }
        sent += n;
    }
}

struct Result {
    double seconds = 0;
    std::size_t bytes = 0;
    std::size_t wrong = 0;
};

Result RawReceive(DWORD baud) {
    testsupport::Pty pty;
    pty.MakeRaw();
    const int fd = open(pty.Path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    testsupport::MakeRaw(fd);
    Result r;
    std::vector<BYTE> buffer(65536);
    const double start = NowS();
    std::thread sender([&] { Send(pty, baud); });
    while (r.bytes < kTotal) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) {
            break;
        }
        const ssize_t n = read(fd, buffer.data(), buffer.size());
        for (ssize_t i = 0; i < n; ++i) {
            // r.bytes is still the position of buffer[0] here, so it may grow only after the whole
            // chunk is compared.
            r.wrong += buffer[static_cast<std::size_t>(i)] !=
                       testsupport::PatternByte(r.bytes + static_cast<std::size_t>(i));
        }
        r.bytes += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    // Taken before the join, so the sender's winding up is not timed.
    r.seconds = NowS() - start;
    sender.join();
    close(fd);
    return r;
}

Result PortReceive(DWORD baud) {
    testsupport::Pty pty;
    pty.MakeRaw();
    CComPort port;
    port.m_options = PORT_EVENT_THREAD | PORT_OVERLAPPED | PORT_RX_BUFFER;
    // The port's messages go to this thread's queue, which the wait below sleeps on.
    port.m_notifyThreadId = GetCurrentThreadId();
    std::snprintf(port.m_portName, sizeof(port.m_portName), "%s", pty.Path().c_str());
    Result r;
    if (!port.Open() || !GetCommState(port.m_hPort, &port.m_dcb)) {
        return r;
    }
    // Fixed whatever `baud` is: the pace under test comes from Send alone.
    port.m_dcb.BaudRate = CBR_115200;
    port.m_dcb.ByteSize = 8;
    port.m_dcb.Parity = NOPARITY;
    port.m_dcb.StopBits = ONESTOPBIT;
    if (!SetCommState(port.m_hPort, &port.m_dcb) || !port.Setup() || !port.StartThreads(0)) {
        return r;
    }
    MSG msg{};
    PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);  // the queue exists before the first post
    std::vector<BYTE> buffer(65536);
    const double start = NowS();
    std::thread sender([&] { Send(pty, baud); });
    double lastProgress = NowS();
    while (r.bytes < kTotal && NowS() - lastProgress < 5) {
        const DWORD n = port.Read(buffer.data(), static_cast<DWORD>(buffer.size()), 0);
        for (DWORD i = 0; i < n; ++i) {
            r.wrong += buffer[i] != testsupport::PatternByte(r.bytes + i);
        }
        r.bytes += n;
        if (n > 0) {
            lastProgress = NowS();
            continue;
        }
        // Nothing buffered: sleep until the port says more has come.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 1000, QS_POSTMESSAGE);
        // Dropping these messages loses no data, because Read runs again before the next wait and
        // finds what they announced.
        while (PeekMessageA(&msg, nullptr, WM_COMPORT_RECEIVE, WM_COMPORT_SPARE5, PM_REMOVE)) {
        }
    }
    r.seconds = NowS() - start;
    sender.join();
    port.Close(500);
    return r;
}

void Print(const char* label, DWORD baud, const Result& r) {
    std::printf("%-9s baud %7u: %8zu bytes in %6.3f s = %9.1f KiB/s, %zu wrong\n", label, baud,
                r.bytes, r.seconds, r.bytes / 1024.0 / r.seconds, r.wrong);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<DWORD> rates;
    for (int i = 1; i < argc; ++i) {
        rates.push_back(static_cast<DWORD>(std::strtoul(argv[i], nullptr, 10)));
    }
    if (rates.empty()) {
        rates = {0, 921600};
    }
    for (DWORD baud : rates) {
        const Result raw = RawReceive(baud);
        const Result port = PortReceive(baud);
        Print("raw", baud, raw);
        Print("CComPort", baud, port);
        // Paced, the line limits both receivers: 4 MiB at 921600 baud takes about 45.5 s, so two
        // that keep up come out near 100%. The unpaced run shows their own cost.
        std::printf("          throughput CComPort/raw: %.0f%%\n",
                    100.0 * (port.bytes / port.seconds) / (raw.bytes / raw.seconds));
    }
    return 0;
}

// Round trips over a pty: the raw termios+poll client against the same exchanges through the
// serial services (CreateFileA / overlapped WriteFile / ReadFile with the port's time-outs).
// Usage: bench_serial_roundtrip [exchanges]
#include <cstdio>
#include <cstdlib>

#include "bench/serial/PtyPeer.h"
#include "platform/windows.h"

namespace {

using serial_bench::RoundTripStats;

// Sends the request and waits for the reply through one overlapped handle, one exchange at a time.
// A path that does not open gives all-zero stats, and a failed exchange ends the run, so the stats
// cover just the exchanges finished before it.
RoundTripStats RunServicesClient(const std::string& path, std::size_t requestSize,
                                 std::size_t exchanges) {
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return {};
    }
    // In milliseconds: a read may take 500 in total whatever its size, with at most 100 between
    // bytes; a write gets 10,000 plus 1 per byte, so 11,032 for the 1,032-byte request.
    COMMTIMEOUTS t{100, 0, 500, 1, 10000};
    SetCommTimeouts(h, &t);
    OVERLAPPED rov{};
    OVERLAPPED wov{};
    // Each direction has its own event because the read starts while the write may still be
    // pending.
    rov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    wov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    const auto request = serial_bench::MakeRequest(requestSize);
    std::vector<double> trips;
    trips.reserve(exchanges);
    const double cpu0 = serial_bench::ThreadCpuUs();
    const double proc0 = serial_bench::ProcessCpuUs();
    const double wall0 = serial_bench::NowUs();
    for (std::size_t i = 0; i < exchanges; ++i) {
        const double t0 = serial_bench::NowUs();
        DWORD n = 0;
        // ERROR_IO_PENDING means the write is under way, not that it failed.
        if (!WriteFile(h, request.data(), static_cast<DWORD>(request.size()), &n, &wov) &&
            GetLastError() != ERROR_IO_PENDING) {
            break;
        }
        std::uint8_t reply[serial_bench::kReply];
        if (!ReadFile(h, reply, sizeof reply, &n, &rov)) {
            // Waiting here also keeps reply, a local of this pass, in scope until the read has
            // finished with it.
            if (GetLastError() != ERROR_IO_PENDING || !GetOverlappedResult(h, &rov, &n, TRUE)) {
                break;
            }
        }
        // The write must be over before the next pass reuses wov.
        GetOverlappedResult(h, &wov, &n, TRUE);
        if (n == 0) {
            break;
        }
        trips.push_back(serial_bench::NowUs() - t0);
    }
    // Taken before the handles are closed, so closing does not lower the rate.
    const double wall = serial_bench::NowUs() - wall0;
    CloseHandle(rov.hEvent);
    CloseHandle(wov.hEvent);
    CloseHandle(h);
    return serial_bench::Summarise(std::move(trips), wall, serial_bench::ThreadCpuUs() - cpu0,
                                   serial_bench::ProcessCpuUs() - proc0);
}

void Print(const char* label, std::size_t size, const RoundTripStats& s) {
    std::printf(
        "%-9s %5zu-byte request: %6zu exchanges, %8.0f/s, median %7.1f us, p99 %7.1f us, "
        "CPU/exchange %6.1f us client, %6.1f us process\n",
        label, size, s.exchanges, s.perSecond, s.medianUs, s.p99Us, s.clientCpuUsPerExchange,
        s.processCpuUsPerExchange);
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is not a number gives 0, which runs no exchanges and prints zeros.
    const std::size_t exchanges = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 5000;
    for (std::size_t size : {serial_bench::kShortRequest, serial_bench::kLongRequest}) {
        {
            // Each client gets its own peer; the scope's end joins the peer's thread, so no
            // unfinished request carries over into the next run.
            serial_bench::PtyPeer peer;
            if (!peer.ok()) {
                std::fprintf(stderr, "no pty\n");
                return 1;
            }
            Print("raw", size, serial_bench::RunRawClient(peer.SlavePath(), size, exchanges));
        }
        {
            serial_bench::PtyPeer peer;
            Print("services", size, RunServicesClient(peer.SlavePath(), size, exchanges));
        }
    }
    return 0;
}

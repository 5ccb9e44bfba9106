// Pieces of the serial round-trip benchmark: a device-like peer on a pty, and a client that
// uses raw termios and poll() on the pty's other side. The port benchmark reuses both.
//
// Requests are sized by their first byte: 'S' starts a 7-byte request, anything else a
// 1,032-byte one; every request is answered by an 8-byte reply. The peer never polls in a loop:
// it blocks in poll() on the pty and a stop pipe.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Pty.h"
#include "tests/support/Timing.h"

namespace serial_bench {

constexpr std::size_t kShortRequest = 7;
constexpr std::size_t kLongRequest = 1032;
constexpr std::size_t kReply = 8;

inline std::vector<std::uint8_t> MakeRequest(std::size_t size) {
    std::vector<std::uint8_t> r(size);
    for (std::size_t i = 0; i < size; ++i) {
        r[i] = static_cast<std::uint8_t>(0x20 + i % 64);
    }
    r[0] = size == kShortRequest ? 'S' : 'L';
    return r;
}

using testsupport::MakeRaw;

// The shared clocks in microseconds, as the reports give them.
inline double ThreadCpuUs() {
    return testsupport::ThreadCpuMs() * 1e3;
}
inline double ProcessCpuUs() {
    return testsupport::ProcessCpuMs() * 1e3;
}
inline double NowUs() {
    return testsupport::NowMs() * 1e3;
}

// The device side: holds the pty master and answers requests on its own thread.
class PtyPeer {
  public:
    PtyPeer() {
        if (!pty_.Ok() || pipe2(stop_, O_CLOEXEC) != 0) {
            return;
        }
        pty_.MakeRaw();
        thread_ = std::thread([this] { Serve(); });
    }
    ~PtyPeer() {
        if (thread_.joinable()) {
            [[maybe_unused]] ssize_t n = write(stop_[1], "x", 1);
            thread_.join();
        }
        for (int fd : {stop_[0], stop_[1]}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    PtyPeer(const PtyPeer&) = delete;
    PtyPeer& operator=(const PtyPeer&) = delete;

    bool ok() const { return pty_.Ok() && thread_.joinable(); }
    // The path a client opens (the pty's slave side).
    const std::string& SlavePath() const { return pty_.Path(); }
    std::size_t Answered() const { return answered_; }

  private:
    void Serve() {
        std::vector<std::uint8_t> pending;
        std::uint8_t buffer[4096];
        const std::uint8_t reply[kReply] = {0x55, 0xAA, 0x01, 0x00, 0x02, 0x00, 0x00, 0xFC};
        while (true) {
            pollfd fds[2] = {{pty_.Master(), POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN)) {
                return;
            }
            if (fds[0].revents & (POLLHUP | POLLERR)) {
                // No client has the slave open: wait for the stop signal only.
                pollfd stop{stop_[0], POLLIN, 0};
                poll(&stop, 1, 20);
                continue;
            }
            const ssize_t n = read(pty_.Master(), buffer, sizeof buffer);
            if (n <= 0) {
                continue;
            }
            pending.insert(pending.end(), buffer, buffer + n);
            while (!pending.empty()) {
                const std::size_t need = pending[0] == 'S' ? kShortRequest : kLongRequest;
                if (pending.size() < need) {
                    break;
                }
                pending.erase(pending.begin(), pending.begin() + static_cast<long>(need));
                if (pty_.Write(reply, kReply)) {
                    ++answered_;
                }
            }
        }
    }

    testsupport::Pty pty_;
    int stop_[2] = {-1, -1};
    std::thread thread_;
    std::size_t answered_ = 0;
};

struct RoundTripStats {
    std::size_t exchanges = 0;
    double perSecond = 0;
    double medianUs = 0;
    double p99Us = 0;
    double clientCpuUsPerExchange = 0;   // the calling thread only
    double processCpuUsPerExchange = 0;  // every thread, the peer's included
};

// Summarises per-exchange round trips (microseconds) measured over `wallUs`.
inline RoundTripStats Summarise(std::vector<double> trips, double wallUs, double clientCpuUs,
                                double processCpuUs) {
    RoundTripStats s;
    s.exchanges = trips.size();
    if (trips.empty()) {
        return s;
    }
    std::sort(trips.begin(), trips.end());
    s.perSecond = trips.size() / (wallUs / 1e6);
    s.medianUs = trips[trips.size() / 2];
    s.p99Us = trips[std::min(trips.size() - 1, trips.size() * 99 / 100)];
    s.clientCpuUsPerExchange = clientCpuUs / trips.size();
    s.processCpuUsPerExchange = processCpuUs / trips.size();
    return s;
}

// The raw client: blocking-free termios I/O with poll() on the slave side. Each exchange writes
// one request and waits for the whole 8-byte reply.
class RawClient {
  public:
    explicit RawClient(const std::string& path)
        : fd_(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {
        if (fd_ >= 0) {
            MakeRaw(fd_);
        }
    }
    ~RawClient() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool ok() const { return fd_ >= 0; }

    // One exchange; false when a reply does not come within a second.
    bool Exchange(const std::vector<std::uint8_t>& request) {
        std::size_t sent = 0;
        while (sent < request.size()) {
            const ssize_t n = write(fd_, request.data() + sent, request.size() - sent);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
            } else {
                pollfd p{fd_, POLLOUT, 0};
                if (poll(&p, 1, 1000) <= 0) {
                    return false;
                }
            }
        }
        std::size_t got = 0;
        std::uint8_t reply[kReply];
        while (got < kReply) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0) {
                return false;
            }
            const ssize_t n = read(fd_, reply + got, kReply - got);
            if (n > 0) {
                got += static_cast<std::size_t>(n);
            } else if (n == 0) {
                return false;
            }
        }
        return true;
    }

  private:
    int fd_;
};

// Runs `exchanges` raw exchanges; stops early (fewer exchanges) when a reply does not come.
inline RoundTripStats RunRawClient(const std::string& path, std::size_t requestSize,
                                   std::size_t exchanges) {
    RawClient client(path);
    if (!client.ok()) {
        return {};
    }
    const std::vector<std::uint8_t> request = MakeRequest(requestSize);
    std::vector<double> trips;
    trips.reserve(exchanges);
    const double cpu0 = ThreadCpuUs();
    const double proc0 = ProcessCpuUs();
    const double wall0 = NowUs();
    for (std::size_t i = 0; i < exchanges; ++i) {
        const double t0 = NowUs();
        if (!client.Exchange(request)) {
            break;
        }
        trips.push_back(NowUs() - t0);
    }
    const double wall = NowUs() - wall0;
    return Summarise(std::move(trips), wall, ThreadCpuUs() - cpu0, ProcessCpuUs() - proc0);
}

}  // namespace serial_bench

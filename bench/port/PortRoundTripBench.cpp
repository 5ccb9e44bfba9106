// Request/reply exchanges through a pty against an answering peer: CComPort with the upgrade
// tool's settings (PORT_OVERLAPPED, Setup's time-outs, Write and a timed Read of 3000 ms) beside
// a raw termios+poll client in the same run. The two take turns in rounds of a few hundred
// exchanges, each on a pty and peer of its own, so that both see the same state of the machine
// (other load, clock speed) and the ratio of their medians does not drift with it. Then the CPU
// a timed read costs while it waits on a silent line.
// Usage: bench_port_roundtrip [exchanges]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/serial/PtyPeer.h"
#include "platform/windows.h"
#include "serial/port/ComPort.h"

namespace {

using serial_bench::RoundTripStats;

bool OpenLikeTheUpgrade(CComPort& port, const std::string& path) {
    port.m_options = PORT_OVERLAPPED;
    std::snprintf(port.m_portName, sizeof(port.m_portName), "%s", path.c_str());
    if (!port.Open() || !GetCommState(port.m_hPort, &port.m_dcb)) {
        return false;
    }
    port.m_dcb.BaudRate = CBR_57600;
    port.m_dcb.ByteSize = 8;
    port.m_dcb.Parity = NOPARITY;
    port.m_dcb.StopBits = ONESTOPBIT;
    return SetCommState(port.m_hPort, &port.m_dcb) && port.Setup();
}

// Time and CPU of one client's exchanges, gathered over its rounds.
struct Tally {
    std::vector<double> trips;
    double wallUs = 0;
    double threadCpuUs = 0;
    double processCpuUs = 0;
    bool failed = false;

    template <class Exchange>
    void Round(std::size_t count, Exchange exchange) {
        const double cpu0 = serial_bench::ThreadCpuUs();
        const double proc0 = serial_bench::ProcessCpuUs();
        const double wall0 = serial_bench::NowUs();
        for (std::size_t i = 0; i < count && !failed; ++i) {
            const double t0 = serial_bench::NowUs();
            if (!exchange()) {
                failed = true;
                break;
            }
            trips.push_back(serial_bench::NowUs() - t0);
        }
        wallUs += serial_bench::NowUs() - wall0;
        threadCpuUs += serial_bench::ThreadCpuUs() - cpu0;
        processCpuUs += serial_bench::ProcessCpuUs() - proc0;
    }
    RoundTripStats Stats() {
        return serial_bench::Summarise(std::move(trips), wallUs, threadCpuUs, processCpuUs);
    }
};

constexpr std::size_t kRound = 250;

// Raw client and CComPort in turns; false when either could not be set up.
bool RunBoth(std::size_t requestSize, std::size_t exchanges, RoundTripStats* raw,
             RoundTripStats* port) {
    serial_bench::PtyPeer rawPeer;
    serial_bench::PtyPeer portPeer;
    if (!rawPeer.ok() || !portPeer.ok()) {
        return false;
    }
    serial_bench::RawClient rawClient(rawPeer.SlavePath());
    CComPort comPort;
    if (!rawClient.ok() || !OpenLikeTheUpgrade(comPort, portPeer.SlavePath())) {
        return false;
    }
    const auto request = serial_bench::MakeRequest(requestSize);
    auto rawExchange = [&] { return rawClient.Exchange(request); };
    auto portExchange = [&] {
        comPort.Write(request.data(), static_cast<DWORD>(request.size()));
        BYTE reply[serial_bench::kReply];
        return comPort.Read(reply, sizeof(reply), 3000) == sizeof(reply);
    };
    Tally rawTally;
    Tally portTally;
    for (std::size_t done = 0; done < exchanges && !rawTally.failed && !portTally.failed;
         done += kRound) {
        const std::size_t count = std::min(kRound, exchanges - done);
        rawTally.Round(count, rawExchange);
        portTally.Round(count, portExchange);
    }
    comPort.Close(500);
    *raw = rawTally.Stats();
    *port = portTally.Stats();
    return true;
}

void Print(const char* label, std::size_t size, const RoundTripStats& s) {
    std::printf(
        "%-8s %5zu-byte request: %6zu exchanges, %8.0f/s, median %7.1f us, p99 %7.1f us, "
        "CPU/exchange %6.1f us caller, %6.1f us process\n",
        label, size, s.exchanges, s.perSecond, s.medianUs, s.p99Us, s.clientCpuUsPerExchange,
        s.processCpuUsPerExchange);
}

// Timed reads on a line where nothing arrives: each ends after the driver's 500 ms.
void IdleWaitCost(int reads) {
    serial_bench::PtyPeer peer;  // never sent a request, so it never answers
    CComPort port;
    if (!peer.ok() || !OpenLikeTheUpgrade(port, peer.SlavePath())) {
        std::printf("idle wait: could not open the pty\n");
        return;
    }
    const double proc0 = serial_bench::ProcessCpuUs();
    const double wall0 = serial_bench::NowUs();
    for (int i = 0; i < reads; ++i) {
        BYTE reply[serial_bench::kReply];
        port.Read(reply, sizeof(reply), 3000);
    }
    const double waitedS = (serial_bench::NowUs() - wall0) / 1e6;
    const double cpuMs = (serial_bench::ProcessCpuUs() - proc0) / 1e3;
    std::printf("idle timed reads: %d reads, %.2f s waited, process CPU %.3f ms = %.3f ms per s\n",
                reads, waitedS, cpuMs, cpuMs / waitedS);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t exchanges = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 5000;
    for (std::size_t size : {serial_bench::kShortRequest, serial_bench::kLongRequest}) {
        RoundTripStats raw;
        RoundTripStats port;
        if (!RunBoth(size, exchanges, &raw, &port)) {
            std::fprintf(stderr, "no pty\n");
            return 1;
        }
        Print("raw", size, raw);
        Print("CComPort", size, port);
        if (raw.medianUs > 0) {
            std::printf("         median ratio CComPort/raw: %.2f\n", port.medianUs / raw.medianUs);
        }
    }
    IdleWaitCost(10);
    return 0;
}

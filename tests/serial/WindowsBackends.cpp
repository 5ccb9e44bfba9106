// The serial contract suite's lines on Windows: pairs of COM ports joined back to back, named by
// QINTARA_TEST_COM_PAIRS ("COM60:COM61,COM62:COM63,..."): under wine, ptys bridged as null-modems
// (tests/wine/ptybridge.c, mapped by scripts/test-windows); on Windows, a virtual null-modem
// driver's pairs or cabled ports. Each test takes a pair of its own for its whole run, so that
// tests running side by side never share one. And a real pair named by QINTARA_TEST_PORT and
// QINTARA_TEST_PORT2, as on Linux.
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "tests/serial/PortFar.h"
#include "tests/serial/SerialBackend.h"

namespace serialcontract {

namespace {

constexpr DWORD kPairWaitMs = 120000;

struct ComPair {
    std::string host;
    std::string farName;
};

std::string PortPath(const std::string& name) {
    return name.rfind("\\\\.\\", 0) == 0 ? name : "\\\\.\\" + name;
}

// "A:B,C:D" into its pairs; an entry without both names is left out.
std::vector<ComPair> ListedPairs() {
    const char* text = std::getenv("QINTARA_TEST_COM_PAIRS");
    std::vector<ComPair> pairs;
    std::string list = text != nullptr ? text : "";
    std::size_t at = 0;
    while (at < list.size()) {
        std::size_t end = list.find(',', at);
        if (end == std::string::npos) {
            end = list.size();
        }
        const std::string entry = list.substr(at, end - at);
        const std::size_t colon = entry.find(':');
        if (colon != std::string::npos && colon > 0 && colon + 1 < entry.size()) {
            pairs.push_back({PortPath(entry.substr(0, colon)), PortPath(entry.substr(colon + 1))});
        }
        at = end + 1;
    }
    return pairs;
}

// A pair is taken by owning its named mutex (a second open of a port cannot tell, since wine
// lets it succeed). A test that dies leaves its mutex abandoned, which the next owner takes.
class PairLock {
  public:
    explicit PairLock(HANDLE mutex) : mutex_(mutex) {}
    ~PairLock() {
        ReleaseMutex(mutex_);
        CloseHandle(mutex_);
    }
    PairLock(const PairLock&) = delete;
    PairLock& operator=(const PairLock&) = delete;

  private:
    HANDLE mutex_;
};

// The far end holds the pair for as long as the line lives: it goes before the lock does.
class PairFar final : public FarEnd {
  public:
    PairFar(std::unique_ptr<PairLock> lock, std::unique_ptr<FarEnd> port)
        : lock_(std::move(lock)), port_(std::move(port)) {}
    bool Write(const void* data, std::size_t count) override { return port_->Write(data, count); }
    std::string Read(std::size_t count, int timeoutMs) override {
        return port_->Read(count, timeoutMs);
    }
    std::size_t Available() override { return port_->Available(); }

  private:
    std::unique_ptr<PairLock> lock_;
    std::unique_ptr<FarEnd> port_;
};

// Waits for any listed pair to be free and takes it; -1 when none came free in time.
int TakePair(const std::vector<ComPair>& pairs, std::unique_ptr<PairLock>* lock, std::string* why) {
    std::vector<HANDLE> mutexes;
    for (const ComPair& pair : pairs) {
        std::string name = "Local\\qintara-test-com-pair-";
        name += pair.host.substr(4);
        HANDLE m = CreateMutexA(nullptr, FALSE, name.c_str());
        if (m == nullptr) {
            *why = "cannot make the mutex " + name + ", error " + std::to_string(GetLastError());
            for (HANDLE h : mutexes) {
                CloseHandle(h);
            }
            return -1;
        }
        mutexes.push_back(m);
    }
    const DWORD count = static_cast<DWORD>(
        mutexes.size() < MAXIMUM_WAIT_OBJECTS ? mutexes.size() : MAXIMUM_WAIT_OBJECTS);
    const DWORD r = WaitForMultipleObjects(count, mutexes.data(), FALSE, kPairWaitMs);
    int index = -1;
    if (r < WAIT_OBJECT_0 + count) {
        index = static_cast<int>(r - WAIT_OBJECT_0);
    } else if (r >= WAIT_ABANDONED_0 && r < WAIT_ABANDONED_0 + count) {
        index = static_cast<int>(r - WAIT_ABANDONED_0);
    } else {
        *why = "no COM pair came free within 120 s";
    }
    for (std::size_t i = 0; i < mutexes.size(); ++i) {
        if (static_cast<int>(i) == index) {
            *lock = std::make_unique<PairLock>(mutexes[i]);
        } else {
            CloseHandle(mutexes[i]);
        }
    }
    return index;
}

// Reads from `from` until `token` has come, dropping what came before it: bytes left in the
// pair by whoever had it before. False when the token did not come within 10 s.
bool AwaitToken(FarEnd& from, const std::string& token) {
    std::string seen;
    for (int round = 0; round < (1 << 18); ++round) {
        seen += from.Read(1, 10000);
        if (seen.size() >= token.size() &&
            seen.compare(seen.size() - token.size(), token.size(), token) == 0) {
            return true;
        }
        if (seen.empty()) {
            return false;
        }
    }
    return false;
}

std::unique_ptr<Line> MakeComPair(std::string* why) {
    const std::vector<ComPair> pairs = ListedPairs();
    if (pairs.empty()) {
        *why =
            "no COM pairs: set QINTARA_TEST_COM_PAIRS to pairs of ports joined as null-modems "
            "(COM60:COM61,...)";
        return nullptr;
    }
    std::unique_ptr<PairLock> lock;
    const int index = TakePair(pairs, &lock, why);
    if (index < 0) {
        return nullptr;
    }
    const ComPair& pair = pairs[static_cast<std::size_t>(index)];

    // Both ends in the contract's state, whatever the test before left on them; then a token
    // each way, so that what an earlier test left in transit is read and dropped here.
    auto farPort = OpenPortFar(pair.farName, why);
    auto host = farPort ? OpenPortFar(pair.host, why) : nullptr;
    if (!host) {
        return nullptr;
    }
    std::string token = "<pair ";
    token += std::to_string(GetCurrentProcessId());
    token += " ";
    token += std::to_string(GetTickCount64());
    token += ">";
    if (!farPort->Write(token) || !AwaitToken(*host, token) || !host->Write(token) ||
        !AwaitToken(*farPort, token)) {
        *why = pair.host + " and " + pair.farName + " do not carry bytes between them";
        return nullptr;
    }
    host.reset();

    auto line = std::make_unique<Line>();
    line->name = pair.host;
    line->farEnd = std::make_unique<PairFar>(std::move(lock), std::move(farPort));
    return line;
}

}  // namespace

std::vector<Backend> Backends() {
    // Ports joined back to back carry bytes and settings, nothing more that can be counted on:
    // the bridge under wine has no line time, no modem lines, ptys keep neither 5 to 7 data bits
    // nor parity nor rates between the standard ones, and its far end cannot go away (a pty
    // that wine has mapped lives as long as the run).
    Capabilities pair;
    pair.comName = true;

    Capabilities real;
    real.comName = IsComName(std::getenv("QINTARA_TEST_PORT"));
    real.lineTime = true;
    real.dataFormats = true;

    return {{"ComPair", pair, MakeComPair}, {"RealPortPair", real, MakeRealPair}};
}

}  // namespace serialcontract

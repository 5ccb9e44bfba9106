/*
 * Drives the far end of a serial line through the Win32 comm calls, for lines whose other end is
 * itself a port. Opening goes in order: the handle is created, put into the contract's state, and
 * only then handed to the object that owns and closes it. Each read sets the port's time-outs
 * anew, and failures to open travel up as text until the real pair reports them as its reason for
 * having no line.
 */
#include "tests/serial/PortFar.h"

#include <chrono>
#include <cstdlib>

namespace serialcontract {

namespace {

class PortFar final : public FarEnd {
  public:
    // Takes ownership of an open handle; the destructor closes it.
    explicit PortFar(HANDLE port) : port_(port) {}
    ~PortFar() override { CloseHandle(port_); }
    bool Write(const void* data, std::size_t count) override {
        DWORD done = 0;
        return WriteFile(port_, data, static_cast<DWORD>(count), &done, nullptr) && done == count;
    }
    // Gathers until `count` bytes or the deadline: one read may end early with part of them
    // (a read ended by its time-out may report failure and still have taken bytes).
    std::string Read(std::size_t count, int timeoutMs) override {
        // One deadline covers the whole call, however many reads it takes. Asked for 10 bytes in
        // 500 ms, with 3 arriving after 200 ms, the next read asks for 7 with about 300 ms left.
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        std::string bytes;
        while (bytes.size() < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            // Must come before the time-outs are set: a total of zero there means no time-out, so
            // the read could block forever.
            if (left <= 0) {
                break;
            }
            COMMTIMEOUTS t{0, 0, static_cast<DWORD>(left), 0, 0};
            SetCommTimeouts(port_, &t);
            std::string chunk(count - bytes.size(), '\0');
            DWORD got = 0;
            const BOOL ok =
                ReadFile(port_, chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr);
            if (got > chunk.size()) {
                got = 0;
            }
            bytes.append(chunk, 0, got);
            // Only a failure that brought no bytes and is not a time-out ends the loop early;
            // otherwise it goes on until the deadline.
            if (got == 0 && !ok && GetLastError() != ERROR_TIMEOUT) {
                break;
            }
        }
        return bytes;
    }
    std::size_t Available() override {
        COMSTAT status{};
        DWORD errors = 0;
        // A failed query also counts as 0 bytes waiting.
        return ClearCommError(port_, &errors, &status) ? status.cbInQue : 0;
    }
    void Pace(DWORD baud) override {
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        // Starts from the current state so that only the rate changes.
        if (GetCommState(port_, &dcb)) {
            dcb.BaudRate = baud;
            SetCommState(port_, &dcb);
        }
    }

  private:
    HANDLE port_;
};

}  // namespace

bool SetContractState(HANDLE port, const std::string& name, std::string* why) {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    dcb.BaudRate = kContractBaud;
    dcb.fBinary = 1;
    // Both outputs are held on, whatever the data flow.
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.XonLim = 2048;
    dcb.XoffLim = 512;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    if (!SetCommState(port, &dcb)) {
        std::string text = name;
        text += " does not take 115200 8N1, error ";
        text += std::to_string(GetLastError());
        *why = text;
        return false;
    }
    return true;
}

std::unique_ptr<FarEnd> OpenPortFar(const std::string& name, std::string* why) {
    // No sharing, and no overlapped flag, since the reads and writes pass no OVERLAPPED.
    HANDLE port = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              0, nullptr);
    if (port == INVALID_HANDLE_VALUE) {
        std::string text = name;
        text += " does not open, error ";
        text += std::to_string(GetLastError());
        *why = text;
        return nullptr;
    }
    if (!SetContractState(port, name, why)) {
        // No object owns the handle yet, so it is closed here.
        CloseHandle(port);
        return nullptr;
    }
    return std::make_unique<PortFar>(port);
}

std::unique_ptr<Line> MakeRealPair(std::string* why) {
    const char* host = std::getenv("QINTARA_TEST_PORT");
    const char* farName = std::getenv("QINTARA_TEST_PORT2");
    // A variable set to nothing counts as unset.
    if (host == nullptr || *host == '\0' || farName == nullptr || *farName == '\0') {
        *why =
            "no real ports: set QINTARA_TEST_PORT and QINTARA_TEST_PORT2 to two ports joined "
            "by a null-modem cable";
        return nullptr;
    }
    std::string reason;
    auto farEnd = OpenPortFar(farName, &reason);
    if (!farEnd) {
        *why = "QINTARA_TEST_PORT2: " + reason;
        return nullptr;
    }
    auto line = std::make_unique<Line>();
    // The host port is only named, not opened, here.
    line->name = host;
    line->farEnd = std::move(farEnd);
    return line;
}

bool IsComName(const char* name) {
    const std::string text = name != nullptr ? name : "";
    // Searching back from position 0 tests the prefix alone: "COM3" passes, "/dev/ttyUSB0" and
    // null do not.
    return text.rfind("\\\\.\\COM", 0) == 0 || text.rfind("COM", 0) == 0;
}

}  // namespace serialcontract

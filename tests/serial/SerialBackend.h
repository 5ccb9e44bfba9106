// The lines the serial contract suite runs on. A backend gives each test a fresh pair of ends:
// the host end, which the test opens by name through CreateFileA like any port, and the far end,
// which the test drives as the device would. What a line can do beyond the common ground is
// told by its capabilities, so that a test of modem lines or of line time runs wherever they
// exist and is skipped, with the reason, where they do not.
//
// This header and the test bodies use the Windows API and portable C++ only; each platform
// makes its own backends (Backends(), in a file of its own).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/windows.h"

namespace serialcontract {

// The rate and format (8 data bits, no parity, one stop bit) both ends start each test with.
constexpr DWORD kContractBaud = CBR_115200;

struct Capabilities {
    bool comName = false;       // the host end is named "\\.\COMn"
    bool lineTime = false;      // bytes take the time of the baud rate on the wire (Pace)
    bool dataFormats = false;   // 5 to 7 data bits, parity and two stop bits hold as set
    bool anyRate = false;       // rates between the standard ones (12,345 baud) hold as set
    bool modemInputs = false;   // the far end sets CTS, DSR, RING and RLSD as the port sees them
    bool modemOutputs = false;  // the far end sees the port's RTS, DTR and break
    bool farBaud = false;       // the far end tells the rate the port set
    bool farEndGoes = false;    // the far end can go away (a cable pulled, a hang-up)
};

class FarEnd {
  public:
    virtual ~FarEnd() = default;
    // Sends every byte towards the port; false when they could not be sent within 10 s.
    virtual bool Write(const void* data, std::size_t count) = 0;
    bool Write(const std::string& text) { return Write(text.data(), text.size()); }
    // Gathers exactly `count` bytes that the port sent, or what came before `timeoutMs`.
    virtual std::string Read(std::size_t count, int timeoutMs = 10000) = 0;
    // Bytes the port sent that the far end has not read yet.
    virtual std::size_t Available() = 0;

    // lineTime: bytes from now on take the line time of `baud` (the port's own rate), both ways.
    virtual void Pace(DWORD baud) { (void)baud; }
    // modemInputs: one of MS_CTS_ON, MS_DSR_ON, MS_RING_ON, MS_RLSD_ON as the port sees it.
    virtual void SetInput(DWORD line, bool on) {
        (void)line;
        (void)on;
    }
    // modemOutputs: the port's outputs as the far end sees them.
    virtual bool Rts() { return false; }
    virtual bool Dtr() { return false; }
    virtual bool Break() { return false; }
    // farBaud: the rate the port set.
    virtual DWORD Baud() { return 0; }
    // farEndGoes: the far end goes away for good.
    virtual void GoAway() {}
};

struct Line {
    std::string name;  // what CreateFileA opens
    std::unique_ptr<FarEnd> farEnd;
};

struct Backend {
    std::string name;  // a test name's last part
    Capabilities can;
    // A fresh line; null, with the reason in *why, where this backend cannot be had.
    std::function<std::unique_ptr<Line>(std::string* why)> make;
};

// A backend shows as its name in test names and messages.
inline void PrintTo(const Backend& backend, std::ostream* out) {
    *out << backend.name;
}

// This platform's backends, the ones it cannot reach here included (they skip).
std::vector<Backend> Backends();

}  // namespace serialcontract

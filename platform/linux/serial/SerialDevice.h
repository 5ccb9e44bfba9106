// Below the seam: what the port engine (CommHandle) needs from a serial driver. Two drivers exist:
// TermiosDevice (real adapters and ptys) and the in-process virtual null-modem pair.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "platform/wincomm.h"

namespace qplat {

using SerialClock = std::chrono::steady_clock;

// The line format a driver can actually apply; the rest of the DCB is kept by the engine.
struct LineSettings {
    DWORD baud = 9600;
    BYTE dataBits = 8;
    BYTE parity = NOPARITY;
    BYTE stopBits = ONESTOPBIT;
    bool parityCheck = false;  // INPCK
    bool rtsCtsFlow = false;   // CRTSCTS (both directions on Linux)
    bool xonXoffOut = false;   // IXON
    bool xonXoffIn = false;    // IXOFF
    char xonChar = 0x11;
    char xoffChar = 0x13;
};

// Result of a non-blocking transfer. `error` is 0, or the Win32 error that says the device is gone
// (ERROR_DEVICE_NOT_CONNECTED, ERROR_GEN_FAILURE); after it the device takes no more calls.
struct DeviceIo {
    std::size_t bytes = 0;
    DWORD error = 0;
};

// Things that happened on the line since the last call: CE_ error bits and EV_ event bits
// (modem line changes, break, line errors).
struct LineEvents {
    DWORD errors = 0;
    DWORD events = 0;
};

// All calls except Drain() are made with the engine's lock held, from the engine's service thread
// or from the API caller's thread; none of them blocks.
class SerialDevice {
  public:
    virtual ~SerialDevice() = default;

    // The descriptor the service loop polls besides its wake-up descriptor, or -1.
    virtual int PollFd() const { return -1; }

    // `wake` may be called from any thread, at any time until Stop() returns, to make the service
    // loop run a pass (data arrived, a line changed, room freed up).
    virtual void Start(std::function<void()> wake) = 0;
    // Releases the device; no wake-up is delivered after it returns.
    virtual void Stop() = 0;

    // Takes received bytes. When more bytes are due later (line pacing), *nextDue says when.
    virtual DeviceIo Read(std::uint8_t* buffer, std::size_t max, SerialClock::time_point now,
                          std::optional<SerialClock::time_point>* nextDue) = 0;
    // Sends what the line takes now. `continuing` says the previous pass left bytes of the same
    // stream unsent (so the line has had no idle gap). When the rest can go at a known time,
    // *nextDue says when; otherwise a wake-up comes when the line frees up.
    virtual DeviceIo Write(const std::uint8_t* buffer, std::size_t count,
                           SerialClock::time_point now, bool continuing,
                           std::optional<SerialClock::time_point>* nextDue) = 0;

    virtual LineEvents TakeLineEvents() = 0;
    virtual DWORD ModemStatus() = 0;  // MS_ bits; 0 where the device has no modem lines
    // Bytes the device holds that the engine has not taken / has handed over but not yet sent.
    virtual DWORD InQueue() = 0;
    virtual DWORD OutQueue() = 0;

    // Each returns 0 or a Win32 error code.
    virtual DWORD GetLine(LineSettings* settings) = 0;
    virtual DWORD SetLine(const LineSettings& settings) = 0;
    virtual DWORD SetModemOutputs(std::optional<bool> rts, std::optional<bool> dtr) = 0;
    virtual DWORD SetBreak(bool on) = 0;
    virtual DWORD SetXoffHold(bool held) = 0;  // transmission held as if XOFF had been received
    virtual void PurgeInput() = 0;
    virtual void PurgeOutput() = 0;
    // Blocks until the device has put its output on the line. Called without the engine's lock.
    virtual DWORD Drain() = 0;
    // Ends a Drain() in progress (the close path); the output is discarded.
    virtual void AbortDrain() {}
};

}  // namespace qplat

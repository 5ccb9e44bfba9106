// Below the seam, with no Windows name: the demo device's line and the tests' (Linux:
// platform/linux/serial). Each platform that offers it makes the ends open through its own
// CreateFileA like any port.
//
// In-process virtual null-modem pairs: two connected serial ends living in this process. Either
// end can be opened like any port (CreateFileA on its device name "virtual:<id>", or on "COMn"
// once registered in the COM device map), and either end can be driven from C++ as the device
// side of the link: a simulator thread reads what the port wrote and writes replies, sets the
// modem lines the port sees, sends a break and injects line errors.
//
// Wiring: what one end sends arrives at the other. An end opened as a port drives the other
// end's CTS from its RTS, and its DSR and carrier from its DTR (null-modem wiring); the C++
// setters below override those lines as seen by the other end.
//
// Pacing: when on, bytes take the line time of the configured baud rate (10 bits per byte at
// the DCB rate of the port end), in both directions; when off, they arrive at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/wintypes.h"

namespace qplat {

struct VirtualPairState;

class VirtualSerialEnd {
  public:
    VirtualSerialEnd(std::shared_ptr<VirtualPairState> pair, int index);
    ~VirtualSerialEnd();  // removes the COM numbers this end registered
    VirtualSerialEnd(const VirtualSerialEnd&) = delete;
    VirtualSerialEnd& operator=(const VirtualSerialEnd&) = delete;

    // "virtual:<id>": the device name CreateFileA opens.
    const std::string& Device() const;

    // Lists this end in the COM device map as "COM<number>"; 0 picks the lowest free number.
    // Returns the number, or 0 when the number is taken (by any port) or out of 1 ... 1024.
    int RegisterCom(int number = 0);
    void UnregisterCom();
    int ComNumber() const;

    // True while this end is open through CreateFileA.
    bool IsOpen() const;

    // --- Driving this end from C++ (do not also read it through an open handle) ---

    // Sends bytes to the other end (paced when pacing is on). Never blocks; returns count.
    std::size_t Write(const void* data, std::size_t count);
    std::size_t Write(const std::vector<std::uint8_t>& bytes) {
        return Write(bytes.data(), bytes.size());
    }
    // Waits up to timeoutMs for at least one byte the other end sent, then takes up to max.
    // Returns 0 on time-out or after Interrupt().
    std::size_t Read(void* buffer, std::size_t max, DWORD timeoutMs);
    // Gathers exactly count bytes unless timeoutMs (for the whole read) runs out first.
    std::size_t ReadExact(void* buffer, std::size_t count, DWORD timeoutMs);
    std::vector<std::uint8_t> ReadExact(std::size_t count, DWORD timeoutMs);
    std::size_t Available() const;
    void DiscardInput();
    // Ends Read/ReadExact waiting on other threads (and later ones) until Resume().
    void Interrupt();
    void Resume();

    // Modem lines as seen by the OTHER end.
    void SetCts(bool on);
    void SetDsr(bool on);
    void SetRing(bool on);
    void SetCarrier(bool on);
    // Outputs of the OTHER end (meaningful while it is open as a port).
    bool OtherRts() const;
    bool OtherDtr() const;
    bool OtherBreak() const;
    DWORD OtherBaud() const;
    // Waits up to timeoutMs until the other end is opened (true) or the time runs out.
    bool WaitOtherOpen(DWORD timeoutMs) const;

    // The other end sees a break (CE_BREAK, EV_BREAK).
    void SendBreak();
    // The other end sees these CE_ error bits (CE_FRAME, CE_RXPARITY, CE_OVERRUN, CE_RXOVER).
    void InjectErrors(DWORD ceBits);

  private:
    std::shared_ptr<VirtualPairState> pair_;
    int index_;
    int comNumber_ = 0;
};

struct VirtualSerialPair {
    std::shared_ptr<VirtualSerialEnd> a;
    std::shared_ptr<VirtualSerialEnd> b;
    std::shared_ptr<VirtualPairState> state;

    // Line pacing, for both directions.
    void SetPacing(bool on) const;
    // Pulls the cable: both ends' open ports fail with ERROR_DEVICE_NOT_CONNECTED from now on.
    void Unplug() const;
};

VirtualSerialPair CreateVirtualSerialPair(bool paceAtLineRate = false);

}  // namespace qplat

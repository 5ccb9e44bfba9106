// Shared helpers of the port tests: a port on one end of a virtual null-modem pair or of a pty,
// with the far end driven from the test, and the notifications the port posted.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/virtual_serial.h"
#include "platform/windows.h"
#include "serial/port/ComPort.h"
#include "tests/support/PatternBytes.h"
#include "tests/support/Pty.h"
#include "tests/support/Timing.h"

namespace porttest {

using testsupport::Clock;
using testsupport::ElapsedMs;
using testsupport::Pty;
using testsupport::WaitUntil;

inline DWORD Queued(HANDLE port) {
    DWORD errors = 0;
    COMSTAT status{};
    if (!ClearCommError(port, &errors, &status)) {
        return 0xFFFFFFFFu;
    }
    return status.cbInQue;
}

inline std::vector<BYTE> Bytes(std::size_t n, BYTE seed = 1) {
    return testsupport::PatternBytes(n, seed);
}

// One virtual pair; end a is listed as a COM port for CComPort, end b is the device side.
struct Line {
    qplat::VirtualSerialPair pair = qplat::CreateVirtualSerialPair(false);
    int number = 0;
    std::string name;

    explicit Line(int wanted = 0) {
        number = pair.a->RegisterCom(wanted);
        char text[64];
        std::snprintf(text, sizeof(text), "\\\\.\\COM%d", number);
        name = text;
    }
    qplat::VirtualSerialEnd& Far() { return *pair.b; }
};

// Names the port, opens it, sets 8-N-1 at `baud` as the upgrade worker does, runs Setup.
inline ::testing::AssertionResult OpenAndSetup(CComPort& port, const Line& line, DWORD options,
                                               DWORD baud = CBR_57600) {
    port.m_options = options;
    port.m_portNumber = line.number;
    std::snprintf(port.m_portName, sizeof(port.m_portName), "%s", line.name.c_str());
    if (!port.Open()) {
        return ::testing::AssertionFailure() << "Open failed, error " << GetLastError();
    }
    if (!GetCommState(port.m_hPort, &port.m_dcb)) {
        return ::testing::AssertionFailure() << "GetCommState failed";
    }
    port.m_dcb.BaudRate = baud;
    port.m_dcb.ByteSize = 8;
    port.m_dcb.Parity = NOPARITY;
    port.m_dcb.StopBits = ONESTOPBIT;
    if (!SetCommState(port.m_hPort, &port.m_dcb)) {
        return ::testing::AssertionFailure() << "SetCommState failed";
    }
    if (!port.Setup()) {
        return ::testing::AssertionFailure() << "Setup failed";
    }
    return ::testing::AssertionSuccess();
}

// Runs `action` on a helper thread after `delayMs`; joined on destruction.
class Later {
  public:
    Later(DWORD delayMs, std::function<void()> action)
        : m_thread([delayMs, action = std::move(action)] {
              std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
              action();
          }) {}
    ~Later() { m_thread.join(); }

  private:
    std::thread m_thread;
};

inline ::testing::AssertionResult OpenPty(CComPort& port, const Pty& pty, DWORD options) {
    port.m_options = options;
    std::snprintf(port.m_portName, sizeof(port.m_portName), "%s", pty.Path().c_str());
    if (!port.Open()) {
        return ::testing::AssertionFailure()
               << "Open of " << pty.Path() << " failed, error " << GetLastError();
    }
    if (!GetCommState(port.m_hPort, &port.m_dcb)) {
        return ::testing::AssertionFailure() << "GetCommState failed";
    }
    port.m_dcb.BaudRate = CBR_115200;
    port.m_dcb.ByteSize = 8;
    port.m_dcb.Parity = NOPARITY;
    port.m_dcb.StopBits = ONESTOPBIT;
    if (!SetCommState(port.m_hPort, &port.m_dcb) || !port.Setup()) {
        return ::testing::AssertionFailure() << "configuring " << pty.Path() << " failed";
    }
    return ::testing::AssertionSuccess();
}

// Posted notifications that reached the calling thread's queue, in order.
struct Note {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};

inline std::vector<Note> TakeNotes() {
    std::vector<Note> notes;
    MSG msg{};
    while (PeekMessageA(&msg, nullptr, WM_COMPORT_RECEIVE, WM_COMPORT_SPARE5, PM_REMOVE)) {
        notes.push_back({msg.hwnd, msg.message, msg.wParam, msg.lParam});
    }
    return notes;
}

// Waits (without spinning) until a notification with `message` arrives; returns it, gathering
// everything that came before it into *before when given.
inline std::optional<Note> AwaitNote(UINT message, DWORD timeoutMs = 10000,
                                     std::vector<Note>* before = nullptr) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        for (const Note& note : TakeNotes()) {
            if (note.message == message) {
                return note;
            }
            if (before != nullptr) {
                before->push_back(note);
            }
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(left.count()),
                                  QS_POSTMESSAGE);
    }
}

}  // namespace porttest

// How Stop ends a running upgrade at once: a request that the worker tests before every frame,
// every wait and every control change, an event that ends its pauses, and the abort of the port
// read it may be waiting in.
#pragma once

#include <atomic>
#include <mutex>

#include "platform/windows.h"

class CComPort;

class CUpgradeStop {
  public:
    CUpgradeStop();
    ~CUpgradeStop();
    CUpgradeStop(const CUpgradeStop&) = delete;
    CUpgradeStop& operator=(const CUpgradeStop&) = delete;

    // Start calls this before it begins a worker: the new run has no stop pending.
    void Arm();
    // From Stop, any thread: the run is to end now.
    void Request();
    bool IsRequested() const { return m_requested.load(); }
    // The pause between blocks: waits `ms` unless a stop is requested. TRUE when stopped.
    BOOL Wait(DWORD ms) const;

    // The worker opens and closes the port through these, so that Stop never looks at the port
    // handle while it changes.
    BOOL OpenPort(CComPort& port);
    void ClosePort(CComPort& port);
    // From Stop: ends a port read or write in progress (the bytes queued stay).
    void AbortPortIo(CComPort& port);

  private:
    std::atomic<bool> m_requested{false};
    HANDLE m_event;  // manual reset; set while a stop is requested
    std::mutex m_portLock;
};

// For Stop (or the console front-end's Ctrl-C): ends the run of the worker `thread` (if it still
// runs) and returns once it has ended, serving meanwhile the control changes it sends to the
// calling thread (the dialog's worker waits for the user-interface thread to carry each out).
void EndUpgradeRun(CUpgradeStop& stop, CComPort& port, HANDLE thread);

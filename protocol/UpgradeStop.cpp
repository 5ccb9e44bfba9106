#include "protocol/UpgradeStop.h"

#include "platform/open_failure.h"
#include "serial/port/ComPort.h"

CUpgradeStop::CUpgradeStop() : m_event(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}

CUpgradeStop::~CUpgradeStop() {
    if (m_event != nullptr)
        CloseHandle(m_event);
}

void CUpgradeStop::Arm() {
    m_requested = false;
    ResetEvent(m_event);
}

void CUpgradeStop::Request() {
    m_requested = true;
    SetEvent(m_event);
}

BOOL CUpgradeStop::Wait(DWORD ms) const {
    if (m_requested.load())
        return TRUE;
    WaitForSingleObject(m_event, ms);
    return m_requested.load() ? TRUE : FALSE;
}

BOOL CUpgradeStop::OpenPort(CComPort& port) {
    std::lock_guard lock(m_portLock);
    const BOOL opened = port.Open();
    // Read before anything else can change it: the explanation of a failed open is this error.
    qplat::NoteOpenResult(port.m_portName, opened ? ERROR_SUCCESS : GetLastError());
    return opened;
}

void CUpgradeStop::ClosePort(CComPort& port) {
    std::lock_guard lock(m_portLock);
    port.Close(500);
}

void CUpgradeStop::AbortPortIo(CComPort& port) {
    std::lock_guard lock(m_portLock);
    if (port.m_hPort != INVALID_HANDLE_VALUE)
        PurgeComm(port.m_hPort, PURGE_RXABORT | PURGE_TXABORT);
}

void EndUpgradeRun(CUpgradeStop& stop, CComPort& port, HANDLE thread) {
    stop.Request();
    if (thread == nullptr)
        return;
    // The worker tests the request before each read, but it may have passed that test just
    // before the request and start its read after the abort. Repeating the abort while waiting
    // bounds that case to one interval instead of a whole reply time-out.
    constexpr DWORD kAbortIntervalMs = 50;
    for (;;) {
        stop.AbortPortIo(port);
        const DWORD result =
            MsgWaitForMultipleObjects(1, &thread, FALSE, kAbortIntervalMs, QS_SENDMESSAGE);
        if (result == WAIT_OBJECT_0 + 1) {
            // A window call of the worker's is waiting. The system's wait only reports it: the
            // look at the queue serves it, and the worker goes on to its end.
            MSG message;
            PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE);
            continue;
        }
        if (result != WAIT_TIMEOUT)
            return;  // ended, or the handle no longer names a thread
    }
}

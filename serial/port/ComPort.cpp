#include "serial/port/ComPort.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

constexpr DWORD kPurgeAll = PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR;
constexpr DWORD kDefaultOptions = PORT_EVENT_THREAD | PORT_OVERLAPPED;
constexpr DWORD kCloseTimeoutMs = 500;
constexpr DWORD kDrainChunk = 1024;  // the most one non-overlapped drain takes across

// A timed read does not wait for a byte when less than this is left.
constexpr DWORD kShortestWaitMs = 6;

class CSectionLock {
  public:
    explicit CSectionLock(CRITICAL_SECTION& section) : m_section(section) {
        EnterCriticalSection(&m_section);
    }
    ~CSectionLock() { LeaveCriticalSection(&m_section); }
    CSectionLock(const CSectionLock&) = delete;
    CSectionLock& operator=(const CSectionLock&) = delete;

  private:
    CRITICAL_SECTION& m_section;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction, open, configure, close

CComPort::CComPort() {
    InitializeCriticalSection(&m_drainLock);
    Init();
    m_options = kDefaultOptions;
}

CComPort::~CComPort() {
    CComPort::Close(kCloseTimeoutMs);
    EnsureThreadsGone();
    CComPort::ReleaseHandles();
    // A thread ended by force is frozen for good and never touches the object again, so the
    // buffers and the drain lock can go even if it still holds one of their locks.
    DeleteCriticalSection(&m_drainLock);
}

void CComPort::Init() {
    std::memset(m_portName, 0, sizeof(m_portName));
    std::memset(&m_dcb, 0, sizeof(m_dcb));
    m_dcb.DCBlength = sizeof(DCB);
    m_hPort = INVALID_HANDLE_VALUE;
    m_portNumber = -1;
    m_bytesWritten = 0;
    m_bytesRead = 0;
    m_eventMask = EV_RXCHAR | EV_TXEMPTY | EV_CTS | EV_DSR | EV_RLSD | EV_BREAK | EV_ERR | EV_RING;
    m_eventThread = nullptr;
    m_readThread = nullptr;
    m_writeThread = nullptr;
    m_eventThreadId = 0;
    m_readThreadId = 0;
    m_writeThreadId = 0;
    m_notifyWnd = nullptr;
    m_receiveThreshold = 0;
    m_notifyThreadId = 0;
    m_running.store(false);
    std::memset(&m_readOverlapped, 0, sizeof(m_readOverlapped));
    std::memset(&m_writeOverlapped, 0, sizeof(m_writeOverlapped));
    std::memset(&m_waitOverlapped, 0, sizeof(m_waitOverlapped));
    m_readOverlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    m_writeOverlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    m_waitOverlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    m_eventThreadEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    m_readThreadEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    m_writeThreadEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
}

void CComPort::ReleaseHandles() {
    HANDLE* events[] = {&m_readOverlapped.hEvent, &m_writeOverlapped.hEvent,
                        &m_waitOverlapped.hEvent, &m_eventThreadEvent,
                        &m_readThreadEvent,       &m_writeThreadEvent};
    for (HANDLE* event : events) {
        if (*event != nullptr) {
            CloseHandle(*event);
            *event = nullptr;
        }
    }
}

BOOL CComPort::Open() {
    if (IsOpen()) {
        Close(kCloseTimeoutMs);
    }
    // The owner writes the name; never let the platform read past its 64 characters.
    char name[sizeof(m_portName)];
    std::memcpy(name, m_portName, sizeof(name));
    name[sizeof(name) - 1] = '\0';
    DWORD flags = FILE_ATTRIBUTE_NORMAL;
    if (m_options & PORT_OVERLAPPED) {
        flags |= FILE_FLAG_OVERLAPPED;
    }
    HANDLE port =
        CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags, nullptr);
    m_hPort = (port == nullptr) ? INVALID_HANDLE_VALUE : port;
    return IsOpen();
}

BOOL CComPort::Setup() {
    if (!IsOpen()) {
        return FALSE;
    }
    if (!SetupComm(m_hPort, 4096, 4096)) {
        return FALSE;
    }
    if (!GetCommTimeouts(m_hPort, &m_timeouts)) {
        return FALSE;
    }
    const bool overlapped = (m_options & PORT_OVERLAPPED) != 0;
    m_timeouts.ReadIntervalTimeout = 100;
    m_timeouts.ReadTotalTimeoutMultiplier = 0;
    m_timeouts.ReadTotalTimeoutConstant = overlapped ? 500 : 250;
    m_timeouts.WriteTotalTimeoutMultiplier = overlapped ? 1 : 0;
    m_timeouts.WriteTotalTimeoutConstant = overlapped ? 10000 : 250;
    if (!SetCommTimeouts(m_hPort, &m_timeouts)) {
        return FALSE;
    }
    return PurgeComm(m_hPort, kPurgeAll) ? TRUE : FALSE;
}

void CComPort::Close(DWORD timeoutMs) {
    if (!IsOpen()) {
        return;
    }
    if (m_eventThread != nullptr || m_readThread != nullptr || m_writeThread != nullptr) {
        StopThreads(timeoutMs);
    }
    if (m_options & (PORT_FLUSH_ON_CLOSE | PORT_DRAIN_ON_CLOSE)) {
        FlushFileBuffers(m_hPort);
    }
    PurgeComm(m_hPort, kPurgeAll);
    // The purge has ended a write still outstanding; collect it before the record and its
    // storage can be reused by the next port.
    CollectPendingWrite();
    CloseHandle(m_hPort);
    m_hPort = INVALID_HANDLE_VALUE;
}

// ---------------------------------------------------------------------------------------------
// Direct and buffered I/O

DWORD CComPort::Read(void* buffer, DWORD count, DWORD timeoutMs) {
    if ((m_options & PORT_RX_BUFFER) && m_rxUsable.load()) {
        CBlockBuffer::CScopedLock lock(m_rxBuffer);
        return m_rxBuffer.Take(buffer, count);
    }
    if (!IsOpen() || count == 0 || buffer == nullptr) {
        return 0;
    }
    auto* bytes = static_cast<BYTE*>(buffer);
    DWORD errors = 0;
    COMSTAT status{};
    DWORD queued = 0;
    if (ClearCommError(m_hPort, &errors, &status)) {
        if (errors != 0) {
            PurgeComm(m_hPort, PURGE_RXABORT);
        }
        queued = status.cbInQue;
    }

    DWORD result = 0;
    if (!(m_options & PORT_OVERLAPPED)) {
        DWORD got = 0;
        ReadFile(m_hPort, bytes, count, &got, nullptr);
        result = got;
    } else if (timeoutMs == INFINITE) {
        DWORD got = 0;
        if (ReadFile(m_hPort, bytes, count, &got, &m_readOverlapped)) {
            result = got;
        } else if (GetLastError() == ERROR_IO_PENDING) {
            got = 0;
            GetOverlappedResult(m_hPort, &m_readOverlapped, &got, TRUE);
            result = got;
        }
    } else {
        result = TimedRead(bytes, count, timeoutMs, queued);
    }
    result = std::min(result, count);
    m_bytesRead += result;
    return result;
}

DWORD CComPort::TimedRead(BYTE* buffer, DWORD count, DWORD timeoutMs, DWORD queued) {
    const DWORD start = GetTickCount();
    DWORD remaining = timeoutMs;
    DWORD total = 0;

    // What the driver holds already; the read completes at once.
    const DWORD first = std::min(count, queued);
    if (first > 0) {
        DWORD got = 0;
        if (ReadFile(m_hPort, buffer, first, &got, &m_readOverlapped)) {
            total = got;
        } else if (GetLastError() == ERROR_IO_PENDING) {
            got = 0;
            GetOverlappedResult(m_hPort, &m_readOverlapped, &got, TRUE);
            total = got;
        }
        total = std::min(total, first);
    }

    // Then one byte at a time, each waited for no longer than the time left. The driver's read
    // time-outs end a byte read that receives nothing.
    while (total < count) {
        DWORD got = 0;
        if (!ReadFile(m_hPort, buffer + total, 1, &got, &m_readOverlapped)) {
            if (GetLastError() != ERROR_IO_PENDING) {
                break;  // the read never started: there is nothing to wait for
            }
            bool ended = false;
            if (remaining >= kShortestWaitMs &&
                WaitForSingleObject(m_readOverlapped.hEvent, remaining) == WAIT_OBJECT_0) {
                const DWORD elapsed = GetTickCount() - start;
                got = 0;
                GetOverlappedResult(m_hPort, &m_readOverlapped, &got, FALSE);
                remaining = (elapsed >= timeoutMs) ? 0 : timeoutMs - elapsed;
                ended = true;
            }
            if (!ended) {
                // Out of time: end the byte read, then collect it, so that the platform is done
                // with the caller's buffer before Read returns. A byte that arrived meanwhile has
                // been placed in the buffer and is counted, not lost.
                PurgeComm(m_hPort, PURGE_RXABORT);
                got = 0;
                GetOverlappedResult(m_hPort, &m_readOverlapped, &got, TRUE);
                if (got > 0) {
                    ++total;
                }
                break;
            }
        }
        if (got == 0) {
            break;
        }
        ++total;
    }
    return total;
}

DWORD CComPort::Write(const void* buffer, DWORD count) {
    if ((m_options & PORT_TX_BUFFER) && count > 0 && m_txUsable.load()) {
        CBlockBuffer::CScopedLock lock(m_txBuffer);
        m_txBuffer.Append(buffer, count);
        if ((m_options & PORT_WRITE_THREAD) || !(m_options & PORT_OVERLAPPED)) {
            SetEvent(m_eventThreadEvent);
        } else {
            // Releases the overlapped event thread's pending wait with an empty mask; it drains.
            // The mask change also clears the events recorded while no wait was pending (a
            // transmit-empty among them), so the thread's event is signalled as well: a thread
            // that was not waiting at this moment then drains at its next pass.
            SetCommMask(m_hPort, m_eventMask);
            SetEvent(m_eventThreadEvent);
        }
        if (m_options & PORT_WRITE_THREAD) {
            // The write thread waits on its own event; wake it now rather than at its next pass.
            SetEvent(m_writeThreadEvent);
        }
        return 0;
    }
    return WriteDirect(buffer, count);
}

DWORD CComPort::CollectPendingWrite() {
    if (!m_writePending) {
        return 0;
    }
    DWORD done = 0;
    GetOverlappedResult(m_hPort, &m_writeOverlapped, &done, TRUE);
    m_writePending = false;
    return done;
}

DWORD CComPort::FinishWrite() {
    return IsOpen() ? CollectPendingWrite() : 0;
}

DWORD CComPort::WriteDirect(const void* buffer, DWORD count) {
    if (!IsOpen() || count == 0 || buffer == nullptr) {
        return 0;
    }
    DWORD errors = 0;
    if (ClearCommError(m_hPort, &errors, nullptr) && errors != 0) {
        PurgeComm(m_hPort, PURGE_TXABORT);
    }
    if (!(m_options & PORT_OVERLAPPED)) {
        DWORD written = 0;
        WriteFile(m_hPort, buffer, count, &written, nullptr);
        written = std::min(written, count);
        m_bytesWritten += written;
        return written;
    }

    // The record and the storage of an earlier write are reused only once that write has ended.
    CollectPendingWrite();
    const BYTE* source = static_cast<const BYTE*>(buffer);
    bool ownStorage = false;
    if (count > m_writeStorageSize) {
        std::unique_ptr<BYTE[]> storage(new (std::nothrow) BYTE[count]);
        if (storage) {
            m_writeStorage = std::move(storage);
            m_writeStorageSize = count;
        }
    }
    if (count <= m_writeStorageSize) {
        std::memcpy(m_writeStorage.get(), source, count);
        source = m_writeStorage.get();
        ownStorage = true;
    }
    DWORD written = 0;
    if (WriteFile(m_hPort, source, count, &written, &m_writeOverlapped)) {
        m_bytesWritten += count;
        return std::min(written, count);
    }
    if (GetLastError() != ERROR_IO_PENDING) {
        return 0;
    }
    m_bytesWritten += count;
    m_writePending = true;
    if (!ownStorage) {
        // No storage for a copy: the caller's bytes must not be left to an outstanding write.
        CollectPendingWrite();
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Threads

BOOL CComPort::StartThreads(DWORD extraOptions) {
    if (m_eventThread != nullptr || m_readThread != nullptr || m_writeThread != nullptr) {
        return FALSE;
    }
    const unsigned flags = (m_options & PORT_START_SUSPENDED) ? CREATE_SUSPENDED : 0;
    m_running.store(true);
    if (extraOptions != 0) {
        m_options |= extraOptions;
    }
    const DWORD options = m_options;
    unsigned eventId = 0;
    unsigned readId = 0;
    unsigned writeId = 0;
    if (options & PORT_EVENT_THREAD) {
        m_eventThread = reinterpret_cast<HANDLE>(
            _beginthreadex(nullptr, 0, &CComPort::EventThreadEntry, this, flags, &eventId));
    }
    if (options & PORT_READ_THREAD) {
        m_readThread = reinterpret_cast<HANDLE>(
            _beginthreadex(nullptr, 0, &CComPort::ReadThreadEntry, this, flags, &readId));
    }
    if (options & PORT_WRITE_THREAD) {
        m_writeThread = reinterpret_cast<HANDLE>(
            _beginthreadex(nullptr, 0, &CComPort::WriteThreadEntry, this, flags, &writeId));
    }
    struct Started {
        DWORD bit;
        HANDLE handle;
        DWORD* idMember;
        unsigned id;
    };
    const Started started[] = {{PORT_EVENT_THREAD, m_eventThread, &m_eventThreadId, eventId},
                               {PORT_READ_THREAD, m_readThread, &m_readThreadId, readId},
                               {PORT_WRITE_THREAD, m_writeThread, &m_writeThreadId, writeId}};
    for (const Started& thread : started) {
        if (!(options & thread.bit)) {
            continue;
        }
        *thread.idMember = thread.id;
        if (thread.handle == nullptr) {
            StopThreads(kCloseTimeoutMs);
            return FALSE;
        }
        if (options & PORT_ABOVE_NORMAL_PRIORITY) {
            SetThreadPriority(thread.handle, THREAD_PRIORITY_ABOVE_NORMAL);
        }
    }
    return TRUE;
}

void CComPort::WaitForDrain(DWORD timeoutMs) {
    // Only a running event or write thread empties the buffer; without one there is nothing to
    // wait for.
    if (m_eventThread == nullptr && m_writeThread == nullptr) {
        return;
    }
    if (!m_txUsable.load()) {
        return;
    }
    // Give up once the queue has not shrunk for longer than the driver may take over one drain.
    DWORD stallLimit =
        m_timeouts.WriteTotalTimeoutConstant + m_timeouts.WriteTotalTimeoutMultiplier * kDrainChunk;
    stallLimit = std::max<DWORD>(stallLimit, 1000) + timeoutMs;
    DWORD last = m_txBuffer.Size();
    DWORD since = GetTickCount();
    while (last > 0) {
        Sleep(50);
        const DWORD size = m_txBuffer.Size();
        const DWORD now = GetTickCount();
        if (size < last) {
            since = now;
        } else if (now - since >= stallLimit) {
            break;
        }
        last = size;
    }
}

BOOL CComPort::StopOneThread(HANDLE& thread, HANDLE event, DWORD timeoutMs, bool usesRx,
                             bool usesTx) {
    if (thread == nullptr) {
        return TRUE;
    }
    SetEvent(event);
    if (WaitForSingleObject(thread, timeoutMs) != WAIT_OBJECT_0) {
        if (!TerminateThread(thread, 0)) {
            return FALSE;
        }
        // The thread may have been stopped inside a buffer step, holding its lock.
        if (usesRx) {
            m_rxUsable.store(false);
        }
        if (usesTx) {
            m_txUsable.store(false);
        }
    }
    CloseHandle(thread);
    thread = nullptr;
    return TRUE;
}

BOOL CComPort::StopThreads(DWORD timeoutMs) {
    if (m_eventThread == nullptr && m_readThread == nullptr && m_writeThread == nullptr) {
        return FALSE;
    }
    if ((m_options & PORT_DRAIN_ON_CLOSE) && (m_options & PORT_TX_BUFFER)) {
        WaitForDrain(timeoutMs);
    }
    m_running.store(false);
    if (m_options & PORT_OVERLAPPED) {
        SetCommMask(m_hPort, 0);
    }
    const bool rx = (m_options & PORT_RX_BUFFER) != 0;
    const bool tx = (m_options & PORT_TX_BUFFER) != 0;
    if (!StopOneThread(m_eventThread, m_eventThreadEvent, timeoutMs, rx, tx)) {
        return FALSE;
    }
    if (!StopOneThread(m_readThread, m_readThreadEvent, timeoutMs, rx, false)) {
        return FALSE;
    }
    if (!StopOneThread(m_writeThread, m_writeThreadEvent, timeoutMs, false, tx)) {
        return FALSE;
    }
    return TRUE;
}

void CComPort::EnsureThreadsGone() {
    // Also reached when the port was never opened or a termination failed: a thread must not
    // outlive the object it runs on.
    if (m_eventThread != nullptr || m_readThread != nullptr || m_writeThread != nullptr) {
        StopThreads(kCloseTimeoutMs);
    }
    HANDLE* threads[] = {&m_eventThread, &m_readThread, &m_writeThread};
    for (HANDLE* thread : threads) {
        if (*thread == nullptr) {
            continue;
        }
        // It could not be ended in time; m_running is false, so it leaves at its next pass, or
        // it is ended as soon as it reaches a platform call.
        for (;;) {
            const DWORD waited = WaitForSingleObject(*thread, kCloseTimeoutMs);
            if (waited == WAIT_OBJECT_0 || waited == WAIT_FAILED) {
                break;
            }
            if (TerminateThread(*thread, 0)) {
                m_rxUsable.store(false);
                m_txUsable.store(false);
                break;
            }
        }
        CloseHandle(*thread);
        *thread = nullptr;
    }
}

unsigned CComPort::EventThreadEntry(void* argument) {
    auto* port = static_cast<CComPort*>(argument);
    const DWORD result =
        (port->m_options & PORT_OVERLAPPED) ? port->OverlappedEventLoop() : port->PolledEventLoop();
    _endthreadex(result);
}

unsigned CComPort::ReadThreadEntry(void* argument) {
    auto* port = static_cast<CComPort*>(argument);
    _endthreadex(port->ReadLoop());
}

unsigned CComPort::WriteThreadEntry(void* argument) {
    auto* port = static_cast<CComPort*>(argument);
    _endthreadex(port->WriteLoop());
}

DWORD CComPort::OverlappedEventLoop() {
    if (!IsOpen() || !SetCommMask(m_hPort, m_eventMask)) {
        return 1;
    }
    while (m_running.load() && IsOpen()) {
        DWORD mask = 0;
        DWORD errors = 0;
        COMSTAT status{};
        const bool drains = (m_options & PORT_TX_BUFFER) && !(m_options & PORT_WRITE_THREAD);
        // This pass took the thread's event as a request to drain; nothing will repeat it.
        bool drainAsked = false;
        if (!ClearCommError(m_hPort, &errors, &status) || status.cbInQue > 0) {
            mask = EV_RXCHAR;
            Sleep(10);
        } else if (!WaitCommEvent(m_hPort, &mask, &m_waitOverlapped)) {
            if (GetLastError() != ERROR_IO_PENDING) {
                Sleep(10);
                continue;
            }
            // Also wake on the thread's own event: a stop, or a buffered Write, may have changed
            // the comm mask just before this wait began, and that change (which also clears
            // the events recorded so far) would otherwise be missed.
            const HANDLE handles[] = {m_waitOverlapped.hEvent, m_eventThreadEvent};
            for (;;) {
                const DWORD woke = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
                if (woke == WAIT_OBJECT_0 + 1) {
                    ResetEvent(m_eventThreadEvent);
                    if (!m_running.load()) {
                        SetCommMask(m_hPort, 0);
                    } else if (drains && m_txBuffer.Size() > 0) {
                        // Ends the wait, unless a comm event has just ended it with a mask of
                        // its own: the drain below runs in both cases.
                        SetCommMask(m_hPort, m_eventMask);
                        drainAsked = true;
                    } else {
                        continue;
                    }
                }
                break;
            }
            DWORD unused = 0;
            if (!GetOverlappedResult(m_hPort, &m_waitOverlapped, &unused, TRUE)) {
                mask = 0;
            }
            if (!m_running.load()) {
                break;
            }
        }
        if (mask != 0) {
            OnCommEvent(mask);
        }
        // A transmit-empty event has drained already, in OnCommEvent.
        const bool drainDue = mask == 0 || (drainAsked && !(mask & EV_TXEMPTY));
        if (drainDue && drains && m_txBuffer.Size() > 0) {
            DrainTxBuffer(kDrainChunk);
        }
    }
    return 0;
}

DWORD CComPort::PolledEventLoop() {
    if (!IsOpen()) {
        return 1;
    }
    while (m_running.load() && IsOpen()) {
        const DWORD woke = WaitForSingleObject(m_eventThreadEvent, 50);
        if (!m_running.load()) {
            break;
        }
        if (woke == WAIT_OBJECT_0) {
            while (m_running.load() && (m_options & PORT_TX_BUFFER) && m_txBuffer.Size() > 0) {
                if (DrainTxBuffer(kDrainChunk) == 0) {
                    break;
                }
            }
            ResetEvent(m_eventThreadEvent);
        } else if (woke == WAIT_TIMEOUT) {
            HandleReceive(FALSE);
            if ((m_options & PORT_TX_BUFFER) && m_txBuffer.Size() > 0) {
                DrainTxBuffer(kDrainChunk);
            }
        }
    }
    return 0;
}

DWORD CComPort::ReadLoop() {
    while (m_running.load()) {
        Sleep(50);
        HandleReceive(FALSE);
    }
    return 0;
}

DWORD CComPort::WriteLoop() {
    while (m_running.load()) {
        // Reset before draining, so that a Write arriving during the drain is not missed.
        if (WaitForSingleObject(m_writeThreadEvent, 200) == WAIT_OBJECT_0) {
            ResetEvent(m_writeThreadEvent);
        }
        while (m_running.load() && m_txBuffer.Size() > 0) {
            if (DrainTxBuffer(kDrainChunk) == 0) {
                break;
            }
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Dispatch, receive and transmit steps, notifications

void CComPort::Notify(UINT message, LONG lParam, BOOL post) {
    const WPARAM wParam = static_cast<WPARAM>(static_cast<LONG_PTR>(m_portNumber));
    if (m_notifyWnd != nullptr && IsWindow(m_notifyWnd)) {
        if (post) {
            PostMessageA(m_notifyWnd, message, wParam, lParam);
        } else {
            SendMessageA(m_notifyWnd, message, wParam, lParam);
        }
    }
    if (m_notifyThreadId != 0) {
        PostThreadMessageA(m_notifyThreadId, message, wParam, lParam);
    }
}

DWORD CComPort::ModemBit(DWORD bit) {
    if (!IsOpen()) {
        return 0;
    }
    DWORD status = 0;
    if (!GetCommModemStatus(m_hPort, &status)) {
        return 0;
    }
    return (status & bit) ? 1 : 0;
}

void CComPort::OnReceive() {
    Notify(WM_COMPORT_RECEIVE, 0, TRUE);
}
void CComPort::OnDsrChange() {
    Notify(WM_COMPORT_DSR, static_cast<LONG>(ModemBit(MS_DSR_ON)), TRUE);
}
void CComPort::OnCtsChange() {
    Notify(WM_COMPORT_CTS, static_cast<LONG>(ModemBit(MS_CTS_ON)), TRUE);
}

void CComPort::OnBreak() {
    ClearCommBreak(m_hPort);
    Notify(WM_COMPORT_BREAK, 0, TRUE);
}

void CComPort::OnTxEmpty() {
    Notify(WM_COMPORT_TXEMPTY, 0, TRUE);
}

void CComPort::OnLineError() {
    DWORD errors = 0;
    if (IsOpen() && !ClearCommError(m_hPort, &errors, nullptr)) {
        errors = 0;
    }
    Notify(WM_COMPORT_ERROR, static_cast<LONG>(errors), TRUE);
}

void CComPort::OnRing() {
    Notify(WM_COMPORT_RING, static_cast<LONG>(ModemBit(MS_RING_ON)), TRUE);
}

void CComPort::OnCarrierChange() {
    Notify(WM_COMPORT_CARRIER, static_cast<LONG>(ModemBit(MS_RLSD_ON)), TRUE);
}

void CComPort::OnRxFlag() {
    Notify(WM_COMPORT_RXFLAG, 0, TRUE);
}
void CComPort::OnSpare1() {
    Notify(WM_COMPORT_SPARE1, 0, TRUE);
}
void CComPort::OnSpare4() {
    Notify(WM_COMPORT_SPARE4, 0, TRUE);
}
void CComPort::OnSpare2() {
    Notify(WM_COMPORT_SPARE2, 0, TRUE);
}
void CComPort::OnSpare3() {
    Notify(WM_COMPORT_SPARE3, 0, TRUE);
}
void CComPort::OnSpare5() {
    Notify(WM_COMPORT_SPARE5, 0, TRUE);
}

void CComPort::OnCommEvent(DWORD mask) {
    if ((mask & EV_RXCHAR) && !(m_options & PORT_READ_THREAD)) {
        HandleReceive(TRUE);
    }
    if (mask & EV_TXEMPTY) {
        if ((m_options & PORT_TX_BUFFER) && !(m_options & PORT_WRITE_THREAD) &&
            m_txBuffer.Size() > 0) {
            DrainTxBuffer(kDrainChunk);
        }
        OnTxEmpty();
    }
    if (mask & EV_RXFLAG) {
        OnRxFlag();
    }
    if (mask & EV_CTS) {
        OnCtsChange();
    }
    if (mask & EV_DSR) {
        OnDsrChange();
    }
    if (mask & EV_RING) {
        OnRing();
    }
    if (mask & EV_RLSD) {
        OnCarrierChange();
    }
    if (mask & EV_BREAK) {
        OnBreak();
    }
    if (mask & EV_ERR) {
        OnLineError();
    }
}

void CComPort::HandleReceive(BOOL generous) {
    constexpr DWORD kUnavailable = 0xFFFFFFFFu;
    DWORD queued = kUnavailable;
    bool known = false;
    if (IsOpen()) {
        DWORD errors = 0;
        COMSTAT status{};
        if (ClearCommError(m_hPort, &errors, &status)) {
            queued = status.cbInQue;
            known = true;
            if (queued == 0) {
                return;
            }
        }
    }
    if (m_options & PORT_RX_BUFFER) {
        if (!m_rxUsable.load()) {
            return;
        }
        // A generous request with an unknown count comes to 62 bytes (unsigned wrap). A plain one
        // reads nothing then: the unknown count is never a byte count.
        DWORD request = 0;
        if (generous) {
            request = 2 * queued + 64;
        } else if (known) {
            request = queued;
        }
        FillRxBuffer(request);
        if (m_rxBuffer.Size() >= m_receiveThreshold) {
            OnReceive();
        }
    } else if (queued >= m_receiveThreshold) {
        OnReceive();
    }
}

DWORD CComPort::FillRxBuffer(DWORD n) {
    if (!m_rxUsable.load()) {
        return 0;
    }
    CBlockBuffer::CScopedLock lock(m_rxBuffer);
    if (n == 0) {
        return 0;
    }
    BYTE* place = m_rxBuffer.Reserve(n);
    DWORD got = 0;
    if (place != nullptr && IsOpen()) {
        DWORD errors = 0;
        COMSTAT status{};
        if (ClearCommError(m_hPort, &errors, &status) && errors != 0) {
            PurgeComm(m_hPort, PURGE_RXABORT);
        }
        if (m_options & PORT_OVERLAPPED) {
            if (!ReadFile(m_hPort, place, n, &got, &m_readOverlapped)) {
                got = 0;
                if (GetLastError() == ERROR_IO_PENDING &&
                    !GetOverlappedResult(m_hPort, &m_readOverlapped, &got, TRUE)) {
                    got = 0;
                }
            }
        } else if (!ReadFile(m_hPort, place, n, &got, nullptr)) {
            got = 0;
        }
        got = std::min(got, n);
        m_bytesRead += got;
    }
    return m_rxBuffer.Commit(got);
}

DWORD CComPort::DrainTxBuffer(DWORD max) {
    if (!m_txUsable.load()) {
        return 0;
    }
    CSectionLock drain(m_drainLock);
    return (m_options & PORT_OVERLAPPED) ? DrainOverlapped(max) : DrainSynchronous(max);
}

DWORD CComPort::DrainOverlapped(DWORD max) {
    // The previous drain's write must have ended before its storage and record are reused.
    CollectPendingWrite();
    CBlockBuffer::CScopedLock lock(m_txBuffer);
    if (m_txBuffer.Size() == 0) {
        return 0;
    }
    DWORD length = 0;
    const BYTE* data = m_txBuffer.PeekFront(&length);
    const DWORD n = std::min(max, length);
    if (IsOpen() && n > 0) {
        DWORD errors = 0;
        if (ClearCommError(m_hPort, &errors, nullptr) && errors != 0) {
            PurgeComm(m_hPort, PURGE_TXABORT);
        }
        // The bytes leave the buffer right after the write starts, so the write runs from
        // storage of its own; the copy is at most one drain (1024 bytes).
        bool ownStorage = false;
        if (n > m_writeStorageSize) {
            std::unique_ptr<BYTE[]> storage(new (std::nothrow) BYTE[n]);
            if (storage) {
                m_writeStorage = std::move(storage);
                m_writeStorageSize = n;
            }
        }
        if (n <= m_writeStorageSize) {
            std::memcpy(m_writeStorage.get(), data, n);
            data = m_writeStorage.get();
            ownStorage = true;
        }
        DWORD written = 0;
        if (WriteFile(m_hPort, data, n, &written, &m_writeOverlapped)) {
            m_bytesWritten += n;
        } else if (GetLastError() == ERROR_IO_PENDING) {
            m_bytesWritten += n;
            m_writePending = true;
            if (!ownStorage) {
                CollectPendingWrite();  // the bytes are still the buffer's: let the write end
            }
        }
    }
    return m_txBuffer.Take(nullptr, n);
}

DWORD CComPort::DrainSynchronous(DWORD max) {
    BYTE local[kDrainChunk];
    DWORD taken = 0;
    {
        CBlockBuffer::CScopedLock lock(m_txBuffer);
        taken = m_txBuffer.Take(local, std::min(max, kDrainChunk));
    }
    // The whole drain runs under m_drainLock, so a second draining thread cannot put its bytes
    // between these. A write that moves nothing (port closed, line stalled past the driver's
    // time-out) drops the rest rather than trying for ever.
    DWORD done = 0;
    while (done < taken) {
        const DWORD written = WriteDirect(local + done, taken - done);
        if (written == 0) {
            break;
        }
        done += written;
    }
    return taken;
}

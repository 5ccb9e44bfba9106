// CComPort: one serial (COM) port with everything needed to drive it: the device name, the line
// settings, the driver time-outs, a receive and a transmit buffer, up to three worker threads with
// their wake-up events, and the targets of its notification messages. The option word m_options
// selects overlapped or synchronous I/O, buffered or direct reads and writes, which threads run
// and what happens at close.
//
// Only the Windows API is used here, so the class builds unchanged on Windows.
#pragma once

#include <atomic>
#include <memory>

#include "platform/windows.h"
#include "serial/port/BlockBuffer.h"

// Option bits of CComPort::m_options.
constexpr DWORD PORT_EVENT_THREAD = 0x001;           // StartThreads creates the comm-event thread
constexpr DWORD PORT_OVERLAPPED = 0x002;             // overlapped I/O throughout
constexpr DWORD PORT_RX_BUFFER = 0x004;              // threads fill m_rxBuffer; Read takes from it
constexpr DWORD PORT_TX_BUFFER = 0x008;              // Write queues in m_txBuffer; a thread sends
constexpr DWORD PORT_READ_THREAD = 0x010;            // StartThreads creates the read thread
constexpr DWORD PORT_WRITE_THREAD = 0x020;           // StartThreads creates the write thread
constexpr DWORD PORT_START_SUSPENDED = 0x040;        // port threads are created suspended
constexpr DWORD PORT_ABOVE_NORMAL_PRIORITY = 0x080;  // port threads run above normal priority
constexpr DWORD PORT_FLUSH_ON_CLOSE = 0x100;         // Close flushes the output first
constexpr DWORD PORT_DRAIN_ON_CLOSE = 0x200;         // stopping waits for m_txBuffer to empty

// Notification messages; wParam is m_portNumber.
constexpr UINT WM_COMPORT_RECEIVE = 1642;  // lParam 0
constexpr UINT WM_COMPORT_CTS = 1643;      // lParam 1 when CTS is on
constexpr UINT WM_COMPORT_DSR = 1644;      // lParam 1 when DSR is on
constexpr UINT WM_COMPORT_RING = 1645;     // lParam 1 when RING is on
constexpr UINT WM_COMPORT_CARRIER = 1646;  // lParam 1 when the carrier (RLSD) is on
constexpr UINT WM_COMPORT_BREAK = 1647;    // lParam 0
constexpr UINT WM_COMPORT_TXEMPTY = 1648;  // lParam 0
constexpr UINT WM_COMPORT_ERROR = 1649;    // lParam: the CE_ error bits
constexpr UINT WM_COMPORT_RXFLAG = 1650;   // lParam 0
constexpr UINT WM_COMPORT_SPARE1 = 1651;
constexpr UINT WM_COMPORT_SPARE2 = 1652;
constexpr UINT WM_COMPORT_SPARE3 = 1653;
constexpr UINT WM_COMPORT_SPARE4 = 1654;
constexpr UINT WM_COMPORT_SPARE5 = 1655;

class CComPort {
  public:
    CComPort();
    // Closes the port as this class's own Close(500) does, then releases the events. A derived
    // class that replaces a thread body must stop the threads (Close) in its own destructor, since
    // its part of the object is gone by the time this one runs.
    virtual ~CComPort();
    CComPort(const CComPort&) = delete;
    CComPort& operator=(const CComPort&) = delete;

    // Stops the port threads, allowing each timeoutMs, and closes the port. Harmless when closed.
    virtual void Close(DWORD timeoutMs);
    // Sets the members to their initial values and creates the six events. Called by the
    // constructor.
    virtual void Init();
    // Closes the six events. Called by the destructor.
    virtual void ReleaseHandles();
    // Opens the device named in m_portName (closing an open port first); TRUE when open.
    virtual BOOL Open();
    // Driver queues of 4096 bytes, the time-out set for the I/O mode, and an empty port.
    virtual BOOL Setup();
    // Delivers one notification to m_notifyWnd (while it is a window) and to m_notifyThreadId.
    virtual void Notify(UINT message, LONG lParam, BOOL post);
    virtual void OnReceive();
    virtual void OnDsrChange();
    virtual void OnCtsChange();
    virtual void OnBreak();
    virtual void OnTxEmpty();
    virtual void OnLineError();
    virtual void OnRing();
    virtual void OnCarrierChange();
    virtual void OnRxFlag();
    virtual void OnSpare1();
    virtual void OnSpare4();
    virtual void OnSpare2();
    virtual void OnSpare3();
    virtual void OnSpare5();
    // Turns a comm-event mask into work and notifications, in a fixed order.
    virtual void OnCommEvent(DWORD mask);
    // Thread bodies; 1 when the port was not usable at the start, else 0.
    virtual DWORD OverlappedEventLoop();
    virtual DWORD PolledEventLoop();
    virtual DWORD ReadLoop();
    virtual DWORD WriteLoop();

    // Reads up to count bytes. Buffered (PORT_RX_BUFFER): what m_rxBuffer holds, at once; a null
    // buffer discards. Direct, overlapped: timeoutMs bounds the whole read; INFINITE (0xFFFFFFFF)
    // makes one read of the whole count that the driver's time-outs end. Direct, synchronous: one
    // read that the driver's time-outs end. Returns the bytes placed in buffer.
    DWORD Read(void* buffer, DWORD count, DWORD timeoutMs);
    // Buffered (PORT_TX_BUFFER, count > 0): queues the bytes and returns 0. Otherwise WriteDirect.
    DWORD Write(const void* buffer, DWORD count);
    // Writes straight to the port. Overlapped: returns count when the write completed at once and
    // 0 while it goes on; m_bytesWritten grows by count in both cases. The caller's buffer may be
    // reused at once: an outstanding write runs from storage of the port's own.
    DWORD WriteDirect(const void* buffer, DWORD count);
    // Waits for a direct overlapped write that was still going on when WriteDirect returned and
    // gives the bytes it wrote; 0 when no write is going on (none was made, it was refused, or
    // it has been collected already). The driver's write time-out, or a purge with
    // PURGE_TXABORT from another thread, ends the wait.
    DWORD FinishWrite();

    // Adds extraOptions to m_options and starts the threads the options select.
    BOOL StartThreads(DWORD extraOptions);
    // Stops every running thread, allowing each timeoutMs; FALSE when none ran or one could be
    // neither awaited nor terminated.
    BOOL StopThreads(DWORD timeoutMs);

    // The receive step, the fill of m_rxBuffer and the drain of m_txBuffer.
    void HandleReceive(BOOL generous);
    DWORD FillRxBuffer(DWORD n);
    DWORD DrainTxBuffer(DWORD max);

    // Written by the owner: m_options, m_portNumber, m_portName, m_dcb, m_notifyWnd,
    // m_notifyThreadId, m_receiveThreshold. Read by the owner: m_hPort.
    DWORD m_options;
    HANDLE m_hPort;
    LONG m_portNumber;
    char m_portName[64];
    DCB m_dcb;
    COMMTIMEOUTS m_timeouts{};
    CBlockBuffer m_rxBuffer;
    CBlockBuffer m_txBuffer;
    DWORD m_bytesRead;
    DWORD m_bytesWritten;
    std::atomic<bool> m_running;
    DWORD m_eventMask;
    HANDLE m_eventThread;
    DWORD m_eventThreadId;
    HANDLE m_eventThreadEvent;
    HANDLE m_readThread;
    DWORD m_readThreadId;
    HANDLE m_readThreadEvent;
    HANDLE m_writeThread;
    DWORD m_writeThreadId;
    HANDLE m_writeThreadEvent;
    HWND m_notifyWnd;
    DWORD m_notifyThreadId;
    DWORD m_receiveThreshold;
    OVERLAPPED m_readOverlapped;
    OVERLAPPED m_writeOverlapped;
    OVERLAPPED m_waitOverlapped;

    // FALSE once a thread that used the buffer had to be ended by force: its lock may still be
    // held and its step cut short, so the port no longer touches it.
    BOOL IsRxBufferUsable() const { return m_rxUsable.load() ? TRUE : FALSE; }
    BOOL IsTxBufferUsable() const { return m_txUsable.load() ? TRUE : FALSE; }

  private:
    static unsigned EventThreadEntry(void* port);
    static unsigned ReadThreadEntry(void* port);
    static unsigned WriteThreadEntry(void* port);

    BOOL IsOpen() const { return m_hPort != INVALID_HANDLE_VALUE; }
    DWORD ModemBit(DWORD bit);
    DWORD TimedRead(BYTE* buffer, DWORD count, DWORD timeoutMs, DWORD queued);
    DWORD CollectPendingWrite();
    DWORD DrainOverlapped(DWORD max);
    DWORD DrainSynchronous(DWORD max);
    void WaitForDrain(DWORD timeoutMs);
    BOOL StopOneThread(HANDLE& thread, HANDLE event, DWORD timeoutMs, bool usesRx, bool usesTx);
    void EnsureThreadsGone();

    // An overlapped write runs from this storage, so the bytes outlive the caller's buffer; it
    // and m_writeOverlapped are reused only after the write they served has ended.
    std::unique_ptr<BYTE[]> m_writeStorage;
    DWORD m_writeStorageSize = 0;
    bool m_writePending = false;
    // Serialises whole drains of m_txBuffer (take and write), so that the bytes of one drain
    // reach the port before those of the next.
    CRITICAL_SECTION m_drainLock;
    std::atomic<bool> m_rxUsable{true};
    std::atomic<bool> m_txUsable{true};
};

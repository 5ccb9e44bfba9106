// Comm-event dispatch, the receive and transmit steps, and notification delivery.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/port/PortTestSupport.h"

namespace {

using namespace porttest;

// Records every notification instead of delivering it, with the transmit queue's size at that
// moment, so that the order of work and notifications can be checked.
struct RecordingPort : CComPort {
    // One recorded notification. txSize is what tells whether a drain had already run when the
    // notification was made.
    struct Call {
        UINT message;
        LONG lParam;
        BOOL post;
        DWORD txSize;
    };
    std::vector<Call> calls;
    // Does not call the base class, so no message is posted and no window or thread id is needed.
    // Tests read the calls vector directly, on their own thread.
    void Notify(UINT message, LONG lParam, BOOL post) override {
        calls.push_back({message, lParam, post, m_txBuffer.Size()});
    }
    // Keeps just the message ids, in order, for tests that compare the sequence and not the
    // parameters.
    std::vector<UINT> Messages() const {
        std::vector<UINT> messages;
        for (const Call& c : calls)
            messages.push_back(c.message);
        return messages;
    }
};

// Has no SetUp: each test opens the port with the options it needs, or leaves it closed. The tests
// call the dispatch and drain steps themselves and start no threads, so nothing else touches the
// queues between two lines.
class Dispatch : public ::testing::Test {
  protected:
    void Open(DWORD options, DWORD baud = CBR_57600) {
        ASSERT_TRUE(OpenAndSetup(port, line, options, baud));
    }
    void Deliver(std::size_t n) {
        const DWORD before = Queued(port.m_hPort);
        line.Far().Write(Bytes(n));
        ASSERT_TRUE(WaitUntil([&] { return Queued(port.m_hPort) == before + n; }));
    }
    // Puts bytes into the transmit buffer under its lock and sends nothing; they stay there until
    // a drain takes them. This works whether or not the port is open.
    void Queue(DWORD n) {
        const std::vector<BYTE> bytes = Bytes(n);
        CBlockBuffer::CScopedLock lock(port.m_txBuffer);
        port.m_txBuffer.Append(bytes.data(), n);
    }

    Line line;
    RecordingPort port;
};

TEST_F(Dispatch, FullMaskRunsItsStepsInTheFixedOrder) {
    Open(PORT_OVERLAPPED | PORT_TX_BUFFER);
    Deliver(1);
    Queue(10);
    // 0x8000 is not among the bits that have a step, and it must add no notification. The expected
    // order is not the order of the bits: EV_TXEMPTY (0x4) comes before EV_RXFLAG (0x2), and
    // EV_RING (0x100) before EV_RLSD (0x20).
    port.OnCommEvent(EV_RXCHAR | EV_RXFLAG | EV_TXEMPTY | EV_CTS | EV_DSR | EV_RLSD | EV_BREAK |
                     EV_ERR | EV_RING | 0x8000);
    const std::vector<UINT> expected = {WM_COMPORT_RECEIVE, WM_COMPORT_TXEMPTY, WM_COMPORT_RXFLAG,
                                        WM_COMPORT_CTS,     WM_COMPORT_DSR,     WM_COMPORT_RING,
                                        WM_COMPORT_CARRIER, WM_COMPORT_BREAK,   WM_COMPORT_ERROR};
    EXPECT_EQ(port.Messages(), expected);
    ASSERT_EQ(port.calls.size(), expected.size());
    EXPECT_EQ(port.calls[0].txSize, 10u);  // the receive step comes before the drain
    EXPECT_EQ(port.calls[1].txSize, 0u);   // drained before WM_COMPORT_TXEMPTY
    for (const auto& call : port.calls) {
        EXPECT_TRUE(call.post);
    }
    EXPECT_EQ(line.Far().ReadExact(10, 10000), Bytes(10));

    port.calls.clear();
    // With two bits set just those two steps run, and nothing is left over from the first call.
    port.OnCommEvent(EV_DSR | EV_CTS);
    EXPECT_EQ(port.Messages(), (std::vector<UINT>{WM_COMPORT_CTS, WM_COMPORT_DSR}));
}

TEST_F(Dispatch, ThreadOptionsExcludeTheirWork) {
    // These options hand receiving to a read thread and draining to a write thread, so the
    // dispatch has to leave both alone. Neither thread is started here, which is why the 10 bytes
    // and the 1 byte are still in place afterwards.
    Open(PORT_OVERLAPPED | PORT_TX_BUFFER | PORT_READ_THREAD | PORT_WRITE_THREAD);
    Deliver(1);
    Queue(10);
    port.OnCommEvent(EV_RXCHAR | EV_TXEMPTY);
    // The notification is not tied to the drain: it is made even though the 10 bytes are still
    // waiting.
    EXPECT_EQ(port.Messages(), std::vector<UINT>{WM_COMPORT_TXEMPTY});
    EXPECT_EQ(port.m_txBuffer.Size(), 10u);
    EXPECT_EQ(Queued(port.m_hPort), 1u);
}

TEST_F(Dispatch, TxEmptyWithAnEmptyBufferStillNotifies) {
    Open(PORT_OVERLAPPED | PORT_TX_BUFFER);
    port.OnCommEvent(EV_TXEMPTY);
    EXPECT_EQ(port.Messages(), std::vector<UINT>{WM_COMPORT_TXEMPTY});
    EXPECT_EQ(port.m_bytesWritten, 0u);
}

TEST_F(Dispatch, ReceiveStepThresholds) {
    // Without a buffer: the queued count decides, nothing is read.
    Open(PORT_OVERLAPPED);
    // The queue is empty, so even a threshold of 0 brings no notification: at least one byte has
    // to be there.
    port.HandleReceive(FALSE);
    EXPECT_TRUE(port.calls.empty());
    Deliver(1);
    port.HandleReceive(FALSE);
    EXPECT_EQ(port.Messages(), std::vector<UINT>{WM_COMPORT_RECEIVE});
    EXPECT_EQ(Queued(port.m_hPort), 1u);
    port.calls.clear();
    // One byte is still queued from above, which is below 2, so the step stays silent.
    port.m_receiveThreshold = 2;
    port.HandleReceive(TRUE);
    EXPECT_TRUE(port.calls.empty());
    port.Close(500);

    // With a buffer and threshold 100: 60 buffered stay quiet, 130 notify.
    port.m_receiveThreshold = 100;
    // Setup empties the port, so the byte left over from the unbuffered part does not count.
    // Otherwise the buffer would hold 61 bytes, not 60.
    Open(PORT_OVERLAPPED | PORT_RX_BUFFER);
    Deliver(60);
    port.HandleReceive(FALSE);
    EXPECT_EQ(port.m_rxBuffer.Size(), 60u);
    EXPECT_TRUE(port.calls.empty());
    Deliver(70);
    // The threshold is compared with all that is buffered, not with what this step read: 70 alone
    // would stay under 100, but 60 + 70 = 130 passes it.
    port.HandleReceive(FALSE);
    EXPECT_EQ(port.m_rxBuffer.Size(), 130u);
    EXPECT_EQ(port.Messages(), std::vector<UINT>{WM_COMPORT_RECEIVE});
    EXPECT_EQ(port.m_bytesRead, 130u);

    // A generous step takes more than was queued when it follows closely.
    port.m_receiveThreshold = 0;
    port.calls.clear();
    Deliver(10);
    {
        Later more(20, [&] { line.Far().Write(Bytes(40)); });
        // TRUE asks for the generous step. 10 bytes are queued at the start and 40 follow 20 ms
        // later; one call gathers all 50, so the buffer goes from 130 to 180 with a single
        // notification.
        port.HandleReceive(TRUE);
    }
    EXPECT_EQ(port.m_rxBuffer.Size(), 180u);
    EXPECT_EQ(port.Messages(), std::vector<UINT>{WM_COMPORT_RECEIVE});

    BYTE out[200];
    // With PORT_RX_BUFFER set, Read is served from the buffer. It returns the 180 bytes there are
    // and does not wait for the other 20.
    EXPECT_EQ(port.Read(out, 200, 5000), 180u);  // buffered: at once, what is there
    EXPECT_EQ(port.m_bytesRead, 180u);           // counted by the fills, not again
}

TEST_F(Dispatch, ReceiveStepOnAClosedPort) {
    // Unknown count: without a buffer it always notifies; with one, a plain step reads nothing.
    port.m_options = PORT_OVERLAPPED;
    port.HandleReceive(FALSE);
    EXPECT_EQ(port.Messages(), std::vector<UINT>{WM_COMPORT_RECEIVE});
    port.calls.clear();
    port.m_options = PORT_OVERLAPPED | PORT_RX_BUFFER;
    // The empty buffer holds 0 bytes, below the threshold of 1, so neither the plain nor the
    // generous step notifies.
    port.m_receiveThreshold = 1;
    port.HandleReceive(FALSE);
    port.HandleReceive(TRUE);
    EXPECT_TRUE(port.calls.empty());
    EXPECT_EQ(port.FillRxBuffer(100), 0u);
    EXPECT_EQ(port.m_rxBuffer.Size(), 0u);
    EXPECT_EQ(port.m_bytesRead, 0u);
}

TEST_F(Dispatch, HooksOnAClosedPortReportZero) {
    // The port was never opened, so there is no line state to ask for. The hooks still notify,
    // with 0 as the state, instead of dropping the event.
    port.OnCtsChange();
    port.OnDsrChange();
    port.OnRing();
    port.OnCarrierChange();
    port.OnLineError();
    port.OnBreak();
    ASSERT_EQ(port.calls.size(), 6u);
    for (const auto& call : port.calls) {
        EXPECT_EQ(call.lParam, 0);
    }
    port.calls.clear();
    port.OnSpare1();
    port.OnSpare2();
    port.OnSpare3();
    port.OnSpare4();
    port.OnSpare5();
    port.OnRxFlag();
    port.OnTxEmpty();
    port.OnReceive();
    EXPECT_EQ(port.Messages(),
              (std::vector<UINT>{WM_COMPORT_SPARE1, WM_COMPORT_SPARE2, WM_COMPORT_SPARE3,
                                 WM_COMPORT_SPARE4, WM_COMPORT_SPARE5, WM_COMPORT_RXFLAG,
                                 WM_COMPORT_TXEMPTY, WM_COMPORT_RECEIVE}));
}

TEST_F(Dispatch, ModemHooksReadTheLinesOfTheMoment) {
    Open(PORT_OVERLAPPED);
    // Each row ties a setter on the far end to the hook, status bit and message on the near end.
    // Inside this test the local type hides the support type of the same name; the fixture's line
    // member is not affected.
    struct Line {
        void (qplat::VirtualSerialEnd::*set)(bool);
        void (CComPort::*hook)();
        DWORD bit;
        UINT message;
    };
    const Line lines[] = {
        {&qplat::VirtualSerialEnd::SetCts, &CComPort::OnCtsChange, MS_CTS_ON, WM_COMPORT_CTS},
        {&qplat::VirtualSerialEnd::SetDsr, &CComPort::OnDsrChange, MS_DSR_ON, WM_COMPORT_DSR},
        {&qplat::VirtualSerialEnd::SetRing, &CComPort::OnRing, MS_RING_ON, WM_COMPORT_RING},
        {&qplat::VirtualSerialEnd::SetCarrier, &CComPort::OnCarrierChange, MS_RLSD_ON,
         WM_COMPORT_CARRIER},
    };
    for (const Line& l : lines) {
        SCOPED_TRACE(l.message);
        for (bool on : {true, false}) {
            (line.Far().*l.set)(on);
            // The hook reads the status at the moment it is called, so the near end must have
            // followed the change first. Otherwise the hook could report the old state.
            ASSERT_TRUE(WaitUntil([&] {
                DWORD status = 0;
                return GetCommModemStatus(port.m_hPort, &status) && ((status & l.bit) != 0) == on;
            }));
            port.calls.clear();
            (port.*l.hook)();
            ASSERT_EQ(port.calls.size(), 1u);
            EXPECT_EQ(port.calls[0].message, l.message);
            // lParam is 1 or 0, not the masked status: MS_CTS_ON is 0x10, yet CTS on is reported
            // as 1.
            EXPECT_EQ(port.calls[0].lParam, on ? 1 : 0);
        }
    }
}

TEST_F(Dispatch, OverlappedDrainSendsOnlyTheFirstBlock) {
    Open(PORT_OVERLAPPED | PORT_TX_BUFFER);
    {
        // Blocks of 300 and 900 bytes.
        CBlockBuffer::CScopedLock lock(port.m_txBuffer);
        const std::vector<BYTE> bytes = Bytes(1200);
        // Reserve only offers room; Commit says how much of it was used. 1023 bytes are reserved
        // but 300 committed, and the 900 asked for next go into a second block, which the head and
        // tail check confirms.
        std::memcpy(port.m_txBuffer.Reserve(1023), bytes.data(), 300);
        port.m_txBuffer.Commit(300);
        std::memcpy(port.m_txBuffer.Reserve(900), bytes.data() + 300, 900);
        port.m_txBuffer.Commit(900);
        ASSERT_NE(port.m_txBuffer.GetHead(), port.m_txBuffer.GetTail());
    }
    // An overlapped write covers one stretch of memory, so the drain stops at the end of the first
    // block, although the limit of 1024 would leave room for 724 more bytes.
    EXPECT_EQ(port.DrainTxBuffer(1024), 300u);
    EXPECT_EQ(port.m_txBuffer.Size(), 900u);
    EXPECT_EQ(port.m_bytesWritten, 300u);
    EXPECT_EQ(port.DrainTxBuffer(1024), 900u);
    // 0 means the buffer is empty, which is how a caller that drains in a loop knows when to stop.
    EXPECT_EQ(port.DrainTxBuffer(1024), 0u);
    EXPECT_EQ(line.Far().ReadExact(1200, 10000), Bytes(1200));
}

TEST_F(Dispatch, SynchronousDrainTakesAcrossBlocks) {
    Open(PORT_TX_BUFFER);
    {
        CBlockBuffer::CScopedLock lock(port.m_txBuffer);
        const std::vector<BYTE> bytes = Bytes(1200);
        std::memcpy(port.m_txBuffer.Reserve(1023), bytes.data(), 300);
        port.m_txBuffer.Commit(300);
        std::memcpy(port.m_txBuffer.Reserve(900), bytes.data() + 300, 900);
        port.m_txBuffer.Commit(900);
    }
    // The synchronous drain fills its limit from both blocks: 300 bytes from the first and 724
    // from the second, which leaves 900 - 724 = 176.
    EXPECT_EQ(port.DrainTxBuffer(1024), 1024u);
    EXPECT_EQ(port.m_txBuffer.Size(), 176u);
    EXPECT_EQ(port.m_bytesWritten, 1024u);
    EXPECT_EQ(line.Far().ReadExact(1024, 10000), Bytes(1024));
    EXPECT_EQ(port.DrainTxBuffer(1024), 176u);
    EXPECT_EQ(port.DrainTxBuffer(1024), 0u);

    // Closed: the bytes are dropped, the drain ends.
    Queue(2000);
    port.Close(500);
    // The result counts bytes taken from the buffer, not bytes sent. 1024 of the 2000 are taken
    // and dropped, while m_bytesWritten stays at 1024 + 176 = 1200.
    EXPECT_EQ(port.DrainTxBuffer(1024), 1024u);
    EXPECT_EQ(port.m_bytesWritten, 1200u);
}

TEST_F(Dispatch, OverlappedDrainKeepsTheBytesOfAnOutstandingWrite) {
    Open(PORT_OVERLAPPED | PORT_TX_BUFFER, CBR_9600);
    line.pair.SetPacing(true);
    // The write of the first 1024 bytes lasts about a second; meanwhile the emptied block is
    // reused for the next bytes, and the next drain must not disturb the write in progress.
    const std::vector<BYTE> all = Bytes(2048, 5);
    {
        CBlockBuffer::CScopedLock lock(port.m_txBuffer);
        port.m_txBuffer.Append(all.data(), 1024);
    }
    // Returns 1024 although the write has barely begun: 9600 baud carry about 960 bytes a second.
    // Once the drain returns, the buffer no longer holds these bytes, so the write has to have its
    // own hold on them.
    EXPECT_EQ(port.DrainTxBuffer(1024), 1024u);
    {
        CBlockBuffer::CScopedLock lock(port.m_txBuffer);
        port.m_txBuffer.Append(all.data() + 1024, 1024);
    }
    EXPECT_EQ(port.DrainTxBuffer(1024), 1024u);
    EXPECT_EQ(line.Far().ReadExact(2048, 20000), all);

    // On a closed port the drain discards.
    Queue(500);
    port.Close(500);
    // Close leaves the transmit buffer as it is, so all 500 bytes are still there for this drain
    // to throw away.
    EXPECT_EQ(port.DrainTxBuffer(1024), 500u);
    EXPECT_EQ(port.m_bytesWritten, 2048u);
}

struct ClassRegistration {
    ClassRegistration() {
        WNDCLASSA wc{};
        wc.lpfnWndProc = DefWindowProcA;
        wc.lpszClassName = "PortNoteSink";
        RegisterClassA(&wc);
    }
};

HWND MakeWindow() {
    // A static local is built on the first call only, so the window class is registered once
    // however often a window is made. A second registration under the same name would fail.
    static ClassRegistration registration;
    // The window is not visible and has no size; it serves as an address for messages. It belongs
    // to the calling thread, so messages posted to it land in the same queue as messages posted to
    // the thread.
    return CreateWindowExA(0, "PortNoteSink", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr,
                           nullptr);
}

TEST(ComPortNotify, GoesToTheWindowThenTheThread) {
    // Called for its effect: notes that earlier tests left in this thread's queue must not be
    // counted here.
    TakeNotes();
    CComPort port;
    port.m_portNumber = 7;
    port.OnReceive();  // no target: nothing, no failure
    EXPECT_TRUE(TakeNotes().empty());

    HWND window = MakeWindow();
    ASSERT_NE(window, nullptr);
    port.m_notifyWnd = window;
    port.m_notifyThreadId = GetCurrentThreadId();
    port.OnTxEmpty();
    port.Notify(WM_COMPORT_SPARE3, 0x1234, TRUE);
    std::vector<Note> notes = TakeNotes();
    // Two notifications with two targets each make four notes. Even places are the window's copies
    // and odd ones the thread's, which carry no window handle.
    ASSERT_EQ(notes.size(), 4u);
    const UINT messages[] = {WM_COMPORT_TXEMPTY, WM_COMPORT_TXEMPTY, WM_COMPORT_SPARE3,
                             WM_COMPORT_SPARE3};
    for (std::size_t i = 0; i < notes.size(); ++i) {
        EXPECT_EQ(notes[i].hwnd, (i % 2 == 0) ? window : nullptr);
        EXPECT_EQ(notes[i].message, messages[i]);
        EXPECT_EQ(notes[i].wParam, 7u);
    }
    EXPECT_EQ(notes[3].lParam, 0x1234);

    // A destroyed window gets nothing; the thread still does.
    DestroyWindow(window);
    // m_notifyWnd still holds the old handle here. The failed delivery to the window must not keep
    // the thread's copy from going out.
    port.OnRxFlag();
    notes = TakeNotes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].hwnd, nullptr);
    EXPECT_EQ(notes[0].message, WM_COMPORT_RXFLAG);

    // The port number as wParam, also the unset -1.
    port.m_portNumber = -1;
    port.OnSpare1();
    notes = TakeNotes();
    ASSERT_EQ(notes.size(), 1u);
    // The cast through LONG_PTR widens -1 with its sign, so all bits are set on a 64-bit build
    // too. Going through an unsigned 32-bit value would give 0xFFFFFFFF instead.
    EXPECT_EQ(notes[0].wParam, static_cast<WPARAM>(static_cast<LONG_PTR>(-1)));
}

// The event thread turns line changes on the virtual pair into notifications.
TEST(ComPortNotify, LineEventsFromTheFarEndArriveWithTheirStates) {
    TakeNotes();
    Line line;
    CComPort port;
    // Set before the threads start, so the event thread has a target from its first notification
    // on.
    port.m_notifyThreadId = GetCurrentThreadId();
    ASSERT_TRUE(OpenAndSetup(port, line, PORT_EVENT_THREAD | PORT_OVERLAPPED));
    ASSERT_TRUE(port.StartThreads(0));
    // Line changes count from the moment the event thread has set the comm mask.
    ASSERT_TRUE(WaitUntil([&] {
        DWORD mask = 0;
        return GetCommMask(port.m_hPort, &mask) && mask == port.m_eventMask;
    }));
    qplat::VirtualSerialEnd& far = line.Far();
    struct ModemLine {
        void (qplat::VirtualSerialEnd::*set)(bool);
        DWORD bit;
        UINT message;
    };
    const ModemLine modemLines[] = {
        {&qplat::VirtualSerialEnd::SetCts, MS_CTS_ON, WM_COMPORT_CTS},
        {&qplat::VirtualSerialEnd::SetDsr, MS_DSR_ON, WM_COMPORT_DSR},
        {&qplat::VirtualSerialEnd::SetRing, MS_RING_ON, WM_COMPORT_RING},
        {&qplat::VirtualSerialEnd::SetCarrier, MS_RLSD_ON, WM_COMPORT_CARRIER},
    };
    for (const ModemLine& l : modemLines) {
        SCOPED_TRACE(l.message);
        DWORD status = 0;
        ASSERT_TRUE(GetCommModemStatus(port.m_hPort, &status));
        const bool initially = (status & l.bit) != 0;
        // Goes to the opposite state first and then back. Setting the state a line already has
        // would be no change and bring no event, and the wait for a note would fail. A line that
        // starts on is therefore taken through off, then on.
        for (bool on : {!initially, initially}) {
            (far.*l.set)(on);
            const std::optional<Note> note = AwaitNote(l.message);
            ASSERT_TRUE(note.has_value());
            EXPECT_EQ(note->lParam, on ? 1 : 0);
            EXPECT_EQ(note->wParam, static_cast<WPARAM>(line.number));
        }
    }

    far.SendBreak();
    EXPECT_TRUE(AwaitNote(WM_COMPORT_BREAK).has_value());
    // A note still queued from the break must not be taken for the one that the injected errors
    // bring.
    TakeNotes();
    // The loop clears the error bits at the top of each pass, before it waits again. Errors
    // injected before that wait is under way would be taken (and rightly not reported twice)
    // by that clear; injected during the wait, they reach OnLineError.
    ASSERT_TRUE(WaitUntil([&] {
        DWORD unused = 0;
        // With FALSE as its last argument GetOverlappedResult returns at once. Failing with
        // ERROR_IO_INCOMPLETE means that the event thread's wait has been issued and is still
        // pending.
        return !GetOverlappedResult(port.m_hPort, &port.m_waitOverlapped, &unused, FALSE) &&
               GetLastError() == ERROR_IO_INCOMPLETE;
    }));
    far.InjectErrors(CE_FRAME | CE_RXPARITY);
    std::optional<Note> note = AwaitNote(WM_COMPORT_ERROR);
    ASSERT_TRUE(note.has_value());
    // Both errors come in one notification, as the error bits themselves: 0x8 | 0x4 = 0xC.
    EXPECT_EQ(note->lParam, CE_FRAME | CE_RXPARITY);

    far.Write(Bytes(3));
    note = AwaitNote(WM_COMPORT_RECEIVE);
    ASSERT_TRUE(note.has_value());
    EXPECT_EQ(note->lParam, 0);
    BYTE buffer[3];
    // Without PORT_RX_BUFFER the event thread announces bytes but does not take them, so all 3 are
    // still queued for this read.
    EXPECT_EQ(port.Read(buffer, 3, 1000), 3u);
    // The event thread waits on the port's handle, so it is stopped before Close takes that handle
    // away.
    EXPECT_TRUE(port.StopThreads(500));
    port.Close(500);
    TakeNotes();
}

}  // namespace

// The port object's life (open, configure, close) and its direct reads and writes, on a virtual
// null-modem pair.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/port/PortTestSupport.h"

namespace {

using namespace porttest;

// Looks at the object before any Open, so these values are what a first Open and Setup start from.
// "No port" is marked by INVALID_HANDLE_VALUE and -1, while the thread handles and the window use
// nullptr.
TEST(ComPortObject, ConstructedState) {
    CComPort port;
    EXPECT_EQ(port.m_options, PORT_EVENT_THREAD | PORT_OVERLAPPED);
    EXPECT_EQ(port.m_hPort, INVALID_HANDLE_VALUE);
    EXPECT_EQ(port.m_portNumber, -1);
    EXPECT_EQ(port.m_portName[0], '\0');
    EXPECT_EQ(port.m_portName[63], '\0');
    // 28 is the size of the Win32 DCB structure. SetCommState needs this field to be right, so it
    // is filled in although the rest of the record, such as the baud rate, is still zero.
    EXPECT_EQ(port.m_dcb.DCBlength, 28u);
    EXPECT_EQ(port.m_dcb.BaudRate, 0u);
    EXPECT_EQ(port.m_bytesRead, 0u);
    EXPECT_EQ(port.m_bytesWritten, 0u);
    EXPECT_FALSE(port.m_running.load());
    // 0x1FD is the nine Win32 event bits from EV_RXCHAR (0x1) to EV_RING (0x100), which add up to
    // 0x1FF, without EV_RXFLAG (0x2).
    EXPECT_EQ(port.m_eventMask, 0x1FDu);
    EXPECT_EQ(port.m_eventThread, nullptr);
    EXPECT_EQ(port.m_readThread, nullptr);
    EXPECT_EQ(port.m_writeThread, nullptr);
    // The OR of the three ids is zero only if all three are zero, so one check covers them.
    EXPECT_EQ(port.m_eventThreadId | port.m_readThreadId | port.m_writeThreadId, 0u);
    EXPECT_EQ(port.m_notifyWnd, nullptr);
    EXPECT_EQ(port.m_notifyThreadId, 0u);
    EXPECT_EQ(port.m_receiveThreshold, 0u);
    EXPECT_EQ(port.m_rxBuffer.Size(), 0u);
    EXPECT_EQ(port.m_txBuffer.Size(), 0u);
    EXPECT_EQ(port.m_rxBuffer.GetMinBlockSize(), 1024u);
    const HANDLE events[] = {port.m_readOverlapped.hEvent, port.m_writeOverlapped.hEvent,
                             port.m_waitOverlapped.hEvent, port.m_eventThreadEvent,
                             port.m_readThreadEvent,       port.m_writeThreadEvent};
    // A wait of 0 ms merely polls: WAIT_TIMEOUT means a valid event that is not set. The null
    // check comes first because a wait on a null handle would fail with another result and hide
    // the real cause.
    for (HANDLE event : events) {
        ASSERT_NE(event, nullptr);
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);  // manual-reset, not signalled
    }
    EXPECT_EQ(port.m_readOverlapped.Internal | port.m_readOverlapped.Offset, 0u);
}

TEST(ComPortObject, SetupChoosesTheTimeoutSetOfTheIoMode) {
    struct Expected {
        DWORD options;
        COMMTIMEOUTS timeouts;
    };
    // The members are read interval, read multiplier, read constant, write multiplier and write
    // constant, in ms. In overlapped mode an 8-byte read may last 8 * 0 + 500 = 500 ms and a
    // 1024-byte write 1024 * 1 + 10000 = 11024 ms. In synchronous mode both limits are 250 ms
    // whatever the length.
    const Expected cases[] = {{PORT_OVERLAPPED, {100, 0, 500, 1, 10000}},
                              {0, {100, 0, 250, 0, 250}}};
    Line line;
    for (const Expected& c : cases) {
        SCOPED_TRACE(c.options);
        CComPort port;
        ASSERT_TRUE(OpenAndSetup(port, line, c.options));
        COMMTIMEOUTS applied{};
        ASSERT_TRUE(GetCommTimeouts(port.m_hPort, &applied));
        // The same checks run on what the driver reports and on the object's own copy, so the two
        // cannot drift apart unnoticed.
        for (const COMMTIMEOUTS* t : {&applied, &port.m_timeouts}) {
            EXPECT_EQ(t->ReadIntervalTimeout, c.timeouts.ReadIntervalTimeout);
            EXPECT_EQ(t->ReadTotalTimeoutMultiplier, c.timeouts.ReadTotalTimeoutMultiplier);
            EXPECT_EQ(t->ReadTotalTimeoutConstant, c.timeouts.ReadTotalTimeoutConstant);
            EXPECT_EQ(t->WriteTotalTimeoutMultiplier, c.timeouts.WriteTotalTimeoutMultiplier);
            EXPECT_EQ(t->WriteTotalTimeoutConstant, c.timeouts.WriteTotalTimeoutConstant);
        }
        // The next pass opens the same line with a new object, and a port is opened exclusively,
        // so this one has to let go of it.
        port.Close(500);
    }
}

TEST(ComPortObject, SetupEmptiesThePort) {
    Line line;
    CComPort port;
    // Opened by hand instead of through OpenAndSetup, because the bytes have to arrive between
    // Open and Setup.
    port.m_options = PORT_OVERLAPPED;
    std::snprintf(port.m_portName, sizeof(port.m_portName), "%s", line.name.c_str());
    ASSERT_TRUE(port.Open());
    line.Far().Write(Bytes(10));
    // Without this wait Setup could run before the bytes are there. They would then arrive after
    // the emptying, and the check below would depend on timing.
    ASSERT_TRUE(WaitUntil([&] { return Queued(port.m_hPort) == 10; }));
    ASSERT_TRUE(port.Setup());
    EXPECT_EQ(Queued(port.m_hPort), 0u);
}

TEST(ComPortObject, ClosedPortOperations) {
    CComPort port;
    port.m_options = PORT_OVERLAPPED;
    EXPECT_FALSE(port.Setup());
    port.Close(500);
    port.Close(500);
    EXPECT_EQ(port.m_hPort, INVALID_HANDLE_VALUE);

    BYTE buffer[16] = {};
    // Options of 0 select synchronous I/O. Both modes, timed and untimed reads, and both write
    // calls have to give 0 on a closed port, and even the INFINITE read has to return.
    for (DWORD options : {DWORD{PORT_OVERLAPPED}, DWORD{0}}) {
        port.m_options = options;
        EXPECT_EQ(port.Read(buffer, sizeof(buffer), 1000), 0u);
        EXPECT_EQ(port.Read(buffer, sizeof(buffer), INFINITE), 0u);
        EXPECT_EQ(port.Write(buffer, sizeof(buffer)), 0u);
        EXPECT_EQ(port.WriteDirect(buffer, sizeof(buffer)), 0u);
    }
    EXPECT_EQ(port.m_bytesRead, 0u);
    EXPECT_EQ(port.m_bytesWritten, 0u);
}

TEST(ComPortObject, OpenFailsOnAMissingOrBusyPort) {
    CComPort port;
    port.m_options = PORT_OVERLAPPED;
    std::snprintf(port.m_portName, sizeof(port.m_portName), "\\\\.\\COM1023");
    // A failed Open leaves the handle at INVALID_HANDLE_VALUE, so the object still counts as
    // closed and can be tried again with another name, as the next steps do.
    EXPECT_FALSE(port.Open());
    EXPECT_EQ(port.m_hPort, INVALID_HANDLE_VALUE);
    port.m_portName[0] = '\0';
    EXPECT_FALSE(port.Open());

    Line line;
    // A second object holds the line while the first one tries to open it. The name is valid this
    // time, so the failure comes from the device being in use.
    CComPort first;
    ASSERT_TRUE(OpenAndSetup(first, line, PORT_OVERLAPPED));
    std::snprintf(port.m_portName, sizeof(port.m_portName), "%s", line.name.c_str());
    EXPECT_FALSE(port.Open());  // opened exclusively
    EXPECT_EQ(port.m_hPort, INVALID_HANDLE_VALUE);

    // A name that fills all 64 characters is cut at 63, never read beyond.
    std::memset(port.m_portName, 'X', sizeof(port.m_portName));
    EXPECT_FALSE(port.Open());
}

TEST(ComPortObject, CountsAndSettingsSurviveACloseAndPortNumbersAboveNineOpen) {
    Line line(12);
    ASSERT_EQ(line.number, 12);
    CComPort port;
    ASSERT_TRUE(OpenAndSetup(port, line, PORT_OVERLAPPED, CBR_9600));
    const BYTE frame[7] = {0x55, 0xAA, 1, 2, 3, 4, 5};
    port.Write(frame, sizeof(frame));
    ASSERT_EQ(line.Far().ReadExact(sizeof(frame), 10000).size(), sizeof(frame));
    port.Close(500);
    // The second Close finds the port already closed and must change nothing. The checks below
    // therefore hold after one call as well as after two.
    port.Close(500);
    EXPECT_EQ(port.m_hPort, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(line.pair.a->IsOpen());
    // Close gives up the handle but keeps the counter, the DCB, the time-outs and the port number,
    // so they can still be read afterwards.
    EXPECT_EQ(port.m_bytesWritten, 7u);
    EXPECT_EQ(port.m_dcb.BaudRate, CBR_9600);
    EXPECT_EQ(port.m_timeouts.WriteTotalTimeoutConstant, 10000u);
    EXPECT_EQ(port.m_portNumber, 12);
    EXPECT_TRUE(port.Open());  // at once, with the same name and events
    EXPECT_NE(port.m_readOverlapped.hEvent, nullptr);
}

// Counts the calls and then passes them on to the base class, so the port really is closed. The
// count is read while the object is alive: a call made from the base destructor would no longer
// reach this override.
struct CountingPort : CComPort {
    int closes = 0;
    void Close(DWORD timeoutMs) override {
        ++closes;
        CComPort::Close(timeoutMs);
    }
};

TEST(ComPortObject, OpenOnAnOpenPortClosesItThroughTheVirtualClose) {
    Line first;
    Line second;
    CountingPort port;
    ASSERT_TRUE(OpenAndSetup(port, first, PORT_OVERLAPPED));
    EXPECT_TRUE(first.pair.a->IsOpen());
    std::snprintf(port.m_portName, sizeof(port.m_portName), "%s", second.name.c_str());
    ASSERT_TRUE(port.Open());
    // The count runs from construction. If opening a port that was closed also called Close, the
    // OpenAndSetup above would have added one and this would be 2.
    EXPECT_EQ(port.closes, 1);
    EXPECT_FALSE(first.pair.a->IsOpen());
    EXPECT_TRUE(second.pair.a->IsOpen());

    // Reopening the same device works too.
    ASSERT_TRUE(port.Open());
    EXPECT_EQ(port.closes, 2);
    EXPECT_TRUE(second.pair.a->IsOpen());
}

TEST(ComPortObject, DestroyingAnOpenPortClosesIt) {
    Line line;
    {
        // The port lives in an inner block so that its destructor runs before the check, while the
        // line is still there to be asked.
        CComPort port;
        ASSERT_TRUE(OpenAndSetup(port, line, PORT_OVERLAPPED));
        EXPECT_TRUE(line.pair.a->IsOpen());
    }
    EXPECT_FALSE(line.pair.a->IsOpen());
}

// Each test gets a fresh pair with the port open in overlapped mode, so the 100 ms interval, 500
// ms read total and 10000 ms write constant apply unless a test changes them. A failed assertion
// in SetUp keeps the test body from running.
class DirectIo : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(OpenAndSetup(port, line, PORT_OVERLAPPED)); }

    // Sends bytes from the device side and waits until the driver has them all.
    void Deliver(const std::vector<BYTE>& bytes) {
        // The target is relative to what is already queued, so a test may deliver several times.
        // It holds only while nobody reads: a read during the wait would keep the count from
        // reaching its goal.
        const DWORD before = Queued(port.m_hPort);
        line.Far().Write(bytes);
        ASSERT_TRUE(WaitUntil([&] { return Queued(port.m_hPort) == before + bytes.size(); }));
    }
    // Makes the driver's total read time-out so long that only the caller's time can end a read.
    void LongDriverTimeout() {
        // A copy is changed and handed straight to the driver. The port's own m_timeouts keeps the
        // 500 ms set, so the two differ on purpose from here on.
        COMMTIMEOUTS t = port.m_timeouts;
        t.ReadTotalTimeoutConstant = 20000;
        t.ReadIntervalTimeout = 20000;
        ASSERT_TRUE(SetCommTimeouts(port.m_hPort, &t));
    }

    // Members are destroyed in reverse order, so the port closes before its line goes away.
    // Swapping the two would break that.
    Line line;
    CComPort port;
};

TEST_F(DirectIo, ZeroCountMovesNothing) {
    Deliver(Bytes(4));
    BYTE buffer[4];
    EXPECT_EQ(port.Read(buffer, 0, 1000), 0u);
    EXPECT_EQ(port.Write(buffer, 0), 0u);
    EXPECT_EQ(port.m_bytesRead, 0u);
    EXPECT_EQ(port.m_bytesWritten, 0u);
    EXPECT_EQ(Queued(port.m_hPort), 4u);
}

TEST_F(DirectIo, TimedReadTakesQueuedBytesWithoutWaiting) {
    const std::vector<BYTE> sent = Bytes(10);
    Deliver(sent);
    BYTE buffer[8] = {};
    const auto start = Clock::now();
    // Ten bytes are queued and eight asked for, so the count is met from the queue and the
    // caller's 10 s never come into play.
    ASSERT_EQ(port.Read(buffer, 8, 10000), 8u);
    EXPECT_LT(ElapsedMs(start), 400);  // a wait would last the driver's 500 ms
    EXPECT_EQ(std::memcmp(buffer, sent.data(), 8), 0);
    EXPECT_EQ(Queued(port.m_hPort), 2u);  // nothing read beyond the count
    EXPECT_EQ(port.m_bytesRead, 8u);
}

TEST_F(DirectIo, TimedReadOnASilentLineEndsAfterTheDriverTimeout) {
    BYTE buffer[8];
    const auto start = Clock::now();
    // The caller allows 10 s, but the driver gives up after 500 ms without a byte and that ends
    // the read. The lower bound of 450 leaves room for timer steps; the upper one shows that the
    // 10 s were not used.
    EXPECT_EQ(port.Read(buffer, 8, 10000), 0u);
    const long long elapsed = ElapsedMs(start);
    EXPECT_GE(elapsed, 450);
    EXPECT_LT(elapsed, 5000);
    EXPECT_EQ(port.m_bytesRead, 0u);
}

TEST_F(DirectIo, TimedReadEndsWhenTheCallersTimeRunsOut) {
    LongDriverTimeout();
    BYTE buffer[8];
    const auto start = Clock::now();
    EXPECT_EQ(port.Read(buffer, 8, 300), 0u);
    const long long elapsed = ElapsedMs(start);
    EXPECT_GE(elapsed, 280);
    EXPECT_LT(elapsed, 5000);
    // The aborted byte read is over: a byte sent now is there for the next read.
    Deliver({0x42});
    EXPECT_EQ(port.Read(buffer, 1, 1000), 1u);
    EXPECT_EQ(buffer[0], 0x42);
}

TEST_F(DirectIo, TimedReadWithUnderSixMillisecondsTakesOnlyWhatIsQueued) {
    LongDriverTimeout();
    Deliver(Bytes(3));
    BYTE buffer[10];
    // The order of the passes matters. With 0 ms the read takes the 3 queued bytes and leaves the
    // queue empty; with 5 ms there is nothing to take, and it returns 0 instead of waiting on the
    // driver, whose limits are 20 s here.
    for (DWORD timeoutMs : {0u, 5u}) {
        SCOPED_TRACE(timeoutMs);
        const auto start = Clock::now();
        EXPECT_EQ(port.Read(buffer, 10, timeoutMs), timeoutMs == 0 ? 3u : 0u);
        EXPECT_LT(ElapsedMs(start), 1000);
    }
}

TEST_F(DirectIo, TimedReadGathersTwoBurstsAGapApart) {
    const std::vector<BYTE> reply = Bytes(8, 0x30);
    BYTE buffer[8] = {};
    {
        line.Far().Write(reply.data(), 4);
        // The 200 ms gap is longer than the 100 ms interval time-out but shorter than the 500 ms
        // total. One driver read for all 8 bytes would stop after 4, so Read has to go on waiting
        // for the next byte.
        Later second(200, [&] { line.Far().Write(reply.data() + 4, 4); });
        EXPECT_EQ(port.Read(buffer, 8, 3000), 8u);
    }
    EXPECT_EQ(std::memcmp(buffer, reply.data(), 8), 0);
}

TEST_F(DirectIo, TimedReadStopsAtAGapBeyondTheDriverTimeout) {
    const std::vector<BYTE> reply = Bytes(8, 0x40);
    BYTE buffer[8] = {};
    {
        line.Far().Write(reply.data(), 4);
        Later second(1200, [&] { line.Far().Write(reply.data() + 4, 4); });
        // The second burst comes 1200 ms after the first, well past the 500 ms the driver waits
        // for a byte. Read returns the 4 bytes it has, although the caller's 3000 ms are not used
        // up.
        EXPECT_EQ(port.Read(buffer, 8, 3000), 4u);
    }
    EXPECT_EQ(std::memcmp(buffer, reply.data(), 4), 0);
    // Lets the late burst arrive in full, so that the next read starts with 4 bytes queued and
    // shows that the early return lost none of them.
    ASSERT_TRUE(WaitUntil([&] { return Queued(port.m_hPort) == 4; }));
    EXPECT_EQ(port.Read(buffer, 8, 3000), 4u);
    EXPECT_EQ(std::memcmp(buffer, reply.data() + 4, 4), 0);
    EXPECT_EQ(port.m_bytesRead, 8u);
}

TEST_F(DirectIo, PendingLineErrorIsClearedAndTheReadGoesOn) {
    line.Far().InjectErrors(CE_FRAME);
    Deliver(Bytes(5));
    BYTE buffer[5];
    EXPECT_EQ(port.Read(buffer, 5, 1000), 5u);
    // Preset to a value other than zero, so that the 0 below must come from the call.
    // ClearCommError hands out pending error bits and clears them; a 0 means that CE_FRAME was
    // already taken.
    DWORD errors = 0xFFFF;
    ASSERT_TRUE(ClearCommError(port.m_hPort, &errors, nullptr));
    EXPECT_EQ(errors, 0u);
}

TEST_F(DirectIo, UntimedReadIsOnePlatformRead) {
    const std::vector<BYTE> sent = Bytes(16);
    Deliver(sent);
    BYTE buffer[16] = {};
    EXPECT_EQ(port.Read(buffer, 16, INFINITE), 16u);
    EXPECT_EQ(std::memcmp(buffer, sent.data(), 16), 0);

    // Fewer bytes than asked for: the driver's interval time-out ends the read.
    Deliver(Bytes(5));
    auto start = Clock::now();
    EXPECT_EQ(port.Read(buffer, 16, INFINITE), 5u);
    EXPECT_LT(ElapsedMs(start), 450);

    start = Clock::now();
    // With no byte at all the interval time-out does not start, since it counts from a received
    // byte. The 500 ms total ends this read, while the 5-byte read above ended about 100 ms after
    // its last byte.
    EXPECT_EQ(port.Read(buffer, 16, INFINITE), 0u);
    EXPECT_GE(ElapsedMs(start), 450);
    // 16 + 5 + 0 bytes from the three reads.
    EXPECT_EQ(port.m_bytesRead, 21u);
}

TEST_F(DirectIo, OverlappedWriteCompletingAtOnceReturnsTheCount) {
    const std::vector<BYTE> frame = Bytes(7);
    EXPECT_EQ(port.Write(frame.data(), 7), 7u);
    EXPECT_EQ(port.m_bytesWritten, 7u);
    EXPECT_EQ(line.Far().ReadExact(7, 10000), frame);
}

TEST_F(DirectIo, OutstandingWriteReturnsZeroAndKeepsItsBytes) {
    line.pair.SetPacing(true);
    port.m_dcb.BaudRate = CBR_115200;
    ASSERT_TRUE(SetCommState(port.m_hPort, &port.m_dcb));
    // 4 KiB at 115200 baud take about 350 ms on the line: the write is still going on.
    const std::vector<BYTE> first = Bytes(4096, 7);
    const std::vector<BYTE> second = Bytes(1032, 9);
    std::vector<BYTE> scratch = first;
    // 0 means "still going on" here, not "failed": the bytes are already added to m_bytesWritten.
    // A caller cannot tell the two apart by the return value alone.
    EXPECT_EQ(port.Write(scratch.data(), static_cast<DWORD>(scratch.size())), 0u);
    EXPECT_EQ(port.m_bytesWritten, 4096u);
    std::fill(scratch.begin(), scratch.end(), 0xEE);  // the caller reuses its storage at once
    // The next write waits for the outstanding one rather than sharing its record.
    scratch.assign(second.begin(), second.end());
    // The result is not checked because it depends on timing: 1032 bytes take about 90 ms on the
    // line, so this write may or may not be finished when the call returns.
    port.Write(scratch.data(), static_cast<DWORD>(scratch.size()));
    std::fill(scratch.begin(), scratch.end(), 0xDD);
    EXPECT_EQ(port.m_bytesWritten, 4096u + 1032u);

    std::vector<BYTE> expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    // Shows that both blocks arrive in order and that neither 0xEE nor 0xDD got in, so each write
    // sent the bytes as they were at the call.
    EXPECT_EQ(line.Far().ReadExact(expected.size(), 20000), expected);
}

TEST_F(DirectIo, CloseEndsAnOutstandingWrite) {
    line.pair.SetPacing(true);
    port.m_dcb.BaudRate = CBR_9600;
    ASSERT_TRUE(SetCommState(port.m_hPort, &port.m_dcb));
    const std::vector<BYTE> bytes = Bytes(4000);  // about 4 s on the line
    EXPECT_EQ(port.Write(bytes.data(), 4000), 0u);
    const auto start = Clock::now();
    port.Close(500);
    // The line would need about 4 s for the bytes. Staying under 3 s shows that Close cuts the
    // write short instead of waiting for it to finish.
    EXPECT_LT(ElapsedMs(start), 3000);
    EXPECT_EQ(port.m_hPort, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(port.Open());
    EXPECT_TRUE(port.Setup());
}

TEST(ComPortSynchronous, DirectReadAndWriteIgnoreTheCallersTime) {
    Line line;
    CComPort port;
    ASSERT_TRUE(OpenAndSetup(port, line, 0));
    const std::vector<BYTE> frame = Bytes(7);
    EXPECT_EQ(port.Write(frame.data(), 7), 7u);
    EXPECT_EQ(port.m_bytesWritten, 7u);
    EXPECT_EQ(line.Far().ReadExact(7, 10000), frame);

    BYTE buffer[16];
    auto start = Clock::now();
    EXPECT_EQ(port.Read(buffer, 16, 10000), 0u);
    long long elapsed = ElapsedMs(start);
    EXPECT_GE(elapsed, 200);
    EXPECT_LT(elapsed, 450);  // the driver's 250 ms, not the caller's 10 s nor 500 ms

    line.Far().Write(Bytes(3));
    ASSERT_TRUE(WaitUntil([&] { return Queued(port.m_hPort) == 3; }));
    // The caller allows 1 ms, but a synchronous read leaves the timing to the driver. It takes the
    // 3 queued bytes and ends by the driver's interval time-out, not by the caller's limit.
    EXPECT_EQ(port.Read(buffer, 16, 1), 3u);
    EXPECT_EQ(port.m_bytesRead, 3u);
}

}  // namespace

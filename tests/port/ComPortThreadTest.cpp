// Port threads: start and stop, forced ends, and buffered reads and writes moving data both
// ways through a virtual pair and through a pty.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "tests/port/PortTestSupport.h"

namespace {

using namespace porttest;

DWORD ExitCode(HANDLE thread) {
    DWORD code = 0;
    GetExitCodeThread(thread, &code);
    return code;
}

TEST(PortThreads, StartAndStopInTheCombinationsThatMatter) {
    Line line;
    CComPort port;
    ASSERT_TRUE(OpenAndSetup(port, line, PORT_OVERLAPPED));
    EXPECT_FALSE(port.StopThreads(500));  // nothing runs
    EXPECT_TRUE(port.StartThreads(0));    // no thread bit: nothing to start
    EXPECT_EQ(port.m_eventThread, nullptr);

    // Default options: the overlapped event thread alone.
    port.m_options = PORT_EVENT_THREAD | PORT_OVERLAPPED;
    ASSERT_TRUE(port.StartThreads(0));
    EXPECT_NE(port.m_eventThread, nullptr);
    EXPECT_NE(port.m_eventThreadId, 0u);
    EXPECT_EQ(port.m_eventThreadId, GetThreadId(port.m_eventThread));
    EXPECT_EQ(port.m_readThread, nullptr);
    EXPECT_EQ(port.m_writeThread, nullptr);
    EXPECT_TRUE(port.m_running.load());

    // A second start changes nothing.
    EXPECT_FALSE(port.StartThreads(PORT_READ_THREAD));
    EXPECT_EQ(port.m_options, PORT_EVENT_THREAD | PORT_OVERLAPPED);
    EXPECT_EQ(port.m_readThread, nullptr);

    EXPECT_TRUE(port.StopThreads(500));
    EXPECT_FALSE(port.m_running.load());
    EXPECT_EQ(port.m_eventThread, nullptr);

    // All three, raised priority, then a restart.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(port.StartThreads(PORT_READ_THREAD | PORT_WRITE_THREAD | PORT_RX_BUFFER |
                                      PORT_TX_BUFFER | PORT_ABOVE_NORMAL_PRIORITY));
        for (HANDLE thread : {port.m_eventThread, port.m_readThread, port.m_writeThread}) {
            ASSERT_NE(thread, nullptr);
            EXPECT_EQ(GetThreadPriority(thread), THREAD_PRIORITY_ABOVE_NORMAL);
        }
        const std::vector<BYTE> bytes = Bytes(100);
        EXPECT_EQ(port.Write(bytes.data(), 100), 0u);
        EXPECT_EQ(line.Far().ReadExact(100, 10000), bytes);
        const auto start = Clock::now();
        EXPECT_TRUE(port.StopThreads(500));
        EXPECT_LT(ElapsedMs(start), 1500);  // every body noticed at once, none was ended
        EXPECT_EQ(port.m_eventThread, nullptr);
        EXPECT_EQ(port.m_readThread, nullptr);
        EXPECT_EQ(port.m_writeThread, nullptr);
        EXPECT_TRUE(port.IsRxBufferUsable());
        EXPECT_TRUE(port.IsTxBufferUsable());
    }
}

TEST(PortThreads, EventThreadOnAClosedPortEndsWithOne) {
    for (DWORD options : {DWORD{PORT_EVENT_THREAD | PORT_OVERLAPPED}, DWORD{PORT_EVENT_THREAD}}) {
        SCOPED_TRACE(options);
        CComPort port;
        port.m_options = options;
        ASSERT_TRUE(port.StartThreads(0));
        ASSERT_NE(port.m_eventThread, nullptr);
        ASSERT_EQ(WaitForSingleObject(port.m_eventThread, 10000), WAIT_OBJECT_0);
        EXPECT_EQ(ExitCode(port.m_eventThread), 1u);
        EXPECT_TRUE(port.StopThreads(500));
    }
}

std::atomic<int> g_readLoopsLeft{0};

// Adds nothing but a note that the inherited body has returned; it uses no member of its own.
struct ReportingPort : CComPort {
    DWORD ReadLoop() override {
        const DWORD result = CComPort::ReadLoop();
        ++g_readLoopsLeft;
        return result;
    }
};

TEST(PortThreads, ReadThreadOfANeverOpenedPortEndsWithTheObject) {
    // The read body does not look at the port, and Close does nothing on a closed port; the
    // destructor must still stop the thread before the object goes.
    g_readLoopsLeft = 0;
    {
        ReportingPort port;
        port.m_options = PORT_READ_THREAD | PORT_RX_BUFFER;
        ASSERT_TRUE(port.StartThreads(0));
        Sleep(20);
    }
    EXPECT_EQ(g_readLoopsLeft.load(), 1);
}

TEST(PortThreads, StartSuspendedIsReadBeforeTheExtraBits) {
    Line line;
    CComPort port;
    port.m_notifyThreadId = GetCurrentThreadId();
    TakeNotes();
    ASSERT_TRUE(OpenAndSetup(port, line, PORT_EVENT_THREAD | PORT_OVERLAPPED));
    ASSERT_TRUE(port.StartThreads(PORT_START_SUSPENDED));
    EXPECT_TRUE(port.m_options & PORT_START_SUSPENDED);
    line.Far().Write(Bytes(2));
    EXPECT_TRUE(AwaitNote(WM_COMPORT_RECEIVE).has_value());  // this call's thread runs
    EXPECT_TRUE(port.StopThreads(500));
    BYTE sink[2];
    port.Read(sink, 2, 0);

    // Now the bit holds: the thread never starts, and stopping ends it.
    ASSERT_TRUE(port.StartThreads(0));
    EXPECT_EQ(WaitForSingleObject(port.m_eventThread, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(port.StopThreads(100));
    EXPECT_EQ(port.m_eventThread, nullptr);
    TakeNotes();
}

// Bodies that do not end when asked.
struct StubbornPort : CComPort {
    HANDLE never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::atomic<bool> spin{false};
    std::atomic<bool> spinning{false};
    ~StubbornPort() override {
        Close(500);
        CloseHandle(never);
    }
    DWORD ReadLoop() override {
        // Blocked in a platform wait: termination freezes it at once.
        WaitForSingleObject(never, INFINITE);
        return 0;
    }
    DWORD WriteLoop() override {
        // Busy in its own code, never calling the platform while `spin` holds.
        spinning = true;
        while (spin.load()) {
        }
        return 0;
    }
};

TEST(PortThreads, BodyThatIgnoresTheStopIsEndedByForce) {
    Line line;
    StubbornPort port;
    ASSERT_TRUE(OpenAndSetup(port, line, PORT_OVERLAPPED | PORT_RX_BUFFER));
    ASSERT_TRUE(port.StartThreads(PORT_READ_THREAD));
    const auto start = Clock::now();
    EXPECT_TRUE(port.StopThreads(200));
    EXPECT_GE(ElapsedMs(start), 190);
    EXPECT_EQ(port.m_readThread, nullptr);
    // Its buffer may have been left mid-step: the port no longer touches it.
    EXPECT_FALSE(port.IsRxBufferUsable());
    EXPECT_TRUE(port.IsTxBufferUsable());
    line.Far().Write(Bytes(4));
    ASSERT_TRUE(WaitUntil([&] { return Queued(port.m_hPort) == 4; }));
    BYTE buffer[4];
    EXPECT_EQ(port.Read(buffer, 4, 1000), 4u);  // the direct path instead
    EXPECT_EQ(std::memcmp(buffer, Bytes(4).data(), 4), 0);
}

TEST(PortThreads, BodyThatCannotBeEndedKeepsItsHandleUntilItLeaves) {
    Line line;
    StubbornPort port;
    ASSERT_TRUE(OpenAndSetup(port, line, PORT_OVERLAPPED));
    port.spin = true;
    ASSERT_TRUE(port.StartThreads(PORT_WRITE_THREAD));
    ASSERT_TRUE(WaitUntil([&] { return port.spinning.load(); }));
    EXPECT_FALSE(port.StopThreads(100));  // TerminateThread refuses a thread in its own code
    EXPECT_NE(port.m_writeThread, nullptr);
    EXPECT_FALSE(port.m_running.load());
    port.spin = false;  // now it leaves by itself; the destructor collects it
}

TEST(PortThreads, DrainOnCloseSendsEverythingFirst) {
    Line line;
    line.pair.SetPacing(true);
    CComPort port;
    ASSERT_TRUE(OpenAndSetup(
        port, line, PORT_EVENT_THREAD | PORT_OVERLAPPED | PORT_TX_BUFFER | PORT_DRAIN_ON_CLOSE,
        CBR_115200));
    ASSERT_TRUE(port.StartThreads(0));
    const std::vector<BYTE> bytes = Bytes(8000);  // about 0.7 s on the line
    std::vector<BYTE> received;
    std::thread reader([&] { received = line.Far().ReadExact(8000, 20000); });
    EXPECT_EQ(port.Write(bytes.data(), 8000), 0u);
    port.Close(500);
    EXPECT_EQ(port.m_txBuffer.Size(), 0u);
    reader.join();
    EXPECT_EQ(received, bytes);
    EXPECT_EQ(port.m_bytesWritten, 8000u);
}

TEST(PortThreads, DrainWaitGivesUpWhenNothingDrains) {
    Line line;
    CComPort port;
    ASSERT_TRUE(OpenAndSetup(
        port, line, PORT_OVERLAPPED | PORT_TX_BUFFER | PORT_DRAIN_ON_CLOSE | PORT_START_SUSPENDED));
    ASSERT_TRUE(port.StartThreads(PORT_WRITE_THREAD));  // created suspended: never drains
    port.m_timeouts.WriteTotalTimeoutConstant = 0;
    port.m_timeouts.WriteTotalTimeoutMultiplier = 0;
    const std::vector<BYTE> bytes = Bytes(10);
    port.Write(bytes.data(), 10);
    const auto start = Clock::now();
    port.Close(200);
    EXPECT_LT(ElapsedMs(start), 8000);
    EXPECT_EQ(port.m_hPort, INVALID_HANDLE_VALUE);
    EXPECT_EQ(port.m_writeThread, nullptr);

    // Without any draining thread there is no wait at all.
    CComPort idle;
    ASSERT_TRUE(OpenAndSetup(
        idle, line, PORT_OVERLAPPED | PORT_TX_BUFFER | PORT_DRAIN_ON_CLOSE | PORT_READ_THREAD));
    ASSERT_TRUE(idle.StartThreads(0));
    idle.Write(bytes.data(), 10);
    const auto idleStart = Clock::now();
    idle.Close(500);
    EXPECT_LT(ElapsedMs(idleStart), 1000);
}

TEST(PortThreads, BufferedReadAndWriteEdges) {
    Line line;
    CComPort port;
    ASSERT_TRUE(OpenAndSetup(port, line, PORT_OVERLAPPED | PORT_RX_BUFFER | PORT_TX_BUFFER));
    BYTE buffer[20];
    const auto start = Clock::now();
    EXPECT_EQ(port.Read(buffer, 20, 5000), 0u);  // empty buffer: at once
    EXPECT_LT(ElapsedMs(start), 1000);
    EXPECT_EQ(port.Write(buffer, 0), 0u);  // nothing queued
    EXPECT_EQ(port.m_txBuffer.Size(), 0u);
    std::memset(buffer, 0x11, sizeof(buffer));
    EXPECT_EQ(port.Write(buffer, 10), 0u);
    EXPECT_EQ(port.m_txBuffer.Size(), 10u);
    {
        CBlockBuffer::CScopedLock lock(port.m_rxBuffer);
        port.m_rxBuffer.Append(buffer, 15);
    }
    EXPECT_EQ(port.Read(nullptr, 20, 0), 15u);  // no buffer: discarded
    EXPECT_EQ(port.m_rxBuffer.Size(), 0u);
    EXPECT_EQ(port.m_bytesRead, 0u);
}

// The overlapped event thread drains on a wake-up by its own event. Here the ordering that once
// lost such a wake-up is forced: the thread has taken its event (its comm wait still pending)
// and is held on the transmit buffer's lock, and a received byte ends the comm wait before the
// thread's mask change can. The comm wait then reports EV_RXCHAR rather than an empty mask, and
// the queued bytes must still go out.
TEST(PortThreads, DrainWakeUpSurvivesACommEventThatEndsTheWaitFirst) {
    Line line;
    CComPort port;
    ASSERT_TRUE(OpenAndSetup(
        port, line, PORT_EVENT_THREAD | PORT_OVERLAPPED | PORT_RX_BUFFER | PORT_TX_BUFFER));
    auto commWaitPending = [&] {
        DWORD unused = 0;
        return !GetOverlappedResult(port.m_hPort, &port.m_waitOverlapped, &unused, FALSE) &&
               GetLastError() == ERROR_IO_INCOMPLETE;
    };
    const std::vector<BYTE> bytes = Bytes(100);
    {
        CBlockBuffer::CScopedLock hold(port.m_txBuffer);
        // Queued before the thread runs: its event is set, and no comm wait is there to end.
        EXPECT_EQ(port.Write(bytes.data(), 100), 0u);
        ASSERT_TRUE(port.StartThreads(0));
        // The thread takes its event only from within a pending comm wait; then it needs this
        // lock to look at the queue.
        ASSERT_TRUE(WaitUntil(
            [&] { return WaitForSingleObject(port.m_eventThreadEvent, 0) == WAIT_TIMEOUT; }));
        ASSERT_TRUE(commWaitPending());
        line.Far().Write(Bytes(1, 77));
        ASSERT_TRUE(WaitUntil([&] { return !commWaitPending(); }));
    }
    EXPECT_EQ(line.Far().ReadExact(100, 10000), bytes);
    EXPECT_TRUE(port.StopThreads(500));
    EXPECT_EQ(port.m_bytesWritten, 100u);
    BYTE received = 0;
    EXPECT_EQ(port.Read(&received, 1, 0), 1u);
    EXPECT_EQ(received, 77);
}

// Moves `total` bytes each way at once and checks that every byte arrives, in order.
struct Transfer {
    std::vector<BYTE> toFar;
    std::vector<BYTE> fromFar;
    explicit Transfer(std::size_t total) : toFar(Bytes(total, 3)), fromFar(Bytes(total, 101)) {}

    void Run(CComPort& port, const std::function<bool(const std::vector<BYTE>&)>& farWrite,
             const std::function<std::vector<BYTE>(std::size_t)>& farRead) {
        std::vector<BYTE> atFar;
        std::thread reader([&] { atFar = farRead(toFar.size()); });
        std::thread writer([&] { EXPECT_TRUE(farWrite(fromFar)); });
        for (std::size_t done = 0; done < toFar.size();) {
            const DWORD n = static_cast<DWORD>(std::min<std::size_t>(777, toFar.size() - done));
            port.Write(toFar.data() + done, n);
            done += n;
        }
        std::vector<BYTE> atPort;
        BYTE chunk[4096];
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (atPort.size() < fromFar.size() && Clock::now() < deadline) {
            const DWORD n = port.Read(chunk, sizeof(chunk), 1000);
            if (n == 0) {
                Sleep(5);
            }
            atPort.insert(atPort.end(), chunk, chunk + n);
        }
        writer.join();
        reader.join();
        EXPECT_EQ(atPort.size(), fromFar.size());
        EXPECT_TRUE(atPort == fromFar);
        EXPECT_EQ(atFar.size(), toFar.size());
        EXPECT_TRUE(atFar == toFar);
    }
};

constexpr DWORD kBuffers = PORT_RX_BUFFER | PORT_TX_BUFFER;
const DWORD kThreadSets[] = {
    PORT_EVENT_THREAD | PORT_OVERLAPPED,
    PORT_EVENT_THREAD | PORT_WRITE_THREAD | PORT_OVERLAPPED,
    PORT_READ_THREAD | PORT_WRITE_THREAD | PORT_OVERLAPPED,
    PORT_EVENT_THREAD | PORT_READ_THREAD | PORT_WRITE_THREAD | PORT_OVERLAPPED,
    PORT_EVENT_THREAD,                      // polled event thread drains and receives
    PORT_EVENT_THREAD | PORT_WRITE_THREAD,  // two drainers on a synchronous port
    PORT_READ_THREAD | PORT_WRITE_THREAD,
};

// Names a set by its place in kThreadSets and its option bits, so that a failure is not read as
// the set whose index equals the bits.
std::string ThreadSetName(std::size_t index) {
    char text[48];
    std::snprintf(text, sizeof(text), "thread set %zu (options 0x%03X)", index,
                  static_cast<unsigned>(kThreadSets[index]));
    return text;
}

TEST(PortThreads, BufferedTrafficThroughTheVirtualPair) {
    for (std::size_t index = 0; index < std::size(kThreadSets); ++index) {
        const DWORD threads = kThreadSets[index];
        SCOPED_TRACE(ThreadSetName(index));
        Line line;
        CComPort port;
        ASSERT_TRUE(OpenAndSetup(port, line, threads | kBuffers));
        ASSERT_TRUE(port.StartThreads(0));
        Transfer transfer(64 * 1024);
        transfer.Run(
            port,
            [&](const std::vector<BYTE>& bytes) {
                for (std::size_t done = 0; done < bytes.size(); done += 1000) {
                    line.Far().Write(bytes.data() + done,
                                     std::min<std::size_t>(1000, bytes.size() - done));
                    Sleep(1);
                }
                return true;
            },
            [&](std::size_t n) { return line.Far().ReadExact(n, 30000); });
        EXPECT_TRUE(port.StopThreads(500));
        EXPECT_EQ(port.m_bytesWritten, 64u * 1024u);
        EXPECT_EQ(port.m_bytesRead, 64u * 1024u);
    }
}

TEST(PortThreads, BufferedTrafficThroughAPty) {
    for (std::size_t index : {std::size_t{0}, std::size_t{3}, std::size_t{5}}) {
        const DWORD threads = kThreadSets[index];
        SCOPED_TRACE(ThreadSetName(index));
        Pty pty;
        ASSERT_TRUE(pty.Ok());
        CComPort port;
        ASSERT_TRUE(OpenPty(port, pty, threads | kBuffers));
        ASSERT_TRUE(port.StartThreads(0));
        Transfer transfer(64 * 1024);
        transfer.Run(
            port,
            [&](const std::vector<BYTE>& bytes) {
                for (std::size_t done = 0; done < bytes.size(); done += 1000) {
                    if (!pty.Write(bytes.data() + done,
                                   std::min<std::size_t>(1000, bytes.size() - done))) {
                        return false;
                    }
                    Sleep(1);
                }
                return true;
            },
            [&](std::size_t n) { return pty.ReadExact(n); });
        EXPECT_TRUE(port.StopThreads(500));
    }
}

TEST(PortPty, DirectTimedReadAndWrite) {
    Pty pty;
    ASSERT_TRUE(pty.Ok());
    CComPort port;
    ASSERT_TRUE(OpenPty(port, pty, PORT_OVERLAPPED));
    const std::vector<BYTE> request = Bytes(1032);
    port.Write(request.data(), 1032);
    EXPECT_EQ(pty.ReadExact(1032), request);
    const std::vector<BYTE> reply = Bytes(8, 77);
    ASSERT_TRUE(pty.Write(reply));
    BYTE buffer[8] = {};
    EXPECT_EQ(port.Read(buffer, 8, 3000), 8u);
    EXPECT_EQ(std::memcmp(buffer, reply.data(), 8), 0);
    const auto start = Clock::now();
    EXPECT_EQ(port.Read(buffer, 8, 3000), 0u);
    EXPECT_GE(ElapsedMs(start), 450);

    // The synchronous path on the termios driver.
    port.Close(500);
    ASSERT_TRUE(OpenPty(port, pty, 0));
    ASSERT_TRUE(pty.Write(reply));
    EXPECT_EQ(port.Read(buffer, 8, 1), 8u);
    EXPECT_EQ(port.Write(request.data(), 100), 100u);
    EXPECT_EQ(pty.ReadExact(100), std::vector<BYTE>(request.begin(), request.begin() + 100));
}

}  // namespace

// The Win32 serial semantics, driven on the in-process virtual null-modem pair.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "platform/devmap.h"
#include "platform/open_failure.h"
#include "platform/virtual_serial.h"
#include "tests/serial/SerialTestUtil.h"

namespace {

using serial_test::Clock;
using serial_test::ElapsedMs;
using serial_test::Event;
using serial_test::SetTimeouts;

constexpr DWORD kMax = std::numeric_limits<DWORD>::max();

class VirtualPort : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("QINTARA_NO_SYSTEM_PORTS", "1", 1);
        setenv("QINTARA_PORTS_DIR", "/nonexistent-qintara-ports", 1);
        pair_ = qplat::CreateVirtualSerialPair();
        number_ = pair_.a->RegisterCom();
        ASSERT_GT(number_, 0);
        name_ = "\\\\.\\COM" + std::to_string(number_);
        port_ = Open(FILE_FLAG_OVERLAPPED);
        ASSERT_NE(port_, INVALID_HANDLE_VALUE);
        far_ = pair_.b.get();
    }
    void TearDown() override {
        if (port_ != INVALID_HANDLE_VALUE) {
            CloseHandle(port_);
        }
    }
    HANDLE Open(DWORD flags) {
        return CreateFileA(name_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | flags, nullptr);
    }
    void SetBaud(DWORD baud) {
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        ASSERT_TRUE(GetCommState(port_, &dcb));
        dcb.BaudRate = baud;
        ASSERT_TRUE(SetCommState(port_, &dcb));
    }
    // Starts an overlapped read that must stay pending.
    void StartPendingRead(void* buffer, DWORD count, OVERLAPPED* ov) {
        DWORD got = 0;
        ASSERT_FALSE(ReadFile(port_, buffer, count, &got, ov));
        ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    }
    // Waits (generously) for an overlapped operation and returns its count and outcome.
    std::pair<DWORD, DWORD> Result(OVERLAPPED* ov) {
        EXPECT_EQ(WaitForSingleObject(ov->hEvent, 10000), WAIT_OBJECT_0);
        DWORD n = 0;
        const BOOL ok = GetOverlappedResult(port_, ov, &n, FALSE);
        return {n, ok ? 0 : GetLastError()};
    }

    qplat::VirtualSerialPair pair_;
    qplat::VirtualSerialEnd* far_ = nullptr;
    int number_ = 0;
    std::string name_;
    HANDLE port_ = INVALID_HANDLE_VALUE;
};

TEST_F(VirtualPort, OpenIsExclusiveAndNamesResolve) {
    HANDLE second = Open(0);
    EXPECT_EQ(second, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    const qplat::OpenFailure why = qplat::DescribeOpenFailure(name_);
    EXPECT_EQ(why.kind, qplat::OpenFailureKind::kInUse);
    EXPECT_EQ(why.holderPid, static_cast<int>(getpid()));

    HANDLE missing = CreateFileA("\\\\.\\COM1023", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(missing, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(qplat::DescribeOpenFailure("\\\\.\\COM1023").kind,
              qplat::OpenFailureKind::kNoSuchPort);

    // After a close the same port opens again, by its plain name and in any case.
    ASSERT_TRUE(CloseHandle(port_));
    const std::string plain = "com" + std::to_string(number_);
    port_ = CreateFileA(plain.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                        nullptr);
    EXPECT_NE(port_, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(far_->WaitOtherOpen(1000));
}

TEST_F(VirtualPort, ReturnAtOnceFormTakesWhatIsQueued) {
    ASSERT_TRUE(SetTimeouts(port_, kMax, 0, 0));
    Event ev;
    OVERLAPPED ov{};
    ov.hEvent = ev.get();
    char buffer[16];
    DWORD got = 99;
    const auto start = Clock::now();
    ASSERT_TRUE(ReadFile(port_, buffer, sizeof buffer, &got, &ov));
    EXPECT_EQ(got, 0u);
    EXPECT_TRUE(ev.Signalled());
    far_->Write("abc", 3);
    ASSERT_TRUE(ReadFile(port_, buffer, sizeof buffer, &got, &ov));
    EXPECT_EQ(got, 3u);
    EXPECT_EQ(std::string(buffer, 3), "abc");
    EXPECT_LT(ElapsedMs(start), 1000);
}

TEST_F(VirtualPort, TotalTimeoutEndsASilentRead) {
    ASSERT_TRUE(SetTimeouts(port_, 0, 0, 300));
    Event ev;
    OVERLAPPED ov{};
    ov.hEvent = ev.get();
    char buffer[8];
    const auto start = Clock::now();
    StartPendingRead(buffer, sizeof buffer, &ov);
    EXPECT_FALSE(ev.Signalled());
    DWORD n = 7;
    EXPECT_FALSE(GetOverlappedResult(port_, &ov, &n, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
    ASSERT_TRUE(GetOverlappedResult(port_, &ov, &n, TRUE));
    EXPECT_EQ(n, 0u);
    EXPECT_GE(ElapsedMs(start), 295);
    EXPECT_TRUE(ev.Signalled());
}

TEST_F(VirtualPort, IntervalTimeoutEndsAReadAfterSilenceNotAfterTheTotal) {
    ASSERT_TRUE(SetTimeouts(port_, 100, 0, 20000));
    Event ev;
    OVERLAPPED ov{};
    ov.hEvent = ev.get();
    char buffer[64];
    StartPendingRead(buffer, sizeof buffer, &ov);
    const auto start = Clock::now();
    far_->Write("hello", 5);
    auto [n, error] = Result(&ov);
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(std::string(buffer, n), "hello");
    EXPECT_GE(ElapsedMs(start), 95);
    EXPECT_LT(ElapsedMs(start), 10000);
}

TEST_F(VirtualPort, BurstsCloserThanTheIntervalAreGathered) {
    ASSERT_TRUE(SetTimeouts(port_, 1000, 0, 20000));
    Event ev;
    OVERLAPPED ov{};
    ov.hEvent = ev.get();
    char buffer[10];
    StartPendingRead(buffer, sizeof buffer, &ov);
    far_->Write("12345", 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a gap well inside the interval
    EXPECT_FALSE(ev.Signalled());
    far_->Write("67890", 5);
    auto [n, error] = Result(&ov);
    EXPECT_EQ(error, 0u);
    ASSERT_EQ(n, 10u);
    EXPECT_EQ(std::string(buffer, 10), "1234567890");
}

TEST_F(VirtualPort, FirstByteFormReturnsAsSoonAsOneArrives) {
    ASSERT_TRUE(SetTimeouts(port_, kMax, kMax, 20000));
    Event ev;
    OVERLAPPED ov{};
    ov.hEvent = ev.get();
    char buffer[10];
    StartPendingRead(buffer, sizeof buffer, &ov);
    const auto start = Clock::now();
    far_->Write("x", 1);
    auto [n, error] = Result(&ov);
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(n, 1u);
    EXPECT_LT(ElapsedMs(start), 10000);
    // The triple MAXDWORD form is refused.
    EXPECT_FALSE(SetTimeouts(port_, kMax, kMax, kMax));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(VirtualPort, ReadCompletesAtOnceWhenTheBytesAreQueued) {
    ASSERT_TRUE(SetTimeouts(port_, 100, 0, 500));
    far_->Write("abcd", 4);
    ASSERT_TRUE(far_->WaitOtherOpen(1000));
    COMSTAT st{};
    DWORD errors = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    do {
        ASSERT_TRUE(ClearCommError(port_, &errors, &st));
    } while (st.cbInQue < 4 && Clock::now() < deadline);
    EXPECT_EQ(st.cbInQue, 4u);
    Event ev;
    OVERLAPPED ov{};
    ov.hEvent = ev.get();
    char buffer[4];
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(port_, buffer, 4, &got, &ov));
    EXPECT_EQ(got, 4u);
    // A zero-byte read completes at once too.
    ASSERT_TRUE(ReadFile(port_, buffer, 0, &got, &ov));
    EXPECT_EQ(got, 0u);
}

TEST_F(VirtualPort, OverlappedWriteKeepsItsOwnCopy) {
    SetBaud(9600);
    pair_.SetPacing(true);
    ASSERT_TRUE(SetTimeouts(port_, 0, 0, 0, 0, 0));
    Event ev;
    OVERLAPPED ov{};
    ov.hEvent = ev.get();
    std::vector<char> bytes(48);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>('A' + i % 26);
    }
    const std::vector<char> sent = bytes;
    DWORD n = 0;
    ASSERT_FALSE(WriteFile(port_, bytes.data(), 48, &n, &ov));  // 48 bytes take 50 ms at 9600
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    std::fill(bytes.begin(), bytes.end(), 0);
    bytes.clear();
    bytes.shrink_to_fit();
    const auto got = far_->ReadExact(48, 10000);
    EXPECT_EQ(std::string(got.begin(), got.end()), std::string(sent.begin(), sent.end()));
    auto [done, error] = Result(&ov);
    EXPECT_EQ(done, 48u);
    EXPECT_EQ(error, 0u);
}

TEST_F(VirtualPort, PacingTakesTheLineTime) {
    SetBaud(9600);  // 1.04 ms per byte
    pair_.SetPacing(true);
    ASSERT_TRUE(SetTimeouts(port_, 0, 0, 0, 0, 0));
    std::vector<char> bytes(96, 'p');
    DWORD n = 0;
    const auto start = Clock::now();
    OVERLAPPED ov{};
    Event ev;
    ov.hEvent = ev.get();
    WriteFile(port_, bytes.data(), 96, &n, &ov);
    EXPECT_EQ(far_->ReadExact(96, 10000).size(), 96u);
    EXPECT_GE(ElapsedMs(start), 95);
    // And towards the port: 96 bytes from the device take as long.
    const auto back = Clock::now();
    far_->Write(bytes.data(), 96);
    ASSERT_TRUE(SetTimeouts(port_, 0, 0, 10000));
    std::vector<char> in(96);
    ASSERT_TRUE(ReadFile(port_, in.data(), 96, &n, &ov) || GetLastError() == ERROR_IO_PENDING);
    ASSERT_TRUE(GetOverlappedResult(port_, &ov, &n, TRUE));
    EXPECT_EQ(n, 96u);
    EXPECT_GE(ElapsedMs(back), 95);
}

TEST_F(VirtualPort, WriteTimeoutEndsWithTheBytesSent) {
    SetBaud(1200);  // 8.3 ms per byte
    pair_.SetPacing(true);
    ASSERT_TRUE(SetTimeouts(port_, 0, 0, 0, 0, 100));
    std::vector<char> bytes(200, 'w');
    DWORD n = 0;
    OVERLAPPED ov{};
    Event ev;
    ov.hEvent = ev.get();
    WriteFile(port_, bytes.data(), 200, &n, &ov);
    auto [done, error] = Result(&ov);
    EXPECT_EQ(error, 0u);
    EXPECT_GT(done, 0u);
    EXPECT_LT(done, 200u);
}

TEST_F(VirtualPort, AbortPurgesEndPendingOperationsAtOnceWithTheirBytes) {
    ASSERT_TRUE(SetTimeouts(port_, 0, 0, 0));
    Event rev;
    OVERLAPPED rov{};
    rov.hEvent = rev.get();
    char buffer[10];
    StartPendingRead(buffer, sizeof buffer, &rov);
    far_->Write("xy", 2);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    DWORD partial = 0;
    while (partial < 2 && Clock::now() < deadline) {
        GetOverlappedResult(port_, &rov, &partial, FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto start = Clock::now();
    ASSERT_TRUE(PurgeComm(port_, PURGE_RXABORT));
    auto [n, error] = Result(&rov);
    EXPECT_LT(ElapsedMs(start), 1000);
    EXPECT_EQ(error, ERROR_OPERATION_ABORTED);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(std::string(buffer, 2), "xy");

    SetBaud(300);  // 33 ms per byte: the write is still going when it is aborted
    pair_.SetPacing(true);
    Event wev;
    OVERLAPPED wov{};
    wov.hEvent = wev.get();
    std::vector<char> out(100, 'z');
    ASSERT_FALSE(WriteFile(port_, out.data(), 100, nullptr, &wov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    ASSERT_EQ(far_->ReadExact(2, 10000).size(), 2u);
    ASSERT_TRUE(PurgeComm(port_, PURGE_TXABORT));
    auto [sent, werror] = Result(&wov);
    EXPECT_EQ(werror, ERROR_OPERATION_ABORTED);
    EXPECT_GE(sent, 2u);
    EXPECT_LT(sent, 100u);
}

TEST_F(VirtualPort, ClearPurgeDiscardsTheInputQueue) {
    far_->Write("stale", 5);
    ASSERT_TRUE(SetTimeouts(port_, kMax, 0, 0));
    COMSTAT st{};
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    do {
        ASSERT_TRUE(ClearCommError(port_, nullptr, &st));
    } while (st.cbInQue < 5 && Clock::now() < deadline);
    ASSERT_TRUE(PurgeComm(port_, PURGE_RXCLEAR | PURGE_TXCLEAR));
    ASSERT_TRUE(ClearCommError(port_, nullptr, &st));
    EXPECT_EQ(st.cbInQue, 0u);
    EXPECT_FALSE(PurgeComm(port_, 0x10));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(VirtualPort, InjectedErrorsAreReportedOnceAndRaiseEvErr) {
    ASSERT_TRUE(SetCommMask(port_, EV_ERR | EV_BREAK));
    Event ev;
    OVERLAPPED ov{};
    ov.hEvent = ev.get();
    DWORD mask = 0;
    ASSERT_FALSE(WaitCommEvent(port_, &mask, &ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    far_->InjectErrors(CE_FRAME | CE_RXPARITY);
    Result(&ov);
    EXPECT_EQ(mask, static_cast<DWORD>(EV_ERR));
    DWORD errors = 0;
    ASSERT_TRUE(ClearCommError(port_, &errors, nullptr));
    EXPECT_EQ(errors, CE_FRAME | CE_RXPARITY);
    ASSERT_TRUE(ClearCommError(port_, &errors, nullptr));
    EXPECT_EQ(errors, 0u);

    far_->SendBreak();
    ASSERT_FALSE(WaitCommEvent(port_, &mask, &ov) && mask == 0);
    if (GetLastError() == ERROR_IO_PENDING) {
        Result(&ov);
    }
    EXPECT_EQ(mask, static_cast<DWORD>(EV_BREAK));
    ASSERT_TRUE(ClearCommError(port_, &errors, nullptr));
    EXPECT_EQ(errors, CE_BREAK);
}

TEST_F(VirtualPort, ModemLinesBothWays) {
    using Setter = void (*)(qplat::VirtualSerialEnd*, bool);
    struct Case {
        Setter set;
        DWORD bit;
        DWORD event;
    };
    const Case cases[] = {
        {[](qplat::VirtualSerialEnd* e, bool on) { e->SetCts(on); }, MS_CTS_ON, EV_CTS},
        {[](qplat::VirtualSerialEnd* e, bool on) { e->SetDsr(on); }, MS_DSR_ON, EV_DSR},
        {[](qplat::VirtualSerialEnd* e, bool on) { e->SetRing(on); }, MS_RING_ON, EV_RING},
        {[](qplat::VirtualSerialEnd* e, bool on) { e->SetCarrier(on); }, MS_RLSD_ON, EV_RLSD},
    };
    ASSERT_TRUE(SetCommMask(port_, EV_CTS | EV_DSR | EV_RING | EV_RLSD));
    for (const Case& c : cases) {
        c.set(far_, false);
        DWORD mask = 0;
        ClearCommError(port_, nullptr, nullptr);
        SetCommMask(port_, EV_CTS | EV_DSR | EV_RING | EV_RLSD);
        DWORD status = 0;
        ASSERT_TRUE(GetCommModemStatus(port_, &status));
        EXPECT_EQ(status & c.bit, 0u);
        Event ev;
        OVERLAPPED ov{};
        ov.hEvent = ev.get();
        ASSERT_FALSE(WaitCommEvent(port_, &mask, &ov));
        c.set(far_, true);
        Result(&ov);
        EXPECT_EQ(mask, c.event);
        ASSERT_TRUE(GetCommModemStatus(port_, &status));
        EXPECT_EQ(status & c.bit, c.bit);
    }
    // The port's own outputs, as the far end sees them.
    EXPECT_TRUE(far_->OtherRts());
    EXPECT_TRUE(far_->OtherDtr());
    ASSERT_TRUE(EscapeCommFunction(port_, CLRRTS));
    ASSERT_TRUE(EscapeCommFunction(port_, CLRDTR));
    EXPECT_FALSE(far_->OtherRts());
    EXPECT_FALSE(far_->OtherDtr());
    ASSERT_TRUE(EscapeCommFunction(port_, SETDTR));
    EXPECT_TRUE(far_->OtherDtr());
    ASSERT_TRUE(SetCommBreak(port_));
    EXPECT_TRUE(far_->OtherBreak());
    ASSERT_TRUE(ClearCommBreak(port_));
    EXPECT_FALSE(far_->OtherBreak());
    EXPECT_FALSE(EscapeCommFunction(port_, 77));
}

TEST_F(VirtualPort, WaitCommEventReportsDataTxEmptyAndFlag) {
    DCB dcb{};
    ASSERT_TRUE(GetCommState(port_, &dcb));
    dcb.EvtChar = '\n';
    ASSERT_TRUE(SetCommState(port_, &dcb));
    ASSERT_TRUE(SetCommMask(port_, EV_RXCHAR | EV_RXFLAG | EV_TXEMPTY));
    DWORD mask = 0;
    Event ev;
    OVERLAPPED ov{};
    ov.hEvent = ev.get();
    ASSERT_FALSE(WaitCommEvent(port_, &mask, &ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    far_->Write("line\n", 5);
    Result(&ov);
    EXPECT_EQ(mask, static_cast<DWORD>(EV_RXCHAR | EV_RXFLAG));

    Event wev;
    OVERLAPPED wov{};
    wov.hEvent = wev.get();
    ASSERT_TRUE(PurgeComm(port_, PURGE_RXCLEAR));
    ASSERT_TRUE(SetCommMask(port_, EV_TXEMPTY));
    DWORD n = 0;
    WriteFile(port_, "out", 3, &n, &wov);
    if (WaitCommEvent(port_, &mask, &ov) == FALSE) {
        ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
        Result(&ov);
    }
    EXPECT_EQ(mask, static_cast<DWORD>(EV_TXEMPTY));
}

TEST_F(VirtualPort, ChangingTheMaskCompletesAPendingWaitWithNothing) {
    ASSERT_TRUE(SetCommMask(port_, EV_RXCHAR));
    DWORD mask = 0xdead;
    Event ev;
    OVERLAPPED ov{};
    ov.hEvent = ev.get();
    ASSERT_FALSE(WaitCommEvent(port_, &mask, &ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    EXPECT_FALSE(ev.Signalled());
    // A second wait while one is pending is refused.
    DWORD other = 0;
    EXPECT_FALSE(WaitCommEvent(port_, &other, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    ASSERT_TRUE(SetCommMask(port_, 0));
    auto [n, error] = Result(&ov);
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(mask, 0u);
    DWORD now = 1;
    ASSERT_TRUE(GetCommMask(port_, &now));
    EXPECT_EQ(now, 0u);
}

TEST_F(VirtualPort, CommStateRoundTripAndKeepsFieldsLeftAlone) {
    DCB dcb{};
    ASSERT_TRUE(GetCommState(port_, &dcb));
    EXPECT_EQ(dcb.DCBlength, sizeof(DCB));
    dcb.BaudRate = 57600;
    dcb.ByteSize = 7;
    dcb.Parity = MARKPARITY;
    dcb.StopBits = TWOSTOPBITS;
    dcb.EvtChar = 'E';
    dcb.XonLim = 100;
    ASSERT_TRUE(SetCommState(port_, &dcb));
    DCB back{};
    ASSERT_TRUE(GetCommState(port_, &back));
    EXPECT_EQ(back.BaudRate, 57600u);
    EXPECT_EQ(back.ByteSize, 7);
    EXPECT_EQ(back.Parity, MARKPARITY);
    EXPECT_EQ(back.StopBits, TWOSTOPBITS);
    EXPECT_EQ(back.EvtChar, 'E');
    EXPECT_EQ(back.XonLim, 100);
    EXPECT_EQ(far_->OtherBaud(), 57600u);

    struct Bad {
        DWORD baud;
        BYTE size;
        BYTE parity;
        BYTE stop;
    };
    for (const Bad& b :
         {Bad{0, 8, 0, 0}, Bad{9600, 9, 0, 0}, Bad{9600, 4, 0, 0}, Bad{9600, 8, 5, 0},
          Bad{9600, 8, 0, 3}, Bad{9600, 8, 0, ONE5STOPBITS}, Bad{9600, 5, 0, TWOSTOPBITS}}) {
        DCB d = back;
        d.BaudRate = b.baud;
        d.ByteSize = b.size;
        d.Parity = b.parity;
        d.StopBits = b.stop;
        EXPECT_FALSE(SetCommState(port_, &d)) << b.baud << " " << int(b.size);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    ASSERT_TRUE(GetCommState(port_, &back));
    EXPECT_EQ(back.BaudRate, 57600u);
}

TEST_F(VirtualPort, SynchronousHandleBlocksUntilTheTimeouts) {
    CloseHandle(port_);
    port_ = Open(0);
    ASSERT_NE(port_, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SetTimeouts(port_, 100, 0, 250));
    char buffer[16];
    DWORD got = 99;
    const auto start = Clock::now();
    ASSERT_TRUE(ReadFile(port_, buffer, sizeof buffer, &got, nullptr));
    EXPECT_EQ(got, 0u);
    EXPECT_GE(ElapsedMs(start), 245);
    ASSERT_TRUE(WriteFile(port_, "sync", 4, &got, nullptr));
    EXPECT_EQ(got, 4u);
    EXPECT_EQ(far_->ReadExact(4, 10000).size(), 4u);
    far_->Write("in", 2);
    ASSERT_TRUE(ReadFile(port_, buffer, 2, &got, nullptr));
    EXPECT_EQ(got, 2u);
}

TEST_F(VirtualPort, FlushWaitsForThePacedOutput) {
    SetBaud(9600);
    pair_.SetPacing(true);
    std::vector<char> out(96, 'f');
    OVERLAPPED ov{};
    Event ev;
    ov.hEvent = ev.get();
    WriteFile(port_, out.data(), 96, nullptr, &ov);
    const auto start = Clock::now();
    ASSERT_TRUE(FlushFileBuffers(port_));
    EXPECT_GE(ElapsedMs(start), 50);
    EXPECT_TRUE(ev.Signalled());
    EXPECT_EQ(far_->Available(), 96u);
}

TEST_F(VirtualPort, CancelIoAndCloseEndOutstandingOperations) {
    ASSERT_TRUE(SetTimeouts(port_, 0, 0, 0));
    Event ev;
    OVERLAPPED ov{};
    ov.hEvent = ev.get();
    char buffer[4];
    StartPendingRead(buffer, 4, &ov);
    ASSERT_TRUE(CancelIo(port_));
    EXPECT_EQ(Result(&ov).second, ERROR_OPERATION_ABORTED);

    // A synchronous read blocked on another thread ends when the handle is closed.
    CloseHandle(port_);
    port_ = Open(0);
    ASSERT_NE(port_, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SetTimeouts(port_, 0, 0, 0));
    std::atomic<int> outcome{-1};
    std::atomic<bool> started{false};
    HANDLE h = port_;
    std::thread reader([&started, &outcome, h] {
        char b[4];
        DWORD n = 0;
        started = true;
        outcome = ReadFile(h, b, 4, &n, nullptr) ? 0 : static_cast<int>(GetLastError());
    });
    while (!started) {
        std::this_thread::yield();
    }
    // Give the reader time to block in its read (the outcome says if it had not).
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    port_ = INVALID_HANDLE_VALUE;
    ASSERT_TRUE(CloseHandle(h));
    reader.join();
    EXPECT_EQ(outcome.load(), static_cast<int>(ERROR_OPERATION_ABORTED));
    EXPECT_FALSE(ReadFile(h, buffer, 4, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(VirtualPort, UnplugEndsOperationsAndLaterOnesFailFast) {
    ASSERT_TRUE(SetTimeouts(port_, 0, 0, 0));
    Event ev;
    OVERLAPPED ov{};
    ov.hEvent = ev.get();
    char buffer[8];
    StartPendingRead(buffer, 8, &ov);
    far_->Write("ab", 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pair_.Unplug();
    auto [n, error] = Result(&ov);
    EXPECT_EQ(error, ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(n, 2u);
    const auto start = Clock::now();
    EXPECT_FALSE(WriteFile(port_, "x", 1, nullptr, &ov));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_FALSE(ReadFile(port_, buffer, 1, nullptr, &ov));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_LT(ElapsedMs(start), 1000);
}

TEST_F(VirtualPort, ASilentWaitCostsNoCpu) {
    ASSERT_TRUE(SetTimeouts(port_, 100, 0, 500));
    char buffer[8];
    DWORD got = 0;
    Event ev;
    OVERLAPPED ov{};
    ov.hEvent = ev.get();
    const double cpu = serial_test::ProcessCpuMs();
    StartPendingRead(buffer, 8, &ov);
    ASSERT_TRUE(GetOverlappedResult(port_, &ov, &got, TRUE));
    EXPECT_EQ(got, 0u);
    EXPECT_LT(serial_test::ProcessCpuMs() - cpu, 25.0);
}

TEST(VirtualPair, PortToPortNullModem) {
    setenv("QINTARA_NO_SYSTEM_PORTS", "1", 1);
    auto pair = qplat::CreateVirtualSerialPair();
    HANDLE a = CreateFileA(pair.a->Device().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    HANDLE b = CreateFileA(pair.b->Device().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    ASSERT_NE(b, INVALID_HANDLE_VALUE);
    DWORD status = 0;
    ASSERT_TRUE(GetCommModemStatus(b, &status));
    EXPECT_EQ(status, MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON);  // RTS->CTS, DTR->DSR+DCD
    EscapeCommFunction(a, CLRRTS);
    ASSERT_TRUE(GetCommModemStatus(b, &status));
    EXPECT_EQ(status & MS_CTS_ON, 0u);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(a, "ping", 4, &n, nullptr));
    COMMTIMEOUTS t{0, 0, 5000, 0, 0};
    SetCommTimeouts(b, &t);
    char buffer[4];
    ASSERT_TRUE(ReadFile(b, buffer, 4, &n, nullptr));
    EXPECT_EQ(std::string(buffer, n), "ping");
    CloseHandle(a);
    ASSERT_TRUE(GetCommModemStatus(b, &status));
    EXPECT_EQ(status, 0u);
    CloseHandle(b);
}

}  // namespace

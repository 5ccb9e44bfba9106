// The contract of the serial services: what the Windows API promises a program about a serial
// port, stated once and run on every line a backend gives (SerialBackend.h). The bodies use the
// Windows API and portable C++ only, so that the same tests can run wherever those services are.
//
// "Documented" in a comment marks behaviour that Windows documents for serial ports; the rest is
// what this system has chosen where Windows leaves it open.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/serial/SerialBackend.h"
#include "tests/support/Event.h"
#include "tests/support/PlatformDifference.h"
#include "tests/support/Timing.h"

namespace serialcontract {
namespace {

using testsupport::Clock;
using testsupport::ElapsedMs;
using testsupport::Event;

constexpr DWORD kMax = std::numeric_limits<DWORD>::max();

bool SetTimeouts(HANDLE h, DWORD interval, DWORD multiplier, DWORD constant,
                 DWORD writeMultiplier = 0, DWORD writeConstant = 0) {
    COMMTIMEOUTS t{interval, multiplier, constant, writeMultiplier, writeConstant};
    return SetCommTimeouts(h, &t) != FALSE;
}

DWORD Queued(HANDLE port) {
    COMSTAT status{};
    DWORD errors = 0;
    return ClearCommError(port, &errors, &status) ? status.cbInQue : kMax;
}

class SerialContract : public ::testing::TestWithParam<Backend> {
  protected:
    void SetUp() override {
        std::string why;
        line_ = GetParam().make(&why);
        if (!line_) {
            GTEST_SKIP() << "no such line here: " << why;
        }
        port_ = Open(FILE_FLAG_OVERLAPPED);
        ASSERT_NE(port_, INVALID_HANDLE_VALUE) << line_->name << ": error " << GetLastError();
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        ASSERT_TRUE(GetCommState(port_, &dcb));
        dcb.BaudRate = kContractBaud;
        dcb.ByteSize = 8;
        dcb.Parity = NOPARITY;
        dcb.StopBits = ONESTOPBIT;
        ASSERT_TRUE(SetCommState(port_, &dcb));
    }
    void TearDown() override {
        if (port_ != INVALID_HANDLE_VALUE) {
            CloseHandle(port_);
        }
    }

    const Capabilities& Can() const { return GetParam().can; }
    FarEnd& Far() { return *line_->farEnd; }
    HANDLE Open(DWORD flags) { return OpenName(line_->name, flags); }
    static HANDLE OpenName(const std::string& name, DWORD flags) {
        return CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | flags, nullptr);
    }
    void SetBaud(DWORD baud) {
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        ASSERT_TRUE(GetCommState(port_, &dcb));
        dcb.BaudRate = baud;
        ASSERT_TRUE(SetCommState(port_, &dcb));
    }
    // The port at `baud`, its bytes taking the line time of that rate.
    void PaceAt(DWORD baud) {
        SetBaud(baud);
        Far().Pace(baud);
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
    // Waits until the port has `count` bytes queued.
    bool AwaitQueued(DWORD count) {
        return testsupport::WaitUntil([&] { return Queued(port_) >= count; });
    }

    std::unique_ptr<Line> line_;
    HANDLE port_ = INVALID_HANDLE_VALUE;
};

#define REQUIRE(capability, what)                                               \
    do {                                                                        \
        if (!Can().capability) {                                                \
            GTEST_SKIP() << GetParam().name << ": this line has no " << (what); \
        }                                                                       \
    } while (0)

// --- Open and close ---

// Documented: a port opens for one handle at a time (ERROR_ACCESS_DENIED for another), a name
// that is no port is ERROR_FILE_NOT_FOUND, and names are not case-sensitive; SetupComm takes
// the queue sizes. COM1 to COM9 open by their plain names too; higher numbers only with the
// "\\.\" prefix.
TEST_P(SerialContract, OpensForOneHandleAtATimeAndByItsNames) {
    HANDLE missing = OpenName("\\\\.\\COM1023", 0);
    EXPECT_EQ(missing, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    EXPECT_TRUE(SetupComm(port_, 4096, 4096));

    // After a close the same port opens again; a COM port also by its plain name, in any case.
    ASSERT_TRUE(CloseHandle(port_));
    std::string again = line_->name;
    if (Can().comName) {
        const std::string digits = line_->name.substr(line_->name.find("COM") + 3);
        again = std::stoi(digits) <= 9 ? "com" : "\\\\.\\com";
        again += digits;
    }
    port_ = OpenName(again, 0);
    ASSERT_NE(port_, INVALID_HANDLE_VALUE) << again << ": error " << GetLastError();

    WINE_DEVIATION("a second open of a COM port succeeds");
    HANDLE second = Open(0);
    EXPECT_EQ(second, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

// --- Settings ---

// Documented: GetCommState gives back what SetCommState set, fields the driver does not use
// included, and a DCB with a value out of range is refused with ERROR_INVALID_PARAMETER, the
// settings staying as they were.
TEST_P(SerialContract, CommStateRoundTripAndKeepsFieldsLeftAlone) {
    DCB dcb{};
    ASSERT_TRUE(GetCommState(port_, &dcb));
    EXPECT_EQ(dcb.DCBlength, sizeof(DCB));
    dcb.BaudRate = 57600;
    if (Can().dataFormats) {
        dcb.ByteSize = 7;
        dcb.Parity = MARKPARITY;
        dcb.StopBits = TWOSTOPBITS;
    }
    dcb.EvtChar = 'E';
    dcb.XonLim = 100;
    ASSERT_TRUE(SetCommState(port_, &dcb));
    DCB back{};
    ASSERT_TRUE(GetCommState(port_, &back));
    EXPECT_EQ(back.BaudRate, 57600u);
    if (Can().dataFormats) {
        EXPECT_EQ(back.ByteSize, 7);
        EXPECT_EQ(back.Parity, MARKPARITY);
        EXPECT_EQ(back.StopBits, TWOSTOPBITS);
    }
    WINE_DEVIATION(
        "GetCommState gives EvtChar and XonLim back as wine's own, not as set; SetCommState "
        "takes some DCBs out of range, refuses others with ERROR_NOT_SUPPORTED, and applies "
        "part of them");
    EXPECT_EQ(back.EvtChar, 'E');
    EXPECT_EQ(back.XonLim, 100);
    if (Can().farBaud) {
        EXPECT_EQ(Far().Baud(), 57600u);
    }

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

// Rates, stop bits and flow control come back as set; rates between the standard ones where
// the line makes them.
TEST_P(SerialContract, LineSettingsRoundTripIncludingOddRates) {
    struct Case {
        DWORD baud;
        BYTE stop;
        bool odd;  // not one of the CBR_ rates
    };
    const Case cases[] = {
        {57600, ONESTOPBIT, false},
        {250000, ONESTOPBIT, true},
        {12345, TWOSTOPBITS, true},
        {300, ONESTOPBIT, false},
    };
    for (const Case& c : cases) {
        if (c.odd && !Can().anyRate) {
            continue;
        }
        SCOPED_TRACE(c.baud);
        DCB dcb{};
        ASSERT_TRUE(GetCommState(port_, &dcb));
        dcb.BaudRate = c.baud;
        dcb.ByteSize = 8;
        dcb.Parity = NOPARITY;
        dcb.StopBits = c.stop;
        dcb.fOutxCtsFlow = 1;
        dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
        dcb.fOutX = 1;
        ASSERT_TRUE(SetCommState(port_, &dcb)) << c.baud << " " << GetLastError();
        DCB back{};
        ASSERT_TRUE(GetCommState(port_, &back));
        EXPECT_EQ(back.BaudRate, c.baud);
        EXPECT_EQ(back.StopBits, c.stop);
        EXPECT_EQ(back.fOutxCtsFlow, 1u);
        WINE_DEVIATION("GetCommState gives RTS_CONTROL_HANDSHAKE back as RTS_CONTROL_ENABLE");
        EXPECT_EQ(back.fRtsControl, RTS_CONTROL_HANDSHAKE);
        EXPECT_EQ(back.fOutX, 1u);
    }
}

// --- Transfers and time-outs ---

// Bytes cross the line unchanged both ways (no newline translation); a read ends after the
// interval of silence, long before its total.
TEST_P(SerialContract, WriteThenReadAcrossThePair) {
    Event ev;
    OVERLAPPED ov{};
    ov.hEvent = ev.get();
    DWORD n = 0;
    if (!WriteFile(port_, "hello\n", 6, &n, &ov)) {
        ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    }
    ASSERT_TRUE(GetOverlappedResult(port_, &ov, &n, TRUE));
    EXPECT_EQ(n, 6u);
    EXPECT_EQ(Far().Read(6), "hello\n");

    ASSERT_TRUE(SetTimeouts(port_, 100, 0, 20000));
    char buffer[64];
    ASSERT_FALSE(ReadFile(port_, buffer, sizeof buffer, &n, &ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    const auto start = Clock::now();
    ASSERT_TRUE(Far().Write("reply\r\n"));
    ASSERT_TRUE(GetOverlappedResult(port_, &ov, &n, TRUE));
    EXPECT_EQ(std::string(buffer, n), "reply\r\n");
    EXPECT_GE(ElapsedMs(start), 95);     // ended by 100 ms of silence ...
    EXPECT_LT(ElapsedMs(start), 10000);  // ... not by the 20 s total
    ASSERT_TRUE(FlushFileBuffers(port_));
}

// Documented: {MAXDWORD, 0, 0} returns at once with what is queued, nothing included.
TEST_P(SerialContract, ReturnAtOnceFormTakesWhatIsQueued) {
    WINE_DEVIATION("{MAXDWORD, 0, 0} time-outs do not complete a read at once");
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
    ASSERT_TRUE(Far().Write("abc"));
    ASSERT_TRUE(AwaitQueued(3));
    ASSERT_TRUE(ReadFile(port_, buffer, sizeof buffer, &got, &ov));
    EXPECT_EQ(got, 3u);
    EXPECT_EQ(std::string(buffer, 3), "abc");
    EXPECT_LT(ElapsedMs(start), 1000);
}

// Documented: the total time-out ends a read that gets nothing, with success and no bytes;
// until then GetOverlappedResult without waiting says ERROR_IO_INCOMPLETE.
TEST_P(SerialContract, TotalTimeoutEndsASilentRead) {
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
    WINE_DEVIATION("a read ended by its time-out with no bytes reports ERROR_TIMEOUT");
    ASSERT_TRUE(GetOverlappedResult(port_, &ov, &n, TRUE));
    EXPECT_EQ(n, 0u);
    EXPECT_GE(ElapsedMs(start), 295);
    EXPECT_TRUE(ev.Signalled());
}

// Documented: the interval time-out runs from the first byte on.
TEST_P(SerialContract, IntervalTimeoutEndsAReadAfterSilenceNotAfterTheTotal) {
    ASSERT_TRUE(SetTimeouts(port_, 100, 0, 20000));
    Event ev;
    OVERLAPPED ov{};
    ov.hEvent = ev.get();
    char buffer[64];
    StartPendingRead(buffer, sizeof buffer, &ov);
    const auto start = Clock::now();
    ASSERT_TRUE(Far().Write("hello"));
    auto [n, error] = Result(&ov);
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(std::string(buffer, n), "hello");
    EXPECT_GE(ElapsedMs(start), 95);
    EXPECT_LT(ElapsedMs(start), 10000);
}

TEST_P(SerialContract, BurstsCloserThanTheIntervalAreGathered) {
    ASSERT_TRUE(SetTimeouts(port_, 1000, 0, 20000));
    Event ev;
    OVERLAPPED ov{};
    ov.hEvent = ev.get();
    char buffer[10];
    StartPendingRead(buffer, sizeof buffer, &ov);
    ASSERT_TRUE(Far().Write("12345"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a gap well inside the interval
    EXPECT_FALSE(ev.Signalled());
    ASSERT_TRUE(Far().Write("67890"));
    auto [n, error] = Result(&ov);
    EXPECT_EQ(error, 0u);
    ASSERT_EQ(n, 10u);
    EXPECT_EQ(std::string(buffer, 10), "1234567890");
}

// Documented: {MAXDWORD, MAXDWORD, constant} returns as soon as a byte comes. The serial
// driver refuses all three MAXDWORD.
TEST_P(SerialContract, FirstByteFormReturnsAsSoonAsOneArrives) {
    WINE_DEVIATION(
        "{MAXDWORD, MAXDWORD, n} time-outs do not return on the first byte, and all three "
        "MAXDWORD are taken");
    ASSERT_TRUE(SetTimeouts(port_, kMax, kMax, 20000));
    Event ev;
    OVERLAPPED ov{};
    ov.hEvent = ev.get();
    char buffer[10];
    StartPendingRead(buffer, sizeof buffer, &ov);
    const auto start = Clock::now();
    ASSERT_TRUE(Far().Write("x"));
    auto [n, error] = Result(&ov);
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(n, 1u);
    EXPECT_LT(ElapsedMs(start), 10000);
    EXPECT_FALSE(SetTimeouts(port_, kMax, kMax, kMax));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// Reads that wait on a silent line end by their own time-outs: also a short one that follows a
// long one whose wait was under way, and one-byte reads that follow each other, each with its
// event reset while it waits and set when it ends.
TEST_P(SerialContract, WaitingReadsEndByTheirOwnTimeOuts) {
    WINE_DEVIATION(
        "PURGE_RXABORT does not cancel a pending overlapped read, and a read ended by its "
        "time-out with no bytes reports ERROR_TIMEOUT");
    Event ev;
    OVERLAPPED ov{};
    ov.hEvent = ev.get();
    DWORD n = 0;
    char buffer[8];
    ASSERT_TRUE(SetTimeouts(port_, 0, 0, 60000));
    ASSERT_FALSE(ReadFile(port_, buffer, sizeof buffer, &n, &ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    ASSERT_TRUE(PurgeComm(port_, PURGE_RXABORT));
    EXPECT_FALSE(GetOverlappedResult(port_, &ov, &n, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);

    ASSERT_TRUE(SetTimeouts(port_, 0, 0, 150));
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto start = Clock::now();
        ASSERT_FALSE(ReadFile(port_, buffer, 1, &n, &ov));
        ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
        EXPECT_FALSE(ev.Signalled());
        ASSERT_EQ(WaitForSingleObject(ev.get(), 10000), WAIT_OBJECT_0);
        ASSERT_TRUE(GetOverlappedResult(port_, &ov, &n, FALSE));
        EXPECT_EQ(n, 0u);
        EXPECT_GE(ElapsedMs(start), 145);
    }

    // A total time-out past what the clock can count (multiplier times count) is a long wait,
    // not one that has run out already.
    ASSERT_TRUE(SetTimeouts(port_, 0, 0xFFFFFFF0u, 0));
    static char large[2200];  // 2,200 x 0xFFFFFFF0 ms is past 2^63 ns
    ASSERT_FALSE(ReadFile(port_, large, sizeof large, &n, &ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    EXPECT_EQ(WaitForSingleObject(ev.get(), 200), static_cast<DWORD>(WAIT_TIMEOUT));
    ASSERT_TRUE(PurgeComm(port_, PURGE_RXABORT));
    EXPECT_FALSE(GetOverlappedResult(port_, &ov, &n, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    ASSERT_TRUE(SetTimeouts(port_, 0, 0, 150));

    // A byte that is there already: the read completes at once and leaves the event set.
    ASSERT_TRUE(Far().Write("ab"));
    ASSERT_TRUE(AwaitQueued(2));
    for (char expected : {'a', 'b'}) {
        ASSERT_TRUE(ReadFile(port_, buffer, 1, &n, &ov));
        EXPECT_EQ(n, 1u);
        EXPECT_EQ(buffer[0], expected);
        EXPECT_TRUE(ev.Signalled());
    }
}

// Documented: a read of what is queued already completes at once (ReadFile returns TRUE), and so
// does a read of no bytes.
TEST_P(SerialContract, ReadCompletesAtOnceWhenTheBytesAreQueued) {
    ASSERT_TRUE(SetTimeouts(port_, 100, 0, 500));
    ASSERT_TRUE(Far().Write("abcd"));
    ASSERT_TRUE(AwaitQueued(4));
    EXPECT_EQ(Queued(port_), 4u);
    WINE_DEVIATION("an overlapped read of bytes already queued does not complete at once");
    Event ev;
    OVERLAPPED ov{};
    ov.hEvent = ev.get();
    char buffer[4];
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(port_, buffer, 4, &got, &ov));
    EXPECT_EQ(got, 4u);
    ASSERT_TRUE(ReadFile(port_, buffer, 0, &got, &ov));
    EXPECT_EQ(got, 0u);
}

// Documented: on a handle opened without FILE_FLAG_OVERLAPPED, ReadFile and WriteFile return
// when done, a read after its time-outs.
TEST_P(SerialContract, SynchronousHandleBlocksUntilTheTimeouts) {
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
    EXPECT_EQ(Far().Read(4).size(), 4u);
    ASSERT_TRUE(Far().Write("in"));
    ASSERT_TRUE(ReadFile(port_, buffer, 2, &got, nullptr));
    EXPECT_EQ(got, 2u);
}

TEST_P(SerialContract, ASilentWaitCostsNoCpu) {
    ASSERT_TRUE(SetTimeouts(port_, 100, 0, 500));
    char buffer[8];
    DWORD got = 0;
    Event ev;
    OVERLAPPED ov{};
    ov.hEvent = ev.get();
    const double cpu = testsupport::ProcessCpuMs();
    StartPendingRead(buffer, 8, &ov);
    WINE_DEVIATION("a read ended by its time-out with no bytes reports ERROR_TIMEOUT");
    ASSERT_TRUE(GetOverlappedResult(port_, &ov, &got, TRUE));
    EXPECT_EQ(got, 0u);
    EXPECT_LT(testsupport::ProcessCpuMs() - cpu, 25.0);
}

// --- Writes that take the line time ---

// Documented: an overlapped write may complete later; the caller's buffer is free at once.
TEST_P(SerialContract, OverlappedWriteKeepsItsOwnCopy) {
    REQUIRE(lineTime, "line time");
    PaceAt(9600);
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
    EXPECT_EQ(Far().Read(48), std::string(sent.begin(), sent.end()));
    auto [done, error] = Result(&ov);
    EXPECT_EQ(done, 48u);
    EXPECT_EQ(error, 0u);
}

TEST_P(SerialContract, BytesTakeTheLineTimeBothWays) {
    REQUIRE(lineTime, "line time");
    PaceAt(9600);  // 1.04 ms per byte
    ASSERT_TRUE(SetTimeouts(port_, 0, 0, 0, 0, 0));
    std::vector<char> bytes(96, 'p');
    DWORD n = 0;
    const auto start = Clock::now();
    OVERLAPPED ov{};
    Event ev;
    ov.hEvent = ev.get();
    WriteFile(port_, bytes.data(), 96, &n, &ov);
    EXPECT_EQ(Far().Read(96).size(), 96u);
    EXPECT_GE(ElapsedMs(start), 95);
    // And towards the port: 96 bytes from the device take as long.
    const auto back = Clock::now();
    ASSERT_TRUE(Far().Write(bytes.data(), 96));
    ASSERT_TRUE(SetTimeouts(port_, 0, 0, 10000));
    std::vector<char> in(96);
    ASSERT_TRUE(ReadFile(port_, in.data(), 96, &n, &ov) || GetLastError() == ERROR_IO_PENDING);
    ASSERT_TRUE(GetOverlappedResult(port_, &ov, &n, TRUE));
    EXPECT_EQ(n, 96u);
    EXPECT_GE(ElapsedMs(back), 95);
}

// Documented: a write time-out ends the write with success and the count that went out.
TEST_P(SerialContract, WriteTimeoutEndsWithTheBytesSent) {
    REQUIRE(lineTime, "line time");
    PaceAt(1200);  // 8.3 ms per byte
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

// Documented: FlushFileBuffers returns once every byte written has gone out.
TEST_P(SerialContract, FlushWaitsForThePacedOutput) {
    REQUIRE(lineTime, "line time");
    PaceAt(9600);
    std::vector<char> out(96, 'f');
    OVERLAPPED ov{};
    Event ev;
    ov.hEvent = ev.get();
    WriteFile(port_, out.data(), 96, nullptr, &ov);
    const auto start = Clock::now();
    ASSERT_TRUE(FlushFileBuffers(port_));
    EXPECT_GE(ElapsedMs(start), 50);
    EXPECT_TRUE(ev.Signalled());
    EXPECT_EQ(Far().Available(), 96u);
}

// --- Purge, error state, cancel ---

// Documented: PURGE_RXABORT ends a pending read at once with ERROR_OPERATION_ABORTED; the bytes
// it had taken stay in its buffer and in its count.
TEST_P(SerialContract, AbortPurgeEndsAPendingReadWithItsBytes) {
    WINE_DEVIATION(
        "a pending overlapped read shows no bytes until it ends, and PURGE_RXABORT does not "
        "end it");
    ASSERT_TRUE(SetTimeouts(port_, 0, 0, 0));
    Event rev;
    OVERLAPPED rov{};
    rov.hEvent = rev.get();
    char buffer[10];
    StartPendingRead(buffer, sizeof buffer, &rov);
    ASSERT_TRUE(Far().Write("xy"));
    DWORD partial = 0;
    ASSERT_TRUE(testsupport::WaitUntil([&] {
        GetOverlappedResult(port_, &rov, &partial, FALSE);
        return partial >= 2;
    }));
    const auto start = Clock::now();
    ASSERT_TRUE(PurgeComm(port_, PURGE_RXABORT));
    auto [n, error] = Result(&rov);
    EXPECT_LT(ElapsedMs(start), 1000);
    EXPECT_EQ(error, ERROR_OPERATION_ABORTED);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(std::string(buffer, 2), "xy");
}

// Documented: PURGE_TXABORT ends a write still going out, with the count that went.
TEST_P(SerialContract, AbortPurgeEndsAPendingWriteWithItsBytes) {
    REQUIRE(lineTime, "line time");
    PaceAt(300);  // 33 ms per byte: the write is still going when it is aborted
    Event wev;
    OVERLAPPED wov{};
    wov.hEvent = wev.get();
    std::vector<char> out(100, 'z');
    ASSERT_FALSE(WriteFile(port_, out.data(), 100, nullptr, &wov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    ASSERT_EQ(Far().Read(2).size(), 2u);
    ASSERT_TRUE(PurgeComm(port_, PURGE_TXABORT));
    auto [sent, werror] = Result(&wov);
    EXPECT_EQ(werror, ERROR_OPERATION_ABORTED);
    EXPECT_GE(sent, 2u);
    EXPECT_LT(sent, 100u);
}

// Documented: ClearCommError counts the queued bytes; PURGE_RXCLEAR drops them, alone or with
// the other flags; a flag that is none of the four is refused.
TEST_P(SerialContract, ClearCommErrorCountsQueuedBytesAndPurgeDropsThem) {
    for (const DWORD flags :
         {DWORD{PURGE_RXCLEAR | PURGE_TXCLEAR},
          DWORD{PURGE_RXCLEAR | PURGE_TXCLEAR | PURGE_RXABORT | PURGE_TXABORT}}) {
        SCOPED_TRACE(flags);
        ASSERT_TRUE(Far().Write("12345678"));
        ASSERT_TRUE(AwaitQueued(8));
        COMSTAT st{};
        DWORD errors = 0;
        ASSERT_TRUE(ClearCommError(port_, &errors, &st));
        EXPECT_EQ(st.cbInQue, 8u);
        EXPECT_EQ(errors, 0u);
        ASSERT_TRUE(PurgeComm(port_, flags));
        ASSERT_TRUE(ClearCommError(port_, nullptr, &st));
        EXPECT_EQ(st.cbInQue, 0u);
    }
    WINE_DEVIATION("PurgeComm takes flags that are none of the four");
    EXPECT_FALSE(PurgeComm(port_, 0x10));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// Documented: CancelIo ends the thread's pending operations with ERROR_OPERATION_ABORTED. A
// synchronous read blocked on another thread ends when the handle is closed.
TEST_P(SerialContract, CancelIoAndCloseEndOutstandingOperations) {
    ASSERT_TRUE(SetTimeouts(port_, 0, 0, 0));
    Event ev;
    OVERLAPPED ov{};
    ov.hEvent = ev.get();
    char buffer[4];
    StartPendingRead(buffer, 4, &ov);
    ASSERT_TRUE(CancelIo(port_));
    EXPECT_EQ(Result(&ov).second, ERROR_OPERATION_ABORTED);

    WINE_DEVIATION("closing a handle does not end a synchronous read blocked on another thread");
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

// The far end going away (a cable pulled, a hang-up) ends a pending read with the bytes it had,
// as ERROR_DEVICE_NOT_CONNECTED; later reads and writes fail the same way at once, and the dead
// line keeps no thread busy.
TEST_P(SerialContract, TheFarEndGoingEndsOperationsAndLaterOnesFailFast) {
    REQUIRE(farEndGoes, "far end that can go away");
    ASSERT_TRUE(SetTimeouts(port_, 0, 0, 0));
    Event ev;
    OVERLAPPED ov{};
    ov.hEvent = ev.get();
    char buffer[16];
    DWORD n = 0;
    StartPendingRead(buffer, sizeof buffer, &ov);
    ASSERT_TRUE(Far().Write("ab"));
    ASSERT_TRUE(testsupport::WaitUntil([&] {
        GetOverlappedResult(port_, &ov, &n, FALSE);
        return n >= 2;
    }));
    Far().GoAway();
    ASSERT_EQ(WaitForSingleObject(ev.get(), 10000), WAIT_OBJECT_0);
    EXPECT_FALSE(GetOverlappedResult(port_, &ov, &n, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(n, 2u);
    const auto start = Clock::now();
    EXPECT_FALSE(WriteFile(port_, "x", 1, &n, &ov));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_FALSE(ReadFile(port_, buffer, 1, &n, &ov));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_LT(ElapsedMs(start), 1000);
    Event never;
    const double cpu = testsupport::ProcessCpuMs();
    WaitForSingleObject(never.get(), 300);
    EXPECT_LT(testsupport::ProcessCpuMs() - cpu, 30.0);
}

// --- Comm events ---

// Documented: EV_RXCHAR for any byte, EV_RXFLAG for the DCB's EvtChar, EV_TXEMPTY when the
// output has gone.
TEST_P(SerialContract, WaitCommEventReportsDataTxEmptyAndFlag) {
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
    ASSERT_TRUE(Far().Write("line\n"));
    Result(&ov);
    WINE_DEVIATION("WaitCommEvent never reports EV_RXFLAG (the DCB's EvtChar is not kept)");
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

// Documented: SetCommMask while a WaitCommEvent is pending completes that wait with a mask of 0;
// one wait at a time.
TEST_P(SerialContract, ChangingTheMaskCompletesAPendingWaitWithNothing) {
    ASSERT_TRUE(SetCommMask(port_, EV_RXCHAR));
    DWORD mask = 0xdead;
    Event ev;
    OVERLAPPED ov{};
    ov.hEvent = ev.get();
    ASSERT_FALSE(WaitCommEvent(port_, &mask, &ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    EXPECT_FALSE(ev.Signalled());
    DWORD other = 0;
    EXPECT_FALSE(WaitCommEvent(port_, &other, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    ASSERT_TRUE(SetCommMask(port_, 0));
    auto [n, error] = Result(&ov);
    WINE_DEVIATION("SetCommMask ends a pending WaitCommEvent with ERROR_OPERATION_ABORTED");
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(mask, 0u);
    DWORD now = 1;
    ASSERT_TRUE(GetCommMask(port_, &now));
    EXPECT_EQ(now, 0u);
}

// --- Modem lines ---

// Documented: EscapeCommFunction takes its codes, on any line, and refuses others.
TEST_P(SerialContract, EscapeCommFunctionTakesItsCodesAndNoOthers) {
    for (const DWORD code : {DWORD{SETRTS}, DWORD{CLRRTS}, DWORD{SETDTR}, DWORD{CLRDTR}}) {
        EXPECT_TRUE(EscapeCommFunction(port_, code)) << code;
    }
    EXPECT_FALSE(EscapeCommFunction(port_, 77));
}

// Documented: GetCommModemStatus shows the inputs, their changes raise the EV_ events; the
// port's RTS, DTR and break reach the far end.
TEST_P(SerialContract, ModemLinesBothWays) {
    REQUIRE(modemInputs, "modem inputs that the far end drives");
    REQUIRE(modemOutputs, "modem outputs that the far end sees");
    struct Case {
        DWORD bit;
        DWORD event;
    };
    const Case cases[] = {
        {MS_CTS_ON, EV_CTS},
        {MS_DSR_ON, EV_DSR},
        {MS_RING_ON, EV_RING},
        {MS_RLSD_ON, EV_RLSD},
    };
    ASSERT_TRUE(SetCommMask(port_, EV_CTS | EV_DSR | EV_RING | EV_RLSD));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bit);
        Far().SetInput(c.bit, false);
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
        Far().SetInput(c.bit, true);
        Result(&ov);
        EXPECT_EQ(mask, c.event);
        ASSERT_TRUE(GetCommModemStatus(port_, &status));
        EXPECT_EQ(status & c.bit, c.bit);
    }
    // The port's own outputs, as the far end sees them.
    EXPECT_TRUE(Far().Rts());
    EXPECT_TRUE(Far().Dtr());
    ASSERT_TRUE(EscapeCommFunction(port_, CLRRTS));
    ASSERT_TRUE(EscapeCommFunction(port_, CLRDTR));
    EXPECT_FALSE(Far().Rts());
    EXPECT_FALSE(Far().Dtr());
    ASSERT_TRUE(EscapeCommFunction(port_, SETDTR));
    EXPECT_TRUE(Far().Dtr());
    ASSERT_TRUE(SetCommBreak(port_));
    EXPECT_TRUE(Far().Break());
    ASSERT_TRUE(ClearCommBreak(port_));
    EXPECT_FALSE(Far().Break());
}

INSTANTIATE_TEST_SUITE_P(Lines, SerialContract, ::testing::ValuesIn(Backends()),
                         [](const ::testing::TestParamInfo<Backend>& info) {
                             return info.param.name;
                         });

}  // namespace
}  // namespace serialcontract

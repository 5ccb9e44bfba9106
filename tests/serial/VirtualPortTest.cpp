// What only the in-process virtual null-modem pair does: explain a held port, tell its far end
// that the port opened, inject line errors and breaks, and join two ports as a null modem. What
// it shares with every line is in the serial contract suite.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/open_failure.h"
#include "platform/virtual_serial.h"
#include "tests/support/Event.h"

namespace {

using testsupport::Event;

// Each test gets one end of a fresh pair opened as a COM port with overlapped I/O, while the other
// end stays an object that the test drives directly through far_. A failed ASSERT in SetUp skips
// the test body but not TearDown, which is why TearDown checks the handle before closing it.
class VirtualPort : public ::testing::Test {
  protected:
    void SetUp() override {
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
        // Share mode 0 asks for the port exclusively, so a second Open while port_ is held is
        // refused.
        return CreateFileA(name_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | flags, nullptr);
    }
    // Waits (generously) for an overlapped operation and returns its count and outcome.
    std::pair<DWORD, DWORD> Result(OVERLAPPED* ov) {
        // The wait must come first, since GetOverlappedResult is told not to wait. EXPECT is used
        // because ASSERT cannot stand in a function that returns a value.
        EXPECT_EQ(WaitForSingleObject(ov->hEvent, 10000), WAIT_OBJECT_0);
        DWORD n = 0;
        const BOOL ok = GetOverlappedResult(port_, ov, &n, FALSE);
        return {n, ok ? 0 : GetLastError()};
    }

    qplat::VirtualSerialPair pair_;
    // Borrowed from pair_.b, so it is valid only as long as pair_ keeps that end.
    qplat::VirtualSerialEnd* far_ = nullptr;
    int number_ = 0;
    std::string name_;
    HANDLE port_ = INVALID_HANDLE_VALUE;
};

TEST_F(VirtualPort, AHeldOrMissingPortIsExplainedAndTheFarEndSeesTheOpen) {
    EXPECT_TRUE(far_->WaitOtherOpen(1000));
    HANDLE second = Open(0);
    EXPECT_EQ(second, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    const qplat::OpenFailure why = qplat::DescribeOpenFailure(name_);
    EXPECT_EQ(why.kind, qplat::OpenFailureKind::kInUse);
    EXPECT_EQ(why.holderPid, static_cast<int>(getpid()));
    EXPECT_EQ(qplat::DescribeOpenFailure("\\\\.\\COM1023").kind,
              qplat::OpenFailureKind::kNoSuchPort);

    // Closed and opened again by its plain name: the far end sees it open again.
    ASSERT_TRUE(CloseHandle(port_));
    const std::string plain = "com" + std::to_string(number_);
    // Kept in port_ so that TearDown closes the new handle.
    port_ = CreateFileA(plain.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                        nullptr);
    EXPECT_NE(port_, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(far_->WaitOtherOpen(1000));
}

TEST_F(VirtualPort, InjectedErrorsAreReportedOnceAndRaiseEvErr) {
    ASSERT_TRUE(SetCommMask(port_, EV_ERR | EV_BREAK));
    Event ev;
    OVERLAPPED ov{};
    ov.hEvent = ev.get();
    DWORD mask = 0;
    // Nothing has happened on the line yet, so the wait has to pend; the injection below then
    // completes it and fills mask.
    ASSERT_FALSE(WaitCommEvent(port_, &mask, &ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    far_->InjectErrors(CE_FRAME | CE_RXPARITY);
    Result(&ov);
    EXPECT_EQ(mask, static_cast<DWORD>(EV_ERR));
    DWORD errors = 0;
    ASSERT_TRUE(ClearCommError(port_, &errors, nullptr));
    EXPECT_EQ(errors, CE_FRAME | CE_RXPARITY);
    // The first call returned the errors and cleared them, so a second one finds none.
    ASSERT_TRUE(ClearCommError(port_, &errors, nullptr));
    EXPECT_EQ(errors, 0u);

    far_->SendBreak();
    // The break was sent before this wait, so the wait may finish at once; if it does, it must
    // bring an event.
    ASSERT_FALSE(WaitCommEvent(port_, &mask, &ov) && mask == 0);
    if (GetLastError() == ERROR_IO_PENDING) {
        Result(&ov);
    }
    EXPECT_EQ(mask, static_cast<DWORD>(EV_BREAK));
    ASSERT_TRUE(ClearCommError(port_, &errors, nullptr));
    EXPECT_EQ(errors, CE_BREAK);
}

TEST(VirtualPair, PortToPortNullModem) {
    auto pair = qplat::CreateVirtualSerialPair();
    HANDLE a = CreateFileA(pair.a->Device().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    HANDLE b = CreateFileA(pair.b->Device().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    ASSERT_NE(b, INVALID_HANDLE_VALUE);
    DWORD status = 0;
    ASSERT_TRUE(GetCommModemStatus(b, &status));
    // Opening a raised its RTS and DTR, which b sees as its own inputs.
    EXPECT_EQ(status, MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON);  // RTS->CTS, DTR->DSR+DCD
    EscapeCommFunction(a, CLRRTS);
    ASSERT_TRUE(GetCommModemStatus(b, &status));
    EXPECT_EQ(status & MS_CTS_ON, 0u);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(a, "ping", 4, &n, nullptr));
    // Only the total read timeout is set: 0 ms for each of the 4 bytes plus 5000, so the read ends
    // with 4 bytes or after 5 s.
    COMMTIMEOUTS t{0, 0, 5000, 0, 0};
    SetCommTimeouts(b, &t);
    char buffer[4];
    ASSERT_TRUE(ReadFile(b, buffer, 4, &n, nullptr));
    // The buffer has no terminating zero, so the count read gives the length.
    EXPECT_EQ(std::string(buffer, n), "ping");
    CloseHandle(a);
    ASSERT_TRUE(GetCommModemStatus(b, &status));
    // Closing a dropped both of its output lines, so b has no input left on.
    EXPECT_EQ(status, 0u);
    CloseHandle(b);
}

}  // namespace

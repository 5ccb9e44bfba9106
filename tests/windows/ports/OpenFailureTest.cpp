// Why a port did not open, on Windows: the error of the open that failed, as its opener noted it;
// the port itself is never opened again to find out (that would move its lines, and a port held
// by another program would tell nothing new).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/open_failure.h"
#include "platform/windows.h"
#include "protocol/UpgradeStop.h"
#include "serial/port/ComPort.h"

namespace {

// Far above the numbers the tests map to ptys: no port of this number is defined.
constexpr const char* kUndefinedPort = "\\\\.\\COM987";

TEST(OpenFailureTest, ThePortsOwnErrorIsTheExplanation) {
    const struct {
        DWORD error;
        qplat::OpenFailureKind kind;
        const char* says;
    } cases[] = {
        {ERROR_ACCESS_DENIED, qplat::OpenFailureKind::kInUse, "in use by another program"},
        {ERROR_FILE_NOT_FOUND, qplat::OpenFailureKind::kNoSuchPort, "no such port"},
        {ERROR_DEVICE_REMOVED, qplat::OpenFailureKind::kGone, "the device is gone"},
        {ERROR_INVALID_FUNCTION, qplat::OpenFailureKind::kNotSerial, "not a serial device"},
    };
    for (const auto& c : cases) {
        qplat::NoteOpenResult(kUndefinedPort, c.error);
        const qplat::OpenFailure why = qplat::DescribeOpenFailure(kUndefinedPort, "COM987 here");
        EXPECT_EQ(why.kind, c.kind) << c.error;
        EXPECT_EQ(why.error, c.error);
        EXPECT_NE(why.message.find("COM987 here"), std::string::npos) << why.message;
        EXPECT_NE(why.message.find(c.says), std::string::npos) << why.message;
    }
    // An open that works forgets the failure: what is left is what the system defines.
    qplat::NoteOpenResult(kUndefinedPort, ERROR_SUCCESS);
    EXPECT_EQ(qplat::DescribeOpenFailure(kUndefinedPort).kind, qplat::OpenFailureKind::kNoSuchPort);
}

TEST(OpenFailureTest, TheRunsOpenNotesItsFailure) {
    CComPort port;
    std::snprintf(port.m_portName, sizeof port.m_portName, "%s", kUndefinedPort);
    port.m_options = PORT_OVERLAPPED;
    CUpgradeStop stop;
    ASSERT_FALSE(stop.OpenPort(port));
    const qplat::OpenFailure why = qplat::DescribeOpenFailure(kUndefinedPort);
    EXPECT_EQ(why.kind, qplat::OpenFailureKind::kNoSuchPort) << why.message;
    EXPECT_NE(why.error, static_cast<DWORD>(ERROR_SUCCESS));
}

}  // namespace

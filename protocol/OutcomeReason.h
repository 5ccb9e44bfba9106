// Why a run ended as it did, in words for a person: the reason a front-end gives beside the
// run's fixed message (the console on its own line, the dialog below the box's text). Built from
// the run's report and, for a port that did not open, the platform's account of the open.
#pragma once

#include <string>
#include <vector>

#include "platform/open_failure.h"
#include "protocol/UpgradeRun.h"

// What the run was given, as the reason names it.
struct OutcomeContext {
    int portNumber = 0;  // the COM number the run opened (g_portNumber)
    // The port as the user named it; empty when none was chosen (an empty port list).
    std::string portGiven;
    // How the open failure names the port instead of "\\.\COMn" (a device path, the list's
    // "COMn"); empty: "\\.\COMn".
    std::string shownAs;
    int baudRate = 0;
    std::vector<qplat::PortHolder> otherUsers;  // seen with the port open before the wait
};

// "process 1234 (cat), process 99 (ModemManager)"; empty for none.
std::string DescribeUsers(const std::vector<qplat::PortHolder>& users);

// The reason for the report's outcome; empty for a success with nothing to add. For a port that
// did not open, `failure` is what the platform tells about that open (OpenFailureFor).
std::string OutcomeReason(const UpgradeReport& report, const OutcomeContext& context,
                          const qplat::OpenFailure& failure);
// The same, asking the platform about a failed open now.
std::string OutcomeReason(const UpgradeReport& report, const OutcomeContext& context);

// What the platform tells about the last open of the context's port; a number below 1 is no
// port at all (kNoSuchPort, no message).
qplat::OpenFailure OpenFailureFor(const OutcomeContext& context);

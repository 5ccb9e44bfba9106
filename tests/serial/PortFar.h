// The far end of a line that is itself a serial port, driven through the same Windows API as
// the port under test: the other port of a null-modem pair (a cable between two real ports, or
// two ports joined back to back by a bridge).
#pragma once

#include <memory>
#include <string>

#include "tests/serial/SerialBackend.h"

namespace serialcontract {

// A port set to the contract's rate and format (8N1) with every other setting at its default:
// no flow control, no XON/XOFF, nothing that a test before may have left on the line. The DCB is
// built whole rather than read first, so that a port left at a rate GetCommState cannot tell is
// set right as well. False, with the reason in *why, when the port refuses it.
bool SetContractState(HANDLE port, const std::string& name, std::string* why);

// Opens `name` (synchronous I/O) as a far end in the contract's state; null, with the reason in
// *why, when it does not open.
std::unique_ptr<FarEnd> OpenPortFar(const std::string& name, std::string* why);

// The pair of real ports named by QINTARA_TEST_PORT (the host end) and QINTARA_TEST_PORT2 (the
// far end), joined by a null-modem cable.
std::unique_ptr<Line> MakeRealPair(std::string* why);

// Whether `name` is a COM port's name ("COMn" or "\\.\COMn").
bool IsComName(const char* name);

}  // namespace serialcontract

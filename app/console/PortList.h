// The ports as the console shows them: a line per port that begins "COMn  device" (as scripts
// read it) and goes on with the adapter's identity, or a JSON array of the same.
#pragma once

#include <string>
#include <vector>

#include "app/console/JsonText.h"
#include "platform/port_identity.h"

// "COM101   /dev/ttyUSB0  0403:6001  FTDI FT232R USB UART  serial A50285BI  /dev/serial/by-id/...
// in use by process 4242 (minicom)"; fields the port lacks are left out. Safe for a terminal
// (SafeForTerminal), as is PortDescription's text.
std::string PortLine(const qplat::PortIdentity& port);

// The adapter in a few words, for notes: "FTDI FT232R USB UART, USB 0403:6001, serial A50285BI";
// "the demo device" for the built-in one, empty for a port with nothing to tell.
std::string PortDescription(const qplat::PortIdentity& port);

// The port as a JSON object: port, device, by_id, vid, pid, manufacturer, product, serial (null
// when unknown), holders ([{pid, name}]) and virtual.
Json PortJson(const qplat::PortIdentity& port);

// Prints the ports on standard output, as lines or (json) one JSON array; returns 0.
int ListPorts(const std::vector<qplat::PortIdentity>& ports, bool json);

// Which port a console run uses: the one --port names, else the built-in demo device when asked
// for, else QINTARA_PORT, else the only USB serial adapter plugged in. "auto" asks for that
// adapter outright; "usb:SERIAL" names an adapter by its USB serial number. COM names and device
// paths (a /dev/serial/by-id link among them) pass as they are.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/port_identity.h"

struct PortChoice {
    enum class Kind {
        kPort,       // open `port`
        kDemo,       // the demo device
        kUndecided,  // nothing decides (no adapter, or several): `note` says so, exit 1
    };
    Kind kind = Kind::kPort;
    std::string port;  // kPort: a COM name, a device path, or what was given as it stands
    std::string note;  // for standard error: which adapter was picked, or why none was
};

using PortLister = std::function<std::vector<qplat::PortIdentity>()>;

// `given` is --port ("" when missing), `fromEnvironment` QINTARA_PORT ("" when unset); `ports`
// is asked for the ports only when an adapter has to be found.
PortChoice ChoosePort(const std::string& given, const std::string& fromEnvironment, bool demo,
                      const PortLister& ports);

// Whether a port as given names a device by its path, absolute or relative ("/dev/ttyUSB0",
// "./COM801"), rather than by a COM name: such a port is named as given, since a COM number taken
// for it holds for its run alone.
bool IsDevicePath(const std::string& port);

// QINTARA_PORT, "" when unset.
std::string PortFromEnvironment();

// Before any run, on standard error (standard output flushed first, so that the two keep their
// order): `text` as a diagnostic under the program's name when `error` (the run ends), else as a
// note (which adapter a name chose).
void SayBeforeTheRun(const std::string& text, bool error);

// ChoosePort on this machine's ports and environment; says on standard error what it chose or
// why it could not. False when nothing decided (the run ends with exit 1); otherwise `port` is
// what to open ("" for the demo device).
bool ChooseConsolePort(std::string* port, bool demo);

/*
 * Settles what to open by narrowing a request step by step: an explicit name passes straight
 * through, while "auto", "usb:" and an empty request look through the machine's USB adapters.
 * ChoosePort works from its arguments and the lister it is handed, and prints nothing.
 * ChooseConsolePort supplies the real environment and port list, prints the resulting note and
 * hands back the port. A result of kPort does not mean that the port exists.
 */
#include "app/console/PortChoice.h"

#include <cstdio>
#include <cstdlib>

#include "app/console/PortList.h"
#include "app/console/TerminalText.h"

namespace {

constexpr char kStableHint[] =
    "a /dev/serial/by-id name stays the same when adapters are replugged";

// Keeps the order of `ports`. Virtual ports are left out even if they count as USB, so the demo
// device is never picked as the only adapter.
std::vector<qplat::PortIdentity> UsbAdapters(const std::vector<qplat::PortIdentity>& ports) {
    std::vector<qplat::PortIdentity> adapters;
    for (const qplat::PortIdentity& port : ports) {
        if (port.IsUsb() && !port.isVirtual) {
            adapters.push_back(port);
        }
    }
    return adapters;
}

// Each line starts with its own line break, so the result goes straight after a colon, and an
// empty list adds nothing.
std::string Lines(const std::vector<qplat::PortIdentity>& ports) {
    std::string text;
    for (const qplat::PortIdentity& port : ports) {
        text += "\n  " + PortLine(port);
    }
    return text;
}

// Gives, for example, "COM101 (/dev/ttyUSB0, USB 0403:6001, serial A50285BI)"; without a
// description the comma goes too.
std::string Named(const qplat::PortIdentity& port) {
    const std::string description = PortDescription(port);
    return SafeForTerminal(port.comName + " (" + port.device +
                           (description.empty() ? "" : ", " + description) + ")");
}

PortChoice Undecided(std::string note) {
    return PortChoice{PortChoice::Kind::kUndecided, "", std::move(note)};
}

// `asked` is how the request is named in messages: "" when no port was given at all.
PortChoice ChooseAdapter(const std::string& asked, const std::vector<qplat::PortIdentity>& ports) {
    const std::vector<qplat::PortIdentity> adapters = UsbAdapters(ports);
    if (adapters.size() == 1) {
        return PortChoice{
            PortChoice::Kind::kPort, adapters.front().comName,
            "port: " + Named(adapters.front()) + ", the only USB serial adapter plugged in"};
    }
    // Reads on into either message below: "no port given, and 2 USB serial adapters are plugged
    // in" or "--port auto: 2 USB serial adapters are plugged in".
    const std::string start = asked.empty() ? "no port given, and " : asked + ": ";
    if (adapters.empty()) {
        return Undecided(start +
                         "no USB serial adapter is plugged in: use --port COMn (see "
                         "--list-ports) or --demo" +
                         (ports.empty() ? "" : "; the ports there are:" + Lines(ports)));
    }
    return Undecided(start + std::to_string(adapters.size()) +
                     " USB serial adapters are plugged in: choose one with --port (" + kStableHint +
                     "):" + Lines(adapters));
}

// `wanted` is "usb:SERIAL", `asked` how the request is named in messages.
PortChoice ChooseBySerial(const std::string& wanted, const std::string& asked,
                          const std::vector<qplat::PortIdentity>& ports) {
    // Drops the four characters of "usb:", which ChoosePort has checked for: "usb:A50285BI" leaves
    // "A50285BI".
    const std::string serial = wanted.substr(4);
    if (serial.empty()) {
        return Undecided(asked + ": no serial number after usb: (see --list-ports)");
    }
    const std::vector<qplat::PortIdentity> adapters = UsbAdapters(ports);
    std::vector<qplat::PortIdentity> matches;
    for (const qplat::PortIdentity& port : adapters) {
        // The match is exact, case included. Adapters without a serial number cannot match, since
        // an empty request was turned away above.
        if (port.serialNumber == serial) {
            matches.push_back(port);
        }
    }
    if (matches.size() == 1) {
        return PortChoice{PortChoice::Kind::kPort, matches.front().comName,
                          "port: " + asked + " is " + Named(matches.front())};
    }
    if (matches.size() > 1) {
        // One adapter with several ports, or makers that give every unit the same number.
        return Undecided(asked + ": " + std::to_string(matches.size()) +
                         " ports have that serial number: choose one with --port (" + kStableHint +
                         "):" + Lines(matches));
    }
    // Like any port that is not there: the run reports that it could not open it.
    return PortChoice{PortChoice::Kind::kPort, wanted,
                      "port: no USB serial adapter with serial number " + SafeForTerminal(serial) +
                          " is plugged in" +
                          (adapters.empty() ? "" : "; the adapters there are:" + Lines(adapters))};
}

}  // namespace

PortChoice ChoosePort(const std::string& given, const std::string& fromEnvironment, bool demo,
                      const PortLister& ports) {
    std::string wanted = given;
    // The notes are for a terminal: what was asked for is shown safe.
    std::string asked = "--port " + SafeForTerminal(given);
    // Only an empty --port gets here, so a named port wins over `demo`, and `demo` wins over the
    // environment.
    if (wanted.empty()) {
        if (demo) {
            return PortChoice{PortChoice::Kind::kDemo, "", ""};
        }
        wanted = fromEnvironment;
        asked = wanted.empty() ? "" : "QINTARA_PORT=" + SafeForTerminal(wanted);
    }
    if (wanted.empty() || wanted == "auto") {
        return ChooseAdapter(asked, ports());
    }
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    if (wanted.rfind("usb:", 0) == 0) {
        // `given` is empty when the request came from the environment, so this comparison tells
        // the two sources apart: the note names "usb:X" for --port and "QINTARA_PORT=usb:X"
        // otherwise.
        return ChooseBySerial(wanted, wanted == given ? SafeForTerminal(wanted) : asked, ports());
    }
    return PortChoice{PortChoice::Kind::kPort, wanted, ""};
}

bool IsDevicePath(const std::string& port) {
    return port.find('/') != std::string::npos;
}

std::string PortFromEnvironment() {
    const char* environment = std::getenv("QINTARA_PORT");
    // A std::string must not be built from a null pointer; a variable set to nothing reads the
    // same as an unset one.
    return environment != nullptr ? environment : "";
}

void SayBeforeTheRun(const std::string& text, bool error) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", error ? Diagnostic(text).c_str() : text.c_str());
    std::fflush(stderr);
}

bool ChooseConsolePort(std::string* port, bool demo) {
    const PortChoice choice =
        ChoosePort(*port, PortFromEnvironment(), demo, [] { return qplat::ListPortIdentities(); });
    if (!choice.note.empty()) {
        // Only an undecided choice is shown as an error. A serial number that no adapter has still
        // yields kPort, so its message is a plain note and the run goes on.
        SayBeforeTheRun(choice.note, choice.kind == PortChoice::Kind::kUndecided);
    }
    *port = choice.port;
    return choice.kind != PortChoice::Kind::kUndecided;
}

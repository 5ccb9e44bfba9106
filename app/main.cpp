// The entry point: the dialog by default; a console upgrade, the port list, help or the version
// when the command line asks for them; and the built-in demo device on request.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/CommandLine.h"
#include "app/ConsoleUpgrade.h"
#include "app/DemoDevice.h"
#include "app/PortList.h"
#include "app/ProgramVersion.h"
#include "app/UpgradeApp.h"
#include "platform/afxwin.h"
#include "platform/console.h"
#include "res/UpgradeRes.h"

namespace {

std::string ProgramName(const char* argv0) {
    std::string name = argv0 != nullptr ? argv0 : "qintara-upgrade";
    const auto slash = name.find_last_of('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

void PrintVersion() {
    const ProgramVersion program = ThisProgramVersion();
    std::printf("%s %s\n", program.description.c_str(), program.version.c_str());
}

// Why the dialog cannot be shown: "" when there is a display, or a Qt platform that needs none;
// Qt would abort without one.
std::string NoDisplayReason(const CommandLine& line) {
    auto given = [](const char* name) {
        const char* value = std::getenv(name);
        return value != nullptr && *value != '\0';
    };
    if (given("DISPLAY") || given("WAYLAND_DISPLAY")) {
        return "";
    }
    // QT_QPA_PLATFORM is a list of "name[:options]" tried in turn; any but X11 or Wayland
    // (offscreen, vnc, linuxfb, ...) draws without a display server.
    const std::string platforms = given("QT_QPA_PLATFORM") ? std::getenv("QT_QPA_PLATFORM") : "";
    for (std::size_t start = 0; start < platforms.size();) {
        const std::size_t end = std::min(platforms.find(';', start), platforms.size());
        const std::string entry = platforms.substr(start, end - start);
        const std::string name = entry.substr(0, entry.find(':'));
        if (!name.empty() && name != "xcb" && name.rfind("wayland", 0) != 0) {
            return "";
        }
        start = end + 1;
    }
    if (line.gui) {
        return "--gui needs a display (DISPLAY and WAYLAND_DISPLAY are unset); without --gui the "
               "file is upgraded from the console";
    }
    return "no display to show the dialog on (DISPLAY and WAYLAND_DISPLAY are unset): upgrade "
           "from the console with --port PORT FILE, or try the simulated device with --demo FILE "
           "(see --help)";
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything opens a file: a closed stdout would otherwise become the serial port.
    qplat::PrepareStandardStreams();
    qplat::RegisterResources(&UpgradeResources());
    const std::string program = ProgramName(argc > 0 ? argv[0] : nullptr);
    const CommandLine line = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));

    switch (line.mode) {
        case CommandLine::Mode::kHelp:
            std::fputs(UsageText(program).c_str(), stdout);
            return 0;
        case CommandLine::Mode::kVersion:
            PrintVersion();
            return 0;
        case CommandLine::Mode::kError:
            std::fprintf(stderr, "%s: %s\n%s", program.c_str(), line.error.c_str(),
                         UsageText(program).c_str());
            return EXIT_USAGE;
        default:
            break;
    }
    if (line.mode == CommandLine::Mode::kDialog) {
        const std::string why = NoDisplayReason(line);
        if (!why.empty()) {
            std::fprintf(stderr, "%s: %s\n", program.c_str(), why.c_str());
            return EXIT_USAGE;
        }
    }

    // Ctrl-C goes to a thread of its own; this must come before the demo device's thread.
    if (line.mode == CommandLine::Mode::kConsole) {
        qplat::SetInterruptHandler({});
    }
    std::unique_ptr<CDemoDevice> demo;
    if (line.demo) {
        demo = std::make_unique<CDemoDevice>(!line.demoUnpaced, line.demoFault);
        if (demo->ComNumber() == 0) {
            std::fprintf(stderr, "%s: no free COM number for the demo device\n", program.c_str());
            return EXIT_PORT_FAILED;
        }
        if (!line.quiet) {
            std::fprintf(stderr, "demo device on COM%d\n", demo->ComNumber());
        }
    }

    switch (line.mode) {
        case CommandLine::Mode::kListPorts:
            return ListPorts(qplat::ListPortIdentities(), line.json != CommandLine::Json::kNone);
        case CommandLine::Mode::kConsole: {
            ConsoleUpgradeOptions options;
            options.port = line.port;
            options.ports = line.ports;
            options.receipts = line.receipts;
            options.baudRate = line.baudRate;
            options.file = line.file;
            options.saveReceived = line.saveReceived;
            options.quiet = line.quiet;
            options.verbose = line.verbose;
            options.json = line.json;
            return RunConsoleUpgrade(options, demo.get());
        }
        default:
            break;
    }

    theApp.m_startFile = line.file;
    if (demo && !line.file.empty()) {
        theApp.m_startPort = "COM" + std::to_string(demo->ComNumber());
    } else if (!line.port.empty()) {
        theApp.m_startPort = line.port;
    }
    const int code = AfxWinMain(argc, argv);
    if (demo) {
        std::fprintf(stderr, "%s\n", demo->Report(line.file).c_str());
        if (!line.saveReceived.empty() && !demo->SaveImage(line.saveReceived)) {
            std::fprintf(stderr, "could not write %s\n", line.saveReceived.c_str());
        }
    }
    return code;
}

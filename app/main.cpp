// The entry point: the dialog by default; a console upgrade, the port list, help or the version
// when the command line asks for them; and the built-in demo device on request.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/CommandLine.h"
#include "app/ConsoleStation.h"
#include "app/ConsoleUpgrade.h"
#include "app/DemoDevice.h"
#include "app/Display.h"
#include "app/FrontEnd.h"
#include "app/OutputQueue.h"
#include "app/PortList.h"
#include "app/TerminalText.h"
#include "app/UpgradeApp.h"
#include "platform/afxwin.h"
#include "platform/console.h"
#include "protocol/UpgradeGlobals.h"
#include "res/UpgradeRes.h"

namespace {

std::string ProgramName(const char* argv0) {
    std::string name = argv0 != nullptr ? argv0 : "qintara-upgrade";
    const auto slash = name.find_last_of('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything opens a file: a closed stdout would otherwise become the serial port.
    qplat::PrepareStandardStreams();
    // Before any thread: the console writes UTF-8 only where the locale's character set is.
    SetConsoleCharset(qplat::TakeUserLocale() ? TerminalCharset::kUtf8 : TerminalCharset::kAscii);
    qplat::RegisterResources(&UpgradeResources());
    const std::string program = ProgramName(argc > 0 ? argv[0] : nullptr);
    SetProgramName(program);
    const CommandLine line = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));

    if (const std::optional<int> answered = AnswerWithoutARun(line, program, DialogProgramHelp())) {
        return *answered;
    }
    if (line.mode == CommandLine::Mode::kDialog) {
        const std::string why = NoDisplayReason(line);
        if (!why.empty()) {
            std::fprintf(stderr, "%s: %s\n", program.c_str(), why.c_str());
            return EXIT_USAGE;
        }
    }

    // Ctrl-C goes to a thread of its own; this must come before the demo device's thread.
    if (line.mode == CommandLine::Mode::kConsole || line.mode == CommandLine::Mode::kStation) {
        qplat::SetInterruptHandler({});
    }
    std::unique_ptr<CDemoDevice> demo;
    if (line.demo) {
        if (const std::string why = DemoUnavailableReason(); !why.empty()) {
            std::fprintf(stderr, "%s: %s\n", program.c_str(), why.c_str());
            return EXIT_USAGE;
        }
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
        case CommandLine::Mode::kConsole:
        case CommandLine::Mode::kStation: {
            const int code = line.mode == CommandLine::Mode::kConsole
                                 ? RunConsoleUpgrade(ConsoleOptionsFor(line), demo.get())
                                 : RunConsoleStation(StationOptionsFor(line), demo.get());
            // What the run showed is written before the program ends; the run is over, so a
            // Ctrl-C now ends the program at once.
            DrainConsoleOutput();
            return code;
        }
        default:
            break;
    }

    theApp.m_startFile = line.file;
    theApp.m_expectSha256 = line.expectSha256;
    if (demo) {
        theApp.m_demoPort = "COM" + std::to_string(demo->ComNumber());
    }
    // --demo selects the demo device's port (with a file, also over --port); else --port's.
    if (demo && (!line.file.empty() || line.port.empty())) {
        theApp.m_startPort = theApp.m_demoPort;
    } else if (!line.port.empty()) {
        theApp.m_startPort = line.port;
    }
    const int code = AfxWinMain(argc, argv);
    if (demo) {
        std::fprintf(stderr, "%s\n",
                     SafeForTerminal(demo->Report(line.file, g_image, g_imageLength)).c_str());
        if (!line.saveReceived.empty() && !demo->SaveImage(line.saveReceived)) {
            std::fprintf(
                stderr, "%s\n",
                Diagnostic("could not write " + SafeForTerminal(line.saveReceived)).c_str());
        }
    }
    return code;
}

// The entry point: the dialog by default; a console upgrade, the port list, help or the version
// when the command line asks for them; and the built-in demo device on request.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/DemoDevice.h"
#include "app/Display.h"
#include "app/FrontEnd.h"
#include "app/UpgradeApp.h"
#include "app/console/CommandLine.h"
#include "app/console/PortList.h"
#include "app/console/TerminalText.h"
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

// The process made ready before anything else runs; the program's name as it was started.
std::string PrepareProcess(int argc, char** argv) {
    const std::string program = ProgramName(argc > 0 ? argv[0] : nullptr);
    PrepareConsoleProcess(program);
    qplat::RegisterResources(&UpgradeResources());
    return program;
}

// The exit status when the dialog is asked for and there is no display for it, else nullopt.
std::optional<int> RefuseDialogWithoutDisplay(const CommandLine& line, const std::string& program) {
    if (line.mode != CommandLine::Mode::kDialog) {
        return std::nullopt;
    }
    const std::string why = NoDisplayReason(line);
    if (why.empty()) {
        return std::nullopt;
    }
    std::fprintf(stderr, "%s: %s\n", program.c_str(), why.c_str());
    return EXIT_USAGE;
}

// The demo device of --demo, started in `demo`: the exit status when it cannot be, else nullopt.
std::optional<int> StartDemoDevice(const CommandLine& line, const std::string& program,
                                   std::unique_ptr<CDemoDevice>& demo) {
    if (!line.demo) {
        return std::nullopt;
    }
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
    return std::nullopt;
}

// What the demo device received, and that image written for --save-received.
void ReportWhatTheDemoReceived(const CommandLine& line, const CDemoDevice& demo) {
    std::fprintf(stderr, "%s\n",
                 SafeForTerminal(demo.Report(line.file, g_image, g_imageLength)).c_str());
    if (!line.saveReceived.empty() && !demo.SaveImage(line.saveReceived)) {
        std::fprintf(stderr, "%s\n",
                     Diagnostic("could not write " + SafeForTerminal(line.saveReceived)).c_str());
    }
}

// The dialog, with the command line's file and port chosen.
int RunDialog(int argc, char** argv, const CommandLine& line, const CDemoDevice* demo) {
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
        ReportWhatTheDemoReceived(line, *demo);
    }
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string program = PrepareProcess(argc, argv);
    const CommandLine line = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    if (const std::optional<int> answered = AnswerWithoutARun(line, program, DialogProgramHelp())) {
        return *answered;
    }
    if (const std::optional<int> refused = RefuseDialogWithoutDisplay(line, program)) {
        return *refused;
    }

    const bool onConsole =
        line.mode == CommandLine::Mode::kConsole || line.mode == CommandLine::Mode::kStation;
    // Ctrl-C goes to a thread of its own; this must come before the demo device's thread.
    if (onConsole) {
        qplat::SetInterruptHandler({});
    }
    std::unique_ptr<CDemoDevice> demo;
    if (const std::optional<int> failed = StartDemoDevice(line, program, demo)) {
        return *failed;
    }
    if (line.mode == CommandLine::Mode::kListPorts) {
        return ListPorts(qplat::ListPortIdentities(), line.json != CommandLine::Json::kNone);
    }
    if (onConsole) {
        return RunOnConsole(line, demo.get());
    }
    return RunDialog(argc, argv, line, demo.get());
}

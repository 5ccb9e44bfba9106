// The console twin's entry point (qintara-upgrade-cli.exe): everything of the command line but
// the dialog, as a program of the console subsystem.
//
// Why a twin rather than the dialog's program attaching to its parent's console: the dialog is a
// GUI-subsystem program, as the original is, and cmd.exe does not wait for those. Attached to
// cmd's console it would get the prompt back at once, its output would interleave with the
// shell's, and Ctrl-C and its exit status would go to nobody. A console program is waited for,
// owns its console's Ctrl-C and returns its status as on Linux.
#include <cctype>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/DemoDevice.h"
#include "app/FrontEnd.h"
#include "app/console/CommandLine.h"
#include "app/console/PortList.h"
#include "platform/console.h"

namespace {

// The name the program was started by, without its folder and ".exe".
std::string ProgramName(const char* argv0) {
    std::string name = argv0 != nullptr ? argv0 : "qintara-upgrade-cli";
    const auto slash = name.find_last_of("/\\:");
    if (slash != std::string::npos) {
        name = name.substr(slash + 1);
    }
    if (name.size() > 4) {
        std::string extension = name.substr(name.size() - 4);
        for (char& c : extension) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        if (extension == ".exe") {
            name.resize(name.size() - 4);
        }
    }
    return name;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string program = ProgramName(argc > 0 ? argv[0] : nullptr);
    PrepareConsoleProcess(program);
    const CommandLine line = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));

    if (const std::optional<int> answered = AnswerWithoutARun(
            line, program, {.demo = false, .dialog = false, .unixPorts = false})) {
        return *answered;
    }
    if (line.mode == CommandLine::Mode::kDialog) {
        std::fprintf(stderr,
                     "%s: the dialog is qintara-upgrade.exe; this program upgrades from the "
                     "console: --port COMn FILE (see --help)\n",
                     program.c_str());
        return EXIT_USAGE;
    }
    if (line.demo) {
        std::fprintf(stderr, "%s: %s\n", program.c_str(), DemoUnavailableReason().c_str());
        return EXIT_USAGE;
    }
    if (line.mode == CommandLine::Mode::kListPorts) {
        return ListPorts(qplat::ListPortIdentities(), line.json != CommandLine::Json::kNone);
    }
    return RunOnConsole(line, nullptr);
}

// The program's command line: without arguments it shows the dialog; with a firmware file it
// upgrades from the console (or, with --gui, in the dialog, pressing Start itself).
#pragma once

#include <string>
#include <vector>

struct CommandLine {
    enum class Mode { kDialog, kConsole, kStation, kListPorts, kHelp, kVersion, kError };
    Mode mode = Mode::kDialog;
    std::string port;                // the first --port; "" when none
    std::vector<std::string> ports;  // every --port, in order (none twice)
    bool station = false;            // --station: flash each board as it is plugged in
    int baudRate = 57600;
    std::string file;
    bool demo = false;
    bool demoUnpaced = false;
    // --demo-fault: how the demo device misbehaves ("" for not at all); see UsageText.
    std::string demoFault;
    bool gui = false;
    std::string saveReceived;
    std::string receipts;  // --receipts: the folder for a receipt per device and run
    bool raw = false;      // --raw: the file's bytes as they are, also of a record file
    bool quiet = false;    // -q: errors only
    bool verbose = false;  // -v: a trace of every frame
    // --json: one object at the end on standard output; --json=stream: progress events before it.
    enum class Json { kNone, kFinal, kStream };
    Json json = Json::kNone;

    std::string error;  // kError: what was wrong
};

// `arguments` without the program's name. Option values and the file keep their bytes as given.
CommandLine ParseCommandLine(const std::vector<std::string>& arguments);

// The faults --demo-fault takes.
bool IsDemoFault(const std::string& name);

// The --help text.
std::string UsageText(const std::string& program);

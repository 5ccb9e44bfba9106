// The program's command line: without arguments it shows the dialog; with a firmware file it
// upgrades from the console (or, with --gui, in the dialog, pressing Start itself).
#pragma once

#include <string>
#include <vector>

struct CommandLine {
    enum class Mode { kDialog, kConsole, kStation, kListPorts, kReport, kHelp, kVersion, kError };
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
    // --station-id, --operator, --work-order, --lot: for the receipts ("" when not given).
    std::string stationId;
    std::string operatorName;
    std::string workOrder;
    std::string lot;
    // --report: the folder of receipts to sum up; --since and --until as ReportBound keys ("" for
    // no bound); --csv: one row per receipt.
    std::string report;
    std::string since;
    std::string until;
    bool csv = false;
    // --expect-sha256: the SHA-256 the image must have (64 lower-case hex digits), "" for any.
    std::string expectSha256;
    std::string config;    // --config: the file the settings were also read from, "" for none
    bool raw = false;      // --raw: the file's bytes as they are, also of a record file
    bool quiet = false;    // -q: errors only
    bool verbose = false;  // -v: a trace of every frame
    // --json: one object at the end on standard output; --json=stream: progress events before it.
    enum class Json { kNone, kFinal, kStream };
    Json json = Json::kNone;

    std::string error;  // kError: what was wrong
};

// `arguments` without the program's name. Option values and the file keep their bytes as given.
// With --config FILE, the settings the command line leaves out are read from FILE: `name = value`
// lines with the long options' names, `port = ["COM101", "COM102"]` for several values,
// `station = true` for an option without a value, `#` comments.
CommandLine ParseCommandLine(const std::vector<std::string>& arguments);

// A --since or --until date as a key that compares, as text, with the first 19 characters of a
// receipt's time: "2026-12-22T06:00:00". A day alone starts at its midnight; for --until (`until`)
// it lasts to its end ("2026-12-22T24:00:00", before the next day's). "" when `text` is no date
// (YYYY-MM-DD, optionally THH:MM or THH:MM:SS, optionally Z; UTC).
std::string ReportBound(const std::string& text, bool until);

// The faults --demo-fault takes.
bool IsDemoFault(const std::string& name);

// What a program's --help lists: the Linux program has everything; on Windows there is no
// demo device and no device path, and the console twin has no dialog.
struct HelpScope {
    bool demo = true;       // --demo and its options
    bool dialog = true;     // --gui, and the dialog without arguments
    bool unixPorts = true;  // device paths and the Unix signals
    bool chinese = true;    // the fixed messages beside the exit codes (not where ASCII is due)
};

// The --help text, at most 80 columns wide.
std::string UsageText(const std::string& program, const HelpScope& scope = {});

#include "app/FrontEnd.h"

#include <cstdio>

#include "app/console/OutputQueue.h"
#include "app/console/PortChoice.h"
#include "app/console/ProgramVersion.h"
#include "app/console/TerminalText.h"
#include "app/records/ReceiptReport.h"
#include "platform/console.h"

namespace {

constexpr char kProductNameInEnglish[] = "Qintara Upgrade";

}  // namespace

void PrepareConsoleProcess(const std::string& program) {
    qplat::PrepareStandardStreams();
    // The console writes UTF-8 only where the locale's character set is.
    SetConsoleCharset(qplat::TakeUserLocale() ? TerminalCharset::kUtf8 : TerminalCharset::kAscii);
    SetProgramName(program);
}

int RunOnConsole(const CommandLine& line, CDemoDevice* demo) {
    const int code = line.mode == CommandLine::Mode::kStation
                         ? RunConsoleStation(StationOptionsFor(line), demo)
                         : RunConsoleUpgrade(ConsoleOptionsFor(line), demo);
    // The run is over, so a Ctrl-C now ends the program at once.
    DrainConsoleOutput();
    return code;
}

std::string VersionText(const std::string& program) {
    const ProgramVersion version = ThisProgramVersion();
    // The product's name is Chinese in the version block; its English where ASCII is due.
    const std::string product =
        ConsoleCharset() == TerminalCharset::kAscii ? kProductNameInEnglish : version.description;
    return program + " " + version.version + "\n" + product + "\n";
}

std::optional<int> AnswerWithoutARun(const CommandLine& line, const std::string& program,
                                     const HelpScope& help) {
    switch (line.mode) {
        case CommandLine::Mode::kHelp: {
            HelpScope scope = help;
            scope.chinese = ConsoleCharset() == TerminalCharset::kUtf8;
            std::fputs(UsageText(program, scope).c_str(), stdout);
            return 0;
        }
        case CommandLine::Mode::kVersion:
            std::fputs(VersionText(program).c_str(), stdout);
            return 0;
        case CommandLine::Mode::kReport: {
            ReportOptions options;
            options.folder = line.report;
            options.since = line.since;
            options.until = line.until;
            options.form = line.csv                                ? ReportOptions::Form::kCsv
                           : line.json != CommandLine::Json::kNone ? ReportOptions::Form::kJson
                                                                   : ReportOptions::Form::kTable;
            return RunReceiptReport(options, stdout, stderr);
        }
        case CommandLine::Mode::kError:
            // What was wrong and where to read more; the whole help would bury the one line. The
            // error quotes the command line, which may carry any bytes.
            std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", program.c_str(),
                         SafeForTerminal(line.error).c_str(), program.c_str());
            return EXIT_USAGE;
        default:
            return std::nullopt;
    }
}

ConsoleUpgradeOptions ConsoleOptionsFor(const CommandLine& line) {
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
    // QINTARA_PORT stands for a missing --port: all-usb there asks for every adapter, as
    // --port all-usb does (the port choice takes every other value).
    if (options.ports.empty() && !line.demo && PortFromEnvironment() == "all-usb") {
        options.port = "all-usb";
        options.ports = {"all-usb"};
    }
    options.labels = {line.stationId, line.operatorName, line.workOrder, line.lot};
    options.raw = line.raw;
    options.expectSha256 = line.expectSha256;
    return options;
}

ConsoleStationOptions StationOptionsFor(const CommandLine& line) {
    ConsoleStationOptions options;
    options.ports = line.ports;
    options.baudRate = line.baudRate;
    options.file = line.file;
    options.saveReceived = line.saveReceived;
    options.receipts = line.receipts;
    options.quiet = line.quiet;
    options.json = line.json != CommandLine::Json::kNone;
    options.labels = {line.stationId, line.operatorName, line.workOrder, line.lot};
    options.raw = line.raw;
    options.expectSha256 = line.expectSha256;
    return options;
}

#include "app/FrontEnd.h"

#include <cstdio>

#include "app/ProgramVersion.h"

std::string VersionLine() {
    const ProgramVersion program = ThisProgramVersion();
    return program.description + " " + program.version;
}

std::optional<int> AnswerWithoutARun(const CommandLine& line, const std::string& program) {
    switch (line.mode) {
        case CommandLine::Mode::kHelp:
            std::fputs(UsageText(program).c_str(), stdout);
            return 0;
        case CommandLine::Mode::kVersion:
            std::printf("%s\n", VersionLine().c_str());
            return 0;
        case CommandLine::Mode::kError:
            std::fprintf(stderr, "%s: %s\n%s", program.c_str(), line.error.c_str(),
                         UsageText(program).c_str());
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
    options.raw = line.raw;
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
    options.raw = line.raw;
    return options;
}

#include "app/FrontEnd.h"

#include "app/ProgramVersion.h"

std::string VersionLine() {
    const ProgramVersion program = ThisProgramVersion();
    return program.description + " " + program.version;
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
    return options;
}

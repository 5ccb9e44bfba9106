#include "app/FrontEnd.h"

#include "res/UpgradeRes.h"

std::string VersionLine() {
    const qplat::VersionInfo* version = UpgradeResources().version;
    std::string description = "Qintara升级";
    for (const auto& entry : version->strings) {
        if (std::string(entry.key) == "FileDescription") {
            description = entry.value;
        }
    }
    std::string line = description + " ";
    for (int i = 0; i < 4; ++i) {
        line += std::to_string(version->fileVersion[i]) + (i < 3 ? "." : "");
    }
    return line;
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

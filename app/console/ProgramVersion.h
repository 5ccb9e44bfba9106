// The program's name and version as its resource version block gives them, for --version and
// the receipts.
#pragma once

#include <string>

struct ProgramVersion {
    std::string description;  // "Qintara升级"
    std::string version;      // "1.7.0.0"
};

ProgramVersion ThisProgramVersion();

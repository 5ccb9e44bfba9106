// The simulator's command line: fault options and what to do with the pty.
#pragma once

#include <string>
#include <vector>

#include "tools/devsim/DeviceSimulator.h"

namespace devsim {

struct CommandLine {
    Options options;
    int linkNumber = 0;    // --link COMn: also appear as COMn in the ports folder
    std::string portsDir;  // --ports-dir; empty: the default folder
    std::string savePath;  // --save FILE: where the received image goes
    bool quiet = false;
    bool help = false;
    bool version = false;
};

// Parses the arguments after the program name. On failure returns false and says why in `error`.
bool ParseCommandLine(const std::vector<std::string>& args, CommandLine& result,
                      std::string& error);

extern const char* const kUsage;

}  // namespace devsim

// Whether the dialog can be shown where the program runs: each platform's own answer (the Linux
// one here, app/windows for Windows).
#pragma once

#include <string>

#include "app/console/CommandLine.h"

// Why the dialog cannot be shown, in a line for the user; "" when it can.
std::string NoDisplayReason(const CommandLine& line);

// What the dialog's program can do here, for its --help.
HelpScope DialogProgramHelp();

// What the program's entry points share: the version line and the console run's options from
// the command line.
#pragma once

#include <optional>
#include <string>

#include "app/CommandLine.h"
#include "app/ConsoleStation.h"
#include "app/ConsoleUpgrade.h"

// "Qintara升级 1.5.0.1": the description and file version of the version block.
std::string VersionLine();

// What needs no run: --help and --version answered on standard output, --report summed up, a
// command-line error on standard error followed by the usage, each under `program`'s name. The
// exit status, or nullopt for every other mode.
std::optional<int> AnswerWithoutARun(const CommandLine& line, const std::string& program);

// The options of a console upgrade, and of station mode, as the command line gives them.
ConsoleUpgradeOptions ConsoleOptionsFor(const CommandLine& line);
ConsoleStationOptions StationOptionsFor(const CommandLine& line);

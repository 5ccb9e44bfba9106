// What the program's entry points share: the version line and the console run's options from
// the command line.
#pragma once

#include <optional>
#include <string>

#include "app/console/CommandLine.h"
#include "app/station/ConsoleStation.h"
#include "app/upgrade/ConsoleUpgrade.h"

class CDemoDevice;

// The process made ready before anything else runs, under `program`'s name: standard streams that
// are open (a closed one would otherwise become the serial port), and the console's character set
// from the user's locale. Call before anything opens a file and before any thread.
void PrepareConsoleProcess(const std::string& program);

// A console upgrade or a station (`demo`, may be null: the demo device), to its end, with what it
// showed written out before the program ends.
int RunOnConsole(const CommandLine& line, CDemoDevice* demo);

// "qintara-upgrade 1.5.0.1" and, on the next line, the product's name: the file version and
// description of the version block.
std::string VersionText(const std::string& program);

// What needs no run: --help (as far as `help` reaches) and --version answered on standard
// output, --report summed up, a command-line error on standard error in two lines, each under
// `program`'s name. The exit status, or nullopt for every other mode.
std::optional<int> AnswerWithoutARun(const CommandLine& line, const std::string& program,
                                     const HelpScope& help = {});

// The options of a console upgrade, and of station mode, as the command line gives them (and,
// for a console upgrade without --port, QINTARA_PORT=all-usb).
ConsoleUpgradeOptions ConsoleOptionsFor(const CommandLine& line);
ConsoleStationOptions StationOptionsFor(const CommandLine& line);

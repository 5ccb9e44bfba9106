#include "app/Display.h"

// A program of the GUI subsystem always runs on a desktop.
std::string NoDisplayReason(const CommandLine&) {
    return {};
}

HelpScope DialogProgramHelp() {
    // No demo device (no virtual COM ports without a driver), COM names only, no Unix signals.
    return {.demo = false, .dialog = true, .unixPorts = false};
}

#include "app/Display.h"

// A program of the GUI subsystem always runs on a desktop.
std::string NoDisplayReason(const CommandLine&) {
    return {};
}

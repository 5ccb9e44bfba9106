#include "app/Display.h"

#include <algorithm>
#include <cstdlib>

// "" when there is a display, or a Qt platform that needs none; Qt would abort without one.
std::string NoDisplayReason(const CommandLine& line) {
    auto given = [](const char* name) {
        const char* value = std::getenv(name);
        return value != nullptr && *value != '\0';
    };
    if (given("DISPLAY") || given("WAYLAND_DISPLAY")) {
        return "";
    }
    // QT_QPA_PLATFORM is a list of "name[:options]" tried in turn; any but X11 or Wayland
    // (offscreen, vnc, linuxfb, ...) draws without a display server.
    const std::string platforms = given("QT_QPA_PLATFORM") ? std::getenv("QT_QPA_PLATFORM") : "";
    for (std::size_t start = 0; start < platforms.size();) {
        const std::size_t end = std::min(platforms.find(';', start), platforms.size());
        const std::string entry = platforms.substr(start, end - start);
        const std::string name = entry.substr(0, entry.find(':'));
        if (!name.empty() && name != "xcb" && name.rfind("wayland", 0) != 0) {
            return "";
        }
        start = end + 1;
    }
    if (line.gui) {
        return "--gui needs a display (DISPLAY and WAYLAND_DISPLAY are unset); without --gui the "
               "file is upgraded from the console";
    }
    return "no display to show the dialog on (DISPLAY and WAYLAND_DISPLAY are unset): upgrade "
           "from the console with --port PORT FILE, or try the simulated device with --demo FILE "
           "(see --help)";
}

HelpScope DialogProgramHelp() {
    return {};
}

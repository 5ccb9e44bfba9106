/*
 * Picks the folder for COM-number symlinks, reads a port number from text, and makes and removes
 * the links. The functions share no state: a caller passes the same folder, number and target to
 * CreatePortLink and later to RemovePortLink, which knows its own link by that target. File system
 * errors arrive in a std::error_code.
 */
#include "tools/devsim/PortsDir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace devsim {

namespace fs = std::filesystem;

std::string DefaultPortsDir() {
    // A variable set to an empty string counts as unset here, so the search moves on.
    if (const char* dir = std::getenv("QINTARA_PORTS_DIR"); dir != nullptr && *dir != '\0')
        return dir;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        runtime != nullptr && *runtime != '\0')
        return std::string(runtime) + "/qintara/ports";
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr ? home : ".") + "/.local/share/qintara/ports";
}

int ParseComNumber(const std::string& text) {
    std::string digits = text;
    if (digits.size() > 3 && (digits.compare(0, 3, "COM") == 0 || digits.compare(0, 3, "com") == 0))
        digits = digits.substr(3);
    // A leading zero is refused, so "COM07" gives 0. Four digits at most keep atoi within int.
    if (digits.empty() || digits.size() > 4 || digits[0] == '0')
        return 0;
    for (const char c : digits)
        if (c < '0' || c > '9')
            return 0;
    const int number = std::atoi(digits.c_str());
    return number >= 1 && number <= 1024 ? number : 0;
}

bool CreatePortLink(const std::string& dir, int number, const std::string& target,
                    std::string& error) {
    if (number < 1 || number > 1024) {
        error = "COM numbers run from 1 to 1024";
        return false;
    }
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        error = "cannot create " + dir + ": " + ec.message();
        return false;
    }
    const fs::path link = fs::path(dir) / ("COM" + std::to_string(number));
    // symlink_status looks at the link itself while exists(link) follows it, so a link whose pty
    // is gone is a symlink that does not exist.
    const auto status = fs::symlink_status(link, ec);
    if (!ec && fs::exists(status)) {
        const bool dangling = fs::is_symlink(status) && !fs::exists(link, ec);
        if (!dangling) {
            error = link.string() + " already exists";
            return false;
        }
        // A failed removal needs no check: the name stays taken, so create_symlink fails and
        // reports it.
        fs::remove(link, ec);
    }
    fs::create_symlink(target, link, ec);
    if (ec) {
        error = "cannot create " + link.string() + ": " + ec.message();
        return false;
    }
    return true;
}

void RemovePortLink(const std::string& dir, int number, const std::string& target) {
    const fs::path link = fs::path(dir) / ("COM" + std::to_string(number));
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(link, ec)) && fs::read_symlink(link, ec) == target)
        fs::remove(link, ec);
}

}  // namespace devsim

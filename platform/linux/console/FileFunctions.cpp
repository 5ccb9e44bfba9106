// The runtime library's file functions that differ by platform: UTC and local calendar time,
// and resolved paths.
#include <limits.h>
#include <stdlib.h>
#include <time.h>

#include "platform/crtfile.h"

namespace qplat {

std::tm UtcCalendarTime(std::time_t time) {
    std::tm parts{};
    ::gmtime_r(&time, &parts);
    return parts;
}

std::tm LocalCalendarTime(std::time_t time) {
    std::tm parts{};
    ::localtime_r(&time, &parts);
    return parts;
}

std::string ResolvedPath(const std::string& path) {
    char buffer[PATH_MAX];
    return ::realpath(path.c_str(), buffer) != nullptr ? std::string(buffer) : path;
}

}  // namespace qplat

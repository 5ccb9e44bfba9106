// The runtime library's file functions that differ by platform: UTC and local calendar time,
// and resolved paths.
#include <stdlib.h>
#include <time.h>

#include "platform/crtfile.h"

namespace qplat {

std::tm UtcCalendarTime(std::time_t time) {
    std::tm parts{};
    ::gmtime_s(&parts, &time);
    return parts;
}

std::tm LocalCalendarTime(std::time_t time) {
    std::tm parts{};
    ::localtime_s(&parts, &time);
    return parts;
}

std::string ResolvedPath(const std::string& path) {
    char buffer[_MAX_PATH];
    return ::_fullpath(buffer, path.c_str(), sizeof buffer) != nullptr ? std::string(buffer) : path;
}

}  // namespace qplat

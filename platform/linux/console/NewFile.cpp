#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/crtfile.h"

namespace qplat {

namespace {

bool WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

std::string Folder(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

NewFileResult WriteNewFile(const char* path, const void* data, std::size_t size,
                           std::string* error) {
    const std::string target = path;
    const std::string folder = Folder(target);
    std::string temporary = folder + "/.new-XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        *error = folder + ": " + std::strerror(errno);
        return NewFileResult::kFailed;
    }
    // The bytes are on the disk before the name appears, so that a crash leaves either no file
    // or a whole one.
    if (!WriteAll(fd, static_cast<const char*>(data), size) || ::fsync(fd) != 0) {
        *error = target + ": " + std::strerror(errno);
        ::close(fd);
        ::unlink(temporary.c_str());
        return NewFileResult::kFailed;
    }
    ::close(fd);
    // link() never replaces an existing name (rename() would).
    const int linked = ::link(temporary.c_str(), target.c_str());
    const int linkError = errno;
    ::unlink(temporary.c_str());
    if (linked != 0) {
        if (linkError == EEXIST) {
            return NewFileResult::kExists;
        }
        *error = target + ": " + std::strerror(linkError);
        return NewFileResult::kFailed;
    }
    if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);  // the new name itself survives a crash
        ::close(dir);
    }
    return NewFileResult::kWritten;
}

}  // namespace qplat

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <random>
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

// A temporary file of its own in `folder`, made as any new file is (mode 0666 less the umask,
// as the folder's default permissions say), unlike mkstemp's 0600: a receipt is for the
// station's users to read. -1 with errno when none can be made.
int CreateTemporary(const std::string& folder, std::string* temporary) {
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
        char name[64];
        std::snprintf(name, sizeof name, "/.new-%d-%u-%08x", static_cast<int>(::getpid()),
                      counter.fetch_add(1), random());
        *temporary = folder + name;
        const int fd = ::open(temporary->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    errno = EEXIST;
    return -1;
}

}  // namespace

NewFileResult WriteNewFile(const char* path, const void* data, std::size_t size,
                           std::string* error) {
    const std::string target = path;
    const std::string folder = Folder(target);
    std::string temporary;
    const int fd = CreateTemporary(folder, &temporary);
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
    if (::close(fd) != 0) {
        *error = target + ": " + std::strerror(errno);
        ::unlink(temporary.c_str());
        return NewFileResult::kFailed;
    }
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
    // The new name itself survives a crash once the folder is on the disk too. A file system
    // that cannot flush a folder (some network and FUSE ones say EINVAL) has done what it can.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || (::fsync(dir) != 0 && errno != EINVAL && errno != ENOTSUP)) {
        *error =
            folder + ": the new name could not be flushed to the disk: " + std::strerror(errno);
        if (dir >= 0) {
            ::close(dir);
        }
        ::unlink(target.c_str());
        return NewFileResult::kFailed;
    }
    ::close(dir);
    return NewFileResult::kWritten;
}

}  // namespace qplat

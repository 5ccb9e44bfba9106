// Below the seam: what the runtime library's file functions cannot do by themselves. On Windows
// this is _fsopen and _fstat on the stream's descriptor, and a move that refuses to replace.
// Each platform implements it (Linux: platform/linux/console).
#pragma once

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <string>

namespace qplat {

// Opens `path` for binary reading when it is a regular file whose size can be taken; null when it
// cannot be opened or is a directory, a device, a FIFO or a socket. Never waits: a FIFO without a
// writer is refused at once rather than blocking the caller.
std::FILE* OpenRegularFile(const char* path);

}  // namespace qplat

namespace qplat {

enum class NewFileResult {
    kWritten,  // `path` now holds the bytes, complete
    kExists,   // something was already there; it is left as it was
    kFailed,   // nothing was written: `*error` says why
};

// Writes `size` bytes to a file at `path` that does not exist yet, so that a reader never sees a
// part of it and nothing already there is ever replaced, also when another writer takes the same
// name at the same moment: the bytes go to a temporary file in the same folder, flushed to
// disk, which is then given its final name only if that name is free; the folder is flushed
// after it, so that the name survives a crash too. The file is made as new files are (on Linux
// mode 0666 less the umask). On Windows: a temporary file, FlushFileBuffers and MoveFileExA
// without MOVEFILE_REPLACE_EXISTING, with MOVEFILE_WRITE_THROUGH.
NewFileResult WriteNewFile(const char* path, const void* data, std::size_t size,
                           std::string* error);

}  // namespace qplat

namespace qplat {

// The UTC calendar time of `time` (gmtime_r on Linux, gmtime_s on Windows: both thread-safe).
std::tm UtcCalendarTime(std::time_t time);
// The local calendar time of `time` (localtime_r on Linux, localtime_s on Windows).
std::tm LocalCalendarTime(std::time_t time);

// The path of the file `path` names, links and "." and ".." resolved (realpath on Linux,
// _fullpath on Windows); `path` itself when it names nothing.
std::string ResolvedPath(const std::string& path);

}  // namespace qplat

// Below the seam: what the runtime library's file functions cannot do by themselves. On Windows
// this is _fsopen and _fstat on the stream's descriptor.
// Each platform implements it (Linux: platform/linux/console).
#pragma once

#include <cstdio>

namespace qplat {

// Opens `path` for binary reading when it is a regular file whose size can be taken; null when it
// cannot be opened or is a directory, a device, a FIFO or a socket. Never waits: a FIFO without a
// writer is refused at once rather than blocking the caller.
std::FILE* OpenRegularFile(const char* path);

}  // namespace qplat

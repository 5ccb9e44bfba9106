// Below the seam: what the runtime library's file functions cannot tell by themselves. On
// Windows this is _fstat on the stream's descriptor.
#pragma once

#include <cstdio>

namespace qplat {

// Whether an open file is a regular file whose size can be taken: not a directory, a device, a
// pipe or a socket.
bool IsRegularFile(std::FILE* file);

}  // namespace qplat

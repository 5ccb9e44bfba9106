// Below the seam: what the runtime library's file functions cannot tell by themselves. On
// Windows this is _fstat on the stream's descriptor.
// Each platform implements it (Linux: platform/linux/console). It only looks: the stream's
// position and contents are left as they are.
#pragma once

#include <cstdio>

namespace qplat {

// Whether an open file is a regular file whose size can be taken: not a directory, a device, a
// pipe or a socket.
bool IsRegularFile(std::FILE* file);

}  // namespace qplat

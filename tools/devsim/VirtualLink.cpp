#include "tools/devsim/VirtualLink.h"

namespace devsim {

long VirtualLink::Read(std::uint8_t* buffer, std::size_t size) {
    // An endless read ends with no byte only when interrupted.
    return static_cast<long>(pair_.b->Read(buffer, size, INFINITE));
}

bool VirtualLink::Write(const std::uint8_t* data, std::size_t size) {
    return pair_.b->Write(data, size) == size;
}

}  // namespace devsim

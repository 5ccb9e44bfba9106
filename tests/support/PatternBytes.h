// Bytes that do not repeat within a 1,024-byte block nor from one block to the next, so that a
// byte lost, doubled or moved, or a block sent in another's place, shows in a comparison.
// `salt` gives another image of the same size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace testsupport {

inline std::uint8_t PatternByte(std::size_t index, unsigned salt = 0) {
    return static_cast<std::uint8_t>((index * 31 + index / 1024 + salt) & 0xFF);
}

inline std::vector<std::uint8_t> PatternBytes(std::size_t size, unsigned salt = 0) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = PatternByte(i, salt);
    }
    return bytes;
}

}  // namespace testsupport

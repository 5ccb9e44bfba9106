// Request frames and the transfer header as the wire must carry them, built by hand (not by the
// code under test) so that the tests of the host and of the simulated device check against the
// same independent oracle.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tools/devsim/DeviceSimulator.h"

inline devsim::Bytes RequestFrame(int seq, int command, const devsim::Bytes& payload = {}) {
    const std::size_t lengthField = payload.size() + 3;
    // Grown byte by byte: GCC 12 misreads an insert after a list initialiser as out of bounds.
    devsim::Bytes frame;
    frame.reserve(payload.size() + 7);
    for (const int byte :
         {0x55, 0xAA, ((seq & 0x0F) << 4) | static_cast<int>((lengthField >> 8) & 0x0F),
          static_cast<int>(lengthField & 0xFF), command >> 8, command & 0xFF})
        frame.push_back(static_cast<std::uint8_t>(byte));
    for (const std::uint8_t byte : payload)
        frame.push_back(byte);
    std::uint8_t checksum = 0;
    for (std::size_t i = 2; i < frame.size(); ++i)
        checksum ^= frame[i];
    frame.push_back(checksum);
    return frame;
}

// The header of a transfer: a zero, the image length big-endian, the block size (1,024).
inline devsim::Bytes HeaderPayload(std::uint32_t length) {
    return {0x00,
            static_cast<std::uint8_t>(length >> 24),
            static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 8),
            static_cast<std::uint8_t>(length),
            0x04,
            0x00};
}

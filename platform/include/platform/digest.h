// Below the seam: the SHA-256 digest that the console prints and the receipts keep for the image.
// Linux computes it with Qt Core's hash, Windows with the system's cryptography (bcrypt.dll).
#pragma once

#include <cstddef>
#include <string>

namespace qplat {

// The SHA-256 digest of `size` bytes at `bytes` (which may be null when `size` is 0), as 64
// lower-case hexadecimal digits. Never fails for any input; thread-safe.
std::string Sha256Hex(const void* bytes, std::size_t size);

// The machine's host name as the network knows it; "" when it cannot be told.
std::string HostName();

}  // namespace qplat

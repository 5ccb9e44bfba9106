#include <windows.h>
// After windows.h, which bcrypt.h needs.
#include <bcrypt.h>

#include <algorithm>
#include <array>

#include "platform/digest.h"

namespace qplat {

namespace {

// The provider is opened once and kept: BCryptHash on one handle is safe from any thread.
BCRYPT_ALG_HANDLE Sha256Provider() {
    static const BCRYPT_ALG_HANDLE provider = [] {
        BCRYPT_ALG_HANDLE handle = nullptr;
        if (BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0) {
            return static_cast<BCRYPT_ALG_HANDLE>(nullptr);
        }
        return handle;
    }();
    return provider;
}

}  // namespace

std::string Sha256Hex(const void* bytes, std::size_t size) {
    std::array<UCHAR, 32> digest{};
    const BCRYPT_ALG_HANDLE provider = Sha256Provider();
    static const UCHAR kNone = 0;
    const UCHAR* input = size == 0 ? &kNone : static_cast<const UCHAR*>(bytes);
    // BCryptHash takes at most 4 GiB at once; the images are far smaller, but hash in pieces
    // so that no size is ever truncated.
    BCRYPT_HASH_HANDLE hash = nullptr;
    bool ok =
        provider != nullptr && BCryptCreateHash(provider, &hash, nullptr, 0, nullptr, 0, 0) >= 0;
    std::size_t done = 0;
    while (ok && done < size) {
        const ULONG piece = static_cast<ULONG>(std::min<std::size_t>(size - done, 1u << 30));
        ok = BCryptHashData(hash, const_cast<PUCHAR>(input + done), piece, 0) >= 0;
        done += piece;
    }
    ok = ok && BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0) >= 0;
    if (hash != nullptr) {
        BCryptDestroyHash(hash);
    }
    if (!ok) {
        return "";
    }
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (const UCHAR b : digest) {
        text += kHex[b >> 4];
        text += kHex[b & 15];
    }
    return text;
}

std::string HostName() {
    char name[256] = {};
    DWORD size = sizeof name;
    if (!GetComputerNameExA(ComputerNameDnsHostname, name, &size)) {
        return "";
    }
    return std::string(name, size);
}

}  // namespace qplat

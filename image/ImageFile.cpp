#include "image/ImageFile.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/crtfile.h"
#include "protocol/UpgradeGlobals.h"

namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

ImageLoadResult LoadImageFile(LPCSTR path, DWORD* length) {
    // A directory or a device has no size to take, and a FIFO would hold Start until a writer
    // came: only a regular file is opened.
    std::unique_ptr<std::FILE, FileCloser> file(qplat::OpenRegularFile(path));
    if (!file) {
        return ImageLoadResult::kCannotOpen;
    }
    if (std::fseek(file.get(), 0, SEEK_END) != 0) {
        return ImageLoadResult::kCannotOpen;
    }
    const long size = std::ftell(file.get());
    if (size < 0) {
        return ImageLoadResult::kCannotOpen;
    }
    std::rewind(file.get());
    if (static_cast<unsigned long>(size) > IMAGE_BUFFER_SIZE) {
        return ImageLoadResult::kTooLarge;
    }
    // Read aside first: a short read must not leave half a new image in the buffer.
    std::vector<BYTE> bytes(static_cast<std::size_t>(size));
    if (size > 0 && std::fread(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) {
        return ImageLoadResult::kCannotOpen;
    }
    // An empty file has no bytes to copy, and an empty vector's data() may be null.
    if (!bytes.empty()) {
        std::memcpy(g_image, bytes.data(), bytes.size());
    }
    std::memset(g_image + bytes.size(), 0, IMAGE_BUFFER_SIZE - bytes.size());
    g_imageLength = static_cast<DWORD>(size);
    if (length != nullptr) {
        *length = g_imageLength;
    }
    return ImageLoadResult::kLoaded;
}

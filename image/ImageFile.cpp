#include "image/ImageFile.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/crtfile.h"
#include "platform/digest.h"
#include "protocol/UpgradeGlobals.h"

namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// Enough to see a record file's first line (a record has at most 521 characters) after a few
// blank ones.
constexpr std::size_t kHeadSize = 4096;
// The largest record file taken: far more than a record file of a whole image needs (one data
// byte per S3 record with CRLF is 9.4 MB for 524,288 bytes), far less than would hold a run up.
constexpr long kLargestRecordFile = 16L * 1024 * 1024;

bool ReadAll(std::FILE* file, std::vector<BYTE>* bytes) {
    std::rewind(file);
    return bytes->empty() || std::fread(bytes->data(), 1, bytes->size(), file) == bytes->size();
}

}  // namespace

ImageLoadResult LoadImageFile(LPCSTR path, ImageFileInfo* info, ImageReading reading,
                              const std::string& expectedSha256) {
    ImageFileInfo found;
    const auto refuse = [&](ImageLoadResult result) {
        if (info != nullptr) {
            *info = std::move(found);
        }
        return result;
    };
    // A directory or a device has no size to take, and a FIFO would hold Start until a writer
    // came: only a regular file is opened.
    std::unique_ptr<std::FILE, FileCloser> file(qplat::OpenRegularFile(path));
    if (!file) {
        return refuse(ImageLoadResult::kCannotOpen);
    }
    if (std::fseek(file.get(), 0, SEEK_END) != 0) {
        return refuse(ImageLoadResult::kCannotOpen);
    }
    const long size = std::ftell(file.get());
    if (size < 0) {
        return refuse(ImageLoadResult::kCannotOpen);
    }
    found.fileSize = static_cast<std::uint64_t>(size);
    if (reading == ImageReading::kByContent) {
        std::vector<BYTE> head(std::min(static_cast<std::size_t>(size), kHeadSize));
        if (!ReadAll(file.get(), &head)) {
            return refuse(ImageLoadResult::kCannotOpen);
        }
        found.format = DetectImageFormat(head.data(), head.size());
    }

    // Read aside first: a short read or a refused record must not leave half a new image in the
    // buffer.
    std::vector<BYTE> image;
    std::vector<BYTE> records;
    const std::vector<BYTE>* bytes = &image;
    if (found.format == ImageFormat::kBinary) {
        if (static_cast<unsigned long>(size) > IMAGE_BUFFER_SIZE) {
            return refuse(ImageLoadResult::kTooLarge);
        }
        image.resize(static_cast<std::size_t>(size));
        if (!ReadAll(file.get(), &image)) {
            return refuse(ImageLoadResult::kCannotOpen);
        }
    } else {
        if (size > kLargestRecordFile) {
            char text[160];
            std::snprintf(text, sizeof text,
                          "%s, the file is %ld bytes: more than a record file of a %lu-byte image "
                          "can be",
                          ImageFormatName(found.format), size,
                          static_cast<unsigned long>(IMAGE_BUFFER_SIZE));
            found.reason = text;
            return refuse(ImageLoadResult::kTooLarge);
        }
        records.resize(static_cast<std::size_t>(size));
        if (!ReadAll(file.get(), &records)) {
            return refuse(ImageLoadResult::kCannotOpen);
        }
        RecordImage read =
            ReadRecords(found.format, records.data(), records.size(), IMAGE_BUFFER_SIZE);
        switch (read.status) {
            case RecordImage::Status::kRead:
                break;
            case RecordImage::Status::kBadRecord:
                found.reason = std::move(read.reason);
                return refuse(ImageLoadResult::kCannotOpen);
            case RecordImage::Status::kTooLarge:
                found.reason = std::move(read.reason);
                return refuse(ImageLoadResult::kTooLarge);
        }
        image = std::move(read.bytes);
        found.base = read.base;
        bytes = &records;
    }
    // Each digest taken once: a binary file is its image.
    const std::string actual = qplat::Sha256Hex(image.data(), image.size());
    found.fileSha256 = bytes == &image ? actual : qplat::Sha256Hex(bytes->data(), bytes->size());
    // Compared before the buffer is touched: a refused image leaves the last one in place.
    if (!expectedSha256.empty()) {
        if (actual != expectedSha256) {
            found.reason = std::string(found.format == ImageFormat::kBinary
                                           ? "the image's SHA-256 is "
                                           : "the image its records describe has SHA-256 ") +
                           actual + ", not the expected " + expectedSha256;
            found.notExpected = true;
            return refuse(ImageLoadResult::kCannotOpen);
        }
    }

    // An empty file has no bytes to copy, and an empty vector's data() may be null.
    if (!image.empty()) {
        std::memcpy(g_image, image.data(), image.size());
    }
    std::memset(g_image + image.size(), 0, IMAGE_BUFFER_SIZE - image.size());
    g_imageLength = static_cast<DWORD>(image.size());
    found.length = g_imageLength;
    found.imageSha256 = actual;  // the bytes just copied to g_image
    if (info != nullptr) {
        *info = std::move(found);
    }
    return ImageLoadResult::kLoaded;
}

std::string ImageRefusal(const std::string& path, ImageLoadResult result,
                         const ImageFileInfo& info) {
    if (!info.reason.empty()) {
        return path + ": " + info.reason;
    }
    switch (result) {
        case ImageLoadResult::kLoaded:
            break;
        case ImageLoadResult::kCannotOpen:
            return path + " is not a readable regular file";
        case ImageLoadResult::kTooLarge:
            return path + " is larger than " + std::to_string(IMAGE_BUFFER_SIZE) + " bytes";
    }
    return "";
}

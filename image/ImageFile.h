// Loading a firmware file into the image buffer, as Start does it: a binary file as its bytes, an
// Intel HEX or S-record file as the image its records describe (image/ImageRecords.h).
#pragma once

#include <cstdint>
#include <string>

#include "image/ImageRecords.h"
#include "platform/windows.h"

// What Start shows for a file it cannot use.
inline constexpr char kChooseFileText[] = "请先选择文件!";
inline constexpr char kOpenFileFailedText[] = "打开文件失败";
inline constexpr char kFileTooLargeText[] = "文件太大!";

enum class ImageLoadResult {
    kLoaded,
    // cannot be opened, is no regular file, its size is unknown, a short read; or a record file
    // with a line that is no record, a wrong checksum or overlapping records (`reason` says which);
    // or an image whose SHA-256 is not the one asked for (`reason` gives both)
    kCannotOpen,
    // above IMAGE_BUFFER_SIZE, or a record file whose records span more (`reason` says so)
    kTooLarge,
};

// How a file is read: by its content (a record file as the image it describes, any other as its
// bytes), or as its bytes whatever it holds.
enum class ImageReading { kByContent, kRaw };

// What a load found.
struct ImageFileInfo {
    ImageFormat format = ImageFormat::kBinary;
    DWORD length = 0;        // the image's bytes, as g_imageLength
    std::uint32_t base = 0;  // the address of its first byte; 0 for a binary file
    std::uint64_t fileSize = 0;
    std::string fileSha256;   // of the file as read; the image's own for a binary file
    std::string imageSha256;  // of the image's `length` bytes
    // Why a record file was refused, its line or its span: "Intel HEX, line 7: wrong checksum
    // 3C (3D would be right)"; empty for the other refusals, which their message says all of.
    std::string reason;
    bool notExpected = false;  // refused for its SHA-256 alone
};

// Reads the file's image into g_image from offset 0, clears the rest of the buffer (so that the
// last block of a run never carries bytes of an earlier, longer file) and sets g_imageLength. On
// any failure g_image and g_imageLength are left as they were. `info` may be null.
// `expectedSha256`, when not empty, pins the image (the bytes that go to the device, for a record
// file the image its records describe): lower-case hex, and any other image is refused.
ImageLoadResult LoadImageFile(LPCSTR path, ImageFileInfo* info = nullptr,
                              ImageReading reading = ImageReading::kByContent,
                              const std::string& expectedSha256 = "");

// Why `path` was refused, in a sentence for the console: "fw.hex: Intel HEX, line 7: ...",
// "fw.bin is not a readable regular file", "fw.bin is larger than 524288 bytes".
std::string ImageRefusal(const std::string& path, ImageLoadResult result,
                         const ImageFileInfo& info);

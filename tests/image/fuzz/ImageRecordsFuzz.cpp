// The record reader on any bytes: it never crashes, never reads or writes out of bounds, and what
// it gives holds together. libFuzzer's entry point; CorpusMain.cpp runs it over the corpus.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "image/ImageRecords.h"

namespace {

void Check(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "record reader: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ImageFormat detected = DetectImageFormat(data, size);
    Check(detected == DetectImageFormat(data, size), "the format is decided twice the same way");
    // The image buffer's limit, and a small one that the fuzzer can go past.
    for (const std::size_t limit : {std::size_t{524288}, std::size_t{64}}) {
        for (const ImageFormat format : {ImageFormat::kIntelHex, ImageFormat::kSRecord}) {
            const RecordImage image = ReadRecords(format, data, size, limit);
            if (image.status == RecordImage::Status::kRead) {
                Check(!image.bytes.empty(), "an image read has bytes");
                Check(image.bytes.size() <= limit, "an image read fits the limit");
                Check(std::uint64_t{image.base} + image.bytes.size() <= std::uint64_t{1} << 32,
                      "an image read ends within the 32-bit address space");
                Check(image.reason.empty() && image.line == 0, "an image read has no refusal");
            } else {
                Check(image.bytes.empty(), "a refusal gives no image");
                Check(!image.reason.empty(), "a refusal says why");
                Check(image.line >= 0 && static_cast<std::size_t>(image.line) <= size + 1,
                      "a refusal's line is one of the file's");
            }
        }
    }
    return 0;
}

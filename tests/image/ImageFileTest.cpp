// The image loader on files of each kind: what reaches the image buffer, what it tells of the
// file, and a refused file leaving the buffer as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "image/ImageFile.h"
#include "platform/digest.h"
#include "protocol/UpgradeGlobals.h"
#include "tests/image/RecordFiles.h"
#include "tests/support/TempDir.h"

namespace image_test {
namespace {

// The loader writes to the global g_image and g_imageLength, which outlive a case and a test, so a
// case calls FillBuffer just before it loads; what the loader left is then told from what was
// there before.
class ImageFileTest : public ::testing::Test {
  protected:
    std::string Path(const std::string& name) const { return dir_.Path() + "/" + name; }
    // A failed conversion is recorded but does not stop the test: the path comes back all the
    // same, and the load that follows is judged on whatever is there.
    std::string Make(const std::string& name, const std::string& target,
                     const std::vector<Section>& sections) {
        EXPECT_FALSE(MakeRecords(QINTARA_OBJCOPY, dir_.Path(), name, target, sections).empty());
        return Path(name);
    }
    // The fill is neither zero nor a length that a case expects, so a cleared tail, an untouched
    // buffer and a loaded image cannot be mistaken for one another.
    static void FillBuffer() {
        std::fill(g_image, g_image + IMAGE_BUFFER_SIZE, BYTE{0x5A});
        g_imageLength = 777;
    }
    // Looks at the length and at the whole buffer, so a loader that copied some bytes before it
    // refused the file is caught even if it put the length back.
    static bool BufferUntouched() {
        return g_imageLength == 777 &&
               std::all_of(g_image, g_image + IMAGE_BUFFER_SIZE, [](BYTE b) { return b == 0x5A; });
    }
    testsupport::TempDir dir_{"qintara-image-file"};
};

// A record file may be far larger than the image it describes: its size is not the image's.
TEST_F(ImageFileTest, ARecordFileBecomesItsImageAndTheRestOfTheBufferIsCleared) {
    const struct {
        const char* name;
        const char* target;
        ImageFormat format;
        // The first case leaves a gap: its first section ends at 0x080043E8 and the next starts at
        // 0x08004800. The last is exactly 524,288 bytes, the largest size the refusals further
        // down still allow.
        std::vector<Section> sections;
    } cases[] = {
        {"fw.hex",
         "ihex",
         ImageFormat::kIntelHex,
         {{0x08004000, Pattern(1000)}, {0x08004800, Pattern(200, 2)}}},
        {"fw.s19", "srec", ImageFormat::kSRecord, {{0x8000, Pattern(3000, 3)}}},
        {"whole.hex", "ihex", ImageFormat::kIntelHex, {{0, Pattern(524288, 4)}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Make(c.name, c.target, c.sections);
        const std::string file = ReadFile(path);
        std::uint32_t base = 0;
        // The expected image and base come from the sections, not from the loader, so the two are
        // worked out apart.
        const Bytes expected = ImageOf(c.sections, &base);
        FillBuffer();
        ImageFileInfo info;
        // A failed load ends the whole test, later cases included, since the checks below would
        // read a buffer that holds no image.
        ASSERT_EQ(LoadImageFile(path.c_str(), &info), ImageLoadResult::kLoaded) << info.reason;
        EXPECT_EQ(g_imageLength, expected.size());
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), g_image));
        // A byte still at 0x5A here means that the loader left old contents behind the image.
        EXPECT_TRUE(std::all_of(g_image + expected.size(), g_image + IMAGE_BUFFER_SIZE,
                                [](BYTE b) { return b == 0; }));
        EXPECT_EQ(info.format, c.format);
        EXPECT_EQ(info.length, expected.size());
        EXPECT_EQ(info.base, base);
        EXPECT_EQ(info.fileSize, file.size());
        EXPECT_EQ(info.fileSha256, qplat::Sha256Hex(file.data(), file.size()));
        EXPECT_EQ(info.imageSha256, qplat::Sha256Hex(expected.data(), expected.size()));
        EXPECT_EQ(info.reason, "");
    }
}

TEST_F(ImageFileTest, ABinaryFileIsItsBytesAndRawReadsAnyFileSo) {
    const Bytes binary = Pattern(2000);
    WriteFile(Path("fw.bin"), binary);
    // The records start at 0x100, yet the raw reading must report base 0: read as bytes, the file
    // has no addresses.
    const std::string hex = Make("fw.hex", "ihex", {{0x100, Pattern(100)}});
    const struct {
        const char* name;
        std::string path;
        ImageReading reading;
        std::string expected;
    } cases[] = {
        {"binary", Path("fw.bin"), ImageReading::kByContent,
         std::string(binary.begin(), binary.end())},
        {"binary, raw", Path("fw.bin"), ImageReading::kRaw,
         std::string(binary.begin(), binary.end())},
        {"Intel HEX, raw: its text", hex, ImageReading::kRaw, ReadFile(hex)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FillBuffer();
        ImageFileInfo info;
        ASSERT_EQ(LoadImageFile(c.path.c_str(), &info, c.reading), ImageLoadResult::kLoaded);
        EXPECT_EQ(g_imageLength, c.expected.size());
        // The cast is needed where char is signed: a byte 0xF0 would otherwise compare as -16 with
        // 240.
        EXPECT_TRUE(std::equal(c.expected.begin(), c.expected.end(), g_image,
                               [](char a, BYTE b) { return static_cast<BYTE>(a) == b; }));
        EXPECT_EQ(info.format, ImageFormat::kBinary);
        EXPECT_EQ(info.base, 0u);
        EXPECT_EQ(info.fileSha256, info.imageSha256);
        EXPECT_EQ(info.fileSize, c.expected.size());
    }
}

TEST_F(ImageFileTest, ARefusedFileLeavesTheBufferAndSaysWhy) {
    std::string broken = ReadFile(Make("good.hex", "ihex", {{0, Pattern(100)}}));
    broken.insert(broken.find('\n') + 1, "garbage\r\n");
    WriteFile(Path("broken.hex"), broken);
    // The span counts, not the data: 20 bytes in all, but 0x90000 + 10 = 589,834 from first to
    // last.
    Make("wide.srec", "srec", {{0, Pattern(10)}, {0x90000, Pattern(10)}});
    // More than 524,288 bytes of text: a binary file too large, however it is read.
    const Bytes large = Pattern(524289);
    WriteFile(Path("large.bin"), large);
    // Two hex digits a byte make over 600,000 characters of text, so the raw reading is too large
    // although the 300,000-byte image itself would fit.
    std::string largeText = ReadFile(Make("large.hex", "ihex", {{0, Pattern(300000)}}));
    WriteFile(Path("large.hex"), largeText);
    const struct {
        const char* name;
        std::string path;
        ImageReading reading;
        ImageLoadResult result;
        std::string refusal;  // ImageRefusal's words
    } cases[] = {
        {"a stray line", Path("broken.hex"), ImageReading::kByContent, ImageLoadResult::kCannotOpen,
         Path("broken.hex") + ": Intel HEX, line 2: not an Intel HEX record"},
        {"records too far apart", Path("wide.srec"), ImageReading::kByContent,
         ImageLoadResult::kTooLarge,
         Path("wide.srec") + ": S-record, line 3: the records span 589834 bytes"},
        {"a binary too large", Path("large.bin"), ImageReading::kByContent,
         ImageLoadResult::kTooLarge, Path("large.bin") + " is larger than 524288 bytes"},
        {"a record file read raw is as large as its text", Path("large.hex"), ImageReading::kRaw,
         ImageLoadResult::kTooLarge, Path("large.hex") + " is larger than 524288 bytes"},
        {"missing", Path("missing.hex"), ImageReading::kByContent, ImageLoadResult::kCannotOpen,
         Path("missing.hex") + " is not a readable regular file"},
        {"a folder", dir_.Path(), ImageReading::kByContent, ImageLoadResult::kCannotOpen,
         dir_.Path() + " is not a readable regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FillBuffer();
        ImageFileInfo info;
        const ImageLoadResult result = LoadImageFile(c.path.c_str(), &info, c.reading);
        EXPECT_EQ(result, c.result);
        EXPECT_TRUE(BufferUntouched());
        const std::string refusal = ImageRefusal(c.path, result, info);
        // Only the start is compared, so the refusal may go on after the expected words; one that
        // is shorter still fails.
        EXPECT_EQ(refusal.substr(0, c.refusal.size()), c.refusal) << refusal;
    }
}

}  // namespace
}  // namespace image_test

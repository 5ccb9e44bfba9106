// Intel HEX and S-record files as objcopy writes them, read back into the image they describe;
// and the same files broken the ways files get broken, refused with the line that is wrong.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image/ImageRecords.h"
#include "tests/image/RecordFiles.h"
#include "tests/support/TempDir.h"

namespace image_test {
namespace {

// Makes Intel HEX and S-record files with objcopy, reads them back through the image reader and
// compares the result with an image worked out independently from the same sections. Each test is
// a table of cases under one loop, and the case's name is put on the trace so that a failure says
// which row it was. The fixture owns the temporary directory objcopy works in, while format
// detection needs no files and runs on literal strings. Files to be refused come from good ones
// edited line by line, so the expected line numbers depend on the exact layout objcopy gives. This
// limit is the largest image, in bytes, that a read accepts unless told otherwise.
constexpr std::size_t kLimit = 524288;

// The size is passed beside the pointer, so zero bytes inside the text reach the reader instead of
// ending it.
RecordImage Read(ImageFormat format, const std::string& text, std::size_t limit = kLimit) {
    return ReadRecords(format, reinterpret_cast<const std::uint8_t*>(text.data()), text.size(),
                       limit);
}
ImageFormat Detect(const std::string& text) {
    return DetectImageFormat(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Each line's end as "\n" alone, and blank lines after the last record.
std::string WithUnixEnds(std::string text) {
    // The added end makes two empty lines and one holding just spaces, so both kinds of blank line
    // follow the last record.
    std::string out;
    for (const char c : text) {
        if (c != '\r') {
            out += c;
        }
    }
    return out + "\n\n  \n";
}

class ImageRecordsTest : public ::testing::Test {
  protected:
    // Objcopy's input parts and its output all take their names from `name` inside the one
    // directory, so two calls in a test need different names or the later overwrites the earlier.
    std::string Make(const std::string& name, const std::string& target,
                     const std::vector<Section>& sections,
                     const std::vector<std::string>& options = {}) {
        const std::string text =
            MakeRecords(QINTARA_OBJCOPY, dir_.Path(), name, target, sections, options);
        // An ASSERT cannot be used in a function that returns a value, so a failed objcopy is
        // recorded here and the empty text still goes back to the caller.
        EXPECT_FALSE(text.empty()) << "objcopy made no " << name;
        return text;
    }
    testsupport::TempDir dir_{"qintara-records"};
};

TEST_F(ImageRecordsTest, FilesObjcopyWritesAreReadIntoTheirImage) {
    // The addresses choose the record kinds. 0xFFF0 plus 100 bytes ends at 0x10054, so the data
    // passes 0x10000 after 16 bytes; 0x08004000 plus 102400 bytes ends at 0x0801D000 and so needs
    // a new upper address half at 0x08010000. 0x12340 is too wide for 16 bits, which leads to
    // segment records in one format and S2 in the other.
    const struct {
        const char* name;
        const char* target;
        ImageFormat format;
        // Order here is not address order. In the gaps case the image runs from 0x08004000 to
        // 0x0801004D, 49229 bytes, although the last section listed lies in the middle.
        std::vector<Section> sections;
        // Extra objcopy switches: 0x100 would fit an S1 record, so S3 has to be forced to be
        // tested at a low address.
        std::vector<std::string> options;
    } cases[] = {
        {"from address 0", "ihex", ImageFormat::kIntelHex, {{0, Pattern(3000)}}, {}},
        {"extended linear addresses (04), across 64 KiB",
         "ihex",
         ImageFormat::kIntelHex,
         {{0x08004000, Pattern(102400, 2)}},
         {}},
        {"extended segment addresses (02)",
         "ihex",
         ImageFormat::kIntelHex,
         {{0x12340, Pattern(5000, 3)}},
         {}},
        {"a segment's end crossed",
         "ihex",
         ImageFormat::kIntelHex,
         {{0xFFF0, Pattern(100, 4)}},
         {}},
        {"gaps between sections, out of order",
         "ihex",
         ImageFormat::kIntelHex,
         {{0x08004000, Pattern(300, 5)},
          {0x08010000, Pattern(77, 6)},
          {0x08008000, Pattern(1024, 7)}},
         {}},
        {"a span of exactly 524,288 bytes",
         "ihex",
         ImageFormat::kIntelHex,
         {{0x20000, Pattern(1000, 8)}, {0x20000 + 524288 - 16, Pattern(16, 9)}},
         {}},
        {"S1 from address 0", "srec", ImageFormat::kSRecord, {{0, Pattern(3000, 10)}}, {}},
        {"S2 addresses", "srec", ImageFormat::kSRecord, {{0x12340, Pattern(5000, 11)}}, {}},
        {"S3 forced, short records",
         "srec",
         ImageFormat::kSRecord,
         {{0x100, Pattern(2000, 12)}},
         {"--srec-forceS3", "--srec-len=8"}},
        {"S3 with gaps",
         "srec",
         ImageFormat::kSRecord,
         {{0x08004000, Pattern(4096, 13)}, {0x08020000, Pattern(10, 14)}},
         {}},
        {"a whole 524,288-byte image",
         "srec",
         ImageFormat::kSRecord,
         {{0x08000000, Pattern(524288, 15)}},
         {}},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Files are numbered because the case names hold spaces, commas and slashes.
        const std::string text =
            Make("case" + std::to_string(index++), c.target, c.sections, c.options);
        std::uint32_t base = 0;
        // ImageOf fills the gaps with 0xFF, so equality below also demands that the reader pads
        // gaps with that value.
        const Bytes expected = ImageOf(c.sections, &base);
        // The same records in three dresses: as objcopy wrote them, with bare newlines and
        // trailing blank lines, and behind a UTF-8 byte-order mark. All three must give the same
        // image.
        for (const std::string& file : {text, WithUnixEnds(text), "\xEF\xBB\xBF" + text}) {
            EXPECT_EQ(Detect(file), c.format);
            const RecordImage image = Read(c.format, file);
            // This one stops the whole test, since base and bytes mean nothing after a refusal.
            ASSERT_EQ(image.status, RecordImage::Status::kRead) << image.reason;
            EXPECT_EQ(image.base, base);
            EXPECT_EQ(image.bytes.size(), expected.size());
            // A bare comparison says just that the images differ, which is why the size is checked
            // separately first.
            EXPECT_TRUE(image.bytes == expected);
            EXPECT_EQ(image.reason, "");
        }
    }
}

// What the file is taken for comes from its first line that is not blank, never its name.
TEST(ImageFormatTest, TheFirstLineThatIsNotBlankDecides) {
    // The first byte is 17, from 0 * 131 + 0 + 1 * 17, so the data starts with neither a colon nor
    // an S.
    const Bytes binary = Pattern(600);
    // The table pins how little decides: a colon needs two hexadecimal digits after it, so ":0a00"
    // is a record while ":1" and ":here" are not. The rest of the line is not judged, so a bad
    // digit later on still counts as Intel HEX and is left for the reader to refuse. Blank lines
    // are skipped, but blanks before a record on its own line make the file binary.
    const struct {
        const char* name;
        std::string text;
        ImageFormat format;
    } cases[] = {
        {"empty", "", ImageFormat::kBinary},
        {"binary bytes", std::string(binary.begin(), binary.end()), ImageFormat::kBinary},
        {"Intel HEX", ":020000040800F2\r\n", ImageFormat::kIntelHex},
        {"Intel HEX after blank lines", "\r\n \n\t\n:00000001FF\n", ImageFormat::kIntelHex},
        {"Intel HEX after a byte-order mark", "\xEF\xBB\xBF:00000001FF\n", ImageFormat::kIntelHex},
        {"lower-case digits", ":0a00", ImageFormat::kIntelHex},
        {"a broken record is still one", ":10000000ZZ\n", ImageFormat::kIntelHex},
        {"S-record", "S00600004844521B\r\n", ImageFormat::kSRecord},
        {"S-record data first", "S1130000", ImageFormat::kSRecord},
        {"a colon and one digit", ":1\n", ImageFormat::kBinary},
        {"a colon and text", ":here\n:10000000\n", ImageFormat::kBinary},
        {"S and no digit", "Some text\nS1130000\n", ImageFormat::kBinary},
        {"a record indented", "  :10000000\n", ImageFormat::kBinary},
        {"a record on the second line", "text\n:10000000\n", ImageFormat::kBinary},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Detect(c.text), c.format);
    }
}

// A file that begins as records and then goes wrong is refused, with the line that is wrong.
TEST_F(ImageRecordsTest, BrokenFilesAreRefusedWithTheLineThatIsWrong) {
    // :020000040800F2, 13 data records from 0x08004000, the start address, the end.
    const std::vector<std::string> hex =
        Lines(Make("fw.hex", "ihex", {{0x08004000, Pattern(200)}}));
    // 200 bytes at 16 a record make 13 data records, and with the three others 16 lines. The edits
    // below index into these lines, so a different layout must stop the test before they run.
    ASSERT_EQ(hex.size(), 16u);
    // S0 header, 10 S1 records of 20 bytes from 0x100, S9.
    const std::vector<std::string> srec =
        Lines(Make("fw.srec", "srec", {{0x100, Pattern(200)}}, {"--srec-len=20"}));
    // Records of 20 bytes put the second data record at 0x114, the address the duplicate case
    // expects.
    ASSERT_EQ(srec.size(), 12u);

    // The lines come in by value, so each case breaks its own copy and the good file stays whole
    // for the next.
    const auto edited = [](std::vector<std::string> lines, auto edit) {
        edit(lines);
        return Joined(lines);
    };
    // Changes the last digit before the line end, which belongs to the checksum. It stays a
    // hexadecimal digit, so the checksum is the one thing wrong. The line must hold something
    // besides its end.
    const auto flipLastDigit = [](std::string& line) {
        const std::size_t at = line.find_last_not_of("\r\n");
        line[at] = line[at] == '0' ? '1' : '0';
    };
    using Lines = std::vector<std::string>;
    using Status = RecordImage::Status;
    const struct {
        const char* name;
        ImageFormat format;
        std::string text;
        Status status;
        int line;
        // A part of the message, not the whole, so cases may leave out the format's name.
        const char* reason;
    } cases[] = {
        {"Intel HEX: a wrong checksum", ImageFormat::kIntelHex,
         edited(hex, [&](Lines& l) { flipLastDigit(l[3]); }), Status::kBadRecord, 4,
         "Intel HEX, line 4: wrong checksum"},
        {"Intel HEX: a count that is not the record's", ImageFormat::kIntelHex,
         edited(hex, [](Lines& l) { l[2][2] = '1'; }), Status::kBadRecord, 3,
         "line 3: its count says 17 data bytes, it holds 16"},
        {"Intel HEX: a digit lost", ImageFormat::kIntelHex,
         edited(hex, [](Lines& l) { l[5].erase(7, 1); }), Status::kBadRecord, 6,
         "line 6: an odd number of hexadecimal digits"},
        {"Intel HEX: a record given twice", ImageFormat::kIntelHex,
         edited(hex, [](Lines& l) { l.insert(l.begin() + 6, l[3]); }), Status::kBadRecord, 7,
         "line 7: address 0x08004020 is given again (line 4 gave it already)"},
        {"Intel HEX: a stray line", ImageFormat::kIntelHex,
         edited(hex, [](Lines& l) { l.insert(l.begin() + 4, "firmware v2\r\n"); }),
         Status::kBadRecord, 5, "line 5: not an Intel HEX record"},
        {"Intel HEX: binary bytes in a line", ImageFormat::kIntelHex,
         edited(hex, [](Lines& l) { l[8] = ":10\x01\x02\xff\r\n"; }), Status::kBadRecord, 9,
         "line 9: not an Intel HEX record (a character that is no hexadecimal digit)"},
        {"Intel HEX: a type it has not", ImageFormat::kIntelHex,
         edited(hex, [](Lines& l) { l.insert(l.begin() + 2, ":00000006FA\r\n"); }),
         Status::kBadRecord, 3, "line 3: record type 06 is none of Intel HEX's"},
        {"Intel HEX: cut short", ImageFormat::kIntelHex,
         edited(hex, [](Lines& l) { l.resize(10); }), Status::kBadRecord, 10,
         "the file ends without an end-of-file record"},
        {"Intel HEX: a record after the end", ImageFormat::kIntelHex,
         edited(hex, [](Lines& l) { l.push_back(l[1]); }), Status::kBadRecord, 17,
         "line 17: a record after the end-of-file record of line 16"},
        {"Intel HEX: no data", ImageFormat::kIntelHex, ":00000001FF\r\n", Status::kBadRecord, 0,
         "Intel HEX, no data records"},
        {"S-record: a wrong checksum", ImageFormat::kSRecord,
         edited(srec, [&](Lines& l) { flipLastDigit(l[4]); }), Status::kBadRecord, 5,
         "S-record, line 5: wrong checksum"},
        {"S-record: a record given twice", ImageFormat::kSRecord,
         edited(srec, [](Lines& l) { l.insert(l.begin() + 9, l[2]); }), Status::kBadRecord, 10,
         "line 10: address 0x00000114 is given again (line 3 gave it already)"},
        {"S-record: a stray line", ImageFormat::kSRecord,
         edited(srec, [](Lines& l) { l.insert(l.begin() + 3, "\r\n:00000001FF\r\n"); }),
         Status::kBadRecord, 5, "line 5: not an S-record"},
        {"S-record: the reserved S4", ImageFormat::kSRecord,
         edited(srec, [](Lines& l) { l.insert(l.begin() + 1, "S4030000FC\r\n"); }),
         Status::kBadRecord, 2, "line 2: S4 is no S-record type"},
        {"S-record: cut short", ImageFormat::kSRecord, edited(srec, [](Lines& l) { l.pop_back(); }),
         Status::kBadRecord, 11, "the file ends without a termination record"},
        {"S-record: a record after the end", ImageFormat::kSRecord,
         edited(srec, [](Lines& l) { l.push_back(l[1]); }), Status::kBadRecord, 13,
         "line 13: a record after the termination record of line 12"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RecordImage image = Read(c.format, c.text);
        EXPECT_EQ(image.status, c.status);
        EXPECT_EQ(image.line, c.line);
        EXPECT_NE(image.reason.find(c.reason), std::string::npos) << image.reason;
        // Records read before the bad line must not come back as a partial image.
        EXPECT_TRUE(image.bytes.empty());
    }
}

// Records far apart would need an image wider than the device takes: refused before any room is
// taken for it, with where they begin and end.
TEST_F(ImageRecordsTest, RecordsThatSpanMoreThanAnImageAreTooLarge) {
    // In the first case the last byte sits at 0x08000000 + 524288 - 16 + 17 - 1 = 0x08080000, one
    // past what fits. In the second the span is 2 to the power 32, which a 32-bit size would wrap
    // to 0 and let through.
    const struct {
        const char* name;
        const char* target;
        ImageFormat format;
        std::vector<Section> sections;
        const char* reason;
    } cases[] = {
        {"one byte too many",
         "ihex",
         ImageFormat::kIntelHex,
         {{0x08000000, Pattern(1000)}, {0x08000000 + 524288 - 16, Pattern(17)}},
         "the records span 524289 bytes, from 0x08000000 (line 2) to 0x08080000"},
        {"the whole address space",
         "srec",
         ImageFormat::kSRecord,
         {{0, Pattern(16)}, {0xFFFFFFF0, Pattern(16)}},
         "the records span 4294967296 bytes, from 0x00000000 (line 2) to 0xFFFFFFFF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The two cases differ in target, so each gets its own file.
        const std::string text = Make(std::string(c.target) + "-wide", c.target, c.sections);
        const RecordImage image = Read(c.format, text);
        EXPECT_EQ(image.status, RecordImage::Status::kTooLarge);
        EXPECT_NE(image.reason.find(c.reason), std::string::npos) << image.reason;
        EXPECT_GT(image.line, 2);
        EXPECT_TRUE(image.bytes.empty());
    }
}

}  // namespace
}  // namespace image_test

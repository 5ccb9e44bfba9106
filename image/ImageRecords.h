// The record formats firmware builds write besides raw binaries, Intel HEX and Motorola
// S-records, read into the binary image they describe. Plain C++: no platform, no globals, so
// that it can be fuzzed on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum class ImageFormat {
    kBinary,  // the file's bytes as they stand
    kIntelHex,
    kSRecord,
};

// "binary", "Intel HEX", "S-record": as the console and the dialog name the format.
const char* ImageFormatName(ImageFormat format);
// "binary", "intel-hex", "s-record": as --json and the receipts name it.
const char* ImageFormatKey(ImageFormat format);

// The format of a file's content, from its first line that is not blank: a record file when that
// line looks like a record (':', or 'S' and a digit, then hexadecimal digits), binary otherwise.
// The file's name does not count. Whether the rest of the file holds is for ReadRecords to say:
// a file that begins like records is read as records or refused, never sent as text.
ImageFormat DetectImageFormat(const std::uint8_t* bytes, std::size_t size);

struct RecordImage {
    enum class Status {
        kRead,       // `bytes` from `base`
        kBadRecord,  // a line that is no record, a wrong checksum, overlapping records, no data,
                     // no end record
        kTooLarge,   // the records span more than the limit
    };
    Status status = Status::kBadRecord;
    std::vector<std::uint8_t> bytes;  // from the lowest address given; gaps hold 0xFF
    std::uint32_t base = 0;           // the lowest address given
    int line = 0;                     // the line a refusal is about, from 1; 0 for none
    std::string reason;  // a refusal's words: "Intel HEX, line 7: wrong checksum 3C (...)"
};

// Reads the whole of a record file, `size` bytes at `bytes` (which may be null when `size` is 0),
// as `format` (kIntelHex or kSRecord) into the image it describes: data records (Intel HEX type 00
// with the extended segment and linear addresses of types 02 and 04; S1, S2 and S3) placed from
// the lowest address given, the gaps between them filled with 0xFF as erased flash holds;
// start-address records (03, 05; S7, S8, S9 beyond ending the file) and header and count records
// (S0, S5, S6) carry no data and are passed over. Every line must be a record of the format with a
// right checksum, or blank (a CR before the line's end, trailing blanks and a byte-order mark at
// the file's start are taken); no two records may give one address; the file must end with its
// end record (01; S7, S8 or S9), so that a file cut short is never taken for a whole one; an image
// wider than `limit` bytes is refused before any room is taken for it.
RecordImage ReadRecords(ImageFormat format, const std::uint8_t* bytes, std::size_t size,
                        std::size_t limit);

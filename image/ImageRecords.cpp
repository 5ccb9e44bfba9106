/*
 * Turns Intel HEX or S-record text into one contiguous byte image, and tells from a file's content
 * which format it has. A parser for each format pulls decoded records from a shared Reader, checks
 * their length, checksum and type, and hands the data bytes back with their target addresses. The
 * Reader gathers them in file order and builds the image only in its last step, once overlaps and
 * the total span have been checked. The first refusal sticks: it ends the record loop, and later
 * ones leave its line and words alone.
 */
#include "image/ImageRecords.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace {

constexpr std::uint8_t kGapFill = 0xFF;  // what erased flash holds
constexpr std::uint64_t kAddressSpace = std::uint64_t{1} << 32;
// A record holds at most 255 bytes after its count: address, data and checksum.
constexpr std::size_t kLongestRecord = 1 + 255 + 4;

// Takes either letter case; -1 is what AllHex tests for, so decoding may skip the check once
// AllHex has passed.
int HexValue(std::uint8_t c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// '\n' is absent because LineReader splits on it. Blanks are trimmed only at a line's end, so a
// record with a space before its lead is refused.
bool IsBlank(std::uint8_t c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// A line without its end: the '\n', and the '\r' and blanks before it.
struct Line {
    const std::uint8_t* text = nullptr;
    std::size_t size = 0;
    int number = 0;  // from 1
};

// Copies nothing: each Line points into the caller's buffer, which must outlive the reader and its
// lines.
class LineReader {
  public:
    // A byte-order mark at the start, which some editors write before any text, is no part of
    // the first line.
    LineReader(const std::uint8_t* bytes, std::size_t size) : m_at(bytes), m_end(bytes + size) {
        if (size >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
            m_at += 3;
        }
    }

    bool Next(Line* line) {
        if (m_at == m_end) {
            return false;
        }
        const std::uint8_t* end = std::find(m_at, m_end, std::uint8_t{'\n'});
        line->text = m_at;
        line->number = ++m_number;
        // Must come before the trimming below, which moves `end` back; the next line would
        // otherwise start inside this one's trailing blanks.
        m_at = end == m_end ? end : end + 1;
        while (end != line->text && IsBlank(end[-1])) {
            --end;
        }
        line->size = static_cast<std::size_t>(end - line->text);
        return true;
    }

  private:
    const std::uint8_t* m_at;
    const std::uint8_t* const m_end;
    int m_number = 0;
};

// Whether `size` characters at `text` are hexadecimal digits, at least `least` of them.
bool AllHex(const std::uint8_t* text, std::size_t size, std::size_t least) {
    // With `least` 0 an empty text passes, so a bare lead gets through NextRecord and is refused
    // by the parser as too short.
    return size >= least &&
           std::all_of(text, text + size, [](std::uint8_t c) { return HexValue(c) >= 0; });
}

// A data record's bytes and where they go.
struct Piece {
    std::uint32_t address;
    std::uint32_t size;
    // An index rather than a pointer, since m_data may reallocate as later records are added.
    std::size_t offset;  // into Reader::m_data
    int line;
};

// What both formats share: the lines, the data gathered in file order, the refusal, the image.
class Reader {
  public:
    Reader(ImageFormat format, const std::uint8_t* bytes, std::size_t size)
        : m_format(format), m_lines(bytes, size) {}

    // The next line that is not blank, its record's bytes (after the lead of `leadSize`
    // characters) decoded; false at the file's end or once refused.
    bool NextRecord(std::size_t leadSize, bool (*isLead)(const Line&)) {
        // Testing the refusal first lets Data, or a parser's switch, refuse without leaving the
        // loop itself: the next call ends it.
        while (!Refused() && m_lines.Next(&m_line)) {
            // Counts blank lines too, so a missing end record is reported at the file's real last
            // line.
            m_lastLine = m_line.number;
            if (m_line.size == 0) {
                continue;
            }
            // The lead tests read text[0], which the blank-line check above guarantees. The size
            // test keeps the subtraction below from wrapping.
            if (!isLead(m_line) || m_line.size < leadSize) {
                return Refuse(m_line.number, "not %s", Article());
            }
            const std::uint8_t* digits = m_line.text + leadSize;
            const std::size_t count = m_line.size - leadSize;
            if (!AllHex(digits, count, 0)) {
                return Refuse(m_line.number, "not %s (a character that is no hexadecimal digit)",
                              Article());
            }
            if (count % 2 != 0) {
                return Refuse(m_line.number, "an odd number of hexadecimal digits");
            }
            // Must precede the decoding, which writes into the fixed m_record. The longest Intel
            // HEX record just fits: count 1, offset 2, type 1, data 255 and checksum 1 make 260
            // bytes.
            if (count / 2 > kLongestRecord) {
                return Refuse(m_line.number, "too long for a record");
            }
            m_size = count / 2;
            for (std::size_t i = 0; i < m_size; ++i) {
                m_record[i] = static_cast<std::uint8_t>(HexValue(digits[2 * i]) << 4 |
                                                        HexValue(digits[2 * i + 1]));
            }
            return true;
        }
        return false;
    }

    const Line& CurrentLine() const { return m_line; }
    const std::uint8_t* Record() const { return m_record; }
    std::size_t RecordSize() const { return m_size; }
    int LastLine() const { return m_lastLine; }
    bool Refused() const { return m_result.status != RecordImage::Status::kRead; }

    // Takes `size` data bytes for `address` from line `line`.
    void Data(std::uint64_t address, const std::uint8_t* data, std::size_t size) {
        // An empty data record leaves no piece, so its address can neither lower the image's base
        // nor widen its span.
        if (size == 0) {
            return;
        }
        // The 64-bit sum cannot wrap here. 16 bytes at 0xFFFFFFF0 end exactly at 2^32 and are
        // taken; 17 are refused.
        if (address + size > kAddressSpace) {
            Refuse(m_line.number, "runs past the end of the 32-bit address space");
            return;
        }
        // Records m_data.size() before the insert below, as that is where this piece's bytes will
        // begin.
        m_pieces.push_back(Piece{static_cast<std::uint32_t>(address),
                                 static_cast<std::uint32_t>(size), m_data.size(), m_line.number});
        m_data.insert(m_data.end(), data, data + size);
    }

    bool Refuse(int line, const char* format, ...) {
        if (Refused()) {
            return false;
        }
        char text[192];
        va_list arguments;
        va_start(arguments, format);
        std::vsnprintf(text, sizeof text, format, arguments);
        va_end(arguments);
        m_result.status = RecordImage::Status::kBadRecord;
        m_result.line = line;
        m_result.reason = std::string(ImageFormatName(m_format)) + ", " +
                          (line > 0 ? "line " + std::to_string(line) + ": " : std::string()) + text;
        return false;
    }

    // The image from the pieces: refused when two give one address or they span more than
    // `limit`.
    RecordImage Finish(std::size_t limit) {
        // Each return moves m_result out, so Finish may be called only once, as the Reader's last
        // use.
        if (Refused()) {
            return std::move(m_result);
        }
        if (m_pieces.empty()) {
            Refuse(0, "no data records: the file describes no image");
            return std::move(m_result);
        }
        // Records may come in any address order. Once sorted, an overlap shows by comparing each
        // piece with the one reaching furthest so far.
        std::sort(m_pieces.begin(), m_pieces.end(), [](const Piece& a, const Piece& b) {
            return a.address != b.address ? a.address < b.address : a.line < b.line;
        });
        const Piece* furthest = &m_pieces.front();
        for (const Piece& piece : m_pieces) {
            const std::uint64_t end = End(*furthest);
            if (&piece != furthest && piece.address < end) {
                const std::uint32_t address = std::max(piece.address, furthest->address);
                // The later line in the file takes the blame, whichever of the two has the lower
                // address.
                Refuse(std::max(piece.line, furthest->line),
                       "address 0x%08X is given again (line %d gave it already)", address,
                       std::min(piece.line, furthest->line));
                return std::move(m_result);
            }
            if (End(piece) > end) {
                furthest = &piece;
            }
        }
        const Piece& lowest = m_pieces.front();
        const std::uint64_t span = End(*furthest) - lowest.address;
        // Checked before the buffer is sized: two small records far apart could otherwise ask for
        // nearly 4 GiB. A lowest address of 0x08000000 and a last piece of 16 bytes at 0x08000100
        // span 272 bytes.
        if (span > limit) {
            Refuse(furthest->line,
                   "the records span %llu bytes, from 0x%08X (line %d) to 0x%08llX: more than "
                   "the %zu an image can have",
                   static_cast<unsigned long long>(span), lowest.address, lowest.line,
                   static_cast<unsigned long long>(End(*furthest) - 1), limit);
            // Has to follow Refuse, which sets kBadRecord. Setting this status first would make
            // Refuse return at once, with no reason stored.
            m_result.status = RecordImage::Status::kTooLarge;
            return std::move(m_result);
        }
        m_result.base = lowest.address;
        // Filling everything first means that the copies below need not look for gaps.
        m_result.bytes.assign(static_cast<std::size_t>(span), kGapFill);
        for (const Piece& piece : m_pieces) {
            std::copy_n(m_data.begin() + static_cast<std::ptrdiff_t>(piece.offset), piece.size,
                        m_result.bytes.begin() +
                            static_cast<std::ptrdiff_t>(piece.address - lowest.address));
        }
        return std::move(m_result);
    }

  private:
    // Widened before adding, because a piece that ends at the top of the address space has the end
    // 2^32, which 32 bits would turn into 0.
    static std::uint64_t End(const Piece& piece) {
        return std::uint64_t{piece.address} + piece.size;
    }
    const char* Article() const {
        return m_format == ImageFormat::kIntelHex ? "an Intel HEX record" : "an S-record";
    }

    const ImageFormat m_format;
    LineReader m_lines;
    Line m_line;
    int m_lastLine = 0;
    std::uint8_t m_record[kLongestRecord + 4];
    std::size_t m_size = 0;
    std::vector<std::uint8_t> m_data;
    std::vector<Piece> m_pieces;
    // Starts as kRead, unlike a default RecordImage, because Refused() takes any other status for
    // a refusal.
    RecordImage m_result{RecordImage::Status::kRead, {}, 0, 0, {}};
};

// Needs a line that is not empty; both callers skip blank lines first.
bool IsIntelHexLead(const Line& line) {
    return line.text[0] == ':';
}

bool IsSRecordLead(const Line& line) {
    return line.size >= 2 && line.text[0] == 'S' && line.text[1] >= '0' && line.text[1] <= '9';
}

// Holds at most 4 bytes, as many as the longest address here; 0x12, 0x34 gives 0x1234.
std::uint32_t BigEndian(const std::uint8_t* bytes, std::size_t size) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < size; ++i) {
        value = value << 8 | bytes[i];
    }
    return value;
}

// Intel HEX: ":" count(1) offset(2) type(1) data(count) checksum(1), the bytes summing to 0.
RecordImage ReadIntelHex(const std::uint8_t* bytes, std::size_t size, std::size_t limit) {
    Reader reader(ImageFormat::kIntelHex, bytes, size);
    // Stays in force for all following data records until another address record replaces it.
    std::uint32_t base = 0;
    bool segmented = false;  // type 02: the offset wraps within its 64 KiB segment
    int endLine = 0;
    while (reader.NextRecord(1, IsIntelHexLead)) {
        const std::uint8_t* record = reader.Record();
        const std::size_t recordSize = reader.RecordSize();
        const int line = reader.CurrentLine().number;
        // Count, offset, type and checksum take 5 bytes even without data; the reads and the
        // subtraction below rely on them.
        if (recordSize < 5) {
            reader.Refuse(line, "too short for a record");
            break;
        }
        const std::size_t count = record[0];
        if (recordSize != 5 + count) {
            reader.Refuse(line, "its count says %zu data bytes, it holds %zu", count,
                          recordSize - 5);
            break;
        }
        unsigned sum = 0;
        for (std::size_t i = 0; i + 1 < recordSize; ++i) {
            sum += record[i];
        }
        // For 01 00 10 00 41 the sum is 0x52, so the checksum must be AE. The outer mask matters
        // when the sum's low byte is 0: 0x100 then becomes 0.
        const unsigned right = (0x100 - (sum & 0xFF)) & 0xFF;
        if (record[recordSize - 1] != right) {
            reader.Refuse(line, "wrong checksum %02X (%02X would be right)", record[recordSize - 1],
                          right);
            break;
        }
        // Blank lines may still follow the end record, but a further record may not, such as a
        // second file appended to the first.
        if (endLine != 0) {
            reader.Refuse(line, "a record after the end-of-file record of line %d", endLine);
            break;
        }
        const std::uint32_t offset = BigEndian(record + 1, 2);
        const std::uint8_t type = record[3];
        const std::uint8_t* data = record + 4;
        switch (type) {
            case 0x00:
                // With offset 0xFFF8 and 16 bytes, the first 8 go to base + 0xFFF8 and the other 8
                // wrap to the segment's start. Under a linear base they would simply run on past
                // the 64 KiB.
                if (segmented && offset + count > 0x10000) {
                    const std::size_t first = 0x10000 - offset;
                    reader.Data(base + offset, data, first);
                    reader.Data(base, data + first, count - first);
                } else {
                    // Added in 64 bits so that Data sees an address space overrun instead of a
                    // wrapped, low address.
                    reader.Data(std::uint64_t{base} + offset, data, count);
                }
                break;
            case 0x01:
                if (count != 0) {
                    reader.Refuse(line, "an end-of-file record with data");
                }
                endLine = line;
                break;
            case 0x02:
            case 0x04:
                if (count != 2) {
                    reader.Refuse(line,
                                  "an extended address record (type %02X) holds 2 bytes, "
                                  "not %zu",
                                  type, count);
                    break;
                }
                // The new base replaces the old one. Bytes 10 00 give 0x10000 as type 02, and 08
                // 00 give 0x08000000 as type 04.
                segmented = type == 0x02;
                base = BigEndian(data, 2) << (segmented ? 4 : 16);
                break;
            case 0x03:
            case 0x05:
                break;  // where the program starts: nothing for the image
            default:
                reader.Refuse(line, "record type %02X is none of Intel HEX's (00 to 05)", type);
                break;
        }
    }
    // Also reached after a refusal inside the loop, where Refuse changes nothing.
    if (endLine == 0) {
        reader.Refuse(reader.LastLine(),
                      "the file ends without an end-of-file record (type 01): it may be cut "
                      "short");
    }
    return reader.Finish(limit);
}

// S-records: "S" type count(1) address(2, 3 or 4) data checksum(1), the bytes from the count on
// summing to 0xFF.
RecordImage ReadSRecords(const std::uint8_t* bytes, std::size_t size, std::size_t limit) {
    Reader reader(ImageFormat::kSRecord, bytes, size);
    // The address's bytes for each type; 0 for S4, which is reserved.
    constexpr std::size_t kAddressBytes[10] = {2, 2, 3, 4, 0, 2, 3, 4, 3, 2};
    int endLine = 0;
    while (reader.NextRecord(2, IsSRecordLead)) {
        const std::uint8_t* record = reader.Record();
        const std::size_t recordSize = reader.RecordSize();
        const int line = reader.CurrentLine().number;
        // The type digit belongs to the two-character lead, so it is read from the text; the
        // decoded record starts at the count.
        const int type = reader.CurrentLine().text[1] - '0';
        const std::size_t addressBytes = kAddressBytes[type];
        if (addressBytes == 0) {
            reader.Refuse(line, "S%d is no S-record type", type);
            break;
        }
        if (recordSize < 2) {
            reader.Refuse(line, "too short for a record");
            break;
        }
        const std::size_t count = record[0];
        if (recordSize != 1 + count) {
            reader.Refuse(line, "its count says %zu bytes follow, %zu do", count, recordSize - 1);
            break;
        }
        // The count covers address, data and checksum. Without this check the data size passed to
        // Data below could wrap to a huge value.
        if (count < addressBytes + 1) {
            reader.Refuse(line, "too short for an S%d record", type);
            break;
        }
        unsigned sum = 0;
        for (std::size_t i = 0; i + 1 < recordSize; ++i) {
            sum += record[i];
        }
        // For 04 00 10 41 the sum is 0x55, so the checksum must be AA.
        const unsigned right = ~sum & 0xFF;
        if (record[recordSize - 1] != right) {
            reader.Refuse(line, "wrong checksum %02X (%02X would be right)", record[recordSize - 1],
                          right);
            break;
        }
        if (endLine != 0) {
            reader.Refuse(line, "a record after the termination record of line %d", endLine);
            break;
        }
        const std::uint32_t address = BigEndian(record + 1, addressBytes);
        switch (type) {
            case 1:
            case 2:
            case 3:
                // An S1 record with count 19 carries 19 - 2 - 1 = 16 data bytes.
                reader.Data(address, record + 1 + addressBytes, count - addressBytes - 1);
                break;
            case 7:
            case 8:
            case 9:
                endLine = line;  // where the program starts, and the file's end
                break;
            default:
                break;  // S0 a header, S5 and S6 a count of records: nothing for the image
        }
    }
    if (endLine == 0) {
        reader.Refuse(reader.LastLine(),
                      "the file ends without a termination record (S7, S8 or S9): it may be cut "
                      "short");
    }
    return reader.Finish(limit);
}

}  // namespace

const char* ImageFormatName(ImageFormat format) {
    switch (format) {
        case ImageFormat::kBinary:
            return "binary";
        case ImageFormat::kIntelHex:
            return "Intel HEX";
        case ImageFormat::kSRecord:
            return "S-record";
    }
    return "";
}

const char* ImageFormatKey(ImageFormat format) {
    switch (format) {
        case ImageFormat::kBinary:
            return "binary";
        case ImageFormat::kIntelHex:
            return "intel-hex";
        case ImageFormat::kSRecord:
            return "s-record";
    }
    return "";
}

// Only the first line with content counts. ":10zz" is taken for Intel HEX and later refused by
// ReadRecords, while ":1" has too few digits and makes the file binary.
ImageFormat DetectImageFormat(const std::uint8_t* bytes, std::size_t size) {
    if (size == 0) {
        return ImageFormat::kBinary;
    }
    LineReader lines(bytes, size);
    Line line;
    while (lines.Next(&line)) {
        if (line.size == 0) {
            continue;
        }
        // Two digits after the lead are enough: a binary image that begins so is far rarer than a
        // record file with a broken first line, which must be refused rather than sent as text.
        if (IsIntelHexLead(line) &&
            AllHex(line.text + 1, std::min<std::size_t>(line.size - 1, 2), 2)) {
            return ImageFormat::kIntelHex;
        }
        // The lead test must stay first: it ensures at least 2 characters, so the subtraction
        // cannot wrap.
        if (IsSRecordLead(line) &&
            AllHex(line.text + 2, std::min<std::size_t>(line.size - 2, 2), 2)) {
            return ImageFormat::kSRecord;
        }
        return ImageFormat::kBinary;
    }
    return ImageFormat::kBinary;
}

RecordImage ReadRecords(ImageFormat format, const std::uint8_t* bytes, std::size_t size,
                        std::size_t limit) {
    // Stands in for a null buffer so that LineReader has a real address to work with. The empty
    // text is then refused for its missing end record.
    static const std::uint8_t kNothing = 0;
    if (bytes == nullptr) {
        bytes = &kNothing;
        size = 0;
    }
    switch (format) {
        case ImageFormat::kIntelHex:
            return ReadIntelHex(bytes, size, limit);
        case ImageFormat::kSRecord:
            return ReadSRecords(bytes, size, limit);
        case ImageFormat::kBinary:
            break;
    }
    // The default status is already kBadRecord, so only the reason needs setting.
    RecordImage refused;
    refused.reason = "binary: not a record format";
    return refused;
}

/*
 * Rewrites a text so that a terminal shows its control characters instead of obeying them. It is
 * read one UTF-8 sequence at a time: the decoder gives a length and a code point, which decide
 * between copying the bytes and writing an escape. A byte that begins no valid sequence is escaped
 * alone and reading resumes at the next, so a damaged character does not swallow its neighbours.
 */
#include "app/TerminalText.h"

#include <cstddef>
#include <cstdio>

namespace {

void AppendHex(const char* format, unsigned value, std::string* out) {
    char text[8];
    std::snprintf(text, sizeof text, format, value);
    *out += text;
}

// The length of the valid UTF-8 sequence at `at` (1 ... 4), or 0 when the bytes there are none:
// a stray continuation byte, a sequence cut short, an overlong form, a surrogate or a value
// above U+10FFFF.
std::size_t SequenceLength(std::string_view text, std::size_t at, unsigned* codePoint) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned lead = byte(0);
    std::size_t length = 0;
    unsigned value = 0;
    unsigned least = 0;
    if (lead < 0x80) {
        *codePoint = lead;
        return 1;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
        least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        least = 0x10000;
    } else {
        // 0xC0 and 0xC1 could begin only overlong forms, and leads above 0xF4 only values past
        // U+10FFFF.
        return 0;
    }
    if (text.size() - at < length) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) {
            return 0;
        }
        // Each continuation byte adds six bits: E4 B8 AD gives 0x4, 0x138, then 0x4E2D.
        value = value << 6 | (byte(i) & 0x3F);
    }
    // `least` catches overlong forms: E0 80 AF decodes to 0x2F, below 0x800.
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return 0;
    }
    *codePoint = value;
    return length;
}

}  // namespace

std::string SafeForTerminal(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        unsigned codePoint = 0;
        const std::size_t length = SequenceLength(text, at, &codePoint);
        if (length == 0) {
            AppendHex("\\x%02x", static_cast<unsigned char>(text[at]), &out);
            ++at;
            continue;
        }
        if (codePoint == '\n') {
            out += "\\n";
        } else if (codePoint == '\r') {
            out += "\\r";
        } else if (codePoint == '\t') {
            out += "\\t";
        } else if (codePoint < 0x20 || codePoint == 0x7F) {
            AppendHex("\\x%02x", codePoint, &out);
        } else if (codePoint >= 0x80 && codePoint <= 0x9F) {
            // These arrive as valid two-byte sequences, C2 9B for U+009B, so the decoder alone
            // does not stop them.
            AppendHex("\\u%04x", codePoint, &out);
        } else {
            out.append(text, at, length);
        }
        at += length;
    }
    return out;
}

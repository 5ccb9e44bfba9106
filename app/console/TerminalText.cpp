/*
 * Copies outside text to a line one UTF-8 sequence at a time, writing out what a terminal would
 * act on, and puts together the program's own messages. The decoder steers the copying: a length
 * of 0 sends a single byte to the hex form, any other length moves past a whole character. The
 * character set and the program's name are shared by the whole process. Diagnostic adds its text
 * as it stands, so outside parts have to go through SafeForTerminal before they reach it.
 */
#include "app/console/TerminalText.h"

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <utility>

namespace {

// Relaxed order is enough because no other data is published through this value.
std::atomic<TerminalCharset> g_consoleCharset{TerminalCharset::kUtf8};
// Built on first use and handed out by reference, so SetProgramName assigns to the same string
// Diagnostic reads. No lock guards it.
std::string& ProgramName() {
    static std::string name = "qintara-upgrade";
    return name;
}

void AppendHex(const char* format, unsigned value, std::string* out) {
    char text[8];
    std::snprintf(text, sizeof text, format, value);
    *out += text;
}

}  // namespace

// `at` must be less than the text's size: the lead byte is read before any length check.
// `codePoint` is written only on success.
std::size_t Utf8SequenceAt(std::string_view text, std::size_t at, char32_t* codePoint) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned lead = byte(0);
    std::size_t length = 0;
    char32_t value = 0;
    char32_t least = 0;
    if (lead < 0x80) {
        *codePoint = lead;
        return 1;
    }
    // C0 and C1 are left out because they could only begin overlong forms of ASCII characters.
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
        return 0;
    }
    // Subtracting from the size cannot wrap, since `at` lies inside the text.
    if (text.size() - at < length) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) {
            return 0;
        }
        // Each continuation byte adds six bits: E4 B8 AD gives 4, then 0x138, then 0x4E2D.
        value = value << 6 | (byte(i) & 0x3F);
    }
    // `least` catches overlong forms: E0 80 AF decodes to 0x2F, below 0x800, and is refused.
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return 0;
    }
    *codePoint = value;
    return length;
}

TerminalCharset ConsoleCharset() {
    return g_consoleCharset.load(std::memory_order_relaxed);
}

void SetConsoleCharset(TerminalCharset charset) {
    g_consoleCharset.store(charset, std::memory_order_relaxed);
}

std::string Diagnostic(std::string_view text) {
    std::string line = ProgramName();
    line += ": ";
    line += text;
    return line;
}

void SetProgramName(std::string name) {
    ProgramName() = std::move(name);
}

std::string Bilingual(std::string_view chinese, std::string_view english) {
    if (ConsoleCharset() == TerminalCharset::kAscii) {
        return std::string(english);
    }
    std::string text(chinese);
    text += " (";
    text += english;
    text += ')';
    return text;
}

std::string SafeForTerminal(std::string_view text, TerminalCharset charset) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        char32_t codePoint = 0;
        const std::size_t length = Utf8SequenceAt(text, at, &codePoint);
        if (length == 0 || (codePoint >= 0x80 && charset == TerminalCharset::kAscii)) {
            // A byte at a time: the rest of a sequence comes out as \xHH in turn.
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
            AppendHex("\\u%04x", codePoint, &out);
        } else {
            out.append(text, at, length);
        }
        at += length;
    }
    return out;
}

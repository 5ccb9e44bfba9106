// Writes the resource script, icon file and manifest of a Windows build from the resource tables:
//   rcgen <output folder> [--without-utf8-code-page]   ->   Upgrade.rc, Upgrade.ico,
//   Upgrade.manifest
// --without-utf8-code-page leaves the manifest's UTF-8 active code page out: a test build that
// runs in the system's ANSI code page, as Windows before 10 version 1903 does.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/windows.h"
#include "res/UpgradeRes.h"

namespace {

// Doubles quotes and writes CR and LF as escapes, so the literal stays on one line; null gives an
// empty literal. Backslashes pass unchanged, which main relies on for the \0 it appends to version
// strings.
std::string Quote(const char* text) {
    std::string out = "\"";
    for (const char* p = text ? text : ""; *p; ++p) {
        if (*p == '"') {
            out += "\"\"";
        } else if (*p == '\r') {
            out += "\\r";
        } else if (*p == '\n') {
            out += "\\n";
        } else {
            out += *p;
        }
    }
    return out + "\"";
}

// Builds a string instead of switching the stream to hex, so the decimal numbers written around it
// stay decimal.
std::string Hex(DWORD v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%lX", static_cast<unsigned long>(v));
    return b;
}

void WriteDialog(std::ostream& rc, const qplat::DialogTemplate& d) {
    rc << d.id << (d.extended ? " DIALOGEX " : " DIALOG ") << d.x << ", " << d.y << ", " << d.cx
       << ", " << d.cy << "\nSTYLE " << Hex(d.style) << "\n";
    if (d.exStyle) {
        rc << "EXSTYLE " << Hex(d.exStyle) << "\n";
    }
    rc << "CAPTION " << Quote(d.caption) << "\nFONT " << d.pointSize << ", " << Quote(d.typeface);
    // Only DIALOGEX takes weight, italic and character set on its FONT line.
    if (d.extended) {
        rc << ", " << d.weight << ", " << (d.italic ? 1 : 0) << ", " << Hex(d.charset);
    }
    rc << "\nBEGIN\n";
    for (const auto& c : d.items) {
        std::string text = c.text ? c.text : "";
        // A text such as #128 refers to a resource by number and goes out as a bare 128; a lone #
        // stays ordinary quoted text.
        rc << "    CONTROL " << (text.size() > 1 && text[0] == '#' ? text.substr(1) : Quote(c.text))
           << ", " << c.id << ", " << Quote(c.windowClass) << ", " << Hex(c.style) << ", " << c.x
           << ", " << c.y << ", " << c.cx << ", " << c.cy;
        if (c.exStyle) {
            rc << ", " << Hex(c.exStyle);
        }
        rc << "\n";
    }
    rc << "END\n\n";
    if (!d.initData.empty()) {
        // Per entry: control id, message, data length, 0, then the text with its zero as words.
        rc << d.id << " DLGINIT\nBEGIN\n";
        for (const auto& e : d.initData) {
            // The closing zero counts towards the length: HV310 is written with length 6.
            std::string bytes = std::string(e.text) + '\0';
            // The comma ending the header line is part of the list: windres rejects it missing.
            rc << "    " << e.controlId << ", " << Hex(e.message) << ", " << bytes.size()
               << ", 0,\n    ";
            if (bytes.size() % 2) {
                bytes += '\0';
            }
            for (std::size_t i = 0; i < bytes.size(); i += 2) {
                // The first byte goes into the low half, so HV310 becomes 0x5648, 0x3133, 0x0030.
                // The unsigned char casts keep bytes from 0x80 up from being sign-extended over
                // the other half.
                const unsigned w = static_cast<unsigned char>(bytes[i]) |
                                   static_cast<unsigned char>(bytes[i + 1]) << 8;
                char b[16];
                std::snprintf(b, sizeof b, "0x%04x, ", w);
                rc << b;
            }
            rc << "\n";
        }
        // A control id of zero ends the list, and it also follows the last word's trailing comma.
        rc << "    0\nEND\n\n";
    }
}

// Low byte first whatever the host's byte order, as the icon format requires; Put32 builds on
// this.
void Put16(std::vector<std::uint8_t>& v, unsigned x) {
    v.push_back(x & 0xFF);
    v.push_back((x >> 8) & 0xFF);
}
void Put32(std::vector<std::uint8_t>& v, std::uint32_t x) {
    Put16(v, x & 0xFFFF);
    Put16(v, x >> 16);
}

// One icon image as a DIB: header, palette, bottom-up pixel rows, then the AND mask.
std::vector<std::uint8_t> IconDib(const qplat::IconImage& image) {
    const int n = image.size, bpp = image.bitsPerPixel;
    const std::uint32_t* px = image.pixels();
    const std::vector<std::uint32_t> palette = IconPalette(bpp);
    std::vector<std::uint8_t> v;
    Put32(v, 40);
    Put32(v, n);
    Put32(v, 2 * n);  // colour rows and mask rows
    Put16(v, 1);
    Put16(v, bpp);
    Put32(v, 0);
    // Rows are padded to whole 32-bit words: 48 pixels at 4 bits are 192 bits, so 24 bytes, while
    // the mask's 48 bits round up to 8 bytes.
    const int rowBytes = ((n * bpp + 31) / 32) * 4, maskBytes = ((n + 31) / 32) * 4;
    Put32(v, (rowBytes + maskBytes) * n);
    Put32(v, 0);
    Put32(v, 0);
    Put32(v, static_cast<std::uint32_t>(palette.size()));
    Put32(v, 0);
    std::map<std::uint32_t, int> index;
    for (std::size_t i = 0; i < palette.size(); ++i) {
        // Written low byte first, 0x00RRGGBB comes out as blue, green, red, zero, the order of a
        // DIB colour table. The map serves the reverse lookup from colour to index below.
        Put32(v, palette[i]);
        index.emplace(palette[i], static_cast<int>(i));
    }
    for (int y = n - 1; y >= 0; --y) {
        std::vector<std::uint8_t> row(static_cast<std::size_t>(rowBytes), 0);
        for (int x = 0; x < n; ++x) {
            const std::uint32_t p = px[y * n + x];
            if (bpp == 32) {
                for (int k = 0; k < 4; ++k) {
                    row[x * 4 + k] = (p >> (8 * k)) & 0xFF;  // B, G, R, A
                }
            } else {
                // DrawUpgradeIcon has already reduced opaque pixels to palette colours, so the
                // lookup finds them. Transparent pixels take index 0, black in both palettes,
                // which leaves the background unchanged where the mask bit is set.
                const int i = (p >> 24) ? index[p & 0xFFFFFF] : 0;
                if (bpp == 8) {
                    row[x] = static_cast<std::uint8_t>(i);
                } else {
                    // Two pixels share a byte, the left one in the high half: x = 6 and x = 7 both
                    // go to row[3].
                    row[x / 2] |= static_cast<std::uint8_t>(x % 2 ? i : i << 4);
                }
            }
        }
        v.insert(v.end(), row.begin(), row.end());
    }
    for (int y = n - 1; y >= 0; --y) {
        std::vector<std::uint8_t> row(static_cast<std::size_t>(maskBytes), 0);
        for (int x = 0; x < n; ++x) {
            // A set bit means transparent, with the leftmost pixel in the highest bit: x = 10 sets
            // 0x20 in row[1].
            if ((px[y * n + x] >> 24) < 128) {
                row[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
            }
        }
        v.insert(v.end(), row.begin(), row.end());
    }
    return v;
}

bool WriteIcon(const std::string& path, const qplat::IconGroup& group) {
    // The images are built first because the directory, which precedes them in the file, needs
    // their lengths.
    std::vector<std::vector<std::uint8_t>> dibs;
    for (const auto& image : group.images) {
        dibs.push_back(IconDib(image));
    }
    std::vector<std::uint8_t> v;
    Put16(v, 0);
    Put16(v, 1);
    Put16(v, static_cast<unsigned>(dibs.size()));
    // The images start after a 6-byte header and one 16-byte entry per image, so nine images put
    // the first at 150. The offset then grows by each length, so the images must be appended in
    // the order of their entries.
    std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(dibs.size());
    std::size_t i = 0;
    for (const auto& image : group.images) {
        v.push_back(static_cast<std::uint8_t>(image.size));
        v.push_back(static_cast<std::uint8_t>(image.size));
        v.push_back(image.bitsPerPixel == 4 ? 16 : 0);
        v.push_back(0);
        Put16(v, 1);
        Put16(v, image.bitsPerPixel);
        Put32(v, static_cast<std::uint32_t>(dibs[i].size()));
        Put32(v, offset);
        offset += static_cast<std::uint32_t>(dibs[i].size());
        ++i;
    }
    for (const auto& d : dibs) {
        v.insert(v.end(), d.begin(), d.end());
    }
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size()));
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    const bool withoutUtf8 = argc == 3 && std::string(argv[2]) == "--without-utf8-code-page";
    if (argc != 2 && !withoutUtf8) {
        std::fprintf(stderr, "usage: rcgen <output folder> [--without-utf8-code-page]\n");
        return 2;
    }
    const std::string dir = argv[1];
    const qplat::ResourceModule& m = UpgradeResources();
    std::ofstream rc(dir + "/Upgrade.rc", std::ios::binary);
    // A language id holds the primary language in its low 10 bits and the sublanguage above them:
    // 0x0804 splits into 0x4 and 0x2. The return to std::dec matters because the ids below go
    // straight to the stream.
    rc << "// Generated from res/UpgradeRes.cpp by rcgen; edit the tables, not this file.\n"
       << "#include \"resource.h\"\n#include <windows.h>\n\n#pragma code_page(65001)\n"
       << "LANGUAGE 0x" << std::hex << (m.language & 0x3FF) << ", 0x" << (m.language >> 10)
       << std::dec << "\n\n";
    for (const auto& g : m.icons) {
        rc << g.id << " ICON \"Upgrade.ico\"\n\n";
        if (!WriteIcon(dir + "/Upgrade.ico", g)) {
            return 1;
        }
    }
    for (const auto& d : m.dialogs) {
        WriteDialog(rc, d);
    }
    rc << "STRINGTABLE\nBEGIN\n";
    for (const auto& s : m.strings) {
        rc << "    " << s.id << ", " << Quote(s.text) << "\n";
    }
    rc << "END\n\n";
    if (const qplat::VersionInfo* v = m.version) {
        rc << "1 VERSIONINFO\n FILEVERSION " << v->fileVersion[0] << "," << v->fileVersion[1] << ","
           << v->fileVersion[2] << "," << v->fileVersion[3] << "\n PRODUCTVERSION "
           << v->productVersion[0] << "," << v->productVersion[1] << "," << v->productVersion[2]
           << "," << v->productVersion[3] << "\n FILEFLAGSMASK 0x3fL\n FILEFLAGS 0x0L\n FILEOS "
           << Hex(v->fileOs) << "\n FILETYPE " << Hex(v->fileType)
           << "\n FILESUBTYPE 0x0L\nBEGIN\n    BLOCK \"StringFileInfo\"\n    BEGIN\n        BLOCK "
           << Quote(v->stringBlock) << "\n        BEGIN\n";
        for (const auto& s : v->strings) {
            // This appends a backslash and a zero digit, not a null byte, so c_str() keeps both
            // and the resource compiler makes the terminator from them.
            rc << "            VALUE " << Quote(s.key) << ", "
               << Quote((std::string(s.value) + "\\0").c_str()) << "\n";
        }
        // The pair must match the string block's name, through which readers find the strings:
        // 080404b0 is language 0x0804 and code page 0x04b0, which is 1200.
        rc << "        END\n    END\n    BLOCK \"VarFileInfo\"\n    BEGIN\n        VALUE "
           << "\"Translation\", " << Hex(v->translationLanguage) << ", " << v->translationCodePage
           << "\n    END\nEND\n\n";
    }
    rc << m.manifestId << " 24 \"Upgrade.manifest\"\n";
    std::string manifest = m.manifest;
    if (withoutUtf8) {
        const std::size_t at = manifest.find("<activeCodePage");
        const std::size_t line = manifest.rfind('\n', at);
        const std::size_t end = manifest.find('\n', at);
        if (at == std::string::npos || line == std::string::npos || end == std::string::npos) {
            std::fprintf(stderr, "rcgen: the manifest names no active code page\n");
            return 1;
        }
        // Erases from the line break before the element up to, but not including, the one after
        // it, so no blank line remains. The element must therefore have a line of its own in the
        // manifest.
        manifest.erase(line, end - line);
    }
    std::ofstream(dir + "/Upgrade.manifest", std::ios::binary) << manifest;
    return rc ? 0 : 1;
}

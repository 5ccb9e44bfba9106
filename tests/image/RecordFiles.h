// Intel HEX and S-record files as a firmware build writes them: binaries of known bytes placed at
// known addresses and turned into records by binutils' objcopy, and the image they describe.
#pragma once

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace image_test {

using Bytes = std::vector<std::uint8_t>;

// Bytes that differ from place to place, so that a byte put at a wrong address shows.
inline Bytes Pattern(std::size_t size, unsigned seed = 1) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>((i * 131 + i / 251 + seed * 17) & 0xFF);
    }
    return bytes;
}

// Bytes at an address.
struct Section {
    std::uint32_t address;
    Bytes bytes;
};

// The image `sections` describe from their lowest address, gaps 0xFF.
inline Bytes ImageOf(const std::vector<Section>& sections, std::uint32_t* base) {
    std::uint64_t low = UINT64_MAX;
    std::uint64_t high = 0;
    for (const Section& s : sections) {
        low = std::min<std::uint64_t>(low, s.address);
        high = std::max<std::uint64_t>(high, s.address + s.bytes.size());
    }
    Bytes image(static_cast<std::size_t>(high - low), 0xFF);
    for (const Section& s : sections) {
        std::copy(s.bytes.begin(), s.bytes.end(), image.begin() + (s.address - low));
    }
    *base = static_cast<std::uint32_t>(low);
    return image;
}

inline std::string Hex(std::uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

inline void WriteFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}
inline void WriteFile(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}
inline std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs objcopy (`objcopy`, the build's) over `sections` into `dir`/`name` as `target` ("ihex" or
// "srec"), with `options` besides (such as "--srec-len=8"); the file's text, "" when objcopy
// failed.
inline std::string MakeRecords(const std::string& objcopy, const std::filesystem::path& dir,
                               const std::string& name, const std::string& target,
                               const std::vector<Section>& sections,
                               const std::vector<std::string>& options = {}) {
    std::vector<std::string> line = {objcopy, "-I", "binary", "-O", target};
    line.insert(line.end(), options.begin(), options.end());
    for (std::size_t i = 0; i < sections.size(); ++i) {
        const std::filesystem::path part = dir / (name + ".part" + std::to_string(i));
        WriteFile(part, sections[i].bytes);
        if (i == 0) {
            // The input's own bytes: objcopy names them .data, at 0 until moved.
            line.push_back("--change-addresses=" + Hex(sections[0].address));
            continue;
        }
        const std::string section = ".part" + std::to_string(i);
        line.insert(line.end(),
                    {"--add-section", section + "=" + part.string(), "--set-section-flags",
                     section + "=alloc,load,contents", "--change-section-address",
                     section + "=" + Hex(sections[i].address)});
    }
    line.push_back((dir / (name + ".part0")).string());
    line.push_back((dir / name).string());
    std::vector<char*> argv;
    for (std::string& word : line) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, objcopy.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        return "";
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "";
    }
    return ReadFile(dir / name);
}

// The file's lines, each with its end ("\r\n" as objcopy writes them).
inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        const std::size_t next = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(text.substr(at, next - at));
        at = next;
    }
    return lines;
}
inline std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line;
    }
    return text;
}

}  // namespace image_test

#include "app/console/ProgressLine.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "app/console/TerminalText.h"
#include "platform/console.h"

namespace {

constexpr int kMinBar = 7;  // a narrower bar tells nothing the percentage does not
constexpr int kMaxBar = 50;
constexpr int kRateDigits = 5;  // up to 999.9 KiB/s, beyond what a serial line carries
constexpr int kLeftRoom = 12;   // "  mm:ss left"

std::string Fit(std::string text, int columns) {
    const int room = std::max(columns - 1, 0);
    if (static_cast<int>(text.size()) > room) {
        text.resize(static_cast<std::size_t>(room));
    }
    return text;
}

// The character at `at`: its bytes and the columns it takes (a byte that is not UTF-8 takes one,
// as the \xHH it would be written as begins with one).
std::size_t CharacterAt(const std::string& text, std::size_t at, int* columns) {
    char32_t codePoint = 0;
    const std::size_t length = Utf8SequenceAt(text, at, &codePoint);
    if (length == 0) {
        *columns = 1;
        return 1;
    }
    *columns = qplat::CharacterColumns(codePoint);
    return length;
}

}  // namespace

ProgressFigures FiguresOf(unsigned long done, unsigned long length, double seconds) {
    ProgressFigures figures;
    figures.done = done;
    figures.length = length;
    figures.bytesPerSecond = seconds > 0.05 ? figures.done / seconds : 0.0;
    if (figures.bytesPerSecond > 0) {
        figures.secondsLeft = static_cast<int>(
            static_cast<double>(figures.length - std::min(figures.done, figures.length)) /
                figures.bytesPerSecond +
            0.5);
    }
    return figures;
}

std::string ProgressLine(const ProgressFigures& figures, int columns) {
    const unsigned long done = std::min(figures.done, figures.length);
    const int percent = figures.length == 0 ? 100
                                            : static_cast<int>(100.0 * static_cast<double>(done) /
                                                               static_cast<double>(figures.length));
    // Each field takes the room of its widest form, given the image's length, so that the bar's
    // width depends on the terminal's width alone: it neither shifts as the counts grow nor
    // widens when the time left goes at the end. What a field does not fill is blank.
    const int digits = static_cast<int>(std::to_string(figures.length).size());
    char head[16];
    std::snprintf(head, sizeof head, "%3d%%", percent);
    char bytes[64];
    std::snprintf(bytes, sizeof bytes, "  %*lu/%lu bytes", digits, done, figures.length);
    char rate[32];
    std::snprintf(rate, sizeof rate, "  %*.1f KiB/s", kRateDigits, figures.bytesPerSecond / 1024);
    std::string left(kLeftRoom, ' ');
    if (figures.secondsLeft >= 0 && done < figures.length) {
        char text[32];
        std::snprintf(text, sizeof text, "  %2d:%02d left", figures.secondsLeft / 60,
                      figures.secondsLeft % 60);
        left = text;
    }
    const int bytesRoom = 2 + digits + 1 + digits + 6;
    const int rateRoom = 2 + kRateDigits + 6;

    // From the richest line down, the first whose fields leave room for the narrowest bar.
    const struct {
        std::string text;
        int room;
    } layouts[] = {
        {head + std::string(bytes) + rate + left, 4 + bytesRoom + rateRoom + kLeftRoom},
        {head + std::string(rate) + left, 4 + rateRoom + kLeftRoom},
        {head + left, 4 + kLeftRoom},
        {head, 4},
    };
    const int room = columns - 1;
    const auto finished = [&](std::string line) {
        // The blank of a field that has gone is no part of the line; a field past its room (a
        // rate or a time beyond any this link reaches) is cut rather than wrapping the line.
        line.erase(line.find_last_not_of(' ') + 1);
        return Fit(std::move(line), columns);
    };
    for (const auto& layout : layouts) {
        const int barRoom = room - layout.room - 3;  // "[", "] "
        if (barRoom >= kMinBar) {
            const int width = std::min(barRoom, kMaxBar);
            const int filled = width * percent / 100;
            std::string line = "[";
            line.append(static_cast<std::size_t>(filled), '#');
            line.append(static_cast<std::size_t>(width - filled), '.');
            line += "] ";
            line += layout.text;
            return finished(std::move(line));
        }
    }
    // No room for a bar: the fields alone.
    for (const auto& layout : layouts) {
        if (layout.room <= room) {
            return finished(layout.text);
        }
    }
    return Fit(head, columns);
}

std::string PollingLine(int attempt, int attempts, int columns) {
    return Fit("polling " + std::to_string(attempt) + "/" + std::to_string(attempts), columns);
}

int TerminalWidthOf(const std::string& text) {
    int columns = 0;
    for (std::size_t at = 0; at < text.size();) {
        int width = 0;
        at += CharacterAt(text, at, &width);
        columns += width;
    }
    return columns;
}

std::string FitToColumns(const std::string& text, int columns) {
    const int room = std::max(columns - 1, 0);
    int used = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        int width = 0;
        const std::size_t length = CharacterAt(text, at, &width);
        if (used + width > room) {
            break;
        }
        used += width;
        at += length;
    }
    return text.substr(0, at);
}

std::string CutLeft(const std::string& text, int columns) {
    if (TerminalWidthOf(text) <= columns) {
        return text;
    }
    const bool marked = columns > 3;
    const int room = marked ? columns - 3 : std::max(columns, 0);
    // Whole characters from the end, as many as their columns allow.
    std::vector<std::pair<std::size_t, int>> characters;  // where each begins, its columns
    for (std::size_t at = 0; at < text.size();) {
        int width = 0;
        const std::size_t length = CharacterAt(text, at, &width);
        characters.emplace_back(at, width);
        at += length;
    }
    std::size_t start = text.size();
    int used = 0;
    for (auto it = characters.rbegin(); it != characters.rend() && used + it->second <= room;
         ++it) {
        used += it->second;
        start = it->first;
    }
    return (marked ? "..." : "") + text.substr(start);
}

std::string PadToColumns(const std::string& text, int columns) {
    const int width = TerminalWidthOf(text);
    return width >= columns ? text
                            : text + std::string(static_cast<std::size_t>(columns - width), ' ');
}

std::string RowPrefix(const std::string& label, const std::string& serial, int labelColumns,
                      int serialColumns, int columns) {
    constexpr int kStateRoom = 24;
    if (labelColumns + 2 + serialColumns + 2 + kStateRoom > columns - 1) {
        serialColumns = 0;
    }
    if (labelColumns + 2 + kStateRoom > columns - 1) {
        labelColumns = std::max(4, columns - 1 - 2 - kStateRoom);
    }
    std::string prefix = PadToColumns(CutLeft(label, labelColumns), labelColumns) + "  ";
    if (serialColumns > 0) {
        prefix += PadToColumns(FitToColumns(serial.empty() ? "-" : serial, serialColumns + 1),
                               serialColumns) +
                  "  ";
    }
    return prefix;
}

std::string FoldToColumns(const std::string& text, int columns) {
    const int room = std::max(columns - 1, 1);
    std::string folded;
    int used = 0;  // the columns of the row being filled
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find(' ', at);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string word = text.substr(at, end - at);
        at = end + 1;
        int width = TerminalWidthOf(word);
        if (used > 0 && used + 1 + width <= room) {
            folded += ' ';
            used += 1;
        } else if (used > 0) {
            folded += '\n';
            used = 0;
        }
        // A word wider than a row goes in pieces of a row each.
        while (width > room - used) {
            const std::string piece = FitToColumns(word, room - used + 1);
            if (piece.empty()) {
                break;  // a character wider than the row: it goes whole below
            }
            folded += piece + "\n";
            word.erase(0, piece.size());
            width = TerminalWidthOf(word);
            used = 0;
        }
        folded += word;
        used += width;
    }
    return folded;
}

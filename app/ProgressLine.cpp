/*
 * Computes the figures of a running transfer and lays them out as one line of text that leaves the
 * terminal's last column free. Bytes done and elapsed seconds give the rate and the time left; the
 * line builder then picks the fullest set of fields that still has room beside a bar. Two more
 * functions measure and cut UTF-8 text by the columns it takes rather than by its bytes. No state
 * is kept between calls.
 */
#include "app/ProgressLine.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr int kMinBar = 8;  // a narrower bar tells nothing the percentage does not
constexpr int kMaxBar = 50;

std::string Rate(double bytesPerSecond) {
    char text[32];
    std::snprintf(text, sizeof text, "  %.1f KiB/s", bytesPerSecond / 1024);
    return text;
}

// Cuts by bytes, which suits the ASCII texts passed here; FitToColumns is the one for UTF-8. With
// 0 or 1 columns the result is empty.
std::string Fit(std::string text, int columns) {
    const int room = std::max(columns - 1, 0);
    if (static_cast<int>(text.size()) > room) {
        text.resize(static_cast<std::size_t>(room));
    }
    return text;
}

// Bytes in the UTF-8 sequence `lead` begins, and the columns its character takes.
std::size_t SequenceLength(unsigned char lead) {
    // A stray continuation byte counts as a sequence of one, so the loops that step by this length
    // always move on.
    return lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
}
int ColumnsOf(const std::string& text, std::size_t at, std::size_t length) {
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    if (length == 1) {
        return lead >= 0x20 && lead != 0x7F ? 1 : 0;
    }
    // The three- and four-byte forms shown here are the Chinese messages: two columns each.
    return length >= 3 ? 2 : 1;
}

}  // namespace

ProgressFigures FiguresOf(unsigned long done, unsigned long length, double seconds) {
    ProgressFigures figures;
    figures.done = done;
    figures.length = length;
    // The threshold also keeps a zero time out of the division. While the rate is 0, secondsLeft
    // keeps its initial value.
    figures.bytesPerSecond = seconds > 0.05 ? figures.done / seconds : 0.0;
    if (figures.bytesPerSecond > 0) {
        // The min stops the unsigned subtraction from wrapping when more is done than expected.
        // For 3000 of 10000 bytes in 2 s the rate is 1500, and 7000 / 1500 + 0.5 = 5.17 gives 5 s.
        figures.secondsLeft = static_cast<int>(
            static_cast<double>(figures.length - std::min(figures.done, figures.length)) /
                figures.bytesPerSecond +
            0.5);
    }
    return figures;
}

std::string ProgressLine(const ProgressFigures& figures, int columns) {
    const unsigned long done = std::min(figures.done, figures.length);
    // An empty transfer counts as complete, which also avoids dividing by zero. The cast
    // truncates: 999 of 1000 bytes show as 99%.
    const int percent = figures.length == 0 ? 100
                                            : static_cast<int>(100.0 * static_cast<double>(done) /
                                                               static_cast<double>(figures.length));
    char head[16];
    std::snprintf(head, sizeof head, "%3d%%", percent);
    char bytes[48];
    std::snprintf(bytes, sizeof bytes, "  %lu/%lu bytes", done, figures.length);
    const std::string rate = Rate(figures.bytesPerSecond);
    std::string left;
    // A negative secondsLeft means no estimate, and the field is left out. 125 s prints as 2:05.
    if (figures.secondsLeft >= 0 && done < figures.length) {
        char text[32];
        std::snprintf(text, sizeof text, "  %d:%02d left", figures.secondsLeft / 60,
                      figures.secondsLeft % 60);
        left = text;
    }

    // From the richest line down, the first whose text leaves room for the narrowest bar.
    const std::string texts[] = {
        head + std::string(bytes) + rate + left,
        head + rate + left,
        head + left,
        head,
    };
    const int room = columns - 1;
    for (const std::string& text : texts) {
        // With 80 columns and a text of 40 characters, 79 - 40 - 3 leaves 36 for the bar; at 50%
        // 18 of those are '#'.
        const int barRoom = room - static_cast<int>(text.size()) - 3;  // "[", "] "
        if (barRoom >= kMinBar) {
            const int width = std::min(barRoom, kMaxBar);
            const int filled = width * percent / 100;
            std::string line = "[";
            line.append(static_cast<std::size_t>(filled), '#');
            line.append(static_cast<std::size_t>(width - filled), '.');
            line += "] ";
            line += text;
            return line;
        }
    }
    // No room for a bar: the fields alone.
    for (const std::string& text : texts) {
        if (static_cast<int>(text.size()) <= room) {
            return text;
        }
    }
    // Reached when fewer than the four characters of the percentage fit.
    return Fit(head, columns);
}

std::string PollingLine(int attempt, int attempts, int columns) {
    return Fit("polling " + std::to_string(attempt) + "/" + std::to_string(attempts), columns);
}

int TerminalWidthOf(const std::string& text) {
    int columns = 0;
    for (std::size_t at = 0; at < text.size();) {
        // The min keeps a sequence cut short at the end of the text from reaching past it.
        const std::size_t length =
            std::min(SequenceLength(static_cast<unsigned char>(text[at])), text.size() - at);
        columns += ColumnsOf(text, at, length);
        at += length;
    }
    return columns;
}

std::string FitToColumns(const std::string& text, int columns) {
    const int room = std::max(columns - 1, 0);
    int used = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t length =
            std::min(SequenceLength(static_cast<unsigned char>(text[at])), text.size() - at);
        const int width = ColumnsOf(text, at, length);
        // A character that would cross the limit is left out whole: 5 columns give room for 4, so
        // two Chinese characters fit and a third does not.
        if (used + width > room) {
            break;
        }
        used += width;
        at += length;
    }
    return text.substr(0, at);
}

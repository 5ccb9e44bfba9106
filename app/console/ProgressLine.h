// The console's live line: the progress bar and the poll count, laid out for a terminal of a
// given width so that a redraw in place never wraps.
#pragma once

#include <string>

struct ProgressFigures {
    unsigned long done = 0;    // bytes of the image acknowledged
    unsigned long length = 0;  // the image's length
    double bytesPerSecond = 0;
    int secondsLeft = -1;  // -1 when not known
};

// The figures of a transfer that has acknowledged `done` of `length` bytes in `seconds`: the rate
// once a twentieth of a second has passed, and from it the time left.
ProgressFigures FiguresOf(unsigned long done, unsigned long length, double seconds);

// The bar's line, at most `columns` - 1 characters (a character in the last column leaves some
// terminals waiting to wrap). The fields go in this order as the width shrinks: the byte count,
// the rate, the time left, the bar; the percentage stays to the last.
std::string ProgressLine(const ProgressFigures& figures, int columns);

// "polling 7/30", cut to the same limit.
std::string PollingLine(int attempt, int attempts, int columns);

// Fits `text` into `columns` - 1 terminal columns (as many as each character takes there: two
// for a Chinese one), cutting at a character's boundary.
std::string FitToColumns(const std::string& text, int columns);
// The columns `text` takes on a terminal.
int TerminalWidthOf(const std::string& text);

// The rows of the several-device display and of the station's panel: a label and a serial
// number of at most these many columns; wider labels are cut from the left (their end tells
// most), serial numbers from the right.
constexpr int kRowLabelColumns = 20;
constexpr int kRowSerialColumns = 16;

// `text` cut to its last `columns` terminal columns, at a character's boundary, "..." standing
// for what went.
std::string CutLeft(const std::string& text, int columns);
// `text` followed by blanks up to `columns` terminal columns.
std::string PadToColumns(const std::string& text, int columns);
// The start of a row, before its state: the label cut and padded to `labelColumns`, then the
// serial number ("-" for none) in `serialColumns`, each followed by two blanks. Where the row's
// `columns` leave no room for a state with a bar, the serial number goes first, then the label
// shrinks.
std::string RowPrefix(const std::string& label, const std::string& serial, int labelColumns,
                      int serialColumns, int columns);

// `text` folded into rows of at most `columns` - 1 terminal columns, joined by newlines: at the
// spaces between words, a word wider than a row cut at a character's boundary. Nothing is left
// out.
std::string FoldToColumns(const std::string& text, int columns);

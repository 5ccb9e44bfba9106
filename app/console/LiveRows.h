// A block of live rows at the foot of a terminal: drawn once, each row redrawn in place as its
// state changes, other lines going above it (the block drawn again below each), drawn whole again
// when the terminal's width changes. It knows nothing of what a row says: it is given the lines'
// texts, already fitted to the width (the last column left free, so that no line wraps), and
// writes the bytes through the console's output queue, never waiting for the terminal.
//
// It keeps no lock of its own: its owner calls it under the lock that guards what the lines are
// made of, and the lines function is called from inside, under that lock. On the signal thread
// the owner only tries that lock; when the display is busy, its next drawing of the block takes
// the new width anyway.
//
// The two displays that keep such a block:
// - The station's panel (app/station/ConsoleStation.cpp): a row per port, then the session's
//   counts and, once a receipt was not written, a notice. Its status lines and results go above
//   the block (Above), and so do its explanations on standard error when that is the same
//   terminal. A row is redrawn as its board's run goes (RedrawLine); the counts and the notice
//   after a result (Update: a notice that comes makes the block a line longer). An adapter seen
//   for the first time gets a row of its own: the block is drawn again a line longer (DrawAgain).
// - The several-device display (app/upgrade/DeviceRowsDisplay.cpp): a row per device, redrawn
//   as its run goes (RedrawLine). Its own lines go above the block (Above), the devices' trace
//   lines too, but as trace (LineKind::kTrace): the queue may leave them out when the output is
//   not read, the block's drawing with them; its warnings on standard error go above it when
//   that is the same terminal.
// Both: Show once the first lines are out, Resized from the terminal's resize handler, Leave at
// the end (the block stays as it stands and what follows goes below it).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "app/console/OutputQueue.h"

class CLiveRows {
  public:
    // The block's lines as they are now, fitted to the terminal's width as it is now.
    using Lines = std::function<std::vector<std::string>()>;
    enum class LineKind { kText, kTrace };

    // The block goes to `stream`, a terminal. `otherOnTerminal`: the other stream goes to the same
    // terminal, so that its lines too must go above the block.
    CLiveRows(COutputQueue& output, OutputStream stream, bool otherOnTerminal, Lines lines);

    // Whether the block is on the terminal (from Show to Leave).
    bool Shown() const { return m_shown; }

    // The block is drawn where the cursor is, at the foot of the output.
    void Show();
    // The block is drawn whole once more and left as it stands; what follows goes below it.
    void Leave();
    // The block is drawn whole again in place; its number of lines may have changed (lines it
    // no longer has are cleared).
    void DrawAgain();
    // The terminal's width changed: as DrawAgain, but a drawing that a newer one replaces while
    // it waits to be written.
    void Resized();
    // Line `line` of the block shows `text` from now on: drawn again in place, when it changed.
    void RedrawLine(std::size_t line, const std::string& text);
    // The block shows its lines as they are now: the lines that changed are drawn again in place,
    // or the whole block when their number changed.
    void Update();
    // A line above the block (made safe and fitted by the caller): it takes the block's first
    // line and the block is drawn again below it. Before Show and after Leave, a line as any.
    void Above(OutputStream stream, const std::string& text, LineKind kind = LineKind::kText);

  private:
    // The block drawn from the cursor, `above` lines below its top as it was drawn before.
    std::string DrawOver(std::size_t above);
    std::string MoveToTop() const;
    void Post(OutputStream stream, std::string bytes, LineKind kind);
    int RowKey(std::size_t line) const;
    int WholeKey() const;

    COutputQueue& m_output;
    const OutputStream m_stream;
    const bool m_otherOnTerminal;
    const Lines m_lines;
    bool m_shown = false;
    std::vector<std::string> m_drawn;  // the lines as the terminal shows them (once written)
    // The queue puts a newer redraw of a key in the place of an older one still waiting: a
    // whole redraw posted between the two would then be written after the newer one and show
    // an older state. So a whole redraw that follows rows' redraws begins a new generation of
    // keys: no redraw takes the place of one that a whole redraw has followed.
    int m_generation = 0;
    bool m_rowsSinceWhole = false;
};

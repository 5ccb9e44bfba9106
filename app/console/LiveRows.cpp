#include "app/console/LiveRows.h"

#include <utility>

namespace {

// The redraw keys: the whole block's are negative, a row's are its generation's span plus its
// line. Generations wrap long before the keys would.
constexpr int kLinesPerGeneration = 1 << 16;
constexpr int kGenerations = 1 << 14;

std::string Up(std::size_t lines) {
    return "\033[" + std::to_string(lines) + "A";
}

std::string Down(std::size_t lines) {
    return "\033[" + std::to_string(lines) + "B";
}

}  // namespace

CLiveRows::CLiveRows(COutputQueue& output, OutputStream stream, bool otherOnTerminal, Lines lines)
    : m_output(output),
      m_stream(stream),
      m_otherOnTerminal(otherOnTerminal),
      m_lines(std::move(lines)) {}

void CLiveRows::Show() {
    m_shown = true;
    m_output.Text(m_stream, DrawOver(0));
}

void CLiveRows::Leave() {
    DrawAgain();
    m_shown = false;
    m_drawn.clear();
}

void CLiveRows::DrawAgain() {
    if (!m_shown) {
        return;
    }
    std::string bytes = MoveToTop();
    bytes += DrawOver(0);
    m_output.Text(m_stream, std::move(bytes));
}

void CLiveRows::Resized() {
    if (!m_shown) {
        return;
    }
    if (m_rowsSinceWhole) {
        m_generation = (m_generation + 1) % kGenerations;
        m_rowsSinceWhole = false;
    }
    const std::size_t before = m_drawn.size();
    std::string bytes = MoveToTop();
    bytes += DrawOver(0);
    if (m_drawn.size() != before) {
        // A newer drawing would move up by this one's lines, which it would never have drawn.
        m_output.Text(m_stream, std::move(bytes));
        return;
    }
    m_output.Redraw(m_stream, WholeKey(), std::move(bytes));
}

void CLiveRows::RedrawLine(std::size_t line, const std::string& text) {
    if (!m_shown || line >= m_drawn.size() || m_drawn[line] == text) {
        return;
    }
    // Up to the line, the line, and back down below the block.
    const std::size_t up = m_drawn.size() - line;
    std::string bytes = Up(up) + "\r" + text + "\033[K" + Down(up) + "\r";
    if (line < kLinesPerGeneration) {
        m_output.Redraw(m_stream, RowKey(line), std::move(bytes));
        m_rowsSinceWhole = true;
    } else {
        m_output.Text(m_stream, std::move(bytes));  // no key of its own: never replaced
    }
    m_drawn[line] = text;
}

void CLiveRows::Update() {
    if (!m_shown) {
        return;
    }
    const std::vector<std::string> lines = m_lines();
    if (lines.size() != m_drawn.size()) {
        DrawAgain();
        return;
    }
    for (std::size_t line = 0; line < lines.size(); ++line) {
        RedrawLine(line, lines[line]);
    }
}

void CLiveRows::Above(OutputStream stream, const std::string& text, LineKind kind) {
    const bool onBlock = m_shown && (stream == m_stream || m_otherOnTerminal);
    std::string line = text + (onBlock ? "\033[K" : "") + "\n";
    if (!onBlock) {
        Post(stream, std::move(line), kind);
    } else if (stream == m_stream) {
        // One piece: a trace line left out takes the block's drawing with it, and the block
        // stays as it was.
        std::string bytes = MoveToTop() + line;
        bytes += DrawOver(1);
        Post(stream, std::move(bytes), kind);
    } else {
        m_output.Text(m_stream, MoveToTop());
        Post(stream, std::move(line), kind);
        m_output.Text(m_stream, DrawOver(1));
    }
}

std::string CLiveRows::DrawOver(std::size_t above) {
    const std::size_t before = m_drawn.size();
    m_drawn = m_lines();
    std::string out;
    for (const std::string& line : m_drawn) {
        out += "\r" + line + "\033[K\n";
    }
    // What the block held below its lines now is cleared, and the cursor goes back below them.
    const std::size_t taken = above + m_drawn.size();
    if (taken < before) {
        for (std::size_t line = taken; line < before; ++line) {
            out += "\r\033[K\n";
        }
        out += Up(before - taken) + "\r";
    }
    return out;
}

std::string CLiveRows::MoveToTop() const {
    // No lines drawn: the cursor is at the block's top already.
    return m_drawn.empty() ? std::string("\r") : Up(m_drawn.size()) + "\r";
}

void CLiveRows::Post(OutputStream stream, std::string bytes, LineKind kind) {
    if (kind == LineKind::kTrace) {
        m_output.Trace(stream, std::move(bytes));
    } else {
        m_output.Text(stream, std::move(bytes));
    }
}

int CLiveRows::RowKey(std::size_t line) const {
    return m_generation * kLinesPerGeneration + static_cast<int>(line);
}

int CLiveRows::WholeKey() const {
    return -1 - m_generation;
}

// The console's output, written on a thread of its own: a run posts what it shows and goes on at
// once, whatever holds up the writing (a terminal stopped with Ctrl-S, a pipe nobody reads, an
// ssh session that stalls). A device waits for its next block only so long before it gives up.
//
// What is posted is written in order, standard output and error alike, so that the two keep
// their order in one file. Three kinds of text:
// - texts (status lines, messages, explanations, the summary, JSON): never dropped;
// - trace lines: dropped only while more than a bound is waiting (a reader that never reads),
//   and then counted, the count written where they would have been;
// - redraws of a live line: a newer one replaces one not yet written, and they are written at
//   most every redraw interval, so that the newest state wins.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

enum class OutputStream { kOut, kErr };

class COutputQueue {
  public:
    // Writes the bytes to the stream, waiting as long as it takes; false when the stream takes
    // no more (what follows for it is dropped).
    using Writer = std::function<bool(OutputStream stream, const std::string& bytes)>;
    struct Limits {
        std::size_t bytes = 8 * 1024 * 1024;  // waiting beyond this, trace lines are dropped
        std::chrono::milliseconds redrawInterval{100};
    };

    explicit COutputQueue(Writer writer, Limits limits);
    explicit COutputQueue(Writer writer) : COutputQueue(std::move(writer), Limits{}) {}
    ~COutputQueue();  // writes what is waiting, then ends its thread
    COutputQueue(const COutputQueue&) = delete;
    COutputQueue& operator=(const COutputQueue&) = delete;

    // None of these waits for the writing.
    void Text(OutputStream stream, std::string bytes);
    void Trace(OutputStream stream, std::string bytes);
    // A drawing of the live line `key` (a display may have several, one per device).
    void Redraw(OutputStream stream, int key, std::string bytes);

    // Returns once everything posted before has been written, or its stream has failed.
    void Drain();

    // Trace lines dropped so far.
    std::size_t DroppedTraces() const;

    // The line that stands for `count` dropped trace lines.
    static std::string DroppedLine(std::size_t count);

  private:
    enum class Kind { kText, kTrace, kRedraw };
    struct Item {
        OutputStream stream;
        Kind kind;
        int key;
        std::string bytes;
    };

    // Under m_mutex.
    void Post(Item item);
    void NoteDropped();
    bool OnlyRedrawsWaiting() const;

    void Serve();

    const Writer m_writer;
    const Limits m_limits;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Item> m_items;
    std::size_t m_waitingBytes = 0;
    std::size_t m_droppedNow = 0;    // dropped since the last count was posted
    std::size_t m_droppedTotal = 0;  // dropped in all
    OutputStream m_droppedStream = OutputStream::kOut;
    bool m_writing = false;  // the thread is writing a batch taken from m_items
    int m_draining = 0;      // callers of Drain waiting: redraws wait for no interval
    bool m_stopping = false;
    bool m_failed[2] = {false, false};
    bool m_redrawn = false;  // a redraw was written, at m_lastRedraw
    std::chrono::steady_clock::time_point m_lastRedraw{};
    std::thread m_thread;
};

// The program's one queue for standard output and error, started at its first use. The display
// classes post to it; nothing on a run's thread writes to those streams itself.
COutputQueue& ConsoleOutput();
// stderr as kErr, any other as kOut.
OutputStream StreamOf(std::FILE* stream);
// Waits for the console's output to be written; nothing when nothing was ever posted. Call before
// the program ends, with no interrupt handler set, so that Ctrl-C still ends a program whose
// output cannot be written.
void DrainConsoleOutput();

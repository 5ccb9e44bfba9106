#include "app/console/OutputQueue.h"

#include <atomic>
#include <utility>
#include <vector>

#include "platform/console.h"

namespace {

std::size_t Index(OutputStream stream) {
    return stream == OutputStream::kErr ? 1 : 0;
}

}  // namespace

COutputQueue::COutputQueue(Writer writer, Limits limits)
    : m_writer(std::move(writer)), m_limits(limits), m_thread([this] { Serve(); }) {}

COutputQueue::~COutputQueue() {
    {
        std::lock_guard lock(m_mutex);
        NoteDropped();
        m_stopping = true;
    }
    m_changed.notify_all();
    m_thread.join();
}

std::string COutputQueue::DroppedLine(std::size_t count) {
    std::string line = "(";
    line += std::to_string(count);
    line += " trace lines left out here: the output was not being read)\n";
    return line;
}

void COutputQueue::Text(OutputStream stream, std::string bytes) {
    if (bytes.empty()) {
        return;
    }
    {
        std::lock_guard lock(m_mutex);
        Post({stream, Kind::kText, 0, std::move(bytes)});
    }
    m_changed.notify_all();
}

void COutputQueue::Trace(OutputStream stream, std::string bytes) {
    {
        std::lock_guard lock(m_mutex);
        if (m_waitingBytes + bytes.size() > m_limits.bytes) {
            if (m_droppedNow > 0 && m_droppedStream != stream) {
                NoteDropped();
            }
            ++m_droppedNow;
            ++m_droppedTotal;
            m_droppedStream = stream;
            return;
        }
        Post({stream, Kind::kTrace, 0, std::move(bytes)});
    }
    m_changed.notify_all();
}

void COutputQueue::Redraw(OutputStream stream, int key, std::string bytes) {
    {
        std::lock_guard lock(m_mutex);
        // The redraws after the last other text are drawings of the state as it is now: a newer
        // one of the same line takes the place of the older.
        for (auto it = m_items.rbegin(); it != m_items.rend() && it->kind == Kind::kRedraw; ++it) {
            if (it->stream == stream && it->key == key) {
                m_waitingBytes -= it->bytes.size();
                m_waitingBytes += bytes.size();
                it->bytes = std::move(bytes);
                return;
            }
        }
        Post({stream, Kind::kRedraw, key, std::move(bytes)});
    }
    m_changed.notify_all();
}

void COutputQueue::Post(Item item) {
    if (m_failed[Index(item.stream)]) {
        return;
    }
    // Trace lines left out stand where they were.
    NoteDropped();
    m_waitingBytes += item.bytes.size();
    m_items.push_back(std::move(item));
}

void COutputQueue::NoteDropped() {
    if (m_droppedNow == 0) {
        return;
    }
    const std::size_t count = m_droppedNow;
    m_droppedNow = 0;
    if (!m_failed[Index(m_droppedStream)]) {
        std::string line = DroppedLine(count);
        m_waitingBytes += line.size();
        m_items.push_back({m_droppedStream, Kind::kText, 0, std::move(line)});
    }
}

bool COutputQueue::OnlyRedrawsWaiting() const {
    for (const Item& item : m_items) {
        if (item.kind != Kind::kRedraw) {
            return false;
        }
    }
    return true;
}

void COutputQueue::Drain() {
    std::unique_lock lock(m_mutex);
    NoteDropped();
    ++m_draining;
    m_changed.notify_all();
    m_changed.wait(lock, [&] { return m_items.empty() && !m_writing; });
    --m_draining;
}

std::size_t COutputQueue::DroppedTraces() const {
    std::lock_guard lock(m_mutex);
    return m_droppedTotal;
}

void COutputQueue::Serve() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [&] { return m_stopping || !m_items.empty(); });
        if (m_items.empty()) {
            return;  // stopping, and all is written
        }
        // A redraw with nothing behind it waits for its turn; a newer one may replace it
        // meanwhile. Any other text takes it along at once, since what follows may build on it.
        if (m_redrawn && OnlyRedrawsWaiting() && m_draining == 0 && !m_stopping) {
            const auto due = m_lastRedraw + m_limits.redrawInterval;
            if (std::chrono::steady_clock::now() < due) {
                m_changed.wait_until(lock, due, [&] {
                    return m_stopping || m_draining > 0 || !OnlyRedrawsWaiting();
                });
                continue;
            }
        }
        std::deque<Item> batch;
        batch.swap(m_items);
        m_waitingBytes = 0;
        m_writing = true;
        const bool failed[2] = {m_failed[0], m_failed[1]};
        lock.unlock();

        // Consecutive texts of one stream go out in one write.
        bool redrawn = false;
        bool nowFailed[2] = {failed[0], failed[1]};
        std::string run;
        OutputStream runStream = OutputStream::kOut;
        const auto flush = [&] {
            if (!run.empty() && !nowFailed[Index(runStream)] && !m_writer(runStream, run)) {
                nowFailed[Index(runStream)] = true;
            }
            run.clear();
        };
        for (Item& item : batch) {
            if (item.stream != runStream) {
                flush();
                runStream = item.stream;
            }
            redrawn = redrawn || item.kind == Kind::kRedraw;
            run += item.bytes;
        }
        flush();

        lock.lock();
        m_writing = false;
        m_failed[0] = nowFailed[0];
        m_failed[1] = nowFailed[1];
        if (redrawn) {
            m_redrawn = true;
            m_lastRedraw = std::chrono::steady_clock::now();
        }
        m_changed.notify_all();
    }
}

namespace {

std::atomic<COutputQueue*> g_console{nullptr};

}  // namespace

COutputQueue& ConsoleOutput() {
    static COutputQueue* const queue = [] {
        // Whatever went through stdio before goes first: from here on the streams' files are
        // written past it.
        std::fflush(stdout);
        std::fflush(stderr);
        // Never destroyed: its thread may be held in a write to the very end.
        auto* made = new COutputQueue([](OutputStream stream, const std::string& bytes) {
            return qplat::WriteText(stream == OutputStream::kErr ? stderr : stdout, bytes.data(),
                                    bytes.size());
        });
        g_console = made;
        return made;
    }();
    return *queue;
}

OutputStream StreamOf(std::FILE* stream) {
    return stream == stderr ? OutputStream::kErr : OutputStream::kOut;
}

void DrainConsoleOutput() {
    if (COutputQueue* queue = g_console.load()) {
        queue->Drain();
    }
}

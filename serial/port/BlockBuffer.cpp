/*
 * Keeps a byte queue as a linked chain of heap blocks: data enters at the tail, through Append or
 * through Reserve followed by Commit, and leaves at the head through Take. Each block's unread
 * bytes lie between its read and write positions, and m_size holds the total over the chain.
 * Append, Reserve, Commit, Take and PeekFront do not lock, so threads sharing a buffer must
 * bracket them with Lock and Unlock; Size locks by itself.
 */
#include "serial/port/BlockBuffer.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

namespace {

constexpr DWORD kRetainFactor = 4;  // an emptied last block up to 4 x the minimum stays for reuse
// One hook serves all buffers, beyond the reach of any single buffer's lock, hence the atomic.
std::atomic<CBlockBuffer::AllocationHook> g_allocationHook{nullptr};

}  // namespace

CBlockBuffer::CBlockBuffer() : m_head(nullptr), m_tail(nullptr), m_size(0), m_minBlockSize(1024) {
    InitializeCriticalSection(&m_lock);
}

CBlockBuffer::~CBlockBuffer() {
    FreeChain();
    DeleteCriticalSection(&m_lock);
}

void CBlockBuffer::SetAllocationHook(AllocationHook hook) {
    g_allocationHook.store(hook);
}

DWORD CBlockBuffer::Size() {
    Lock();
    DWORD size = m_size;
    Unlock();
    return size;
}

void CBlockBuffer::Lock() {
    EnterCriticalSection(&m_lock);
}

void CBlockBuffer::Unlock() {
    LeaveCriticalSection(&m_lock);
}

// Header and data share one allocation. A hook that returns false has the same effect as exhausted
// memory: the result is null.
BufferBlock* CBlockBuffer::NewBlock(DWORD capacity) {
    const std::size_t bytes = sizeof(BufferBlock) + static_cast<std::size_t>(capacity);
    AllocationHook hook = g_allocationHook.load();
    if (hook != nullptr && !hook(bytes)) {
        return nullptr;
    }
    void* memory = ::operator new(bytes, std::nothrow);
    if (memory == nullptr) {
        return nullptr;
    }
    auto* block = static_cast<BufferBlock*>(memory);
    block->readPos = 0;
    block->writePos = 0;
    block->capacity = capacity;
    block->next = nullptr;
    return block;
}

void CBlockBuffer::FreeBlock(BufferBlock* block) {
    ::operator delete(block);
}

void CBlockBuffer::LinkAtTail(BufferBlock* block) {
    if (m_tail == nullptr) {
        m_head = block;
    } else {
        m_tail->next = block;
    }
    m_tail = block;
}

void CBlockBuffer::FreeChain() {
    BufferBlock* block = m_head;
    while (block != nullptr) {
        BufferBlock* next = block->next;
        FreeBlock(block);
        block = next;
    }
    m_head = m_tail = nullptr;
    m_size = 0;
}

void CBlockBuffer::Append(const void* data, DWORD n) {
    const auto* bytes = static_cast<const BYTE*>(data);
    DWORD room = (m_tail != nullptr) ? m_tail->FreeRoom() : 0;
    DWORD k = 0;
    // Fills the tail first. With 200 bytes free, a 1500-byte append puts 200 there and 1300 in a
    // new block; if that block can't be had, only the 200 are kept and counted.
    if (room > 0 && n > 0) {
        k = std::min(n, room);
        std::memcpy(m_tail->Data() + m_tail->writePos, bytes, k);
        m_tail->writePos += k;
    }
    DWORD stored = k;
    if (n - k > 0) {
        // Sized for the whole call, so that a run of equal appends keeps to one block each.
        BufferBlock* block = NewBlock(std::max(n, m_minBlockSize));
        if (block != nullptr) {
            std::memcpy(block->Data(), bytes + k, n - k);
            block->writePos = n - k;
            LinkAtTail(block);
            stored = n;
        }
    }
    m_size += stored;
}

// The bytes count only once Commit is called. No Append or Take may come between the two, since
// either can move the write position or change the tail.
BYTE* CBlockBuffer::Reserve(DWORD n) {
    if (m_tail != nullptr && m_tail->FreeRoom() > n) {
        return m_tail->Data() + m_tail->writePos;
    }
    BufferBlock* block = NewBlock(std::max(n, m_minBlockSize));
    if (block == nullptr) {
        return nullptr;
    }
    LinkAtTail(block);
    return block->Data();
}

DWORD CBlockBuffer::Commit(DWORD n) {
    // Checked against the free room, not just the capacity: counting bytes beyond the block's end
    // would hand out memory that is not the buffer's.
    if (m_tail == nullptr || n > m_tail->FreeRoom()) {
        return 0;
    }
    m_tail->writePos += n;
    m_size += n;
    return n;
}

// Taking 10 bytes from blocks holding 6 and 8 empties and frees the first, then advances the
// second's read position by 4. A null dst discards the bytes instead of copying them.
DWORD CBlockBuffer::Take(void* dst, DWORD n) {
    DWORD taken = 0;
    if (n == 0) {
        return 0;
    }
    auto* out = static_cast<BYTE*>(dst);
    BufferBlock* block = m_head;
    while (block != nullptr) {
        const DWORD unread = block->Unread();
        const DWORD k = std::min(n - taken, unread);
        if (out != nullptr && k > 0) {
            std::memcpy(out + taken, block->Data() + block->readPos, k);
        }
        BufferBlock* next = block->next;
        if (k < unread) {
            block->readPos += k;
        } else if (next == nullptr && block->capacity <= kRetainFactor * m_minBlockSize) {
            // Rewinding makes the whole capacity free again, sparing an allocation on the next
            // write.
            block->readPos = block->writePos = 0;
        } else {
            FreeBlock(block);
            m_head = next;
            if (next == nullptr) {
                m_tail = nullptr;
            }
        }
        m_size -= k;
        taken += k;
        if (taken >= n) {
            break;
        }
        block = next;
    }
    return taken;
}

// Covers the first block only, so the length can be less than Size(). A kept, emptied block gives
// a non-null pointer with length 0.
BYTE* CBlockBuffer::PeekFront(DWORD* length) {
    if (m_head == nullptr) {
        if (length != nullptr) {
            *length = 0;
        }
        return nullptr;
    }
    if (length != nullptr) {
        *length = m_head->Unread();
    }
    return m_head->Data() + m_head->readPos;
}

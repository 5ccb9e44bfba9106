// CBlockBuffer: a byte queue kept as a singly linked chain of heap blocks. Bytes are added at the
// tail and taken from the head. The port reads straight into the tail (Reserve + Commit) and, when
// overlapped, writes straight out of the head (PeekFront + Take).
#pragma once

#include <cstddef>

#include "platform/windows.h"

// One heap allocation: this header immediately followed by `capacity` data bytes.
// 0 <= readPos <= writePos <= capacity.
struct BufferBlock {
    DWORD readPos;
    DWORD writePos;
    DWORD capacity;
    BufferBlock* next;

    BYTE* Data() { return reinterpret_cast<BYTE*>(this + 1); }
    const BYTE* Data() const { return reinterpret_cast<const BYTE*>(this + 1); }
    DWORD Unread() const { return writePos - readPos; }
    DWORD FreeRoom() const { return capacity - writePos; }
};

class CBlockBuffer {
  public:
    // Decides whether a block allocation of `bytes` (header included) may go ahead; returning
    // false makes it fail as if the heap were exhausted. Null (the default) lets every one through.
    using AllocationHook = bool (*)(std::size_t bytes);

    // Holds the buffer's lock for its own lifetime, so that every exit path, an exception
    // included, leaves the lock.
    class CScopedLock {
      public:
        explicit CScopedLock(CBlockBuffer& buffer) : m_buffer(buffer) { m_buffer.Lock(); }
        ~CScopedLock() { m_buffer.Unlock(); }
        CScopedLock(const CScopedLock&) = delete;
        CScopedLock& operator=(const CScopedLock&) = delete;

      private:
        CBlockBuffer& m_buffer;
    };

    CBlockBuffer();
    virtual ~CBlockBuffer();
    CBlockBuffer(const CBlockBuffer&) = delete;
    CBlockBuffer& operator=(const CBlockBuffer&) = delete;

    // Takes the lock by itself.
    DWORD Size();

    void Lock();
    void Unlock();

    // The operations below expect the caller to hold the lock.

    // Copies n bytes in at the tail. When a needed block cannot be allocated, only the bytes that
    // fitted into the tail are stored and counted.
    void Append(const void* data, DWORD n);
    // At least n writable contiguous bytes at the tail, or null when no block could be allocated.
    // Nothing is counted until Commit.
    BYTE* Reserve(DWORD n);
    // Counts n bytes just written at the reserved place; 0 (and no change) when they cannot have
    // fitted into the tail block.
    DWORD Commit(DWORD n);
    // Moves up to n bytes from the head into dst, or discards them when dst is null.
    DWORD Take(void* dst, DWORD n);
    // The unread bytes of the first block; length 0 (and null) when the chain is empty.
    BYTE* PeekFront(DWORD* length);

    // Observers of the chain, for callers that tune block use.
    const BufferBlock* GetHead() const { return m_head; }
    const BufferBlock* GetTail() const { return m_tail; }
    DWORD GetMinBlockSize() const { return m_minBlockSize; }

    // Affects every buffer; meant for tests of the allocation-failure paths.
    static void SetAllocationHook(AllocationHook hook);

  private:
    BufferBlock* NewBlock(DWORD capacity);
    static void FreeBlock(BufferBlock* block);
    void LinkAtTail(BufferBlock* block);
    void FreeChain();

    BufferBlock* m_head;
    BufferBlock* m_tail;
    DWORD m_size;
    DWORD m_minBlockSize;
    CRITICAL_SECTION m_lock;
};

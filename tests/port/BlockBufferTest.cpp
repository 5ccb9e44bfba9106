/*
 * Exercises the block-chained byte buffer from three sides: exact chain layouts after short
 * scripts of calls, single behaviours such as failed allocation and lock release, and long random
 * runs compared with a byte queue. A chain is copied into plain shapes and printed as text, so one
 * string comparison covers positions, capacities and block count. The fixture installs a
 * process-wide allocation hook whose static counters the tests read and set, so these tests cannot
 * share a process in parallel. Inside a test the order is lock, operate, then inspect the chain
 * through its head.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "serial/port/BlockBuffer.h"

namespace {

// The i >> 8 term keeps the pattern from repeating every 256 bytes, which i * 7 alone would do.
// With seed 0, byte 0 is 0, byte 256 is 1 and byte 1024 is 4, so data taken from the wrong block
// or offset shows up in a comparison.
std::vector<BYTE> Pattern(DWORD n, BYTE seed = 0) {
    std::vector<BYTE> bytes(n);
    for (DWORD i = 0; i < n; ++i) {
        bytes[i] = static_cast<BYTE>(seed + i * 7 + (i >> 8));
    }
    return bytes;
}

// A copy of one block's bookkeeping. It holds no pointer into the buffer, so it stays valid after
// the block is freed.
struct BlockShape {
    DWORD readPos;
    DWORD writePos;
    DWORD capacity;
};

// Walks the next links from the head without locking, so the caller must make sure that no other
// thread changes the buffer meanwhile.
std::vector<BlockShape> Chain(const CBlockBuffer& buffer) {
    std::vector<BlockShape> shapes;
    for (const BufferBlock* b = buffer.GetHead(); b != nullptr; b = b->next) {
        shapes.push_back({b->readPos, b->writePos, b->capacity});
    }
    return shapes;
}

// Writes each block as [readPos,writePos/capacity] in chain order. An empty chain gives an empty
// string, which is how the cases below tell "no block" from a retained empty block such as
// [0,0/1024].
std::string Describe(const std::vector<BlockShape>& chain) {
    std::string text;
    for (const BlockShape& b : chain) {
        // Appended piece by piece: GCC 12 at -O3 sees a false overlap in "[" + std::string.
        text += '[';
        text += std::to_string(b.readPos);
        text += ',';
        text += std::to_string(b.writePos);
        text += '/';
        text += std::to_string(b.capacity);
        text += ']';
    }
    return text;
}

// Counts and optionally refuses block allocations.
struct AllocationGate {
    // Refused requests are counted too, because the index is taken before the decision.
    static inline int allocations = 0;
    static inline int refuseFrom = -1;  // refuse the allocation with this index and all after
    // Returning false makes the buffer's allocation fail. A negative refuseFrom lets everything
    // through; with refuseFrom 1, index 0 passes and 1, 2 and so on are refused.
    static bool Hook(std::size_t) {
        const int index = allocations++;
        return refuseFrom < 0 || index < refuseFrom;
    }
};

class BlockBufferTest : public ::testing::Test {
  protected:
    // The counters are static and outlive a test, so they are reset before the hook is installed;
    // otherwise a refusal set by one test would carry over into the next.
    void SetUp() override {
        AllocationGate::allocations = 0;
        AllocationGate::refuseFrom = -1;
        CBlockBuffer::SetAllocationHook(&AllocationGate::Hook);
    }
    // The hook is static state of the buffer class, so it is removed again for buffers used
    // outside this fixture.
    void TearDown() override { CBlockBuffer::SetAllocationHook(nullptr); }
};

// Each case runs a few steps on a fresh buffer and states the chain, Size and the result of the
// last step that has one.
struct ChainCase {
    const char* name;
    std::function<DWORD(CBlockBuffer&)> steps;
    DWORD result;
    DWORD size;
    std::string chain;
    // Hook calls made during the steps, which tells reuse of a block from freeing it and
    // allocating another of the same shape.
    int allocations;
};

TEST_F(BlockBufferTest, ChainCases) {
    const std::vector<BYTE> data = Pattern(20000);
    const ChainCase cases[] = {
        {"new buffer, Take 100", [](CBlockBuffer& b) { return b.Take(nullptr, 100); }, 0, 0, "", 0},
        {"Append 10",
         [&](CBlockBuffer& b) {
             b.Append(data.data(), 10);
             return 0u;
         },
         0, 10, "[0,10/1024]", 1},
        {"Append 3000 to empty",
         [&](CBlockBuffer& b) {
             b.Append(data.data(), 3000);
             return 0u;
         },
         0, 3000, "[0,3000/3000]", 1},
        {"Append 3000 with 1000 free in the tail",
         [&](CBlockBuffer& b) {
             b.Append(data.data(), 24);
             // 1000 bytes fill the first block and 2000 go to a new one. That block's capacity is
             // 3000, the size of the whole request and not of the remainder.
             b.Append(data.data(), 3000);
             return 0u;
         },
         0, 3024, "[0,1024/1024][0,2000/3000]", 2},
        {"Reserve 100 with exactly 100 free links a new block",
         [&](CBlockBuffer& b) {
             b.Append(data.data(), 924);
             // An exact fit is not enough: 924 + 100 equals the capacity of 1024, and Reserve
             // still links a new block. The tail serves only requests smaller than its free room,
             // as the next case shows with 99.
             return b.Reserve(100) == b.GetTail()->Data() ? 1u : 0u;
         },
         1, 924, "[0,924/1024][0,0/1024]", 2},
        {"Reserve 99 with 100 free uses the tail",
         [&](CBlockBuffer& b) {
             b.Append(data.data(), 924);
             return b.Reserve(99) == b.GetTail()->Data() + 924 ? 1u : 0u;
         },
         1, 924, "[0,924/1024]", 1},
        {"Reserve 2000 on empty",
         [](CBlockBuffer& b) { return b.Reserve(2000) != nullptr ? 1u : 0u; }, 1, 0, "[0,0/2000]",
         1},
        {"Reserve then Commit",
         [](CBlockBuffer& b) {
             b.Reserve(50);
             return b.Commit(40);
         },
         40, 40, "[0,40/1024]", 1},
        {"Commit 0",
         [](CBlockBuffer& b) {
             b.Reserve(50);
             return b.Commit(0);
         },
         0, 0, "[0,0/1024]", 1},
        {"Commit with no block", [](CBlockBuffer& b) { return b.Commit(0); }, 0, 0, "", 0},
        {"Commit beyond the free room is refused",
         [&](CBlockBuffer& b) {
             b.Append(data.data(), 1000);
             // Only 24 bytes are free. The commit is refused as a whole, not cut down to 24, so
             // the result is 0 and the size stays 1000.
             return b.Commit(100);
         },
         0, 1000, "[0,1000/1024]", 1},
        {"Commit beyond the capacity is refused",
         [](CBlockBuffer& b) {
             b.Reserve(10);
             return b.Commit(1025);
         },
         0, 0, "[0,0/1024]", 1},
        {"Take all of a sole 1024 block retains it",
         [&](CBlockBuffer& b) {
             b.Append(data.data(), 1024);
             return b.Take(nullptr, 1024);
         },
         1024, 0, "[0,0/1024]", 1},
        {"retained block is reused by the next Append",
         [&](CBlockBuffer& b) {
             b.Append(data.data(), 1024);
             b.Take(nullptr, 1024);
             b.Append(data.data(), 10);
             return 0u;
         },
         0, 10, "[0,10/1024]", 1},
        {"Take all of a sole 4096 block retains it",
         [&](CBlockBuffer& b) {
             b.Append(data.data(), 4096);
             // Asking for more than is held still counts as emptying the block. At 4096 bytes it
             // is retained with its positions back at 0, while the 10000 block in the next case is
             // freed.
             return b.Take(nullptr, 5000);
         },
         4096, 0, "[0,0/4096]", 1},
        {"Take all of a sole 10000 block frees it",
         [&](CBlockBuffer& b) {
             b.Append(data.data(), 10000);
             return b.Take(nullptr, 10000);
         },
         10000, 0, "", 1},
        {"emptying the first of two blocks frees it",
         [&](CBlockBuffer& b) {
             b.Append(data.data(), 1024);
             b.Append(data.data(), 5);
             // Retention applies to a sole block. Here a second block follows, so the emptied
             // first one goes even though its capacity is just 1024.
             return b.Take(nullptr, 1024);
         },
         1024, 5, "[0,5/1024]", 2},
        {"Take across blocks stops inside the second",
         [&](CBlockBuffer& b) {
             b.Append(data.data(), 300);
             b.Append(data.data(), 3000);  // 724 fill the first block, 2276 go to a new one
             // The first block gives its 1024 bytes and is freed; the other 76 come from the
             // second, leaving 2276 - 76 = 2200.
             return b.Take(nullptr, 1100);
         },
         1100, 2200, "[76,2276/3000]", 2},
        {"Take more than held",
         [&](CBlockBuffer& b) {
             b.Append(data.data(), 30);
             return b.Take(nullptr, 100);
         },
         30, 0, "[0,0/1024]", 1},
        {"empty block left by Reserve is passed and freed",
         [&](CBlockBuffer& b) {
             b.Append(data.data(), 1000);
             b.Reserve(100);   // new block, nothing stored
             b.Reserve(2000);  // the empty one stays in front of a newer one
             b.Commit(5);
             // 1000 bytes come from the first block, none from the empty middle one and 5 from the
             // last. Take must step over a block with nothing unread instead of treating it as the
             // end of the data.
             return b.Take(nullptr, 1005);
         },
         1005, 0, "[0,0/2000]", 3},
        {"Take 0 touches nothing",
         [&](CBlockBuffer& b) {
             b.Append(data.data(), 1024);
             b.Take(nullptr, 1024);
             // The retained block is already empty here, so this checks that a zero request does
             // not free it.
             return b.Take(nullptr, 0);
         },
         0, 0, "[0,0/1024]", 1},
    };
    for (const ChainCase& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs once for the whole table, so the count has to restart for each case.
        AllocationGate::allocations = 0;
        CBlockBuffer buffer;
        buffer.Lock();
        const DWORD result = c.steps(buffer);
        buffer.Unlock();
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(buffer.Size(), c.size);
        EXPECT_EQ(Describe(Chain(buffer)), c.chain);
        EXPECT_EQ(AllocationGate::allocations, c.allocations);
        // Head and tail must be null together; a stale tail after the last block was freed would
        // be written to by the next Append.
        EXPECT_EQ(buffer.GetHead() == nullptr, buffer.GetTail() == nullptr);
    }
}

TEST_F(BlockBufferTest, BytesComeOutInOrderAndPeekShowsTheFirstBlock) {
    CBlockBuffer buffer;
    CBlockBuffer::CScopedLock lock(buffer);
    const std::vector<BYTE> data = Pattern(5000, 3);
    // Starts at a value other than 0 to prove that PeekFront writes the length even when it
    // returns null.
    DWORD length = 99;
    EXPECT_EQ(buffer.PeekFront(&length), nullptr);
    EXPECT_EQ(length, 0u);

    buffer.Append(data.data(), 300);
    // 724 of these bytes complete the first block and 3976 go to a second, so the peek below sees
    // 1024 bytes and not 5000.
    buffer.Append(data.data() + 300, 4700);
    const BYTE* front = buffer.PeekFront(&length);
    ASSERT_EQ(length, 1024u);
    EXPECT_EQ(std::memcmp(front, data.data(), 1024), 0);

    std::vector<BYTE> out(5000);
    EXPECT_EQ(buffer.Take(out.data(), 10), 10u);
    front = buffer.PeekFront(&length);
    EXPECT_EQ(length, 1014u);
    EXPECT_EQ(front[0], data[10]);
    // Continues at offset 10 and crosses the block boundary; 5000 - 10 = 4990 bytes are left,
    // however many are asked for.
    EXPECT_EQ(buffer.Take(out.data() + 10, 6000), 4990u);
    EXPECT_EQ(out, data);
}

TEST_F(BlockBufferTest, FailedAllocationStoresOnlyWhatHasAPlace) {
    const std::vector<BYTE> data = Pattern(3000);
    CBlockBuffer buffer;
    CBlockBuffer::CScopedLock lock(buffer);
    buffer.Append(data.data(), 1000);  // one block of 1024
    // Sets the limit to the next index, so the block already allocated stays and every later
    // request in this test is refused.
    AllocationGate::refuseFrom = AllocationGate::allocations;

    buffer.Append(data.data() + 1000, 2000);  // 24 fit, the block for the rest fails
    EXPECT_EQ(buffer.Size(), 1024u);
    EXPECT_EQ(Describe(Chain(buffer)), "[0,1024/1024]");

    EXPECT_EQ(buffer.Reserve(10), nullptr);
    // The failed Reserve must leave the full tail as it was: with no free room, there is nowhere
    // to commit 10 bytes.
    EXPECT_EQ(buffer.Commit(10), 0u);
    EXPECT_EQ(buffer.Size(), 1024u);

    std::vector<BYTE> out(1024);
    EXPECT_EQ(buffer.Take(out.data(), 5000), 1024u);
    EXPECT_EQ(std::memcmp(out.data(), data.data(), 1024), 0);

    // With no block at all, a refused allocation stores nothing and must not leave a half-linked
    // head.
    CBlockBuffer empty;
    CBlockBuffer::CScopedLock emptyLock(empty);
    empty.Append(data.data(), 5);
    EXPECT_EQ(empty.Size(), 0u);
    EXPECT_EQ(empty.GetHead(), nullptr);
    EXPECT_EQ(empty.Reserve(1), nullptr);
}

TEST_F(BlockBufferTest, DestroyingFreesEveryBlock) {
    // Leak checking (ASan) watches the blocks; here the chain shapes that matter are built.
    const std::vector<BYTE> data = Pattern(10000);
    {
        CBlockBuffer retained;
        // Declared after the buffer, so it is destroyed first: the lock is released while the
        // buffer still exists.
        CBlockBuffer::CScopedLock lock(retained);
        retained.Append(data.data(), 100);
        retained.Take(nullptr, 100);
        ASSERT_NE(retained.GetHead(), nullptr);
    }
    {
        CBlockBuffer several;
        CBlockBuffer::CScopedLock lock(several);
        for (int i = 0; i < 5; ++i) {
            several.Append(data.data(), 5000);
        }
        // The five appends each filled a block of their own, so this links an empty sixth. After
        // the Take, the destructor meets a partly read block, full ones and an unused one.
        several.Reserve(9000);
        several.Take(nullptr, 700);
        EXPECT_EQ(several.Size(), 25000u - 700u);
    }
}

TEST_F(BlockBufferTest, ScopedLockReleasesOnException) {
    CBlockBuffer buffer;
    try {
        CBlockBuffer::CScopedLock lock(buffer);
        throw std::runtime_error("step failed");
    } catch (const std::runtime_error&) {
    }
    // Another thread must be able to take the lock now.
    DWORD sizeSeen = 1;
    HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // A lambda passed as a thread function cannot capture, so both pointers travel through this
    // struct. It lives on this stack frame, which is why the thread is waited for before the test
    // returns.
    struct Arg {
        CBlockBuffer* buffer;
        DWORD* size;
    } arg{&buffer, &sizeSeen};
    std::uintptr_t thread = _beginthreadex(
        nullptr, 0,
        [](void* p) -> unsigned {
            auto* a = static_cast<Arg*>(p);
            *a->size = a->buffer->Size();
            return 0;
        },
        &arg, 0, nullptr);
    ASSERT_NE(thread, 0u);
    EXPECT_EQ(WaitForSingleObject(reinterpret_cast<HANDLE>(thread), 10000), WAIT_OBJECT_0);
    EXPECT_EQ(sizeSeen, 0u);
    CloseHandle(reinterpret_cast<HANDLE>(thread));
    CloseHandle(done);
}

// Mixed operations against a plain byte queue, with block-invariant checks after each step.
TEST_F(BlockBufferTest, RandomisedAgainstAByteQueue) {
    // Fixed seeds make a failing run repeatable; the trace names the seed.
    for (unsigned seed : {1u, 2u, 3u, 42u, 1234u}) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        CBlockBuffer buffer;
        std::deque<BYTE> model;
        BYTE next = 0;
        // Three scales of size: 0 to 7 for small steps inside a block, 0 to 1099 around the 1024
        // block size, and 0 to 5999 for requests that need larger blocks. Zero is possible in
        // each.
        auto sizeOf = [&](int kind) -> DWORD {
            switch (kind) {
                case 0:
                    return rng() % 8;
                case 1:
                    return rng() % 1100;
                default:
                    return rng() % 6000;
            }
        };
        CBlockBuffer::CScopedLock lock(buffer);
        for (int step = 0; step < 3000; ++step) {
            const DWORD n = sizeOf(static_cast<int>(rng() % 3));
            // Values 3 and 4 both fall to the last branch, so three operations in five remove
            // bytes. The buffer therefore runs empty often, which exercises retaining, freeing and
            // reusing blocks.
            const unsigned op = rng() % 5;
            if (op == 0) {
                std::vector<BYTE> bytes(n);
                for (BYTE& b : bytes)
                    b = next++;
                buffer.Append(bytes.data(), n);
                model.insert(model.end(), bytes.begin(), bytes.end());
            } else if (op == 1) {
                BYTE* place = buffer.Reserve(n);
                ASSERT_NE(place, nullptr);
                // Commits anything from nothing to the full reservation. Only committed bytes
                // enter the model, so an unused reservation must leave no trace in the data.
                const DWORD got = n == 0 ? 0 : rng() % (n + 1);
                for (DWORD i = 0; i < got; ++i) {
                    place[i] = next;
                    model.push_back(next++);
                }
                ASSERT_EQ(buffer.Commit(got), got);
            } else if (op == 2) {
                DWORD length = 0;
                const BYTE* front = buffer.PeekFront(&length);
                ASSERT_LE(length, model.size());
                for (DWORD i = 0; i < length; ++i) {
                    ASSERT_EQ(front[i], model[i]);
                }
                // Limited to the peeked length, so this Take stays within the first block and must
                // succeed in full.
                const DWORD k = std::min<DWORD>(length, rng() % 1025);
                ASSERT_EQ(buffer.Take(nullptr, k), k);
                model.erase(model.begin(), model.begin() + k);
            } else {
                std::vector<BYTE> out(n);
                const DWORD expected = std::min<DWORD>(n, static_cast<DWORD>(model.size()));
                ASSERT_EQ(buffer.Take(out.data(), n), expected);
                for (DWORD i = 0; i < expected; ++i) {
                    ASSERT_EQ(out[i], model[i]);
                }
                model.erase(model.begin(), model.begin() + expected);
            }
            ASSERT_EQ(buffer.Size(), model.size());
            DWORD sum = 0;
            const BufferBlock* last = nullptr;
            for (const BufferBlock* b = buffer.GetHead(); b != nullptr; b = b->next) {
                ASSERT_LE(b->readPos, b->writePos);
                ASSERT_LE(b->writePos, b->capacity);
                ASSERT_GE(b->capacity, buffer.GetMinBlockSize());
                sum += b->Unread();
                last = b;
            }
            // The walk must end at the tail; for an empty chain both are null.
            ASSERT_EQ(last, buffer.GetTail());
            ASSERT_EQ(sum, model.size());
        }
    }
}

}  // namespace

// CBlockBuffer against std::deque<uint8_t>: append n bytes, take n bytes, over a standing queue
// of 16 KiB so that blocks fill, empty and are freed as in a busy port.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <vector>

#include "serial/port/BlockBuffer.h"

namespace {

// Times three ways of passing n bytes through a queue that already holds kStanding bytes: a
// CBlockBuffer under one lock for the whole run, the same buffer locked anew for every append and
// take, and a deque with no lock. Each step takes as many bytes as it adds, so the queue is
// equally long at the start of every iteration. The difference between the first two is the price
// of locking; the held one compares with the deque on storage alone.
constexpr std::size_t kStanding = 16 * 1024;

void BM_BlockBufferHeld(benchmark::State& state) {
    const auto n = static_cast<DWORD>(state.range(0));
    std::vector<BYTE> in(n, 0x5A);
    std::vector<BYTE> out(n);
    CBlockBuffer buffer;
    CBlockBuffer::CScopedLock lock(buffer);
    std::vector<BYTE> standing(kStanding, 1);
    buffer.Append(standing.data(), kStanding);
    for (auto _ : state) {
        buffer.Append(in.data(), n);
        benchmark::DoNotOptimize(buffer.Take(out.data(), n));
    }
    // Counts each byte twice, once copied in and once out: n = 8 reports 16 bytes an iteration.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * n * 2);
}

// As the port uses it: every step takes and leaves the lock.
void BM_BlockBufferLockedPerStep(benchmark::State& state) {
    const auto n = static_cast<DWORD>(state.range(0));
    std::vector<BYTE> in(n, 0x5A);
    std::vector<BYTE> out(n);
    CBlockBuffer buffer;
    std::vector<BYTE> standing(kStanding, 1);
    {
        // This lock ends with its block, before timing starts, so the loop's own locks never nest
        // inside it.
        CBlockBuffer::CScopedLock lock(buffer);
        buffer.Append(standing.data(), kStanding);
    }
    for (auto _ : state) {
        {
            CBlockBuffer::CScopedLock lock(buffer);
            buffer.Append(in.data(), n);
        }
        CBlockBuffer::CScopedLock lock(buffer);
        benchmark::DoNotOptimize(buffer.Take(out.data(), n));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * n * 2);
}

void BM_Deque(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    std::vector<std::uint8_t> in(n, 0x5A);
    std::vector<std::uint8_t> out(n);
    std::deque<std::uint8_t> queue(kStanding, 1);
    for (auto _ : state) {
        queue.insert(queue.end(), in.begin(), in.end());
        // The copy must come before the erase, which destroys these elements.
        std::copy_n(queue.begin(), n, out.begin());
        queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(n));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * n * 2);
}

BENCHMARK(BM_BlockBufferHeld)->Arg(8)->Arg(1024);
BENCHMARK(BM_BlockBufferLockedPerStep)->Arg(8)->Arg(1024);
BENCHMARK(BM_Deque)->Arg(8)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();

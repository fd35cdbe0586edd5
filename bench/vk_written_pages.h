// What the mirror and shadow benches share: 64 CPU-visible pools of 4 MiB from BASE (8 in a smoke run), 1 % of
// their pages written between submissions (each store marking its page for a scripted write
// watch), and memcpy of those written bytes as the yardstick.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "bench_smoke.h"

namespace written_pages {

constexpr uint64_t MiB = 1ull << 20, PAGE = 4096;
constexpr uint64_t BASE = 64ull << 30;  // watched: [BASE, BASE + 1 GiB)
constexpr int POOLS_MAX = 64;
inline const int POOLS = bench_smoke() ? 8 : POOLS_MAX;  // 8 in a smoke run
constexpr uint64_t POOL_SIZE = 4 * MiB;
constexpr uint64_t STRIDE = 100;  // every 100th page written

// Writes one byte of every 100th page, shifted by the round, and marks the pages.
inline void write_round(uint64_t round, std::set<uint64_t>& marks) {
    for (uint64_t a = BASE + (round % STRIDE) * PAGE; a < BASE + POOLS * POOL_SIZE; a += STRIDE * PAGE) {
        *(volatile uint8_t*)a = (uint8_t)round;
        marks.insert(a);
    }
}

// memcpy of the same written bytes, page by page. The buffers are made once: Google Benchmark calls
// a row again for each count of iterations it tries, and faulting in 512 MiB each time was most
// of a short run.
inline void memcpy_bench(benchmark::State& st) {
    const uint64_t bytes = POOLS * POOL_SIZE;
    static std::vector<uint8_t> src(bytes, 1), dst(bytes);
    for (auto _ : st) {
        for (uint64_t a = 0; a < bytes; a += STRIDE * PAGE) memcpy(dst.data() + a, src.data() + a, PAGE);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
}

}  // namespace written_pages

// Address resolution over 256 physical pools on lavapipe (the device only backs the pools; the
// figures are the CPU's): hits in the calling thread's cache, misses that search the index under
// the shared lock, a mix of 90 % hits and 10 % misses, and beside them std::upper_bound over the
// same 256 pool starts, the bisection alone.
//
// Hits: 200 pools whose cache slots are all different. Misses: 28 pairs of pools 1 GiB apart,
// which share a slot (and no slot of the 200), resolved in turn so that each evicts the other.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "nvn/nvn_pool.h"
#include "gpu/device/vk.h"
#include "gpu/mem/vk_mem_pool.h"
#include "platform/platform.h"
#include "vk_bench_device.h"
#include "bench_smoke.h"

KEZ_BENCH_POINT("iterations");

namespace {

constexpr uint64_t GPU = 0x8000000000ull;
constexpr int HITS = 200, PAIRS = 28;

struct Setup {
    pool_t pools[HITS + 2 * PAIRS];
    std::vector<uint64_t> hit, miss, mixed, starts;
};

pool_t physical(uint64_t mem) {
    pool_t p{};
    p.magic = NVN_MAGIC_POOL;
    p.flags = NVN_MEMORY_POOL_FLAGS_PHYSICAL | NVN_MEMORY_POOL_FLAGS_CPU_NO_ACCESS;
    p.mem = (uint8_t*)mem;
    p.size = 65536;
    return p;
}

Setup* setup() {
    static Setup* s = [] {
        if (!plat_getenv_size("KEZ_FIX_ZERO")) plat_setenv("KEZ_FIX_ZERO", "0");
        bench_vk_device("vk_pool_bench");
        Setup* s = new Setup;
        int n = 0;
        // Slot ((a >> 12) ^ (a >> 21)) & 511: pool k of the hits at k * 4 MiB takes slot 2k.
        for (int k = 0; k < HITS; k++) {
            const uint64_t lo = GPU + (uint64_t)k * 0x400000;
            s->pools[n++] = physical(lo);
            s->hit.push_back(lo + 0x100);
        }
        // Pair j at 4 GiB + j * 4 MiB, address 4 KiB in: slot 2j + 1 for both of the pair.
        for (int j = 0; j < PAIRS; j++)
            for (int half = 0; half < 2; half++) {
                const uint64_t lo = GPU + 0x100000000ull + (uint64_t)half * 0x40000000 + (uint64_t)j * 0x400000;
                s->pools[n++] = physical(lo);
                s->miss.push_back(lo + 0x1000);
            }
        for (pool_t& p : s->pools)
            if (!vk_pool_init(&p)) {
                fprintf(stderr, "vk_pool_bench: pool %p refused\n", (void*)p.mem);
                exit(1);
            }
        // 900 hits and 100 misses spread evenly; the misses take the pairs in turn, A then B.
        int m = 0;
        for (int i = 0; i < 1000; i++) {
            if (i % 10 == 9) {
                const int pair = (m / 2) % PAIRS, half = m % 2;
                s->mixed.push_back(s->miss[(size_t)(2 * pair + half)]);
                m++;
            } else {
                s->mixed.push_back(s->hit[(size_t)((i * 7) % HITS)]);
            }
        }
        for (const pool_t& p : s->pools) s->starts.push_back((uint64_t)p.mem);
        std::sort(s->starts.begin(), s->starts.end());
        return s;
    }();
    return s;
}

void run(benchmark::State& state, const std::vector<uint64_t>& addrs) {
    VkMemSpan span;
    for (uint64_t a : addrs) vk_mem_resolve(a, 64, &span);  // warm the cache
    size_t i = 0, bad = 0;
    for (auto _ : state) {
        bad += !vk_mem_resolve(addrs[i], 64, &span);
        benchmark::DoNotOptimize(span);
        if (++i == addrs.size()) i = 0;
    }
    if (bad) state.SkipWithError("a range did not resolve");
}

void BM_ResolveHit(benchmark::State& state) { run(state, setup()->hit); }

void BM_ResolveMiss(benchmark::State& state) {
    // Each pair in turn, A then B: every resolution finds the other of its pair in its slot.
    std::vector<uint64_t> order;
    for (int round = 0; round < 2; round++)
        for (int j = 0; j < PAIRS; j++) order.push_back(setup()->miss[(size_t)(2 * j + round)]);
    run(state, order);
}

void BM_Resolve90PercentHits(benchmark::State& state) { run(state, setup()->mixed); }

void BM_UpperBound256(benchmark::State& state) {
    const Setup* s = setup();
    size_t i = 0;
    for (auto _ : state) {
        auto it = std::upper_bound(s->starts.begin(), s->starts.end(), s->mixed[i]);
        benchmark::DoNotOptimize(it);
        if (++i == s->mixed.size()) i = 0;
    }
}

BENCHMARK(BM_ResolveHit);
BENCHMARK(BM_ResolveMiss);
BENCHMARK(BM_Resolve90PercentHits);
BENCHMARK(BM_UpperBound256);

}  // namespace

// The graphics front end's containers: the byte-keyed hash map with 8-byte keys at 50 % and 75 %
// load beside std::unordered_map, and the pool lookup over 1000 pools from 1 to 8 threads
// beside the same reader-writer lock taken shared around nothing.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <mutex>
#include <random>
#include <unordered_map>
#include <vector>

#include "nvn/nvn_backend.h"
#include "nvn/nvn_hmap.h"
#include "nvn/nvn_pool.h"
#include "platform/platform.h"
#include "bench_smoke.h"

KEZ_BENCH_POINT("iterations");

namespace {

constexpr uint32_t CAP = 65536;

// Keys for a table of CAP slots: 50 % is CAP / 2 keys; 75 % is one key short of three quarters,
// the most that still lets a put (which tests growth first, replacements too) keep CAP slots.
struct Keys {
    std::vector<uint64_t> in, out;
    explicit Keys(uint32_t n) {
        std::mt19937_64 rng(n);
        for (uint32_t i = 0; i < n; i++) in.push_back(rng());
        for (uint32_t i = 0; i < 4096; i++) out.push_back(rng());
    }
};

uint32_t load_keys(const benchmark::State& st) { return st.range(0) == 50 ? CAP / 2 : CAP / 4 * 3 - 1; }

struct Hm {
    nvn_hmap m;
    explicit Hm(const Keys& k) {
        nvn_hm_init(&m, 8);
        for (uint64_t x : k.in) nvn_hm_put(&m, &x, (void*)(uintptr_t)(x | 1));
    }
    ~Hm() {
        free(m.keys);
        free(m.vals);
    }
};

void BM_HmapGet(benchmark::State& st) {
    Keys k(load_keys(st));
    Hm h(k);
    if (h.m.cap != CAP) st.SkipWithError("unexpected capacity");
    size_t i = 0;
    for (auto _ : st) {
        benchmark::DoNotOptimize(nvn_hm_get(&h.m, &k.in[i]));
        if (++i == k.in.size()) i = 0;
    }
}

void BM_UnorderedGet(benchmark::State& st) {
    Keys k(load_keys(st));
    std::unordered_map<uint64_t, void*> m;
    for (uint64_t x : k.in) m[x] = (void*)(uintptr_t)(x | 1);
    size_t i = 0;
    for (auto _ : st) {
        benchmark::DoNotOptimize(m.find(k.in[i]));
        if (++i == k.in.size()) i = 0;
    }
}

// A put of a new key followed by its delete keeps the load where it is; each iteration is one
// put and one delete.
void BM_HmapPutDelete(benchmark::State& st) {
    Keys k(load_keys(st));
    Hm h(k);
    size_t i = 0;
    for (auto _ : st) {
        nvn_hm_put(&h.m, &k.out[i], (void*)1);
        benchmark::DoNotOptimize(nvn_hm_del(&h.m, &k.out[i]));
        if (++i == k.out.size()) i = 0;
    }
    if (h.m.cap != CAP) st.SkipWithError("the table grew");
}

void BM_UnorderedPutDelete(benchmark::State& st) {
    Keys k(load_keys(st));
    std::unordered_map<uint64_t, void*> m;
    for (uint64_t x : k.in) m[x] = (void*)(uintptr_t)(x | 1);
    size_t i = 0;
    for (auto _ : st) {
        m[k.out[i]] = (void*)1;
        benchmark::DoNotOptimize(m.erase(k.out[i]));
        if (++i == k.out.size()) i = 0;
    }
}

// A put that replaces the value of a present key, and a delete of a present key put back.
void BM_HmapReplace(benchmark::State& st) {
    Keys k(load_keys(st));
    Hm h(k);
    size_t i = 0;
    for (auto _ : st) {
        benchmark::DoNotOptimize(nvn_hm_put(&h.m, &k.in[i], (void*)3));
        if (++i == k.in.size()) i = 0;
    }
}

void BM_UnorderedReplace(benchmark::State& st) {
    Keys k(load_keys(st));
    std::unordered_map<uint64_t, void*> m;
    for (uint64_t x : k.in) m[x] = (void*)(uintptr_t)(x | 1);
    size_t i = 0;
    for (auto _ : st) {
        m[k.in[i]] = (void*)3;
        benchmark::ClobberMemory();
        if (++i == k.in.size()) i = 0;
    }
}

void BM_HmapDeletePutBack(benchmark::State& st) {
    Keys k(load_keys(st));
    Hm h(k);
    size_t i = 0;
    for (auto _ : st) {
        void* v = nvn_hm_del(&h.m, &k.in[i]);
        nvn_hm_put(&h.m, &k.in[i], v);
        if (++i == k.in.size()) i = 0;
    }
}

void BM_UnorderedDeletePutBack(benchmark::State& st) {
    Keys k(load_keys(st));
    std::unordered_map<uint64_t, void*> m;
    for (uint64_t x : k.in) m[x] = (void*)(uintptr_t)(x | 1);
    size_t i = 0;
    for (auto _ : st) {
        auto it = m.find(k.in[i]);
        void* v = it->second;
        m.erase(it);
        m[k.in[i]] = v;
        if (++i == k.in.size()) i = 0;
    }
}


// ---- pool lookups ----

constexpr int NPOOLS = 1000;
constexpr uint64_t POOL_BYTES = 0x10000;

// 1000 pools over one host allocation, made once for every thread count.
uint8_t* pools_base() {
    static uint8_t* base;
    static std::once_flag once;
    std::call_once(once, [] {
        gfx_backend_use(&gfx_null_backend);
        base = (uint8_t*)aligned_alloc(POOL_BYTES, NPOOLS * POOL_BYTES);
        static pool_t recs[NPOOLS];
        for (int i = 0; i < NPOOLS; i++) {
            const pool_builder_t b{nullptr, base + i * POOL_BYTES, POOL_BYTES, NVN_MEMORY_POOL_FLAGS_CPU_CACHED};
            nvn_pool_initialize(&recs[i], &b);
        }
    });
    return base;
}

void BM_PoolFind(benchmark::State& st) {
    const uintptr_t base = (uintptr_t)pools_base();
    std::mt19937_64 rng(st.thread_index());
    std::vector<uintptr_t> at(4096);
    for (uintptr_t& a : at) a = base + rng() % (NPOOLS * POOL_BYTES - 64);
    size_t i = 0;
    for (auto _ : st) {
        benchmark::DoNotOptimize(nvn_pool_find(at[i], 64));
        i = (i + 1) & 4095;
    }
}

// The lock nvn_pool_find takes, shared, around nothing: what the lookup adds beyond it.
void BM_SharedLockAlone(benchmark::State& st) {
    static PlatMutex m;
    for (auto _ : st) {
        plat_mutex_lock_shared(&m);
        benchmark::ClobberMemory();
        plat_mutex_unlock_shared(&m);
    }
}

}  // namespace

BENCHMARK(BM_HmapGet)->Arg(50)->Arg(75);
BENCHMARK(BM_UnorderedGet)->Arg(50)->Arg(75);
BENCHMARK(BM_HmapReplace)->Arg(50)->Arg(75);
BENCHMARK(BM_UnorderedReplace)->Arg(50)->Arg(75);
BENCHMARK(BM_HmapPutDelete)->Arg(50)->Arg(75);
BENCHMARK(BM_UnorderedPutDelete)->Arg(50)->Arg(75);
BENCHMARK(BM_HmapDeletePutBack)->Arg(50)->Arg(75);
BENCHMARK(BM_UnorderedDeletePutBack)->Arg(50)->Arg(75);
BENCHMARK(BM_PoolFind)->Threads(1)->Threads(2)->Threads(4)->Threads(8);
BENCHMARK(BM_SharedLockAlone)->Threads(1)->Threads(2)->Threads(4)->Threads(8);

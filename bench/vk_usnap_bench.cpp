// Uniform snapshot begin on lavapipe (the copy goes to host-visible memory, so the figures are the
// CPU's): a submission of 2,000 and of 20,000 uniform binds at random 256-byte aligned places of
// an 8 MiB imported pool (64 bytes to 4 KiB each), collected, sorted, merged, resolved and copied
// into an arena, in microseconds per submission and GB/s of bytes copied; beside it a plain
// memcpy of the same number of bytes.
#include <benchmark/benchmark.h>

#include <sys/mman.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "nvn/nvn_ops.h"
#include "nvn/nvn_pool.h"
#include "platform/platform.h"
#include "gpu/mem/vk_mem_pool.h"
#include "gpu/device/vk_sync.h"
#include "gpu/replay/vk_usnap.h"
#include "bench_smoke.h"

KEZ_BENCH_POINT("KiB_copied,GB_per_s");

namespace {

constexpr uint64_t H = 0x4000000000ull;
constexpr uint64_t POOL = 8ull << 20;

void setup() {
    static bool done = [] {
        setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 0);
        vk_sync_start();
        void* p = mmap((void*)H, POOL, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (p != (void*)H) {
            fprintf(stderr, "vk_usnap_bench: no memory at %#llx\n", (unsigned long long)H);
            exit(1);
        }
        memset(p, 0x5a, POOL);
        static pool_t pool{};
        pool.magic = NVN_MAGIC_POOL;
        pool.flags = NVN_MEMORY_POOL_FLAGS_CPU_CACHED;
        pool.mem = pool.game_mem = (uint8_t*)p;
        pool.size = POOL;
        if (vk_pool_init(&pool) != 1) {
            fprintf(stderr, "vk_usnap_bench: the pool cannot be imported\n");
            exit(1);
        }
        return true;
    }();
    (void)done;
}

// n BIND_UBO records at random places, then END.
std::vector<uint64_t> binds(int n) {
    std::mt19937_64 rng(n);
    std::vector<uint64_t> w;
    for (int i = 0; i < n; i++) {
        const uint64_t size = 64 + rng() % 4033;
        const uint64_t addr = H + (rng() % ((POOL - 4096) / 256)) * 256;
        const p_bind_buf b{(int32_t)(i % 5), (int32_t)(i % 14), addr, size};
        const op_hdr h{OP_BIND_UBO, nvn_op_size(sizeof b)};
        const size_t at = w.size();
        w.resize(at + h.size / 8);
        memcpy(&w[at], &h, sizeof h);
        memcpy((uint8_t*)&w[at] + sizeof h, &b, sizeof b);
    }
    const op_hdr end{OP_END, 8};
    w.push_back(0);
    memcpy(&w.back(), &end, sizeof end);
    return w;
}

// Bytes the snapshot of those records copies.
uint64_t copied() {
    int n = 0;
    const VkUsnapReg* r = vk_usnap_regions(&n);
    uint64_t sum = 0;
    for (int i = 0; i < n; i++) sum += r[i].hi - r[i].lo;
    return sum;
}

void settle() { vk_sync_fence_wait(vk_sync_submit(nullptr, 0), ~0ull); }

void BM_SnapshotBegin(benchmark::State& state) {
    setup();
    const std::vector<uint64_t> w = binds((int)state.range(0));
    const uint64_t h = (uint64_t)(uintptr_t)w.data();
    uint64_t bytes = 0;
    double secs = 0;
    {
        // The arena is made once, outside the figures.
        const uint64_t fence = vk_sync_submit(nullptr, 0);
        vk_usnap_begin(&h, 1, fence);
        vk_usnap_end(fence);
        settle();
    }
    for (auto _ : state) {
        // An empty submission gives a value of the timeline for the snapshot's arena.
        const uint64_t fence = vk_sync_submit(nullptr, 0);
        const auto t0 = std::chrono::steady_clock::now();
        vk_usnap_begin(&h, 1, fence);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(s);
        secs += s;
        bytes = copied();
        vk_usnap_end(fence);
        settle();  // the arena is back on the free stack
    }
    state.counters["us_per_submission"] = secs * 1e6 / (double)state.iterations();
    state.counters["GB_per_s"] = (double)bytes * (double)state.iterations() / secs / 1e9;
    state.counters["KiB_copied"] = (double)bytes / 1024;
}
BENCHMARK(BM_SnapshotBegin)->Arg(2000)->Arg(20000)->UseManualTime()->Unit(benchmark::kMicrosecond);

// memcpy of the bytes the same snapshot copies.
void BM_MemcpySameBytes(benchmark::State& state) {
    setup();
    const std::vector<uint64_t> w = binds((int)state.range(0));
    const uint64_t h = (uint64_t)(uintptr_t)w.data();
    const uint64_t fence = vk_sync_submit(nullptr, 0);
    vk_usnap_begin(&h, 1, fence);
    const uint64_t bytes = copied();
    vk_usnap_end(fence);
    settle();
    std::vector<uint8_t> dst(bytes);
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        memcpy(dst.data(), (const void*)(uintptr_t)H, bytes);
        benchmark::ClobberMemory();
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["us_per_submission"] = secs * 1e6 / (double)state.iterations();
    state.counters["GB_per_s"] = (double)bytes * (double)state.iterations() / secs / 1e9;
}
BENCHMARK(BM_MemcpySameBytes)->Arg(2000)->Arg(20000)->Unit(benchmark::kMicrosecond);

}  // namespace

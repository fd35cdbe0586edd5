// Shadow storage on lavapipe (KEZ_SHADOW=1): 64 shadowed pools of 4 MiB, 1 % of their pages
// written between submissions. Each iteration is one submission's shadow work: every pool put on
// the sync list as the replay's resolutions do, then vk_mem_shadow_sync, which queries the write
// watch and copies the written pages into the shadows. Beside it, memcpy of the written bytes.
// The write watch is scripted (the stores mark their pages).
#include <benchmark/benchmark.h>

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "nvn_pool.h"
#include "platform/platform.h"
#include "vk_mem_pool.h"
#include "vk_mem_shadow.h"
#include "vk_mem_track.h"
#include "vk_sync.h"

#include "../tests/vkwatch_util.h"

namespace {

constexpr uint64_t MiB = 1ull << 20, PAGE = 4096;
constexpr uint64_t BASE = 64ull << 30;  // watched: [BASE, BASE + 1 GiB)
constexpr int POOLS = 64;
constexpr uint64_t POOL_SIZE = 4 * MiB;
constexpr uint64_t STRIDE = 100;  // every 100th page written

std::set<uint64_t>& g_written = scripted_watch::written;
constexpr const VkMemWatchCalls& WATCH = scripted_watch::CALLS;
static_assert(BASE == scripted_watch::BASE);

pool_t* setup() {
    static pool_t* pools = [] {
        if (!getenv("VK_ICD_FILENAMES")) plat_setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json");
        plat_setenv("KEZ_SHADOW", "1");
        vk_sync_start();
        vk_mem_watch_calls_set(&WATCH);
        pool_t* ps = new pool_t[POOLS]{};
        void* m = mmap((void*)BASE, POOLS * POOL_SIZE, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (m != (void*)BASE || !vk_mem_shadow_on()) {
            fprintf(stderr, "vk_shadow_bench: no memory at %#llx or shadows off\n", (unsigned long long)BASE);
            exit(1);
        }
        memset(m, 1, POOLS * POOL_SIZE);
        for (int i = 0; i < POOLS; i++) {
            pool_t& p = ps[i];
            p.magic = NVN_MAGIC_POOL;
            p.flags = NVN_MEMORY_POOL_FLAGS_CPU_UNCACHED | NVN_MEMORY_POOL_FLAGS_GPU_CACHED;
            p.mem = p.game_mem = (uint8_t*)(BASE + (uint64_t)i * POOL_SIZE);
            p.size = POOL_SIZE;
            VkMemSpan sp;
            if (!vk_pool_init(&p) || !vk_mem_resolve((uint64_t)p.mem, 1, &sp) || !((PoolRec*)sp.pool)->smap) {
                fprintf(stderr, "vk_shadow_bench: pool %d has no shadow\n", i);
                exit(1);
            }
        }
        return ps;
    }();
    return pools;
}

void write_pages(uint64_t round) {
    for (uint64_t a = BASE + (round % STRIDE) * PAGE; a < BASE + POOLS * POOL_SIZE; a += STRIDE * PAGE) {
        *(volatile uint8_t*)a = (uint8_t)round;
        g_written.insert(a);
    }
}

void BM_ShadowSyncOnePercent(benchmark::State& st) {
    pool_t* ps = setup();
    vk_mem_shadow_sync();
    uint64_t round = 0;
    VkMemShadowStats s;
    vk_mem_shadow_stats(&s, 1);
    for (auto _ : st) {
        st.PauseTiming();
        write_pages(++round);
        st.ResumeTiming();
        for (int i = 0; i < POOLS; i++) {
            VkMemSpan sp;
            vk_mem_resolve((uint64_t)ps[i].mem, 1, &sp);
        }
        vk_mem_shadow_sync();
    }
    vk_mem_shadow_stats(&s, 1);
    const double n = (double)st.iterations();
    st.counters["copied_KiB/sub"] = (double)s.copied / 1024.0 / n;
    st.counters["queries/sub"] = (double)s.queries / n;
}
BENCHMARK(BM_ShadowSyncOnePercent)->Unit(benchmark::kMicrosecond);

// memcpy of the same written bytes, page by page.
void BM_MemcpyOfTheWrittenBytes(benchmark::State& st) {
    const uint64_t bytes = POOLS * POOL_SIZE;
    std::vector<uint8_t> src(bytes, 1), dst(bytes);
    for (auto _ : st) {
        for (uint64_t a = 0; a < bytes; a += STRIDE * PAGE) memcpy(dst.data() + a, src.data() + a, PAGE);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_MemcpyOfTheWrittenBytes)->Unit(benchmark::kMicrosecond);

}  // namespace

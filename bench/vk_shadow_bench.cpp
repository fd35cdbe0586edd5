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

#include "nvn/nvn_pool.h"
#include "platform/platform.h"
#include "gpu/mem/vk_mem_pool.h"
#include "gpu/mem/vk_mem_shadow.h"
#include "gpu/mem/vk_mem_track.h"
#include "gpu/device/vk_sync.h"
#include "vk_written_pages.h"

#include "../tests/vkwatch_util.h"
#include "bench_smoke.h"

KEZ_BENCH_POINT("copied_KiB/sub");

namespace {

using namespace written_pages;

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

void BM_ShadowSyncOnePercent(benchmark::State& st) {
    pool_t* ps = setup();
    vk_mem_shadow_sync();
    uint64_t round = 0;
    VkMemShadowStats s;
    vk_mem_shadow_stats(&s, 1);
    for (auto _ : st) {
        st.PauseTiming();
        write_round(++round, g_written);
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
    if (!s.copied || !s.syncs) st.SkipWithError("nothing was synced: the written pages were not copied");
}
BENCHMARK(BM_ShadowSyncOnePercent)->Unit(benchmark::kMicrosecond);

void BM_MemcpyOfTheWrittenBytes(benchmark::State& st) { memcpy_bench(st); }
BENCHMARK(BM_MemcpyOfTheWrittenBytes)->Unit(benchmark::kMicrosecond);

}  // namespace

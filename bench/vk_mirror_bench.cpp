// Device-local mirrors on lavapipe (KEZ_MEMORY=mirror): 64 mirrored pools of 4 MiB, 1 % of their
// pages written between submissions. Each iteration is one submission's mirror work: the begin
// (pre-snapshot of the pools used before), a sync of every pool as the replay binds it, and the
// prologue's recording of the merged copies. Counters: microseconds a submission for the begin
// and syncs together and for the prologue's recording. Beside it, memcpy of the written bytes.
// The write watch is scripted (the stores mark their pages); the GPU runs the copies outside the
// timing.
#include <benchmark/benchmark.h>

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "nvn/nvn_pool.h"
#include "platform/platform.h"
#include "gpu/mem/vk_mem_mirror.h"
#include "gpu/mem/vk_mem_pool.h"
#include "gpu/mem/vk_mem_track.h"
#include "gpu/mem/vk_mem_upload.h"
#include "gpu/mem/vk_memory.h"
#include "gpu/device/vk_sync.h"
#include "gpu/tex/vk_tex_upload.h"
#include "vk_written_pages.h"
#include "bench_smoke.h"

KEZ_BENCH_POINT("written_KiB,upload_KiB/sub");

namespace {

using namespace written_pages;

std::set<uint64_t> g_written;
uint64_t w_query(uint64_t a, uint64_t n, uint64_t* pages, uint64_t max) {
    if (!n || !max) return 0;
    if (a < BASE || a + n > BASE + (1ull << 30)) return ~0ull;
    uint64_t c = 0;
    for (auto it = g_written.lower_bound(a); it != g_written.end() && *it < a + n && c < max;) {
        pages[c++] = *it;
        it = g_written.erase(it);
    }
    return c;
}
uint64_t w_peek(uint64_t, uint64_t, uint64_t*, uint64_t) { return 0; }
int w_freeze(uint64_t) { return 0; }
void w_thaw(uint64_t, uint64_t) {}
int w_frozen(uint64_t) { return 0; }
constexpr VkMemWatchCalls WATCH = {w_query, w_peek, w_freeze, w_thaw, w_frozen};

struct Setup {
    pool_t pools[POOLS_MAX];
    VkMemSpan spans[POOLS_MAX];
};

Setup* setup() {
    static Setup* s = [] {
        if (!getenv("VK_ICD_FILENAMES")) plat_setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json");
        plat_setenv("KEZ_MEMORY", "mirror");
        vk_sync_start();
        vk_mem_watch_calls_set(&WATCH);
        Setup* st = new Setup{};
        void* m = mmap((void*)BASE, POOLS * POOL_SIZE, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (m != (void*)BASE) {
            fprintf(stderr, "vk_mirror_bench: no memory at %#llx\n", (unsigned long long)BASE);
            exit(1);
        }
        memset(m, 1, POOLS * POOL_SIZE);
        for (int i = 0; i < POOLS; i++) {
            pool_t& p = st->pools[i];
            p.magic = NVN_MAGIC_POOL;
            p.flags = NVN_MEMORY_POOL_FLAGS_CPU_UNCACHED | NVN_MEMORY_POOL_FLAGS_GPU_CACHED;
            p.mem = p.game_mem = (uint8_t*)(BASE + (uint64_t)i * POOL_SIZE);
            p.size = POOL_SIZE;
            if (!vk_pool_init(&p) || !vk_mem_resolve((uint64_t)p.mem, 1, &st->spans[i])) {
                fprintf(stderr, "vk_mirror_bench: pool %d has no buffer\n", i);
                exit(1);
            }
        }
        return st;
    }();
    return s;
}

// One submission's mirror work; adds the nanoseconds of the begin and syncs, and of the
// prologue's recording. The GPU runs the copies before the next one.
void submission(Setup* s, uint64_t* sync_ns, uint64_t* pro_ns) {
    vk_texture_new_submit();
    const uint64_t t0 = plat_now_ns();
    vk_mem_mirror_begin();
    for (int i = 0; i < POOLS; i++) {
        VkMemSpan sp = s->spans[i];
        vk_mem_use(&sp);
        benchmark::DoNotOptimize(sp.buffer);
    }
    const uint64_t t1 = plat_now_ns();
    VkCommandBuffer cb = vk_upload_begin();
    vk_mem_mirror_prologue(cb);
    const uint64_t t2 = plat_now_ns();
    vk_upload_end();
    vk_upload_flush(1);
    *sync_ns += t1 - t0;
    *pro_ns += t2 - t1;
}

void BM_MirrorSubmissionOnePercent(benchmark::State& st) {
    Setup* s = setup();
    uint64_t sync_ns = 0, pro_ns = 0, round = 0;
    submission(s, &sync_ns, &pro_ns);  // first uses: whole-span copies
    sync_ns = pro_ns = 0;
    MirrorAcc a;
    vk_mem_mirror_stats(&a, 1);
    for (auto _ : st) {
        st.PauseTiming();
        write_round(++round, g_written);
        st.ResumeTiming();
        submission(s, &sync_ns, &pro_ns);
    }
    const double n = (double)st.iterations();
    st.counters["sync_us/sub"] = (double)sync_ns / 1e3 / n;
    st.counters["prologue_us/sub"] = (double)pro_ns / 1e3 / n;
    st.counters["written_KiB"] = (double)(POOLS * POOL_SIZE / PAGE / STRIDE * PAGE) / 1024.0;
    vk_mem_mirror_stats(&a, 1);
    st.counters["upload_KiB/sub"] = (double)a.upload_bytes / 1024.0 / n;
    if (!a.upload_bytes || !a.syncs) st.SkipWithError("no written page reached a mirror");
}
BENCHMARK(BM_MirrorSubmissionOnePercent)->Unit(benchmark::kMicrosecond);

void BM_MemcpyOfTheWrittenBytes(benchmark::State& st) { memcpy_bench(st); }
BENCHMARK(BM_MemcpyOfTheWrittenBytes)->Unit(benchmark::kMicrosecond);

}  // namespace

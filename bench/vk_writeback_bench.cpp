// Mirror write-back on lavapipe (KEZ_MEMORY=mirror): one submission whose 1,000 buffer copies of
// 64 bytes write 1,000 separate small ranges of one mirrored 4 MiB pool, recorded by the replay
// walk, submitted and waited for; its end writes the ranges back into guest memory either by one
// copy command of 1,000 regions or by one compute dispatch (the sparse copy), switched between the
// two benchmarks. The pool is mirrored before the first submission, as a draw's first use does
// (a bind alone only stores its state). Beside them, memcpy of the same 1,000 ranges. Counters:
// bytes and ranges written back a submission; a run that writes nothing back fails. The write
// watch is the tests' scripted one; the CPU writes nothing between submissions.
#include <benchmark/benchmark.h>

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "nvn/nvn_ops.h"
#include "nvn/nvn_pool.h"
#include "platform/platform.h"
#include "gpu/mem/vk_mem_mirror.h"
#include "gpu/mem/vk_mem_pool.h"
#include "gpu/mem/vk_mem_track.h"
#include "gpu/mem/vk_mem_writeback.h"
#include "gpu/device/vk_sync.h"
#include "gpu/tex/vk_tex_upload.h"

#include "../tests/vkwatch_util.h"
#include "bench_smoke.h"

KEZ_BENCH_POINT("wb_bytes/sub,wb_ranges/sub");

namespace {

constexpr uint64_t MiB = 1ull << 20;
constexpr uint64_t BASE = scripted_watch::BASE;
constexpr uint64_t POOL_SIZE = 4 * MiB;
constexpr int RANGES = 1000;
constexpr uint64_t RANGE = 64, STRIDE = 256;
constexpr uint64_t DST = 2 * MiB;  // the copies' destinations; their sources lie below

struct Setup {
    pool_t pool;
    std::vector<uint64_t> records;  // the copies
};

Setup* setup() {
    static Setup* s = [] {
        if (!getenv("VK_ICD_FILENAMES")) plat_setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json");
        plat_setenv("KEZ_MEMORY", "mirror");
        vk_sync_start();
        vk_mem_watch_calls_set(&scripted_watch::CALLS);
        Setup* st = new Setup{};
        uint8_t* m = (uint8_t*)mmap((void*)BASE, POOL_SIZE, PROT_READ | PROT_WRITE,
                                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (m != (uint8_t*)BASE) {
            fprintf(stderr, "vk_writeback_bench: the pool's memory at %#llx is taken\n", (unsigned long long)BASE);
            exit(1);
        }
        for (uint64_t i = 0; i < POOL_SIZE; i++) m[i] = (uint8_t)i;
        pool_t& p = st->pool;
        p.magic = NVN_MAGIC_POOL;
        p.flags = NVN_MEMORY_POOL_FLAGS_CPU_UNCACHED | NVN_MEMORY_POOL_FLAGS_GPU_CACHED;
        p.mem = p.game_mem = m;
        p.size = POOL_SIZE;
        VkMemSpan sp;
        if (!vk_pool_init(&p) || !vk_mem_resolve(BASE, 16, &sp)) {
            fprintf(stderr, "vk_writeback_bench: the pool has no buffer\n");
            exit(1);
        }
        // The first use a draw would make: the pool gets its mirror.
        vk_mem_use(&sp);
        if (sp.buffer == ((PoolRec*)sp.pool)->buf) {
            fprintf(stderr, "vk_writeback_bench: the pool has no mirror\n");
            exit(1);
        }
        const size_t copy = 8 + sizeof(p_copy_b2b);
        st->records.resize((RANGES * copy + 8) / 8);
        uint8_t* at = (uint8_t*)st->records.data();
        for (int i = 0; i < RANGES; i++) {
            const op_hdr hc{OP_COPY_B2B, (uint32_t)copy};
            p_copy_b2b c{};
            c.src = BASE + (uint64_t)i * STRIDE;
            c.dst = BASE + DST + (uint64_t)i * STRIDE;
            c.size = RANGE;
            memcpy(at, &hc, 8);
            memcpy(at + 8, &c, sizeof c);
            at += copy;
        }
        const op_hdr end{OP_END, 8};
        memcpy(at, &end, 8);
        return st;
    }();
    return s;
}

void submit(Setup* s) {
    const uint64_t h = (uint64_t)(uintptr_t)s->records.data();
    vk_texture_new_submit();
    vk_sync_fence_wait(vk_sync_submit(&h, 1), ~0ull);
}

void write_back(benchmark::State& st, const char* sparse) {
    Setup* s = setup();
    plat_setenv("KEZ_SPARSE_MIRROR_COPY", sparse);
    vk_mem_sparse_settings(0);
    submit(s);  // the mirror's first use, the pipelines and batches
    MirrorAcc a;
    vk_mem_mirror_stats(&a, 1);
    for (auto _ : st) submit(s);
    vk_mem_mirror_stats(&a, 1);
    const double n = (double)st.iterations();
    st.counters["wb_bytes/sub"] = (double)a.wb_bytes / n;
    st.counters["wb_ranges/sub"] = (double)a.wb_ranges / n;
    if (!a.wb_bytes || !a.wb_ranges) st.SkipWithError("nothing was written back: the copies were timed alone");
}

void BM_WriteBackThousandRangesByCopyRegions(benchmark::State& st) { write_back(st, "0"); }
BENCHMARK(BM_WriteBackThousandRangesByCopyRegions)->Unit(benchmark::kMicrosecond);

void BM_WriteBackThousandRangesBySparseDispatch(benchmark::State& st) { write_back(st, "1"); }
BENCHMARK(BM_WriteBackThousandRangesBySparseDispatch)->Unit(benchmark::kMicrosecond);

// memcpy of the same 1,000 ranges.
void BM_MemcpyOfTheSameRanges(benchmark::State& st) {
    std::vector<uint8_t> src(POOL_SIZE, 1), dst(POOL_SIZE);
    for (auto _ : st) {
        for (int i = 0; i < RANGES; i++) memcpy(dst.data() + DST + i * STRIDE, src.data() + DST + i * STRIDE, RANGE);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_MemcpyOfTheSameRanges)->Unit(benchmark::kMicrosecond);

}  // namespace

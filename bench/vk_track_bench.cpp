// Snapshot questions of guest write tracking over 1 GiB of guest heap split into 512 textures of
// 2 MiB, one question a texture per epoch: every region frozen (answered from the tables, no
// query), 1 % of the pages written between epochs (one write-watch query a region per epoch), and
// a GiB outside the write-watched memory (untracked). Beside them, one mem_written_pages query
// over the same GiB with nothing written, and one bare mprotect of a GiB of present pages.
// Counters: questions per second and the write-watch scan time of the snapshots per epoch. No
// device is needed. A smoke run takes 64 MiB for each GiB.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>

#include "bench_smoke.h"
#include "core/game_host.h"
#include "core/mem.h"
#include "gpu/mem/vk_mem_track.h"
#include "platform/platform.h"

KEZ_BENCH_POINT("questions/s");

namespace {

constexpr uint64_t MiB = 1ull << 20, GiB = 1ull << 30;
constexpr uint64_t REGION = 2 * MiB, PAGE = 4096;
const uint64_t SPAN = bench_smoke() ? 64 * MiB : GiB;
const int TEXTURES = (int)(SPAN / REGION);
constexpr uint64_t UNTRACKED = 300 * GiB;

uint64_t heap() {
    static uint64_t hb = [] {
        if (!plat_getenv_size("KEZ_APP_POOL")) plat_setenv("KEZ_APP_POOL", "0x100000000");
        game_host_load();
        mem_init();
        uint64_t b = 0;
        if (mem_set_heap_size(SPAN, &b) != 0) {
            fprintf(stderr, "vk_track_bench: no heap of %llu MiB\n", (unsigned long long)(SPAN / MiB));
            exit(1);
        }
        mem_touch(b, SPAN);
        for (uint64_t a = b; a < b + SPAN; a += PAGE) *(volatile uint8_t*)a = 1;
        return b;
    }();
    return hb;
}

uint32_t g_epoch = 1;

// Takes every pending written mark of the GiB.
void drain(uint64_t b) {
    static uint64_t pages[1024];
    while (mem_written_pages(b, SPAN, pages, 1024) == 1024) {
    }
}

// One epoch: a snapshot question for every texture of [base, base + 1 GiB).
void epoch(benchmark::State& st, uint64_t base, uint64_t* since, uint64_t* scan_ns) {
    VkMemTrackStats s0, s1;
    vk_mem_track_stats(&s0, 0);
    const uint32_t e = ++g_epoch;
    uint64_t now = *since;
    int written = 0;
    for (int t = 0; t < TEXTURES; t++) written += vk_mem_changed_snap(base + (uint64_t)t * REGION, REGION, *since, e, &now) != 0;
    benchmark::DoNotOptimize(written);
    *since = now;
    vk_mem_track_stats(&s1, 0);
    *scan_ns += s1.ww_ticks - s0.ww_ticks;
    (void)st;
}

void report(benchmark::State& st, uint64_t scan_ns) {
    st.counters["questions/s"] = benchmark::Counter((double)st.iterations() * TEXTURES, benchmark::Counter::kIsRate);
    st.counters["scan_ms/epoch"] = (double)scan_ns / 1e6 / (double)st.iterations();
}

void BM_SnapAllFrozen(benchmark::State& st) {
    const uint64_t b = heap();
    uint64_t since = 0, scan = 0;
    drain(b);
    for (uint64_t a = b; a < b + SPAN; a += REGION)
        if (!mem_freeze(a)) {
            st.SkipWithError("a region would not freeze");
            return;
        }
    for (auto _ : st) epoch(st, b, &since, &scan);
    report(st, scan);
}
BENCHMARK(BM_SnapAllFrozen);

void BM_SnapOnePercentWritten(benchmark::State& st) {
    const uint64_t b = heap();
    uint64_t since = 0, scan = 0;
    mem_thaw(b, SPAN);
    drain(b);
    for (auto _ : st) {
        st.PauseTiming();
        for (uint64_t a = b; a < b + SPAN; a += 100 * PAGE) *(volatile uint8_t*)a = (uint8_t)(*(volatile uint8_t*)a + 1);
        st.ResumeTiming();
        epoch(st, b, &since, &scan);
    }
    report(st, scan);
}
BENCHMARK(BM_SnapOnePercentWritten)->Unit(benchmark::kMillisecond);

void BM_SnapUntracked(benchmark::State& st) {
    uint64_t since = 0, scan = 0;
    for (auto _ : st) epoch(st, UNTRACKED, &since, &scan);
    report(st, scan);
}
BENCHMARK(BM_SnapUntracked);

void BM_WrittenPagesQuery1GiB(benchmark::State& st) {
    const uint64_t b = heap();
    static uint64_t pages[1024];
    drain(b);
    for (auto _ : st) {
        uint64_t n = mem_written_pages(b, SPAN, pages, 1024);
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_WrittenPagesQuery1GiB)->Unit(benchmark::kMicrosecond);

// The kernel's own cost beside them: one mprotect taking write access away from a GiB of present
// pages (given back outside the timing), what any re-arming of that much written memory pays for
// its page-table entries.
void BM_BareReprotect1GiB(benchmark::State& st) {
    static uint8_t* m = [] {
        void* p = mmap(nullptr, SPAN, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return (uint8_t*)nullptr;
        memset(p, 1, SPAN);
        return (uint8_t*)p;
    }();
    if (!m) {
        st.SkipWithError("no GiB to map");
        return;
    }
    for (auto _ : st) {
        if (mprotect(m, SPAN, PROT_READ) != 0) st.SkipWithError("mprotect refused");
        st.PauseTiming();
        mprotect(m, SPAN, PROT_READ | PROT_WRITE);
        st.ResumeTiming();
    }
}
BENCHMARK(BM_BareReprotect1GiB)->Unit(benchmark::kMillisecond);

}  // namespace

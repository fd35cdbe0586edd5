// The released textures' drop pass on lavapipe (the device only makes the images; the figures are
// the CPU's): 10,000 live and 2,048 released entries with own memory, every released one 60 s old
// and under video-memory pressure (KEZ_VRAM_LIMIT_MIB=1), none of their storage taken, so the pass
// runs the overwritten search in full (the address index of all 12,048 entries, every released
// entry's neighbours) and a sweep over the whole list, and drops nothing. Beside it: sorting the
// same 12,048 entry pointers by address, the index's own cost and most of the pass's. Goal: the
// pass within twice the sort.
//
// A fruitless search backs off for 8 drop passes; before each timed pass, untimed ones wait out
// the back-off of the one before, so every timed pass searches.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/platform.h"
#include "gpu/device/vk.h"
#include "vk_bench_device.h"
#include "gpu/mem/vk_mem_census.h"
#include "vk_tex_records.h"
#include "gpu/tex/vk_tex_upload.h"
#include "gpu/tex/vk_texture.h"
#include "bench_smoke.h"

KEZ_BENCH_POINT("iterations");

namespace {

constexpr int LIVE = 10000, RELEASED = 2048;

uint64_t g_ns;
uint64_t clock_ns() { return g_ns; }

// Submissions up to the one before the next drop pass.
void to_drop_pass() {
    while ((vk_texture_epoch() + 1) % 8) vk_texture_new_submit();
}

struct Setup {
    pool_t pool;
    std::vector<Tex*> entries;  // in the key map's order, as the index collects them
};

Setup* setup() {
    static Setup* s = [] {
        plat_setenv("KEZ_VRAM_LIMIT_MIB", "1");
        plat_setenv("KEZ_VRAM_HEADROOM", "0");
        bench_vk_device("vk_tex_release_bench");
        vk_texture_clock_set(clock_ns);
        Setup* s = new Setup;
        s->pool = bench_gpu_pool((uint64_t)(LIVE + RELEASED) << 12);
        std::vector<tex_t> tex;
        for (int i = 0; i < LIVE + RELEASED; i++) {
            const tex_t t = bench_rgba8(&s->pool, (int64_t)i << 12);
            if (!vk_texture_get(&t)) {
                fprintf(stderr, "vk_tex_release_bench: texture %d has no image\n", i);
                exit(1);
            }
            tex.push_back(t);
        }
        vk_texture_new_submit();
        // Released ones spread evenly between the live ones.
        const int n = LIVE + RELEASED;
        for (int i = 0; i < n; i++)
            if ((i + 1) * RELEASED / n != i * RELEASED / n) vk_texture_release(&tex[(size_t)i]);
        VkTexCensus c;
        vk_texture_census(&c);
        if (c.released != RELEASED || c.own_released != RELEASED || c.live != LIVE) {
            fprintf(stderr, "vk_tex_release_bench: %llu live, %llu released (%llu with own memory)\n",
                    (unsigned long long)c.live, (unsigned long long)c.released, (unsigned long long)c.own_released);
            exit(1);
        }
        uint64_t used, budget;
        int exact;
        if (!vk_mem_vram(&used, &budget, &exact) || used <= budget) {
            fprintf(stderr, "vk_tex_release_bench: no pressure (%llu of %llu bytes used)\n", (unsigned long long)used,
                    (unsigned long long)budget);
            exit(1);
        }
        g_ns = 60000000000ull;
        // The first search, whose back-off each timed pass then waits out.
        to_drop_pass();
        vk_texture_new_submit();
        vk_texture_lock();
        vk_texture_each([](Tex* e, void* arg) { ((Setup*)arg)->entries.push_back(e); }, s);
        vk_texture_unlock();
        return s;
    }();
    return s;
}

void BM_DropPass2048Released10000Live(benchmark::State& state) {
    setup();
    for (auto _ : state) {
        state.PauseTiming();
        // Wait out the back-off of the last search.
        for (int i = 0; i < 8; i++) {
            to_drop_pass();
            vk_texture_new_submit();
        }
        to_drop_pass();
        state.ResumeTiming();
        vk_texture_new_submit();
    }
    VkTexCensus c;
    vk_texture_census(&c);
    if (c.released != RELEASED) state.SkipWithError("the pass dropped entries");
}

void BM_SortEntryPointers12048(benchmark::State& state) {
    const Setup* s = setup();
    std::vector<Tex*> v;
    for (auto _ : state) {
        v = s->entries;
        qsort(v.data(), v.size(), sizeof(Tex*), tex_by_addr);
        benchmark::DoNotOptimize(v.data());
    }
}

BENCHMARK(BM_DropPass2048Released10000Live)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SortEntryPointers12048)->Unit(benchmark::kMicrosecond);

}  // namespace

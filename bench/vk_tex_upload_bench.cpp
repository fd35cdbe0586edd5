// Texture uploads through the cache on lavapipe (Mesa's software device: the figures are the CPU's
// cost and the driver's copy, not a GPU's): a 2048 x 2048 RGBA8 block-linear texture bound once
// an epoch, its storage outside the write-watched memory so that every binding pass uploads it
// (deswizzle into staging, the copy into the image, waited for), beside nvn_deswizzle of the same
// storage alone into plain rows. Both report MB (10^6 bytes) of texture a second of wall-clock time
// ("MB=5.2k/s": 5,200 MB/s).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nvn/nvn_tex.h"
#include "gpu/tex/tex_deswizzle.h"
#include "gpu/device/vk.h"
#include "vk_bench_device.h"
#include "gpu/mem/vk_mem_track.h"
#include "gpu/mem/vk_mem_upload.h"
#include "gpu/device/vk_sync.h"
#include "gpu/tex/vk_tex_upload.h"
#include "gpu/tex/vk_texture.h"
#include "bench_smoke.h"

KEZ_BENCH_POINT("MB");

namespace {

constexpr uint32_t SIDE = 2048;
constexpr int RGBA8 = 37;

// A write watch that tracks nothing: every check answers "untracked", so every epoch uploads.
uint64_t untracked(uint64_t, uint64_t n, uint64_t*, uint64_t max) { return n && max ? ~0ull : 0; }
int no_freeze(uint64_t) { return 0; }
void no_thaw(uint64_t, uint64_t) {}
constexpr VkMemWatchCalls WATCH = {untracked, untracked, no_freeze, no_thaw, no_freeze};

struct Texture {
    tex_t t{};
    uint8_t* mem = nullptr;
};

const Texture& texture() {
    static Texture x = [] {
        Texture s;
        s.t.magic = NVN_MAGIC_TEX;
        s.t.d.target = NVN_TEXTURE_TARGET_2D;
        s.t.d.format = RGBA8;
        s.t.d.width = s.t.d.height = SIDE;
        s.t.d.depth = s.t.d.levels = 1;
        s.t.pool_flags = NVN_MEMORY_POOL_FLAGS_CPU_CACHED;
        nvn_tex_layout(&s.t.d, &s.t.L);
        s.mem = (uint8_t*)aligned_alloc(4096, (s.t.L.size + 4095) & ~4095ull);
        for (uint64_t i = 0; i < s.t.L.size; i++) s.mem[i] = (uint8_t)(i * 131 >> 7);
        s.t.mem = s.mem;
        return s;
    }();
    return x;
}

void device() {
    static int up = [] {
        bench_vk_device("vk_tex_upload_bench");
        vk_sync_start();
        vk_mem_watch_calls_set(&WATCH);
        return 1;
    }();
    (void)up;
}

void BM_UploadThroughTheCache2048RGBA8(benchmark::State& state) {
    device();
    const Texture& x = texture();
    vk_texture_register(1, &x.t, nullptr);
    for (auto _ : state) {
        vk_texture_new_submit();
        vk_texture_lock();
        benchmark::DoNotOptimize(vk_texture_by_id_locked(1, nullptr, nullptr));
        vk_texture_unlock();
        vk_upload_flush(1);
    }
    VkTexUploadStats s;
    vk_texture_upload_stats(&s);
    if (s.uploads + s.reuploads < (uint64_t)state.iterations()) state.SkipWithError("not uploaded at every epoch");
    state.counters["MB"] =
        benchmark::Counter((double)x.t.L.size / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_UploadThroughTheCache2048RGBA8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Deswizzle2048RGBA8(benchmark::State& state) {
    const Texture& x = texture();
    static uint8_t* rows = (uint8_t*)aligned_alloc(4096, (size_t)SIDE * SIDE * 4);
    for (auto _ : state) {
        benchmark::DoNotOptimize(nvn_deswizzle(&x.t.d, 0, 0, x.mem, rows, (size_t)SIDE * 4));
        benchmark::ClobberMemory();
    }
    state.counters["MB"] =
        benchmark::Counter((double)x.t.L.size / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Deswizzle2048RGBA8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// GPU-written textures on lavapipe (Mesa's software device: the figures are the CPU's cost and the
// driver's copy, not a GPU's), in one run:
// - vk_texture_cpu_stale, the guest-read test, with 1,000 listed textures (ns a call), beside
//   std::lower_bound over the same 1,000 addresses;
// - the write-back of a 256 x 256 RGBA8 block-linear texture (µs: the GPU write noted, the image
//   read into staging and waited for, the texels swizzled into guest storage), beside
//   nvn_texels_box of its bytes alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "nvn/nvn_tex.h"
#include "gpu/tex/tex_deswizzle.h"
#include "gpu/device/vk.h"
#include "vk_bench_device.h"
#include "gpu/mem/vk_mem_track.h"
#include "gpu/device/vk_sync.h"
#include "gpu/tex/vk_tex_gpu.h"
#include "gpu/tex/vk_texture.h"
#include "bench_smoke.h"

KEZ_BENCH_POINT("iterations");

namespace {

constexpr int RGBA8 = 37;
constexpr int LISTED = 1000;
constexpr uint64_t WINDOW = 0x8000000000ull;  // GPU-only addresses: no storage needed

// A write watch that tracks nothing: no write-back is ever refused as rewritten.
uint64_t untracked(uint64_t, uint64_t n, uint64_t*, uint64_t max) { return n && max ? ~0ull : 0; }
int no_freeze(uint64_t) { return 0; }
void no_thaw(uint64_t, uint64_t) {}
constexpr VkMemWatchCalls WATCH = {untracked, untracked, no_freeze, no_thaw, no_freeze};

void device() {
    static int up = [] {
        bench_vk_device("vk_tex_gpu_bench");
        vk_sync_start();
        vk_mem_watch_calls_set(&WATCH);
        return 1;
    }();
    (void)up;
}

tex_t texture(uint32_t side, uint8_t* mem, uint16_t pool_flags) {
    tex_t t{};
    t.magic = NVN_MAGIC_TEX;
    t.d.target = NVN_TEXTURE_TARGET_2D;
    t.d.format = RGBA8;
    t.d.width = t.d.height = side;
    t.d.depth = t.d.levels = 1;
    t.pool_flags = pool_flags;
    nvn_tex_layout(&t.d, &t.L);
    t.mem = mem;
    return t;
}

// 1,000 4 x 4 textures 4 KiB apart, each written by the GPU once: all listed.
const std::vector<uint64_t>& listed() {
    static std::vector<uint64_t> addrs = [] {
        std::vector<uint64_t> a;
        for (int i = 0; i < LISTED; i++) {
            const uint64_t at = WINDOW + 0x1000000 + (uint64_t)i * 4096;
            const tex_t t = texture(4, (uint8_t*)at, 0);
            vk_texture_gpu_written(&t);
            a.push_back(at);
        }
        return a;
    }();
    return addrs;
}

void BM_CpuStale1000Listed(benchmark::State& state) {
    device();
    const std::vector<uint64_t>& a = listed();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(vk_texture_cpu_stale(a[i] + 8, 64));
        i = i + 1 == a.size() ? 0 : i + 1;
    }
}
BENCHMARK(BM_CpuStale1000Listed)->Unit(benchmark::kNanosecond);

void BM_LowerBound1000(benchmark::State& state) {
    device();
    const std::vector<uint64_t>& a = listed();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::lower_bound(a.begin(), a.end(), a[i] + 8));
        i = i + 1 == a.size() ? 0 : i + 1;
    }
}
BENCHMARK(BM_LowerBound1000)->Unit(benchmark::kNanosecond);

struct Target {
    tex_t t{};
    uint8_t* mem = nullptr;
};
const Target& target() {
    static Target x = [] {
        Target s;
        const tex_t probe = texture(256, nullptr, 0);
        s.mem = (uint8_t*)aligned_alloc(4096, (probe.L.size + 4095) & ~4095ull);
        for (uint64_t i = 0; i < probe.L.size; i++) s.mem[i] = (uint8_t)i;
        s.t = texture(256, s.mem, NVN_MEMORY_POOL_FLAGS_CPU_CACHED);
        return s;
    }();
    return x;
}

void BM_WriteBack256RGBA8(benchmark::State& state) {
    device();
    const Target& x = target();
    for (auto _ : state) {
        vk_texture_gpu_written(&x.t);
        vk_texture_write_back((uint64_t)(uintptr_t)x.mem, x.t.L.size);
    }
    if (vk_texture_cpu_stale((uint64_t)(uintptr_t)x.mem, x.t.L.size)) state.SkipWithError("left dirty");
}
BENCHMARK(BM_WriteBack256RGBA8)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_TexelsBox256RGBA8(benchmark::State& state) {
    const Target& x = target();
    static uint8_t* rows = (uint8_t*)aligned_alloc(4096, 256 * 256 * 4);
    for (auto _ : state) {
        benchmark::DoNotOptimize(nvn_texels_box(&x.t.d, 0, 0, 0, 0, 0, 256 * 4, 256, x.mem, rows, 256 * 4, 0));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_TexelsBox256RGBA8)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

// DLAA's per-draw costs, each beside its anchor from the same run:
// - BM_DrawHooks: the hooks every replayed draw passes through (skip, shader swap, draw, viewport)
//   over 500 shaders with the game's FXAA off (each shader's hash cached after its first draw), in
//   ns a draw beside an empty call (empty_ns).
// - BM_SpirvHash: FNV-1a over a 64 KiB SPIR-V module in GB/s beside memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "base/cfg.h"
#include "nvn/gfx.h"
#include "gpu/pipe/gfx_shader_rec.h"
#include "present/vk_dlaa.h"
#include "gpu/replay/vk_exec.h"
#include "bench_smoke.h"

// Times each measured loop and its anchor back to back inside one benchmark iteration, with its
// own steady_clock reads, and reports the means as counters. The library's own time covers both
// loops together, so the counters are the figures to read. A static initialiser registers both
// benchmarks. Each sums its times over the iterations, counts them in n and divides at the end,
// after a check that ends the process if nothing was timed.
KEZ_BENCH_POINT("hooks_ns,hash_gbps");

namespace {

// Exits instead of returning, so the divisions by n after the checks never run with n at 0.
void fail(const char* what) {
    fprintf(stderr, "vk_dlaa_bench: %s\n", what);
    exit(1);
}

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// noinline and DoNotOptimize keep this a real call. It hands fs back so that the caller's count
// depends on the result.
__attribute__((noinline)) const GfxShader* empty_draw(VkExec* ex, const GfxShader* fs, VkViewport* v) {
    benchmark::DoNotOptimize(ex);
    benchmark::DoNotOptimize(v);
    return fs;
}

void BM_DrawHooks(benchmark::State& st) {
    cfg_set("KEZ_FXAA", "0");
    std::vector<uint32_t> words(256, 0x11);
    // The hooks are given shader addresses; unique_ptr keeps each one fixed while the vector
    // grows. All 500 shaders point into the same words buffer, which must outlive them and not be
    // resized.
    std::vector<std::unique_ptr<GfxShader>> shaders;
    for (int i = 0; i < 500; i++) {
        shaders.push_back(std::make_unique<GfxShader>());
        shaders.back()->spirv = words.data();
        shaders.back()->words = words.size();
    }
    auto ex = std::make_unique<VkExec>();
    VkViewport v{0, 0, 320, 180, 0, 1};
    for (auto& s : shaders) vk_dlaa_fs_swap(s.get());  // warm-up: every hash cached
    constexpr int DRAWS = 1000000;
    double hooks_ns = 0, empty_ns = 0;
    int64_t n = 0, kept = 0;
    for (auto _ : st) {
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < DRAWS; i++) {
            // Round robin, so neighbouring draws have different shaders and each shader comes up
            // 2000 times in a batch.
            const GfxShader* fs = shaders[(size_t)i % shaders.size()].get();
            if (vk_dlaa_skip_draw(ex.get(), fs)) continue;
            fs = vk_dlaa_fs_swap(fs);
            vk_dlaa_draw(ex.get());
            vk_dlaa_viewport(ex.get(), &v);
            kept += fs != nullptr;
        }
        // Milliseconds to nanoseconds a draw: a batch of 20 ms gives 20 * 1e6 / 1000000 = 20 ns.
        hooks_ns += ms_since(t0) * 1e6 / DRAWS;
        t0 = std::chrono::steady_clock::now();
        // Uses the same shader lookup as the loop above, so the anchor carries the same loop and
        // indexing cost.
        for (int i = 0; i < DRAWS; i++) kept += empty_draw(ex.get(), shaders[(size_t)i % shaders.size()].get(), &v) != nullptr;
        empty_ns += ms_since(t0) * 1e6 / DRAWS;
        n++;
    }
    if (n == 0 || hooks_ns <= 0 || kept == 0) fail("nothing timed");
    st.counters["hooks_ns"] = hooks_ns / (double)n;
    st.counters["empty_ns"] = empty_ns / (double)n;
}

void BM_SpirvHash(benchmark::State& st) {
    std::vector<uint32_t> words(16384);
    for (size_t i = 0; i < words.size(); i++) words[i] = (uint32_t)(i * 2654435761u);
    std::vector<uint32_t> copy(words.size());
    const double bytes = (double)words.size() * 4;
    uint64_t h = vk_dlaa_spirv_hash(words.data(), words.size());  // warm-up
    double hash_ms = 0, copy_ms = 0;
    int64_t n = 0;
    for (auto _ : st) {
        auto t0 = std::chrono::steady_clock::now();
        // Folding every result into h, which is handed to DoNotOptimize after the loop, keeps the
        // hash calls from being dropped.
        h ^= vk_dlaa_spirv_hash(words.data(), words.size());
        hash_ms += ms_since(t0);
        t0 = std::chrono::steady_clock::now();
        memcpy(copy.data(), words.data(), (size_t)bytes);
        benchmark::ClobberMemory();
        copy_ms += ms_since(t0);
        n++;
    }
    benchmark::DoNotOptimize(h);
    if (n == 0 || hash_ms <= 0) fail("nothing timed");
    // Bytes per nanosecond equal decimal GB/s: 65536 bytes in 0.032768 ms are 65536 / 32768 = 2
    // GB/s.
    st.counters["hash_gbps"] = bytes * (double)n / (hash_ms * 1e6);
    st.counters["memcpy_gbps"] = copy_ms > 0 ? bytes * (double)n / (copy_ms * 1e6) : 0;
}

const int registered = [] {
    benchmark::RegisterBenchmark("BM_DrawHooks/500", BM_DrawHooks)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
    benchmark::RegisterBenchmark("BM_SpirvHash/64KiB", BM_SpirvHash)->UseRealTime();
    return 0;
}();

}  // namespace

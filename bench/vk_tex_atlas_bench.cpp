// The glyph-atlas search: a 24 x 24 glyph found nowhere in 8 registered R8 8192 x 2048 atlases
// (each 16 MiB of glyph-like bytes, mostly zero with sparse strokes), the full scan a missing
// glyph costs, and beside it memchr over the same 8 x 16 MiB for a byte none of them holds: the
// floor of a scan that reads every byte once. No device: the CPU atlases are plain memory.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "gpu/tex/tex_atlas.h"
#include "gpu/tex/vk_texture.h"
#include "bench_smoke.h"

KEZ_BENCH_POINT("bytes_per_second");

namespace {

constexpr uint32_t W = 8192, H = 2048;
constexpr int ATLASES = 8;
constexpr int GW = 24, GH = 24;

struct Setup {
    std::vector<uint8_t> mem[ATLASES];
    Tex* tex[ATLASES];
    std::vector<uint8_t> old_px, new_px;
};

Setup* setup() {
    static Setup* s = [] {
        Setup* s = new Setup;
        uint32_t r = 12345;
        for (int a = 0; a < ATLASES; a++) {
            s->mem[a].assign((size_t)W * H, 0);
            // Strokes: short runs of coverage 1..254, about one byte in eight.
            for (size_t i = 0; i < s->mem[a].size(); i += 8) {
                r = r * 1664525u + 1013904223u;
                if ((r >> 28) < 8) s->mem[a][i + (r >> 8 & 7)] = (uint8_t)(1 + (r >> 16) % 254);
            }
            s->tex[a] = (Tex*)calloc(1, sizeof(Tex));
            register_r8_atlas(s->tex[a], s->mem[a].data(), W, H, W, 1);
        }
        // The glyph's middle row starts with 255, which no atlas holds: each candidate row is
        // passed over by the one-byte test.
        s->old_px.assign(GW * GH, 0x80);
        s->old_px[(GH / 2) * GW] = 255;
        s->new_px.assign(GW * GH, 0);
        return s;
    }();
    return s;
}

void BM_AtlasSearchMiss8(benchmark::State& st) {
    Setup* s = setup();
    for (auto _ : st) {
        uint64_t cached = ~0ull;
        const int r = vk_patch_r8_atlas(s->old_px.data(), s->new_px.data(), nullptr, GW, GH, &cached);
        if (r) st.SkipWithError("the glyph was found");
        benchmark::DoNotOptimize(r);
    }
    st.SetBytesProcessed((int64_t)st.iterations() * ATLASES * W * H);
}
BENCHMARK(BM_AtlasSearchMiss8)->Unit(benchmark::kMillisecond);

void BM_MemchrOver8Atlases(benchmark::State& st) {
    Setup* s = setup();
    for (auto _ : st) {
        const void* hit = nullptr;
        for (int a = 0; a < ATLASES && !hit; a++) hit = memchr(s->mem[a].data(), 255, s->mem[a].size());
        if (hit) st.SkipWithError("255 was found");
        benchmark::DoNotOptimize(hit);
    }
    st.SetBytesProcessed((int64_t)st.iterations() * ATLASES * W * H);
}
BENCHMARK(BM_MemchrOver8Atlases)->Unit(benchmark::kMillisecond);

}  // namespace

// Block-linear copies of whole levels (tex_bl_copy each way and nvn_deswizzle) of 4096 x 4096
// RGBA8 (64 MiB) and BC7 (16 MiB) textures beside memcpy of the same bytes, and nvn_texels_box of
// a 256 x 256 RGBA8 box inside the large texture beside the level copy of a 256 x 256 texture (the
// same 256 KiB). Every buffer is written once before timing, so no page faults are counted.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "nvn/nvn_tex.h"
#include "gpu/tex/tex_deswizzle.h"
#include "bench_smoke.h"

KEZ_BENCH_POINT("bytes_per_second");

namespace {

constexpr int RGBA8 = 37, BC7 = 77;

nvn_texdesc tex2d(uint32_t w, uint32_t h, int format) {
    nvn_texdesc d{};
    d.target = NVN_TEXTURE_TARGET_2D;
    d.format = format;
    d.width = w;
    d.height = h;
    d.depth = 1;
    d.levels = 1;
    return d;
}

struct Buf {
    uint8_t* p;
    size_t n;
    explicit Buf(size_t n) : p((uint8_t*)aligned_alloc(4096, (n + 4095) / 4096 * 4096)), n(n) {
        for (size_t i = 0; i < n; i++) p[i] = (uint8_t)(i * 131 + 7);
    }
    ~Buf() { free(p); }
};

// One level: its storage, the linear rows and the geometry.
struct Level {
    nvn_texdesc d;
    size_t row_bytes;
    uint32_t rows, slices, bpb;
    uint64_t base;
    unsigned th, td;
    Buf storage, lin;
    explicit Level(const nvn_texdesc& desc) : d(desc), storage(size_of(desc)), lin(size_of(desc)) {
        nvn_deswizzle_geom(&d, 0, 0, &row_bytes, &rows, &slices, &base, &th, &td, &bpb);
    }
    static size_t size_of(const nvn_texdesc& d) {
        nvn_texlayout L;
        nvn_tex_layout(&d, &L);
        return L.size;
    }
    size_t bytes() const { return row_bytes * rows * slices; }
};

Level& level(int format) {
    static Level rgba8(tex2d(4096, 4096, RGBA8)), bc7(tex2d(4096, 4096, BC7));
    return format == RGBA8 ? rgba8 : bc7;
}

void BM_memcpy(benchmark::State& st) {
    Level& L = level((int)st.range(0));
    for (auto _ : st) {
        memcpy(L.lin.p, L.storage.p, L.bytes());
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)L.bytes());
}

void BM_tex_bl_copy_to_linear(benchmark::State& st) {
    Level& L = level((int)st.range(0));
    for (auto _ : st) {
        tex_bl_copy(L.storage.p, L.lin.p, L.row_bytes, L.row_bytes, L.rows, L.slices, L.th, L.td, 1);
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)L.bytes());
}

void BM_tex_bl_copy_to_block_linear(benchmark::State& st) {
    Level& L = level((int)st.range(0));
    for (auto _ : st) {
        tex_bl_copy(L.storage.p, L.lin.p, L.row_bytes, L.row_bytes, L.rows, L.slices, L.th, L.td, 0);
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)L.bytes());
}

void BM_nvn_deswizzle(benchmark::State& st) {
    Level& L = level((int)st.range(0));
    for (auto _ : st) {
        if (nvn_deswizzle(&L.d, 0, 0, L.storage.p, L.lin.p, L.row_bytes)) st.SkipWithError("refused");
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)L.bytes());
}

// A 256 x 256 box (1024-byte rows) from the middle of the 4096 x 4096 RGBA8 texture, each way.
void BM_nvn_texels_box_256(benchmark::State& st) {
    Level& L = level(RGBA8);
    static Buf rows(1024 * 256);
    const int to_linear = (int)st.range(0);
    for (auto _ : st) {
        if (nvn_texels_box(&L.d, 0, 0, 2048 * 4, 2048, 0, 1024, 256, L.storage.p, rows.p, 1024, to_linear))
            st.SkipWithError("refused");
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed((int64_t)st.iterations() * 1024 * 256);
}

// The whole level of a 256 x 256 RGBA8 texture: the same bytes as the box.
void BM_nvn_deswizzle_256(benchmark::State& st) {
    static Level small(tex2d(256, 256, RGBA8));
    for (auto _ : st) {
        if (nvn_deswizzle(&small.d, 0, 0, small.storage.p, small.lin.p, small.row_bytes)) st.SkipWithError("refused");
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)small.bytes());
}

void formats(benchmark::internal::Benchmark* b) {
    b->ArgName("fmt")->Arg(RGBA8)->Arg(BC7)->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(BM_memcpy)->Apply(formats);
BENCHMARK(BM_tex_bl_copy_to_linear)->Apply(formats);
BENCHMARK(BM_tex_bl_copy_to_block_linear)->Apply(formats);
BENCHMARK(BM_nvn_deswizzle)->Apply(formats);
BENCHMARK(BM_nvn_texels_box_256)->ArgName("to_linear")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_nvn_deswizzle_256)->Unit(benchmark::kMicrosecond);

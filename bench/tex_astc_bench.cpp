// ASTC decoding of 2048 x 2048 images at 4x4, 6x6, 8x8 and 12x12, per footprint three rows:
// libastcenc decoding the blocks on one thread (RGBA8 out), astc_decode_ldr on one thread
// (x_astcenc: its rate over libastcenc's; the goal is at least 1.5), and astc_decode_ldr_mt
// (x_single: its rate over astc_decode_ldr's; the goal is about the workers plus one). The blocks
// are compressed once from a synthetic picture with libastcenc's fastest preset.
#include <astcenc.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <vector>

#include "astc_blocks.h"
#include "gpu/tex/tex_astc.h"
#include "gpu/tex/tex_astc_mt.h"
#include "bench_smoke.h"

KEZ_BENCH_POINT("Mtexel/s");

namespace {

// Rates of the last run of each row, for the comparisons of the rows after it.
std::map<unsigned, double> astcenc_rate, single_rate;

void BM_Astcenc(benchmark::State& st, unsigned bw, unsigned bh) {
    const std::vector<uint8_t>& b = blocks(bw, bh);
    astcenc_config cfg;
    astcenc_config_init(ASTCENC_PRF_LDR, bw, bh, 1, ASTCENC_PRE_FASTEST, ASTCENC_FLG_DECOMPRESS_ONLY, &cfg);
    astcenc_context* ctx = nullptr;
    astcenc_context_alloc(&cfg, 1, &ctx);
    std::vector<uint8_t> out((size_t)SIZE * SIZE * 4);
    void* slice = out.data();
    astcenc_image img{SIZE, SIZE, 1, ASTCENC_TYPE_U8, &slice};
    astcenc_rate[bw << 8 | bh] = timed(st, [&] {
        astcenc_decompress_image(ctx, b.data(), b.size(), &img, &RGBA, 0);
        astcenc_decompress_reset(ctx);
    });
    astcenc_context_free(ctx);
}

void BM_AstcDecodeLdr(benchmark::State& st, unsigned bw, unsigned bh) {
    const std::vector<uint8_t>& b = blocks(bw, bh);
    std::vector<uint8_t> out((size_t)SIZE * SIZE * 4);
    const double rate = timed(st, [&] { astc_decode_ldr(b.data(), SIZE, SIZE, bw, bh, false, out.data()); });
    single_rate[bw << 8 | bh] = rate;
    if (const double ref = astcenc_rate[bw << 8 | bh]) st.counters["x_astcenc"] = rate / ref;
}

void BM_AstcDecodeLdrMt(benchmark::State& st, unsigned bw, unsigned bh) {
    const std::vector<uint8_t>& b = blocks(bw, bh);
    std::vector<uint8_t> out((size_t)SIZE * SIZE * 4);
    const double rate = timed(st, [&] { astc_decode_ldr_mt(b.data(), SIZE, SIZE, bw, bh, false, out.data()); });
    if (const double one = single_rate[bw << 8 | bh]) st.counters["x_single"] = rate / one;
    st.counters["workers"] = astc_mt_workers();
}

const int registered = [] {
    const unsigned fps[][2] = {{4, 4}, {6, 6}, {8, 8}, {12, 12}};
    for (const auto& f : fps) {
        const std::string name = std::to_string(f[0]) + "x" + std::to_string(f[1]);
        benchmark::RegisterBenchmark(("BM_Astcenc/" + name).c_str(), BM_Astcenc, f[0], f[1])
            ->Unit(benchmark::kMillisecond)->UseRealTime();
        benchmark::RegisterBenchmark(("BM_AstcDecodeLdr/" + name).c_str(), BM_AstcDecodeLdr, f[0], f[1])
            ->Unit(benchmark::kMillisecond)->UseRealTime();
        benchmark::RegisterBenchmark(("BM_AstcDecodeLdrMt/" + name).c_str(), BM_AstcDecodeLdrMt, f[0], f[1])
            ->Unit(benchmark::kMillisecond)->UseRealTime();
    }
    return 0;
}();

}  // namespace

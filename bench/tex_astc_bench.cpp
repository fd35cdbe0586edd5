// ASTC decoding of 2048 x 2048 images at 4x4, 6x6, 8x8 and 12x12, per footprint three rows:
// libastcenc decoding the blocks on one thread (RGBA8 out), astc_decode_ldr on one thread
// (x_astcenc: its rate over libastcenc's; the goal is at least 1.5), and astc_decode_ldr_mt
// (x_single: its rate over astc_decode_ldr's; the goal is about the workers plus one). The blocks
// are compressed once from a synthetic picture with libastcenc's fastest preset.
#include <astcenc.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "tex_astc.h"
#include "tex_astc_mt.h"

namespace {

constexpr unsigned SIZE = 2048;
constexpr double MTEXELS = SIZE * SIZE / 1e6;
const astcenc_swizzle RGBA{ASTCENC_SWZ_R, ASTCENC_SWZ_G, ASTCENC_SWZ_B, ASTCENC_SWZ_A};

// Smooth ramps, edges, some noise and an alpha of its own: a mix of block modes, partitions and
// dual planes.
std::vector<uint8_t> picture() {
    std::vector<uint8_t> p((size_t)SIZE * SIZE * 4);
    uint32_t h = 1;
    for (unsigned y = 0; y < SIZE; ++y)
        for (unsigned x = 0; x < SIZE; ++x) {
            h = h * 1664525u + 1013904223u;
            uint8_t* t = &p[((size_t)y * SIZE + x) * 4];
            t[0] = (uint8_t)(x / 8 + (h >> 29));
            t[1] = (uint8_t)(y / 8 + ((x / 37 + y / 23) % 2) * 80);
            t[2] = (uint8_t)(((x + y) / 16) ^ ((x / 64) % 2 ? 0 : 0x40));
            t[3] = (uint8_t)(255 - (x ^ y) % 64 - (h >> 27));
        }
    return p;
}

// The blocks of one footprint, compressed once on as many threads as there are processors.
const std::vector<uint8_t>& blocks(unsigned bw, unsigned bh) {
    static std::map<unsigned, std::vector<uint8_t>> done;
    std::vector<uint8_t>& out = done[bw << 8 | bh];
    if (!out.empty()) return out;
    static const std::vector<uint8_t> pic = picture();
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    astcenc_config cfg;
    astcenc_config_init(ASTCENC_PRF_LDR, bw, bh, 1, ASTCENC_PRE_FASTEST, 0, &cfg);
    astcenc_context* ctx = nullptr;
    astcenc_context_alloc(&cfg, threads, &ctx);
    out.resize((size_t)((SIZE + bw - 1) / bw) * ((SIZE + bh - 1) / bh) * 16);
    void* slice = (void*)pic.data();
    astcenc_image img{SIZE, SIZE, 1, ASTCENC_TYPE_U8, &slice};
    std::vector<std::thread> ts;
    for (unsigned i = 0; i < threads; ++i)
        ts.emplace_back([&, i] { astcenc_compress_image(ctx, &img, &RGBA, out.data(), out.size(), i); });
    for (std::thread& t : ts) t.join();
    astcenc_context_free(ctx);
    return out;
}

// Rates of the last run of each row, for the comparisons of the rows after it.
std::map<unsigned, double> astcenc_rate, single_rate;

// Runs the loop, reports Mtexel/s and returns the rate.
template <class F>
double timed(benchmark::State& st, F&& decode) {
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : st) {
        decode();
        benchmark::ClobberMemory();
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double rate = MTEXELS * (double)st.iterations() / s;
    st.counters["Mtexel/s"] = rate;
    return rate;
}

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

// The ASTC benches' blocks (one synthetic 2048 x 2048 picture, compressed once a footprint with
// libastcenc's fastest preset; 256 x 256 in a smoke run) and their timed loop.
#pragma once

#include <astcenc.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <thread>
#include <vector>

#include "bench_smoke.h"

inline const unsigned SIZE = bench_smoke() ? 256 : 2048;
inline const double MTEXELS = SIZE * SIZE / 1e6;
inline const astcenc_swizzle RGBA{ASTCENC_SWZ_R, ASTCENC_SWZ_G, ASTCENC_SWZ_B, ASTCENC_SWZ_A};

// Smooth ramps, edges, some noise and an alpha of its own: a mix of block modes, partitions and
// dual planes.
inline std::vector<uint8_t> picture() {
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
inline const std::vector<uint8_t>& blocks(unsigned bw, unsigned bh) {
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

// Runs the loop, reports Mtexel/s and returns the rate.
template <class F>
inline double timed(benchmark::State& st, F&& decode) {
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

// The ASTC corpus of the decoder tests, made with Arm's reference library (libastcenc): the
// footprints of the NVN formats, synthetic pictures compressed by its compressor, and random
// blocks drawn with a fixed seed, most of them until the reference takes them as valid. The CPU
// decoder's tests compare with the reference on it; the GPU decoder's compare with the CPU
// decoder.
#pragma once

#include <astcenc.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace astc_corpus {

using Bytes = std::vector<uint8_t>;

struct Footprint {
    unsigned w, h;
};
// The footprints of the NVN ASTC formats.
constexpr Footprint FOOTPRINTS[14] = {{4, 4},  {5, 4},  {5, 5},  {6, 5},   {6, 6},   {8, 5},   {8, 6},
                                      {8, 8},  {10, 5}, {10, 6}, {10, 8},  {10, 10}, {12, 10}, {12, 12}};

inline void PrintTo(const Footprint& f, std::ostream* os) { *os << f.w << "x" << f.h; }

inline std::string fp_name(const testing::TestParamInfo<Footprint>& i) {
    return std::to_string(i.param.w) + "x" + std::to_string(i.param.h);
}

inline const astcenc_swizzle RGBA{ASTCENC_SWZ_R, ASTCENC_SWZ_G, ASTCENC_SWZ_B, ASTCENC_SWZ_A};

// One decompress-only reference context per footprint and profile, kept for the process.
inline astcenc_context* ref_ctx(unsigned bw, unsigned bh, bool srgb) {
    static std::map<unsigned, astcenc_context*> ctxs;
    astcenc_context*& c = ctxs[bw << 8 | bh << 1 | (srgb ? 1 : 0)];
    if (!c) {
        astcenc_config cfg;
        EXPECT_EQ(ASTCENC_SUCCESS, astcenc_config_init(srgb ? ASTCENC_PRF_LDR_SRGB : ASTCENC_PRF_LDR, bw, bh, 1,
                                                       ASTCENC_PRE_FASTEST, ASTCENC_FLG_DECOMPRESS_ONLY, &cfg));
        EXPECT_EQ(ASTCENC_SUCCESS, astcenc_context_alloc(&cfg, 1, &c));
    }
    return c;
}

inline uint64_t low64(const uint8_t* b) {
    uint64_t v;
    memcpy(&v, b, 8);
    return v;
}

// 64 x 64 RGBA8 pictures: smooth ramps with an edge, noise with an alpha of its own (dual-plane
// material), and hard-edged shapes of a few colours (partition material).
inline Bytes picture(int kind) {
    Bytes p(64 * 64 * 4);
    std::mt19937 rng(77 + kind);
    for (unsigned y = 0; y < 64; ++y)
        for (unsigned x = 0; x < 64; ++x) {
            uint8_t* t = &p[(y * 64 + x) * 4];
            switch (kind) {
            case 0:
                t[0] = (uint8_t)(x * 4), t[1] = (uint8_t)(y * 4), t[2] = (uint8_t)(x + y > 64 ? 200 : 30);
                t[3] = (uint8_t)(255 - x * 2);
                break;
            case 1:
                t[0] = (uint8_t)(128 + (rng() % 64)), t[1] = (uint8_t)(x * 3 + rng() % 16), t[2] = (uint8_t)(y * 2);
                t[3] = (uint8_t)((x ^ y) * 4 + rng() % 8);
                break;
            default: {
                const unsigned cell = (x / 5 * 7 + y / 3 * 3 + (x * y) / 17) % 4;
                const uint8_t colours[4][4] = {{250, 20, 20, 255}, {20, 240, 30, 200}, {30, 40, 230, 120}, {240, 240, 10, 255}};
                memcpy(t, colours[cell], 4);
                if ((x + 2 * y) % 11 == 0) t[3] = 0;
                break;
            }
            }
        }
    return p;
}

inline Bytes compress(const Bytes& rgba, unsigned bw, unsigned bh, bool srgb, float quality) {
    astcenc_config cfg;
    EXPECT_EQ(ASTCENC_SUCCESS, astcenc_config_init(srgb ? ASTCENC_PRF_LDR_SRGB : ASTCENC_PRF_LDR, bw, bh, 1, quality, 0, &cfg));
    astcenc_context* c = nullptr;
    EXPECT_EQ(ASTCENC_SUCCESS, astcenc_context_alloc(&cfg, 1, &c));
    void* slice = (void*)rgba.data();
    astcenc_image img{64, 64, 1, ASTCENC_TYPE_U8, &slice};
    Bytes out((size_t)((64 + bw - 1) / bw) * ((64 + bh - 1) / bh) * 16);
    EXPECT_EQ(ASTCENC_SUCCESS, astcenc_compress_image(c, &img, &RGBA, out.data(), out.size(), 0));
    astcenc_context_free(c);
    return out;
}

// n random blocks: a quarter uniform (mostly invalid), 1 in 32 a void extent with random
// extents, reserved bits and HDR flag (a quarter of them made valid), the rest drawn until the
// reference takes them as valid (at most 64 draws).
inline Bytes random_blocks(size_t n, unsigned bw, unsigned bh, bool srgb, uint32_t seed) {
    std::mt19937_64 rng(seed);
    astcenc_context* ctx = ref_ctx(bw, bh, srgb);
    Bytes out(n * 16);
    for (size_t i = 0; i < n; ++i) {
        uint8_t* b = &out[i * 16];
        auto draw = [&] {
            const uint64_t lo = rng(), hi = rng();
            memcpy(b, &lo, 8);
            memcpy(b + 8, &hi, 8);
        };
        draw();
        const unsigned kind = rng() % 32;
        if (kind < 8) continue;
        if (kind == 8) {
            uint64_t lo = (low64(b) & ~0x1FFull) | 0x1FC;
            if (rng() % 4 == 0) lo = lo & ~0x200ull, lo |= 0xC00;
            if (rng() % 8 == 0) lo |= ~0xFFFull;
            memcpy(b, &lo, 8);
            continue;
        }
        astcenc_block_info info;
        for (int tries = 0; tries < 64; ++tries) {
            if (astcenc_get_block_info(ctx, b, &info) == ASTCENC_SUCCESS && !info.is_error_block &&
                !info.is_constant_block)
                break;
            draw();
        }
    }
    return out;
}

}  // namespace astc_corpus

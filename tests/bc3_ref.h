// The reference BC3 encoder of the tests: the GPU encoder's five steps written out on the CPU,
// block by block. Every quantity is kept exact (means as sums over 16, corners in sixteenths, the
// 5:6:5 expansions as fractions over 31 and 63) and each rounding is floor(x + 0.5) of the exact
// value, so the GPU encoder must give the very same bytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace bc3_ref {

// floor(num / den + 1/2) for den > 0.
inline int64_t round_half_up(int64_t num, int64_t den) {
    const int64_t n = 2 * num + den, d = 2 * den;
    return n >= 0 ? n / d : -((-n + d - 1) / d);
}

// One block from its 16 texels (row-major RGBA8) into 16 bytes.
inline void encode_block(const uint8_t texels[16][4], uint8_t out[16]) {
    // 1. Box and means.
    int lo[4] = {255, 255, 255, 255}, hi[4] = {0, 0, 0, 0}, sum[4] = {0, 0, 0, 0};
    for (int i = 0; i < 16; i++)
        for (int c = 0; c < 4; c++) {
            lo[c] = std::min(lo[c], (int)texels[i][c]);
            hi[c] = std::max(hi[c], (int)texels[i][c]);
            sum[c] += texels[i][c];
        }
    // 2. Endpoints: sum (R - mean R)(G - mean G) and (B - mean B)(G - mean G), both times 256.
    int64_t rg = 0, bg = 0;
    for (int i = 0; i < 16; i++) {
        const int64_t dr = 16 * texels[i][0] - sum[0], dg = 16 * texels[i][1] - sum[1], db = 16 * texels[i][2] - sum[2];
        rg += dr * dg;
        bg += db * dg;
    }
    int c0[3] = {lo[0], lo[1], lo[2]}, c1[3] = {hi[0], hi[1], hi[2]};
    if (rg < 0) std::swap(c0[0], c1[0]);
    if (bg < 0) std::swap(c0[2], c1[2]);
    const int levels[3] = {31, 63, 31};
    uint32_t q[2] = {0, 0};
    for (int c = 0; c < 3; c++) {
        // Each corner moved a sixteenth of the difference towards the other, in sixteenths.
        const int d = c1[c] - c0[c];
        const int in16[2] = {std::clamp(16 * c0[c] + d, 0, 4080), std::clamp(16 * c1[c] - d, 0, 4080)};
        for (int e = 0; e < 2; e++) {
            const int64_t v = round_half_up((int64_t)in16[e] * levels[c], 255 * 16);
            q[e] = q[e] << (c == 0 ? 0 : c == 1 ? 6 : 5) | (uint32_t)v;
        }
    }
    const uint32_t e0 = std::min(q[0], q[1]), e1 = std::max(q[0], q[1]);
    // 3. Colour indices on the line from e0 to e1, both expanded to 0..255 (times 31 x 63).
    uint32_t cidx = 0;
    if (e0 != e1) {
        auto expand = [](uint32_t v, int64_t out[3]) {
            out[0] = (int64_t)(v >> 11) * 255 * 63;
            out[1] = (int64_t)(v >> 5 & 63) * 255 * 31;
            out[2] = (int64_t)(v & 31) * 255 * 63;
        };
        int64_t a[3], b[3], d[3];
        expand(e0, a);
        expand(e1, b);
        int64_t dd = 0;
        for (int c = 0; c < 3; c++) d[c] = b[c] - a[c], dd += d[c] * d[c];
        const uint32_t map[4] = {0, 2, 3, 1};
        for (int i = 0; i < 16; i++) {
            int64_t dot = 0;
            for (int c = 0; c < 3; c++) dot += ((int64_t)texels[i][c] * 31 * 63 - a[c]) * d[c];
            const int64_t t = std::clamp<int64_t>(round_half_up(3 * dot, dd), 0, 3);
            cidx |= map[t] << (2 * i);
        }
    }
    // 4. Alpha between its extremes.
    const int a0 = hi[3], a1 = lo[3];
    uint64_t aidx = 0;
    if (a0 != a1)
        for (int i = 0; i < 16; i++) {
            const int64_t t = std::clamp<int64_t>(round_half_up(7 * (int64_t)(a0 - texels[i][3]), a0 - a1), 0, 7);
            aidx |= (uint64_t)(t == 0 ? 0 : t == 7 ? 1 : t + 1) << (3 * i);
        }
    // 5. The block, little-endian words.
    const uint32_t w[4] = {(uint32_t)a0 | (uint32_t)a1 << 8 | (uint32_t)(aidx & 0xFFFF) << 16, (uint32_t)(aidx >> 16),
                           e0 | e1 << 16, cidx};
    memcpy(out, w, 16);
}

// A width x height RGBA8 image into ceil(width / 4) x ceil(height / 4) blocks, row by row; texels
// past the right or bottom edge repeat the last column or row.
inline std::vector<uint8_t> encode(const uint8_t* rgba, unsigned width, unsigned height) {
    const unsigned bx = (width + 3) / 4, by = (height + 3) / 4;
    std::vector<uint8_t> out((size_t)bx * by * 16);
    for (unsigned y = 0; y < by; y++)
        for (unsigned x = 0; x < bx; x++) {
            uint8_t t[16][4];
            for (unsigned i = 0; i < 16; i++) {
                const unsigned tx = std::min(4 * x + i % 4, width - 1), ty = std::min(4 * y + i / 4, height - 1);
                memcpy(t[i], rgba + ((size_t)ty * width + tx) * 4, 4);
            }
            encode_block(t, &out[((size_t)y * bx + x) * 16]);
        }
    return out;
}

}  // namespace bc3_ref

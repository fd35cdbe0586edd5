// BC3 on the CPU. The encoder's steps are the GPU encoder's (runtime/shaders/bc3_encode.comp):
//
// 1. The block's box (per channel minimum and maximum) and sums.
// 2. The colour axis: the diagonal of the box along which the texels vary most (of the four, the
//    one whose cross-covariance terms are largest; every diagonal has the same length), its
//    corners moved in by a sixteenth and quantised to 5:6:5.
// 3. Indices: each texel projected onto the line between the two endpoints.
// 4. A least-squares refit: the endpoints that best give the texels with those indices,
//    quantised, and the texels projected again; the one of the two fits with the smaller error
//    is kept. Two-colour blocks so keep both colours, whatever their axis.
// 5. Alpha between its extremes.
//
// Every value is kept exact in integers (sixteenths for the corners, the 5:6:5 expansions scaled
// by 31 x 63, least-squares sums over the indices 0 to 3) and each rounding is floor(x + 1/2) of
// the exact value, so the GPU and the CPU give the same bytes.
#include "gpu/tex/tex_bc3.h"

#include <algorithm>
#include <cstring>

namespace {

typedef int64_t i64;

// A corner in sixteenths (0 to 4080) as 5:6:5, each channel floor(v x levels / 255 + 1/2).
uint32_t to565(const int v16[3]) {
    const uint32_t r = (uint32_t)(62 * v16[0] + 4080) / 8160u;
    const uint32_t g = (uint32_t)(126 * v16[1] + 4080) / 8160u;
    const uint32_t b = (uint32_t)(62 * v16[2] + 4080) / 8160u;
    return r << 11 | g << 5 | b;
}

// A 5:6:5 colour expanded to 0 to 255, times 31 x 63.
void expand(uint32_t c, i64 out[3]) {
    out[0] = (i64)(c >> 11) * 255 * 63;
    out[1] = (i64)(c >> 5 & 63) * 255 * 31;
    out[2] = (i64)(c & 31) * 255 * 63;
}

struct Fit {
    uint32_t e0, e1, cidx;
    i64 err;
    int t[16];  // along e0 to e1, 0 to 3
};

// Indices of the texels on the line between the endpoints qa and qb (ordered e0 <= e1), and the
// squared error of the colours they give, in units of (1 / (3 x 31 x 63))^2.
Fit fit(const int px[16][4], uint32_t qa, uint32_t qb) {
    Fit f{};
    f.e0 = std::min(qa, qb);
    f.e1 = std::max(qa, qb);
    i64 a[3], b[3], d[3];
    expand(f.e0, a);
    expand(f.e1, b);
    i64 dd = 0;
    for (int c = 0; c < 3; c++) d[c] = b[c] - a[c], dd += d[c] * d[c];
    static const uint32_t map[4] = {0, 2, 3, 1};
    for (int i = 0; i < 16; i++) {
        int t = 0;
        if (f.e0 != f.e1) {
            // 3 n / dd + 1/2 >= t  <=>  6 n + dd >= 2 t dd
            i64 n = 0;
            for (int c = 0; c < 3; c++) n += ((i64)px[i][c] * (31 * 63) - a[c]) * d[c];
            const i64 s = 6 * n + dd;
            t = s >= 6 * dd ? 3 : s >= 4 * dd ? 2 : s >= 2 * dd ? 1 : 0;
        }
        f.t[i] = t;
        f.cidx |= map[t] << (2 * i);
        for (int c = 0; c < 3; c++) {
            const i64 e = (i64)px[i][c] * (3 * 31 * 63) - ((3 - t) * a[c] + t * b[c]);
            f.err += e * e;
        }
    }
    return f;
}

// floor(num / den + 1/2) clamped to 0 to top, for den > 0.
uint32_t quant(int num, int den, int top) {
    if (num <= 0) return 0;
    const int q = (2 * num + den) / (2 * den);
    return (uint32_t)(q < top ? q : top);
}

}  // namespace

void bc3_encode_block(const uint8_t texels[16][4], uint8_t out[16]) {
    // 1. Box and sums.
    int px[16][4];
    int lo[4] = {255, 255, 255, 255}, hi[4] = {0, 0, 0, 0}, sum[4] = {0, 0, 0, 0};
    for (int i = 0; i < 16; i++)
        for (int c = 0; c < 4; c++) {
            px[i][c] = texels[i][c];
            lo[c] = std::min(lo[c], px[i][c]);
            hi[c] = std::max(hi[c], px[i][c]);
            sum[c] += px[i][c];
        }

    // 2. The axis: signs sr (red) and sb (blue) against green, for the largest
    //    sr Crg Dr Dg + sb Cbg Db Dg + sr sb Crb Dr Db (covariances times 256, box spans D).
    int rg = 0, bg = 0, rb = 0;
    for (int i = 0; i < 16; i++) {
        const int dr = 16 * px[i][0] - sum[0], dg = 16 * px[i][1] - sum[1], db = 16 * px[i][2] - sum[2];
        rg += dr * dg;
        bg += db * dg;
        rb += dr * db;
    }
    const i64 xr = (i64)rg * (hi[0] - lo[0]) * (hi[1] - lo[1]), xb = (i64)bg * (hi[2] - lo[2]) * (hi[1] - lo[1]);
    const i64 xrb = (i64)rb * (hi[0] - lo[0]) * (hi[2] - lo[2]);
    int sr = 1, sb = 1;
    i64 best = xr + xb + xrb;
    const int signs[3][2] = {{-1, 1}, {1, -1}, {-1, -1}};
    for (const auto& s : signs) {
        const i64 v = s[0] * xr + s[1] * xb + s[0] * s[1] * xrb;
        if (v > best) best = v, sr = s[0], sb = s[1];
    }
    int c0[3] = {sr > 0 ? lo[0] : hi[0], lo[1], sb > 0 ? lo[2] : hi[2]};
    int c1[3] = {sr > 0 ? hi[0] : lo[0], hi[1], sb > 0 ? hi[2] : lo[2]};
    int in0[3], in1[3];
    for (int c = 0; c < 3; c++) {
        const int d = c1[c] - c0[c];
        in0[c] = std::clamp(16 * c0[c] + d, 0, 4080);
        in1[c] = std::clamp(16 * c1[c] - d, 0, 4080);
    }

    // 3. The box's endpoints and their indices.
    Fit f = fit(px, to565(in0), to565(in1));

    // 4. The refit: with weights a = 3 - t and b = t, the endpoints A and B that minimise the
    //    error of (a A + b B) / 3 solve the 2 x 2 normal equations; A lies at index 0.
    int aa = 0, bb = 0, ab = 0, ax[3] = {0, 0, 0}, bx[3] = {0, 0, 0};
    for (int i = 0; i < 16; i++) {
        const int wa = 3 - f.t[i], wb = f.t[i];
        aa += wa * wa, bb += wb * wb, ab += wa * wb;
        for (int c = 0; c < 3; c++) ax[c] += wa * px[i][c], bx[c] += wb * px[i][c];
    }
    const int det = aa * bb - ab * ab;
    if (det > 0) {
        static const int top[3] = {31, 63, 31};
        uint32_t qa = 0, qb = 0;
        for (int c = 0; c < 3; c++) {
            const int na = 3 * (ax[c] * bb - bx[c] * ab), nb = 3 * (bx[c] * aa - ax[c] * ab);
            const int shift = c == 0 ? 11 : c == 1 ? 5 : 0;
            qa |= quant(na * top[c], det * 255, top[c]) << shift;
            qb |= quant(nb * top[c], det * 255, top[c]) << shift;
        }
        const Fit g = fit(px, qa, qb);
        if (g.err < f.err) f = g;
    }

    // 5. Alpha: a0 the largest, a1 the smallest; t = floor(7 (a0 - alpha) / (a0 - a1) + 1/2).
    const uint32_t a0 = (uint32_t)hi[3], a1 = (uint32_t)lo[3];
    uint64_t aidx = 0;
    if (a0 != a1) {
        const uint32_t span = a0 - a1;
        for (int i = 0; i < 16; i++) {
            const uint32_t t = std::min((14u * (a0 - (uint32_t)px[i][3]) + span) / (2u * span), 7u);
            aidx |= (uint64_t)(t == 0 ? 0 : t == 7 ? 1 : t + 1) << (3 * i);
        }
    }
    const uint32_t w[4] = {a0 | a1 << 8 | (uint32_t)(aidx & 0xFFFF) << 16, (uint32_t)(aidx >> 16), f.e0 | f.e1 << 16,
                           f.cidx};
    memcpy(out, w, 16);
}

void bc3_encode(const uint8_t* rgba, uint32_t width, uint32_t height, uint8_t* blocks) {
    const uint32_t bx = (width + 3) / 4, by = (height + 3) / 4;
    for (uint32_t y = 0; y < by; y++)
        for (uint32_t x = 0; x < bx; x++) {
            uint8_t t[16][4];
            for (uint32_t i = 0; i < 16; i++) {
                const uint32_t tx = std::min(4 * x + i % 4, width - 1), ty = std::min(4 * y + i / 4, height - 1);
                memcpy(t[i], rgba + ((size_t)ty * width + tx) * 4, 4);
            }
            bc3_encode_block(t, blocks + ((size_t)y * bx + x) * 16);
        }
}

void bc3_decode_block(const uint8_t block[16], uint8_t texels[16][4]) {
    uint32_t a[8];
    a[0] = block[0], a[1] = block[1];
    if (a[0] > a[1]) {
        for (uint32_t k = 1; k < 7; k++) a[k + 1] = ((7 - k) * a[0] + k * a[1] + 3) / 7;
    } else {
        for (uint32_t k = 1; k < 5; k++) a[k + 1] = ((5 - k) * a[0] + k * a[1] + 2) / 5;
        a[6] = 0, a[7] = 255;
    }
    uint64_t aidx = 0;
    memcpy(&aidx, block + 2, 6);
    uint16_t e[2];
    memcpy(e, block + 8, 4);
    uint32_t cidx;
    memcpy(&cidx, block + 12, 4);
    uint32_t col[4][3];
    for (int k = 0; k < 2; k++) {
        col[k][0] = ((e[k] >> 11) * 255 + 15) / 31;
        col[k][1] = ((e[k] >> 5 & 63) * 255 + 31) / 63;
        col[k][2] = ((e[k] & 31) * 255 + 15) / 31;
    }
    for (int c = 0; c < 3; c++) {
        col[2][c] = (2 * col[0][c] + col[1][c] + 1) / 3;
        col[3][c] = (col[0][c] + 2 * col[1][c] + 1) / 3;
    }
    for (int i = 0; i < 16; i++) {
        const uint32_t* p = col[cidx >> (2 * i) & 3];
        texels[i][0] = (uint8_t)p[0], texels[i][1] = (uint8_t)p[1], texels[i][2] = (uint8_t)p[2];
        texels[i][3] = (uint8_t)a[aidx >> (3 * i) & 7];
    }
}

// Movie picture conversion. Chroma factors are turned into 16.16 integers once per picture and
// every pixel gets exactly the integer sums of the scalar row below. Studio range (what movies
// carry) runs those sums 16 pixels at a time in AVX2, which the whole program is built for; full
// range goes through libyuv, whose full-range matrices give the same bytes to within 1 per
// channel (its studio-range ones differ by up to 15, so they are not used).
#include "services/codec_pic.h"

#include <immintrin.h>
#include <libyuv/convert_argb.h>

#include <cstring>

namespace {

inline uint8_t clamp8(int32_t v) { return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v); }

inline uint32_t min_u(uint32_t a, uint32_t b) { return a < b ? a : b; }

struct Coef {
    int32_t Rv, Gu, Gv, Bu, ymul, yoff;
};

// Pixels [x, cols) of one row, one at a time.
void row_scalar(const uint8_t* Y, const uint8_t* U, const uint8_t* V, uint8_t* o, uint32_t x, uint32_t cols,
                const Coef& k) {
    for (; x < cols; x++) {
        const int32_t u = U[x / 2] - 128, v = V[x / 2] - 128;
        const int32_t L = (Y[x] - k.yoff) * k.ymul;
        uint8_t* px = o + 4 * x;
        px[0] = clamp8((L + k.Rv * v + 32768) >> 16);
        px[1] = clamp8((L + 32768 - k.Gu * u - k.Gv * v) >> 16);
        px[2] = clamp8((L + k.Bu * u + 32768) >> 16);
        px[3] = 255;
    }
}

// 16 values of (L + c) >> 16 from two halves, packed in pixel order as 16-bit lanes.
inline __m256i sum16(__m256i lo, __m256i hi, __m256i clo, __m256i chi) {
    const __m256i a = _mm256_srai_epi32(_mm256_add_epi32(lo, clo), 16);
    const __m256i b = _mm256_srai_epi32(_mm256_add_epi32(hi, chi), 16);
    return _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8);
}

// 16 pixels of one row from their chroma terms, each duplicated for the two pixels sharing it.
struct Chroma16 {
    __m256i r0, r1, g0, g1, b0, b1;
};

inline void pixels16(const uint8_t* Y, uint8_t* o, const Chroma16& c, __m256i ymul, __m256i yoff, __m256i alpha,
                     __m256i zip) {
    const __m256i y0 = _mm256_cvtepu8_epi32(_mm_loadl_epi64((const __m128i*)Y));
    const __m256i y1 = _mm256_cvtepu8_epi32(_mm_loadl_epi64((const __m128i*)(Y + 8)));
    const __m256i L0 = _mm256_mullo_epi32(_mm256_sub_epi32(y0, yoff), ymul);
    const __m256i L1 = _mm256_mullo_epi32(_mm256_sub_epi32(y1, yoff), ymul);
    const __m256i r = sum16(L0, L1, c.r0, c.r1), g = sum16(L0, L1, c.g0, c.g1), b = sum16(L0, L1, c.b0, c.b1);
    // Lane 0 holds pixels 0..7, lane 1 pixels 8..15: R..R G..G, then B..B A..A.
    const __m256i rg = _mm256_shuffle_epi8(_mm256_packus_epi16(r, g), zip);
    const __m256i ba = _mm256_shuffle_epi8(_mm256_packus_epi16(b, alpha), zip);
    const __m256i p03 = _mm256_unpacklo_epi16(rg, ba), p47 = _mm256_unpackhi_epi16(rg, ba);
    _mm256_storeu_si256((__m256i*)o, _mm256_permute2x128_si256(p03, p47, 0x20));
    _mm256_storeu_si256((__m256i*)(o + 32), _mm256_permute2x128_si256(p03, p47, 0x31));
}

// One chroma row's two luma rows (Y1 and o1 null for a last odd row) 16 pixels at a time, then
// the rest one at a time; the chroma terms are worked out once for both rows. The 32-bit sums are
// those of the scalar row; packing to 16 bits and then to unsigned bytes is the clamp to 0..255
// (the sums lie well inside 16 bits).
void rows_avx2(const uint8_t* Y0, const uint8_t* Y1, const uint8_t* U, const uint8_t* V, uint8_t* o0, uint8_t* o1,
               uint32_t cols, const Coef& k) {
    const __m256i Rv = _mm256_set1_epi32(k.Rv), Gu = _mm256_set1_epi32(k.Gu), Gv = _mm256_set1_epi32(k.Gv),
                  Bu = _mm256_set1_epi32(k.Bu), ymul = _mm256_set1_epi32(k.ymul), yoff = _mm256_set1_epi32(k.yoff),
                  half = _mm256_set1_epi32(32768), c128 = _mm256_set1_epi32(128), alpha = _mm256_set1_epi16(255);
    const __m256i dup_lo = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3), dup_hi = _mm256_setr_epi32(4, 4, 5, 5, 6, 6, 7, 7);
    // Within each 128-bit lane: bytes 0..7 and 8..15 interleaved.
    const __m256i zip = _mm256_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15, 0, 8, 1, 9, 2, 10, 3, 11,
                                         4, 12, 5, 13, 6, 14, 7, 15);
    uint32_t x = 0;
    for (; x + 16 <= cols; x += 16) {
        const __m256i u = _mm256_sub_epi32(_mm256_cvtepu8_epi32(_mm_loadl_epi64((const __m128i*)(U + x / 2))), c128);
        const __m256i v = _mm256_sub_epi32(_mm256_cvtepu8_epi32(_mm_loadl_epi64((const __m128i*)(V + x / 2))), c128);
        const __m256i cr = _mm256_add_epi32(_mm256_mullo_epi32(Rv, v), half);
        const __m256i cg = _mm256_sub_epi32(_mm256_sub_epi32(half, _mm256_mullo_epi32(Gu, u)), _mm256_mullo_epi32(Gv, v));
        const __m256i cb = _mm256_add_epi32(_mm256_mullo_epi32(Bu, u), half);
        const Chroma16 c = {_mm256_permutevar8x32_epi32(cr, dup_lo), _mm256_permutevar8x32_epi32(cr, dup_hi),
                            _mm256_permutevar8x32_epi32(cg, dup_lo), _mm256_permutevar8x32_epi32(cg, dup_hi),
                            _mm256_permutevar8x32_epi32(cb, dup_lo), _mm256_permutevar8x32_epi32(cb, dup_hi)};
        pixels16(Y0 + x, o0 + 4 * x, c, ymul, yoff, alpha, zip);
        if (Y1) pixels16(Y1 + x, o1 + 4 * x, c, ymul, yoff, alpha, zip);
    }
    row_scalar(Y0, U, V, o0, x, cols, k);
    if (Y1) row_scalar(Y1, U, V, o1, x, cols, k);
}

}  // namespace

void to_rgba(const CvPic* p, uint8_t* dst, uint32_t w, uint32_t h, uint64_t stride) {
    const bool bt709 = p->cs == CV_CS_BT709 || (p->cs == CV_CS_UNKNOWN && h >= 720);
    if (p->w < w || p->h < h) {
        for (uint32_t r = 0; r < h; r++) {
            uint8_t* o = dst + r * stride;
            for (uint32_t x = 0; x < w; x++) {
                o[4 * x] = o[4 * x + 1] = o[4 * x + 2] = 0;
                o[4 * x + 3] = 255;
            }
        }
    }
    const uint32_t rows = min_u(p->h, h), cols = min_u(p->w, w);
    if (!rows || !cols) return;
    if (p->full && rows <= 0x7FFFFFFF && cols <= 0x7FFFFFFF && stride <= 0x7FFFFFFF) {
        // libyuv writes ARGB words (B, G, R, A in memory); with U and V swapped and the mirrored
        // matrix they come out as R, G, B, A.
        libyuv::I420ToARGBMatrix(p->plane[0], (int)p->stride[0], p->plane[2], (int)p->stride[2], p->plane[1],
                                 (int)p->stride[1], dst, (int)stride,
                                 bt709 ? &libyuv::kYvuF709Constants : &libyuv::kYvuJPEGConstants, (int)cols, (int)rows);
        return;
    }
    const double rv = bt709 ? 1.5748 : 1.402, gu = bt709 ? 0.1873 : 0.3441, gv = bt709 ? 0.4681 : 0.7141,
                 bu = bt709 ? 1.8556 : 1.772;
    const double scale = p->full ? 1.0 : 255.0 / 224.0;
    const Coef k = {(int32_t)(rv * scale * 65536), (int32_t)(gu * scale * 65536), (int32_t)(gv * scale * 65536),
                    (int32_t)(bu * scale * 65536), p->full ? 65536 : 76309, p->full ? 0 : 16};
    for (uint32_t r = 0; r < rows; r += 2) {
        const bool two = r + 1 < rows;
        const uint8_t* Y0 = p->plane[0] + (int64_t)r * p->stride[0];
        rows_avx2(Y0, two ? Y0 + p->stride[0] : nullptr, p->plane[1] + (int64_t)(r / 2) * p->stride[1],
                  p->plane[2] + (int64_t)(r / 2) * p->stride[2], dst + r * stride, two ? dst + (r + 1) * stride : nullptr,
                  cols, k);
    }
}

void to_nv12(const CvPic* p, uint8_t* dst, uint32_t w, uint32_t h) {
    const uint64_t luma = (uint64_t)w * h;
    uint8_t* uv = dst + luma;
    if (p->w < w || p->h < h) {
        memset(dst, 16, luma);
        memset(uv, 128, luma / 2);
    }
    const uint32_t cw = min_u(p->w, w), ch = min_u(p->h, h);
    for (uint32_t r = 0; r < ch; r++) memcpy(dst + (uint64_t)r * w, p->plane[0] + (int64_t)r * p->stride[0], cw);
    if (cw == 0) return;
    const uint32_t crows = min_u((ch + 1) / 2, h / 2);
    const uint32_t pairs = min_u((cw + 1) / 2 > 1 ? (cw + 1) / 2 : 1, w / 2);
    for (uint32_t r = 0; r < crows; r++) {
        const uint8_t* U = p->plane[1] + (int64_t)r * p->stride[1];
        const uint8_t* V = p->plane[2] + (int64_t)r * p->stride[2];
        uint8_t* o = uv + (uint64_t)r * w;
        uint32_t i = 0;
        for (; i + 16 <= pairs; i += 16) {
            const __m128i u = _mm_loadu_si128((const __m128i*)(U + i)), v = _mm_loadu_si128((const __m128i*)(V + i));
            _mm_storeu_si128((__m128i*)(o + 2 * i), _mm_unpacklo_epi8(u, v));
            _mm_storeu_si128((__m128i*)(o + 2 * i + 16), _mm_unpackhi_epi8(u, v));
        }
        for (; i < pairs; i++) {
            o[2 * i] = U[i];
            o[2 * i + 1] = V[i];
        }
    }
}

uint64_t native_stride(uint32_t w) { return ((uint64_t)w * 4 + 63) & ~63ull; }

uint64_t native_size(uint32_t w, uint32_t h) { return (native_stride(w) * h + 16383) & ~16383ull; }

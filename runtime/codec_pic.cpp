// Movie picture conversion. Chroma factors are turned into 16.16 integers once per picture; each
// pixel costs integer multiplies and a clamp, so the hot loops stay free of floating point.
#include "codec_pic.h"

#include <cstring>

namespace {

// Converts a decoded picture with separate Y, U and V planes, its chroma halved in both
// directions, into RGBA or NV12, and computes padded row and buffer sizes for four-byte pixels.
// Each converter fills the caller's w by h target with black if the picture is smaller either way,
// then writes the overlapping top-left part. No state is kept between calls.
inline uint8_t clamp8(int32_t v) { return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v); }

inline uint32_t min_u(uint32_t a, uint32_t b) { return a < b ? a : b; }

}  // namespace

void to_rgba(const CvPic* p, uint8_t* dst, uint32_t w, uint32_t h, uint64_t stride) {
    // An unlabelled picture is judged by the target height h, not by its own p->h.
    const bool bt709 = p->cs == CV_CS_BT709 || (p->cs == CV_CS_UNKNOWN && h >= 720);
    const double rv = bt709 ? 1.5748 : 1.402, gu = bt709 ? 0.1873 : 0.3441, gv = bt709 ? 0.4681 : 0.7141,
                 bu = bt709 ? 1.8556 : 1.772;
    const double scale = p->full ? 1.0 : 255.0 / 224.0;
    const int32_t Rv = (int32_t)(rv * scale * 65536), Gu = (int32_t)(gu * scale * 65536),
                  Gv = (int32_t)(gv * scale * 65536), Bu = (int32_t)(bu * scale * 65536);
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
    const int32_t ymul = p->full ? 65536 : 76309, yoff = p->full ? 0 : 16;
    for (uint32_t r = 0; r < rows; r++) {
        const uint8_t* __restrict Y = p->plane[0] + (int64_t)r * p->stride[0];
        const uint8_t* __restrict U = p->plane[1] + (int64_t)(r / 2) * p->stride[1];
        const uint8_t* __restrict V = p->plane[2] + (int64_t)(r / 2) * p->stride[2];
        uint8_t* __restrict o = dst + r * stride;
        // Two pixels share their chroma terms; the sums are the same as pixel by pixel.
        for (uint32_t x = 0; x < cols; x += 2) {
            const int32_t u = U[x / 2] - 128, v = V[x / 2] - 128;
            // The 32768 is one half in 16.16. Limited-range white, Y = 235, gives 219 * 76309 =
            // 16711671, which would shift down to 254; with the half added it gives 255.
            const int32_t cr = Rv * v + 32768, cg = 32768 - Gu * u - Gv * v, cb = Bu * u + 32768;
            // An odd width leaves one pixel for the last pair: with cols = 5, x = 4 gives n = 1,
            // so Y and o are not touched past the row.
            const uint32_t n = cols - x < 2 ? cols - x : 2;
            for (uint32_t k = 0; k < n; k++) {
                const int32_t L = (Y[x + k] - yoff) * ymul;
                uint8_t* px = o + 4 * (x + k);
                px[0] = clamp8((L + cr) >> 16);
                px[1] = clamp8((L + cg) >> 16);
                px[2] = clamp8((L + cb) >> 16);
                px[3] = 255;
            }
        }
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
    // pairs below is at least 1, so a zero width has to leave before the chroma loop.
    if (cw == 0) return;
    // An odd height rounds up to take the last chroma row, but never past the target's h / 2 rows:
    // ch = 5 gives 3 rows for h = 8 and 2 for h = 5.
    const uint32_t crows = min_u((ch + 1) / 2, h / 2);
    const uint32_t pairs = min_u((cw + 1) / 2 > 1 ? (cw + 1) / 2 : 1, w / 2);
    for (uint32_t r = 0; r < crows; r++) {
        const uint8_t* U = p->plane[1] + (int64_t)r * p->stride[1];
        const uint8_t* V = p->plane[2] + (int64_t)r * p->stride[2];
        uint8_t* o = uv + (uint64_t)r * w;
        for (uint32_t i = 0; i < pairs; i++) {
            o[2 * i] = U[i];
            o[2 * i + 1] = V[i];
        }
    }
}

// Rounds the row up to 64 bytes: w = 1281 needs 5124 and gets 5184, while w = 1280 stays at 5120.
uint64_t native_stride(uint32_t w) { return ((uint64_t)w * 4 + 63) & ~63ull; }

// Rounds up to 16 KiB: 1920 by 1080 needs 8294400 bytes and gets 8306688.
uint64_t native_size(uint32_t w, uint32_t h) { return (native_stride(w) * h + 16383) & ~16383ull; }

// Block-linear and pitch-linear copies. Stateless apart from KEZ_GOB_X1, read once at the first
// address or copy and cached with an atomic store (every reader stores the same value).
//
// A GOB is 64 bytes by 8 rows (512 bytes); blocks stack 2^th GOBs vertically and 2^td in depth.
// The whole-level copy moves each 64-byte GOB row as four 16-byte pieces, whose offsets within the
// GOB depend only on the layout, and steps one block per GOB: one address per band of 8 rows, none
// per texel. It walks a band's GOBs across, each GOB whole and in address order, so the block-linear
// side streams 512 contiguous bytes at a time (row by row, each cache line of a GOB would be visited
// by four rows, each time in part). The box copy, for small read-backs and writes, moves the GOBs
// wholly inside it the same way and finds each row's other pieces from that row's GOB start.
//
// Every copy takes its bounds from nvn_deswizzle_geom (or the pitch-linear checks), which refuses
// descriptions whose layout does not fit 64 bits, so no copy runs past the storage the layout sized.
#include "gpu/tex/tex_deswizzle.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "base/cfg.h"
#include "nvn/nvn_tex.h"

namespace {

std::atomic<int> g_x1{-1};  // KEZ_GOB_X1: -1 unread, 0 default layout, 1 X1 layout

bool gob_x1() {
    int v = g_x1.load(std::memory_order_relaxed);
    if (v < 0) {
        v = cfg_bool("KEZ_GOB_X1") ? 1 : 0;
        g_x1.store(v, std::memory_order_relaxed);
    }
    return v != 0;
}

// Offset of byte (x, y) inside a GOB, x < 64, y < 8.
uint32_t gob_offset(uint32_t x, uint32_t y, bool x1) {
    if (x1) return (x & 15) | (y & 1) << 4 | (x >> 4 & 1) << 5 | (y >> 1 & 3) << 6 | (x >> 5 & 1) << 8;
    return (x & 15) | (y & 3) << 4 | (x >> 4 & 1) << 6 | (y >> 2 & 1) << 7 | (x >> 5 & 1) << 8;
}

uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

// max(1, v >> level), for any level.
uint64_t level_dim(uint64_t v, unsigned level) {
    v = level >= 64 ? 0 : v >> level;
    return v ? v : 1;
}

uint64_t bl_offset(uint64_t x, uint64_t y, uint64_t z, uint64_t row_bytes, uint64_t rows, unsigned th, unsigned td,
                   bool x1) {
    // Divisions by powers of two as shifts: the box copy takes this path for every piece.
    const uint64_t gobs = (row_bytes >> 6) + ((row_bytes & 63) != 0);
    const uint64_t brows = (rows >> (th + 3)) + ((rows & ((8ull << th) - 1)) != 0);
    const uint64_t block = 512ull << (th + td);
    const uint64_t in_block = ((z & ((1ull << td) - 1)) << th) + ((y >> 3) & ((1ull << th) - 1));
    return (gobs * ((z >> td) * brows + (y >> (th + 3))) + x / 64) * block + in_block * 512 +
           gob_offset(x & 63, y & 7, x1);
}

template <bool TO_LINEAR>
inline void move(uint8_t* bl, uint8_t* lin, size_t n) {
    if (TO_LINEAR)
        memcpy(lin, bl, n);
    else
        memcpy(bl, lin, n);
}

// How the pieces of a whole level are found: the block stride, the four 16-byte pieces of a GOB row
// from the row's start, the rows' starts in a GOB, and for a band of 8 rows, where the linear
// bytes of the GOB's 32 pieces (in address order) lie from the band's first row.
struct Pieces {
    size_t block;
    uint32_t piece[4];
    uint32_t yo[8];
    size_t lin_at[32];
};

// One band of GOBs (8 rows, fewer at the bottom), GOB by GOB across, each GOB whole. With 8 rows
// the block-linear side moves a GOB's 512 bytes in address order, the linear side 64 bytes of each
// row. The GOB two blocks ahead is prefetched (a hint only: it never faults past the storage).
template <bool TO_LINEAR>
void copy_band(uint8_t* b, uint8_t* lin, size_t pitch, uint32_t n, size_t full, size_t tail, const Pieces& p) {
    if (n == 8) {
        for (size_t g = 0; g < full; g++, b += p.block) {
            for (uint32_t i = 0; i < 512; i += 64) __builtin_prefetch(b + 2 * p.block + i, !TO_LINEAR);
            uint8_t* l = lin + g * 64;
            // Pieces 2j and 2j + 1 are the same piece of rows r and r + 1 in both layouts: 32
            // bytes of the GOB at once, two rows of the linear side.
            for (uint32_t j = 0; j < 16; j++) {
                uint8_t* at = l + p.lin_at[2 * j];
                if (TO_LINEAR) {
                    const __m256i v = _mm256_loadu_si256((const __m256i*)(b + j * 32));
                    _mm_storeu_si128((__m128i*)at, _mm256_castsi256_si128(v));
                    _mm_storeu_si128((__m128i*)(at + pitch), _mm256_extracti128_si256(v, 1));
                } else {
                    const __m128i lo = _mm_loadu_si128((const __m128i*)at);
                    const __m128i hi = _mm_loadu_si128((const __m128i*)(at + pitch));
                    _mm256_storeu_si256((__m256i*)(b + j * 32), _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1));
                }
            }
        }
    } else {
        for (size_t g = 0; g < full; g++, b += p.block) {
            for (uint32_t r = 0; r < n; r++) {
                uint8_t* bb = b + p.yo[r];
                uint8_t* l = lin + pitch * r + g * 64;
                for (uint32_t k = 0; k < 4; k++) move<TO_LINEAR>(bb + p.piece[k], l + k * 16, 16);
            }
        }
    }
    // A tail shorter than a GOB row: piece by piece, the last one shortened.
    for (uint32_t r = 0; r < n; r++)
        for (size_t k = 0; k * 16 < tail; k++)
            move<TO_LINEAR>(b + p.yo[r] + p.piece[k], lin + pitch * r + full * 64 + k * 16,
                            std::min<size_t>(16, tail - k * 16));
}

Pieces pieces(size_t pitch, unsigned th, unsigned td, bool x1) {
    Pieces p;
    p.block = 512ull << (th + td);
    for (uint32_t k = 0; k < 4; k++) p.piece[k] = gob_offset(k * 16, 0, x1);
    for (uint32_t r = 0; r < 8; r++) {
        p.yo[r] = gob_offset(0, r, x1);
        for (uint32_t k = 0; k < 4; k++) p.lin_at[gob_offset(k * 16, r, x1) / 16] = pitch * r + k * 16;
    }
    return p;
}

template <bool TO_LINEAR>
void copy_level(uint8_t* bl, uint8_t* lin, size_t pitch, size_t row_bytes, uint32_t rows, uint32_t slices,
                unsigned th, unsigned td, bool x1) {
    const Pieces p = pieces(pitch, th, td, x1);
    const size_t full = row_bytes / 64, tail = row_bytes % 64;
    for (uint32_t z = 0; z < slices; z++)
        for (uint32_t y = 0; y < rows; y += 8)
            copy_band<TO_LINEAR>(bl + bl_offset(0, y, z, row_bytes, rows, th, td, x1),
                                 lin + pitch * ((size_t)rows * z + y), pitch, std::min<uint32_t>(8, rows - y), full,
                                 tail, p);
}

bool is_1d(const nvn_texdesc* d) {
    return d->target == NVN_TEXTURE_TARGET_1D || d->target == NVN_TEXTURE_TARGET_1D_ARRAY;
}

// What a pitch-linear copy may touch: only level 0 of layer 0 of a single-sampled 1D, 2D or
// rectangle texture whose layout fits; the row of blocks, the block rows and the stride.
bool linear_geom(const nvn_texdesc* d, unsigned level, unsigned layer, uint64_t* row, uint64_t* brows,
                 uint64_t* stride) {
    if (level || layer || d->samples > 1) return false;
    if (d->target != NVN_TEXTURE_TARGET_1D && d->target != NVN_TEXTURE_TARGET_2D &&
        d->target != NVN_TEXTURE_TARGET_RECTANGLE)
        return false;
    int bw, bh;
    const uint32_t bpb = nvn_fmt_bpb(d->format, &bw, &bh);
    nvn_texlayout L;
    nvn_tex_layout(d, &L);
    if (!bpb || !L.size) return false;
    *row = ceil_div(d->width, bw) * bpb;
    *brows = d->target == NVN_TEXTURE_TARGET_1D ? 1 : ceil_div(d->height, bh);
    *stride = nvn_tex_linear_stride(d);
    return true;
}

// A box of wb bytes by h rows at (x, y, z). The GOBs wholly inside it, in bands of 8 rows, go as
// the whole-level copy moves them; the rest row by row, each row's GOB start found once and each
// piece from it by the layout's fixed offsets (a piece never crosses a 16-byte boundary of x).
template <bool TO_LINEAR>
void copy_box(uint8_t* s, uint8_t* r, size_t pitch, uint64_t x, uint32_t y, uint32_t z, uint64_t wb, uint32_t h,
              size_t row_bytes, uint32_t nrows, unsigned th, unsigned td) {
    const bool x1 = gob_x1();
    const Pieces p = pieces(pitch, th, td, x1);
    const uint64_t end = x + wb;
    // Whole GOB columns: [ga, gb), empty when the box lies inside one column.
    const uint64_t ga = std::min<uint64_t>((x + 63) & ~63ull, end), gb = std::max<uint64_t>(end & ~63ull, ga);
    // The pieces of [from, to) in one row whose GOB column 0 starts at row0.
    auto pieces_of = [&](uint8_t* row0, uint8_t* line, uint64_t from, uint64_t to) {
        for (uint64_t at = from; at < to;) {
            const uint64_t n = std::min<uint64_t>(16 - (at & 15), to - at);
            uint8_t* b = row0 + (at >> 6) * p.block + p.piece[(at >> 4) & 3] + (at & 15);
            uint8_t* l = line + (at - x);
            if (n == 16)  // whole pieces as one fixed-size move, not a call
                move<TO_LINEAR>(b, l, 16);
            else
                move<TO_LINEAR>(b, l, n);
            at += n;
        }
    };
    for (uint32_t i = 0; i < h;) {
        const uint32_t yy = y + i;
        uint8_t* line = r + pitch * i;
        if ((yy & 7) == 0 && h - i >= 8 && gb > ga) {
            uint8_t* row0 = s + bl_offset(0, yy, z, row_bytes, nrows, th, td, x1);
            copy_band<TO_LINEAR>(row0 + (ga >> 6) * p.block, line + (ga - x), pitch, 8, (gb - ga) >> 6, 0, p);
            for (uint32_t k = 0; k < 8; k++) {
                uint8_t* rk = row0 + p.yo[k];
                pieces_of(rk, line + pitch * k, x, ga);
                pieces_of(rk, line + pitch * k, gb, end);
            }
            i += 8;
            continue;
        }
        pieces_of(s + bl_offset(0, yy, z, row_bytes, nrows, th, td, x1), line, x, end);
        i++;
    }
}

}  // namespace

uint64_t nvn_bl_offset(uint64_t x, uint64_t y, uint64_t z, uint64_t row_bytes, uint64_t rows, unsigned th,
                       unsigned td) {
    return bl_offset(x, y, z, row_bytes, rows, th, td, gob_x1());
}

int nvn_deswizzle_geom(const nvn_texdesc* d, unsigned level, unsigned layer, size_t* row_bytes, uint32_t* rows,
                       uint32_t* slices, uint64_t* base, unsigned* th, unsigned* td, uint32_t* bpb) {
    if (d->target == NVN_TEXTURE_TARGET_2D_MULTISAMPLE || d->target == NVN_TEXTURE_TARGET_2D_MULTISAMPLE_ARRAY ||
        d->target == NVN_TEXTURE_TARGET_BUFFER || nvn_tex_is_linear(d) || d->samples > 1)
        return -1;
    int bw, bh;
    const uint32_t b = nvn_fmt_bpb(d->format, &bw, &bh);
    if (!b) return -1;
    nvn_texlayout L;
    nvn_tex_layout(d, &L);
    // A layout that does not fit 64 bits answers size 0: nothing sized from it may be copied.
    if (!L.size) return -1;
    if (level >= std::max(d->levels, 1u) || layer >= L.layers) return -1;
    *row_bytes = ceil_div(level_dim(d->width, level), bw) * b;
    *rows = is_1d(d) ? 1 : (uint32_t)ceil_div(level_dim(d->height, level), bh);
    *slices = d->target == NVN_TEXTURE_TARGET_3D ? (uint32_t)level_dim(d->depth, level) : 1;
    *base = layer * L.layer_size + nvn_tex_level_offset(d, level);
    nvn_tex_level_tiles(d, level, th, td);
    *bpb = b;
    return 0;
}

void tex_bl_copy(uint8_t* bl, uint8_t* lin, size_t pitch, size_t row_bytes, uint32_t rows, uint32_t slices,
                 unsigned th, unsigned td, int to_linear) {
    const bool x1 = gob_x1();
    if (to_linear)
        copy_level<true>(bl, lin, pitch, row_bytes, rows, slices, th, td, x1);
    else
        copy_level<false>(bl, lin, pitch, row_bytes, rows, slices, th, td, x1);
}

int nvn_deswizzle(const nvn_texdesc* d, unsigned level, unsigned layer, const void* src, void* dst,
                  size_t dst_pitch) {
    if (nvn_tex_is_linear(d)) {
        uint64_t row, brows, stride;
        if (!linear_geom(d, level, layer, &row, &brows, &stride) || dst_pitch < row || stride < row) return -1;
        for (uint64_t i = 0; i < brows; i++)
            memcpy((uint8_t*)dst + dst_pitch * i, (const uint8_t*)src + stride * i, row);
        return 0;
    }
    size_t row_bytes;
    uint32_t rows, slices, bpb;
    uint64_t base;
    unsigned th, td;
    if (nvn_deswizzle_geom(d, level, layer, &row_bytes, &rows, &slices, &base, &th, &td, &bpb) || dst_pitch < row_bytes)
        return -1;
    // Read only: the direction is to the rows.
    tex_bl_copy((uint8_t*)src + base, (uint8_t*)dst, dst_pitch, row_bytes, rows, slices, th, td, 1);
    return 0;
}

int nvn_texels_box(const nvn_texdesc* d, unsigned level, unsigned layer, uint64_t x, uint32_t y, uint32_t z,
                   uint64_t wb, uint32_t h, void* storage, void* rows, size_t pitch, int to_linear) {
    uint8_t* s = (uint8_t*)storage;
    uint8_t* r = (uint8_t*)rows;
    if (nvn_tex_is_linear(d)) {
        uint64_t row, brows, stride;
        if (!linear_geom(d, level, layer, &row, &brows, &stride) || z != 0 || stride < row || wb > row ||
            x > row - wb || (uint64_t)y + h > brows)
            return -1;
        for (uint32_t i = 0; i < h; i++) {
            uint8_t* at = s + x + stride * (y + i);
            if (to_linear)
                memcpy(r + pitch * i, at, wb);
            else
                memcpy(at, r + pitch * i, wb);
        }
        return 0;
    }
    size_t row_bytes;
    uint32_t nrows, slices, bpb;
    uint64_t base;
    unsigned th, td;
    if (nvn_deswizzle_geom(d, level, layer, &row_bytes, &nrows, &slices, &base, &th, &td, &bpb) ||
        wb > row_bytes || x > row_bytes - wb || (uint64_t)y + h > nrows || z >= slices)
        return -1;
    if (!h || !wb) return 0;
    if (to_linear)
        copy_box<true>(s + base, r, pitch, x, y, z, wb, h, row_bytes, nrows, th, td);
    else
        copy_box<false>(s + base, r, pitch, x, y, z, wb, h, row_bytes, nrows, th, td);
    return 0;
}

void tex_deswizzle_settings_reset() { g_x1.store(-1, std::memory_order_relaxed); }

// Texture layout. Stateless apart from KEZ_MINIMAL_LAYOUT, read once by the first texture that
// asks for the minimal layout and cached with an atomic store (every reader stores the same value).
//
// Arithmetic is in 64 bits with overflow checks (Sz carries a "broken" bit through every step):
// widths, heights, depths, levels and strides are the game's numbers.
#include "nvn/nvn_tex.h"

#include <atomic>
#include <cstring>

#include "base/cfg.h"

namespace {

struct Fmt {
    uint8_t bpb, bw, bh;
};

struct Range {
    uint8_t lo, hi, bpb;
};
// Uncompressed formats: bytes per texel by inclusive NVN format range.
constexpr Range RANGES[] = {
    {1, 4, 1},     {5, 9, 2},     {10, 12, 4},   {13, 16, 2},   {17, 21, 4},   {22, 24, 8},   {25, 28, 3},
    {29, 33, 6},   {34, 36, 12},  {37, 40, 4},   {41, 45, 8},   {46, 48, 16},  {49, 49, 1},   {50, 50, 2},
    {51, 53, 4},   {54, 54, 8},   {55, 56, 4},   {57, 60, 2},   {61, 64, 4},   {81, 82, 1},   {83, 84, 2},
    {85, 86, 4},   {87, 88, 2},   {89, 90, 4},   {91, 92, 8},   {93, 94, 3},   {95, 96, 6},   {97, 98, 12},
    {99, 100, 4},  {101, 102, 8}, {103, 104, 16}, {105, 108, 4}, {109, 112, 4}, {113, 117, 8}, {118, 120, 16},
    {149, 152, 2}, {153, 156, 4},
};
static_assert(sizeof RANGES / sizeof RANGES[0] == 37);

// ASTC block footprints in NVN order (the linear and the sRGB range share it).
constexpr uint8_t ASTC[14][2] = {{4, 4},  {5, 4},  {5, 5},  {6, 5},   {6, 6},   {8, 5},   {8, 6},
                                 {8, 8},  {10, 5}, {10, 6}, {10, 8}, {10, 10}, {12, 10}, {12, 12}};

Fmt fmt_of(int f) {
    if (f >= 121 && f <= 148) {
        const uint8_t* s = ASTC[(f - 121) % 14];
        return {16, s[0], s[1]};
    }
    if (f >= 65 && f <= 80) {
        const bool eight = f == 65 || f == 66 || f == 69 || f == 70 || f == 73 || f == 74;
        return {(uint8_t)(eight ? 8 : 16), 4, 4};
    }
    for (const Range& r : RANGES)
        if (f >= r.lo && f <= r.hi) return {r.bpb, 1, 1};
    return {0, 1, 1};
}

// A 64-bit quantity that remembers whether any step leading to it overflowed.
struct Sz {
    uint64_t v = 0;
    bool bad = false;
};
Sz mul(Sz a, Sz b) {
    Sz r;
    r.bad = a.bad || b.bad || __builtin_mul_overflow(a.v, b.v, &r.v);
    return r;
}
Sz add(Sz a, Sz b) {
    Sz r;
    r.bad = a.bad || b.bad || __builtin_add_overflow(a.v, b.v, &r.v);
    return r;
}
Sz val(uint64_t v) { return Sz{v, false}; }
uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }
// Shifts of 64 or more (levels past the 64th) leave nothing.
uint64_t shr(uint64_t v, unsigned i) { return i >= 64 ? 0 : v >> i; }
uint64_t at_least1(uint64_t v) { return v ? v : 1; }

struct Shape {
    int dpl;
    bool layered;
    uint64_t h, z;
};

Shape shape_of(const nvn_texdesc* d) {
    const uint64_t depth = at_least1(d->depth);
    switch (d->target) {
    case NVN_TEXTURE_TARGET_1D: return {1, false, 1, 1};
    case NVN_TEXTURE_TARGET_1D_ARRAY: return {1, true, 1, at_least1(d->height)};
    case NVN_TEXTURE_TARGET_3D: return {3, false, d->height, depth};
    case NVN_TEXTURE_TARGET_2D_ARRAY:
    case NVN_TEXTURE_TARGET_2D_MULTISAMPLE_ARRAY:
    case NVN_TEXTURE_TARGET_CUBEMAP_ARRAY: return {2, true, d->height, depth};
    case NVN_TEXTURE_TARGET_CUBEMAP: return {2, true, d->height, 6};
    default: return {2, false, d->height, 1};  // 2D, multisample, rectangle, buffer, others
    }
}

void samples_xy(int32_t samples, uint64_t* sx, uint64_t* sy) {
    *sx = *sy = 1;
    if (samples == 2) *sx = 2;
    if (samples == 4) *sx = *sy = 2;
    if (samples == 8) *sx = 4, *sy = 2;
}

unsigned adj_tile(unsigned shift, uint64_t unit, uint64_t dim) {
    while (shift > 0 && (unit << (shift - 1)) >= dim) shift--;
    return shift;
}

struct Geo {
    const nvn_texdesc* d;
    Fmt f;
    Shape s;
    uint64_t sx, sy;
};

Geo geo_of(const nvn_texdesc* d) {
    Geo g{d, fmt_of(d->format), shape_of(d), 1, 1};
    samples_xy(d->samples, &g.sx, &g.sy);
    return g;
}

Sz level_size(const Geo& g, unsigned i, unsigned tileH, unsigned tileD) {
    const Sz w = mul(val(g.d->width), val(g.sx));
    const Sz h = mul(val(g.s.h), val(g.sy));
    if (w.bad || h.bad) return Sz{0, true};
    const uint64_t cols = ceil_div(at_least1(shr(w.v, i)), g.f.bw);
    const Sz row = mul(val(cols), val(g.f.bpb));
    const uint64_t lh = g.s.dpl >= 2 ? ceil_div(at_least1(shr(h.v, i)), g.f.bh) : 1;
    const uint64_t ld = g.s.dpl == 3 ? at_least1(shr(g.s.z, i)) : 1;
    const unsigned th = adj_tile(tileH, 8, lh), td = adj_tile(tileD, 1, ld);
    if (row.bad) return row;
    Sz n = mul(val(ceil_div(ceil_div(lh, 8), 1ull << th)), val(ceil_div(row.v, 64)));
    n = mul(n, val(ceil_div(ld, 1ull << td)));
    return mul(n, val(512ull << (th + td)));
}

// Sum of the sizes of levels 0 to n - 1. From the 64th level on every level has the size of the
// 64th, so a huge level count costs one multiplication, not a loop.
Sz levels_size(const Geo& g, uint64_t n, unsigned tileH, unsigned tileD) {
    Sz sum;
    const uint64_t direct = n < 64 ? n : 64;
    for (unsigned i = 0; i < direct && !sum.bad; i++) sum = add(sum, level_size(g, i, tileH, tileD));
    if (n > 64) sum = add(sum, mul(val(n - 64), level_size(g, 64, tileH, tileD)));
    return sum;
}

Sz round_up(Sz v, uint64_t unit) {
    const uint64_t rem = v.v % unit;
    return rem ? add(v, val(unit - rem)) : v;
}

std::atomic<int> g_minimal{-1};  // KEZ_MINIMAL_LAYOUT: -1 unread, 0 off, 1 on

bool minimal_on() {
    int v = g_minimal.load(std::memory_order_relaxed);
    if (v < 0) {
        v = strcmp(cfg_word("KEZ_MINIMAL_LAYOUT"), "0") == 0 ? 0 : 1;
        g_minimal.store(v, std::memory_order_relaxed);
    }
    return v != 0;
}

bool is_linear(const nvn_texdesc* d) {
    return (d->flags & (NVN_TEXTURE_FLAGS_LINEAR | NVN_TEXTURE_FLAGS_LINEAR_RENDER_TARGET)) != 0;
}

Sz linear_stride(const nvn_texdesc* d, Fmt f) {
    if (d->stride) return val(d->stride);
    const bool lrt = (d->flags & NVN_TEXTURE_FLAGS_LINEAR_RENDER_TARGET) != 0;
    return round_up(mul(val(ceil_div(d->width, f.bw)), val(f.bpb)), lrt ? 128 : 32);
}

// The answer for an unknown format, and for a layout that does not fit 64 bits.
void unknown(nvn_texlayout* o) {
    o->size = o->layer_size = 0;
    o->align = 512;
    o->bpb = 0;
    o->tileH = o->tileD = 0;
}

}  // namespace

uint32_t nvn_fmt_bpb(int format, int* bw, int* bh) {
    const Fmt f = fmt_of(format);
    if (bw) *bw = f.bw;
    if (bh) *bh = f.bh;
    return f.bpb;
}

void nvn_tex_layout(const nvn_texdesc* d, nvn_texlayout* o) {
    const Geo g = geo_of(d);
    *o = nvn_texlayout{};
    o->bpb = g.f.bpb;
    o->layers = g.s.layered ? (uint32_t)g.s.z : 1;
    if (!g.f.bpb) return unknown(o);
    if (d->target == NVN_TEXTURE_TARGET_BUFFER) {
        const Sz s = mul(val(g.f.bpb), val(d->width));
        if (s.bad) return unknown(o);
        o->size = o->layer_size = s.v;
        o->align = g.f.bpb == 12 ? 4 : g.f.bpb;
        return;
    }
    if (is_linear(d)) {
        const Sz s = mul(val(g.s.h), linear_stride(d, g.f));
        if (s.bad) return unknown(o);
        o->align = d->flags & NVN_TEXTURE_FLAGS_LINEAR_RENDER_TARGET ? 128 : 32;
        o->size = o->layer_size = s.v;
        return;
    }
    unsigned tileH = 0, tileD = 0;
    if (d->pkg_block_h) {
        const unsigned v = d->pkg_block_h - 1u;
        tileH = g.s.dpl >= 2 ? (v & 15) : 0;
        tileD = g.s.dpl == 3 ? (v >> 4) & 15 : 0;
    } else if (g.s.dpl == 3) {
        const uint64_t f = g.s.z + g.s.z / 2;
        tileD = f > 15 ? 4 : f > 7 ? 3 : f > 3 ? 2 : f > 1 ? 1 : 0;
    } else if (g.s.dpl == 2) {
        const Sz hs = mul(val(g.s.h), val(g.sy));
        if (hs.bad) return unknown(o);
        uint64_t f = ceil_div(hs.v, g.f.bh);
        f += f / 2;
        tileH = f > 127 ? 4 : f > 63 ? 3 : f > 31 ? 2 : f > 15 ? 1 : 0;
    }
    const uint64_t nlev = at_least1(d->levels);
    Sz layer = levels_size(g, nlev, tileH, tileD);
    // Layers round to the block of level 0, whose height is counted without the sample factor.
    if (g.s.layered)
        layer = round_up(layer, 512ull << (adj_tile(tileH, 8, ceil_div(g.s.h, g.f.bh)) + adj_tile(tileD, 1, g.s.z)));
    if ((d->flags & NVN_TEXTURE_FLAGS_MINIMAL_LAYOUT) && !d->pkg_block_h && minimal_on()) {
        const Sz flat = levels_size(g, nlev, 0, 0);
        if (!flat.bad && !layer.bad && flat.v != layer.v) {
            layer = flat;
            tileH = tileD = 0;
        }
    }
    const Sz size = mul(layer, val(o->layers));
    if (size.bad) return unknown(o);
    o->layer_size = layer.v;
    o->size = size.v;
    o->align = 512;
    o->tileH = tileH;
    o->tileD = tileD;
}

uint64_t nvn_tex_level_offset(const nvn_texdesc* d, unsigned level) {
    nvn_texlayout L;
    nvn_tex_layout(d, &L);
    if (!L.bpb || d->target == NVN_TEXTURE_TARGET_BUFFER || is_linear(d)) return 0;
    const Sz s = levels_size(geo_of(d), level, L.tileH, L.tileD);
    return s.bad ? 0 : s.v;
}

void nvn_tex_level_tiles(const nvn_texdesc* d, unsigned level, unsigned* tileH, unsigned* tileD) {
    nvn_texlayout L;
    nvn_tex_layout(d, &L);
    const Geo g = geo_of(d);
    const uint64_t h = g.s.h * g.sy;  // 32-bit height times at most 2
    const uint64_t lh = g.s.dpl >= 2 ? ceil_div(at_least1(shr(h, level)), g.f.bh) : 1;
    const uint64_t ld = g.s.dpl == 3 ? at_least1(shr(g.s.z, level)) : 1;
    *tileH = adj_tile(L.tileH, 8, lh);
    *tileD = adj_tile(L.tileD, 1, ld);
}

int nvn_tex_is_linear(const nvn_texdesc* d) { return is_linear(d); }

uint32_t nvn_tex_linear_stride(const nvn_texdesc* d) {
    const Sz s = linear_stride(d, fmt_of(d->format));
    return s.bad || s.v > UINT32_MAX ? 0 : (uint32_t)s.v;
}

void nvn_tex_settings_reset() { g_minimal.store(-1, std::memory_order_relaxed); }

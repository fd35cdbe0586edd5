// ASTC decoding of 2D LDR blocks into RGBA8, as the Khronos data format describes it. Blocks are
// outside input (the game's texture data): every field is checked before it sizes a read, and
// each error the format names gives the block the error colour. Choices of this decoder: 8-bit
// endpoints widen to 16 bits as v * 257 (v * 256 + 128 for sRGB formats), texels are the top 8
// bits of the 16-bit interpolation, a valid void extent is the top bytes of its constants, and an
// HDR endpoint mode turns only its own partition magenta.
//
// Depends on nothing but the standard library, so it can be fuzzed on its own. All tables are
// built at compile time; there is no state.
#include "gpu/tex/tex_astc.h"

#include <cstring>

namespace {

using u128 = unsigned __int128;

// ---- integer sequences and their unquantisation ----

enum : uint8_t { ISE_BITS, ISE_TRITS, ISE_QUINTS };
struct Ise {
    uint8_t kind;
    uint8_t m;  // plain bits per value beside its trit or quint
};

constexpr uint16_t WEIGHT_LEVELS[12] = {2, 3, 4, 5, 6, 8, 10, 12, 16, 20, 24, 32};
constexpr uint16_t COLOUR_LEVELS[17] = {6, 8, 10, 12, 16, 20, 24, 32, 40, 48, 64, 80, 96, 128, 160, 192, 256};

constexpr Ise ise_of(unsigned levels) {
    switch (levels) {
    case 3: return {ISE_TRITS, 0};
    case 5: return {ISE_QUINTS, 0};
    case 6: return {ISE_TRITS, 1};
    case 10: return {ISE_QUINTS, 1};
    case 12: return {ISE_TRITS, 2};
    case 20: return {ISE_QUINTS, 2};
    case 24: return {ISE_TRITS, 3};
    case 40: return {ISE_QUINTS, 3};
    case 48: return {ISE_TRITS, 4};
    case 80: return {ISE_QUINTS, 4};
    case 96: return {ISE_TRITS, 5};
    case 160: return {ISE_QUINTS, 5};
    case 192: return {ISE_TRITS, 6};
    default: {
        uint8_t m = 0;
        while ((1u << m) < levels) ++m;
        return {ISE_BITS, m};
    }
    }
}

// Bits that n values take.
constexpr unsigned ise_size(Ise q, unsigned n) {
    unsigned b = n * q.m;
    if (q.kind == ISE_TRITS) b += (8 * n + 4) / 5;
    if (q.kind == ISE_QUINTS) b += (7 * n + 2) / 3;
    return b;
}

constexpr unsigned replicate(unsigned v, unsigned from, unsigned to) {
    unsigned out = 0;
    for (int sh = (int)to - (int)from; sh > -(int)from; sh -= (int)from) out |= sh >= 0 ? v << sh : v >> -sh;
    return out & ((1u << to) - 1);
}

// Weight value v (integer-sequence order) of a range as 0 to 64.
constexpr uint8_t unq_weight(Ise q, unsigned v) {
    unsigned r;
    if (q.kind == ISE_BITS) {
        r = replicate(v, q.m, 6);
    } else if (q.m == 0) {
        constexpr uint8_t t3[3] = {0, 32, 63}, q5[5] = {0, 16, 32, 47, 63};
        r = q.kind == ISE_TRITS ? t3[v] : q5[v];
    } else {
        const unsigned d = v >> q.m, a = v & 1, b = v >> 1 & 1, c = v >> 2 & 1;
        const unsigned A = a ? 0x7F : 0;
        unsigned B = 0, C;
        if (q.kind == ISE_TRITS) {
            if (q.m == 1) C = 50;
            else if (q.m == 2) B = b << 6 | b << 2 | b, C = 23;
            else B = c << 6 | b << 5 | c << 1 | b, C = 11;
        } else {
            if (q.m == 1) C = 28;
            else B = b << 6 | b << 1, C = 13;
        }
        r = (A & 0x20) | ((d * C + B) ^ A) >> 2;
    }
    return (uint8_t)(r > 32 ? r + 1 : r);
}

// Colour value v (integer-sequence order) of a range as 0 to 255.
constexpr uint8_t unq_colour(Ise q, unsigned v) {
    if (q.kind == ISE_BITS) return (uint8_t)replicate(v, q.m, 8);
    const unsigned d = v >> q.m, a = v & 1, b = v >> 1 & 1, c = v >> 2 & 1, e3 = v >> 3 & 1,
                   e4 = v >> 4 & 1, e5 = v >> 5 & 1;
    const unsigned A = a ? 0x1FF : 0;
    unsigned B = 0, C = 0;
    if (q.kind == ISE_TRITS) {
        switch (q.m) {
        case 1: C = 204; break;
        case 2: B = b << 8 | b << 4 | b << 2 | b << 1, C = 93; break;
        case 3: B = c << 8 | b << 7 | c << 3 | b << 2 | c << 1 | b, C = 44; break;
        case 4: B = e3 << 8 | c << 7 | b << 6 | e3 << 2 | c << 1 | b, C = 22; break;
        case 5: B = e4 << 8 | e3 << 7 | c << 6 | b << 5 | e4 << 1 | e3, C = 11; break;
        default: B = e5 << 8 | e4 << 7 | e3 << 6 | c << 5 | b << 4 | e5, C = 5; break;
        }
    } else {
        switch (q.m) {
        case 1: C = 113; break;
        case 2: B = b << 8 | b << 3 | b << 2, C = 54; break;
        case 3: B = c << 8 | b << 7 | c << 2 | b << 1 | c, C = 26; break;
        case 4: B = e3 << 8 | c << 7 | b << 6 | e3 << 1 | c, C = 13; break;
        default: B = e4 << 8 | e3 << 7 | c << 6 | b << 5 | e4, C = 6; break;
        }
    }
    return (uint8_t)((A & 0x80) | ((d * C + B) ^ A) >> 2);
}

constexpr AstcTables make_tables() {
    AstcTables t{};
    auto put32 = [&](unsigned at, uint32_t v) {
        for (int i = 0; i < 4; ++i) t.bytes[at + i] = (uint8_t)(v >> 8 * i);
    };
    uint32_t off = ASTC_TAB_WUNQ;
    for (unsigned i = 0; i < 12; ++i) {
        put32(4 * i, off);
        for (unsigned v = 0; v < WEIGHT_LEVELS[i]; ++v) t.bytes[off + v] = unq_weight(ise_of(WEIGHT_LEVELS[i]), v);
        off += WEIGHT_LEVELS[i];
    }
    off = ASTC_TAB_CUNQ;
    for (unsigned i = 0; i < 16; ++i) {
        put32(48 + 4 * i, off);
        for (unsigned v = 0; v < COLOUR_LEVELS[i]; ++v) t.bytes[off + v] = unq_colour(ise_of(COLOUR_LEVELS[i]), v);
        off += COLOUR_LEVELS[i];
    }
    return t;
}

// Trits of 8 packed bits, quints of 7.
struct TritTab {
    uint8_t v[256][5];
};
struct QuintTab {
    uint8_t v[128][3];
};

constexpr TritTab make_trits() {
    TritTab r{};
    for (unsigned T = 0; T < 256; ++T) {
        unsigned C, t[5];
        if ((T >> 2 & 7) == 7) {
            C = (T >> 5 & 7) << 2 | (T & 3);
            t[4] = t[3] = 2;
        } else {
            C = T & 0x1F;
            if ((T >> 5 & 3) == 3) t[4] = 2, t[3] = T >> 7 & 1;
            else t[4] = T >> 7 & 1, t[3] = T >> 5 & 3;
        }
        if ((C & 3) == 3) {
            t[2] = 2, t[1] = C >> 4 & 1;
            t[0] = (C >> 3 & 1) << 1 | ((C >> 2 & 1) & (~C >> 3 & 1));
        } else if ((C >> 2 & 3) == 3) {
            t[2] = 2, t[1] = 2, t[0] = C & 3;
        } else {
            t[2] = C >> 4 & 1, t[1] = C >> 2 & 3;
            t[0] = (C >> 1 & 1) << 1 | ((C & 1) & (~C >> 1 & 1));
        }
        for (int k = 0; k < 5; ++k) r.v[T][k] = (uint8_t)t[k];
    }
    return r;
}

constexpr QuintTab make_quints() {
    QuintTab r{};
    for (unsigned Q = 0; Q < 128; ++Q) {
        unsigned q[3];
        if ((Q >> 1 & 3) == 3 && (Q >> 5 & 3) == 0) {
            const unsigned n0 = ~Q & 1;
            q[2] = (Q & 1) << 2 | ((Q >> 4 & 1) & n0) << 1 | ((Q >> 3 & 1) & n0);
            q[1] = q[0] = 4;
        } else {
            unsigned C;
            if ((Q >> 1 & 3) == 3) {
                q[2] = 4;
                C = (Q >> 3 & 3) << 3 | (~Q >> 5 & 3) << 1 | (Q & 1);
            } else {
                q[2] = Q >> 5 & 3;
                C = Q & 0x1F;
            }
            if ((C & 7) == 5) q[1] = 4, q[0] = C >> 3 & 3;
            else q[1] = C >> 3 & 3, q[0] = C & 7;
        }
        for (int k = 0; k < 3; ++k) r.v[Q][k] = (uint8_t)q[k];
    }
    return r;
}

constexpr TritTab TRITS = make_trits();
constexpr QuintTab QUINTS = make_quints();

// ---- block modes ----

// One 11-bit block mode of a 2D block. valid is 0 for reserved modes and for the errors that do
// not depend on the footprint (more than 64 weights, weight data outside 24 to 96 bits).
struct BlockMode {
    uint8_t gw, gh;  // weight grid
    uint8_t dual;
    uint8_t wq;      // weight range, index into WEIGHT_LEVELS
    uint8_t valid;
    uint8_t nw;      // weights, both planes counted
    uint8_t wbits;
    uint8_t pad;
};

constexpr BlockMode block_mode_2d(unsigned mode) {
    BlockMode r{};
    const unsigned a = mode >> 5 & 3, b = mode >> 7 & 3;
    unsigned range, w, h;
    bool high = mode >> 9 & 1, dual = mode >> 10 & 1;
    if (mode & 3) {
        range = (mode >> 4 & 1) | (mode & 3) << 1;
        switch (mode >> 2 & 3) {
        case 0: w = b + 4, h = a + 2; break;
        case 1: w = b + 8, h = a + 2; break;
        case 2: w = a + 2, h = b + 8; break;
        default:
            if (mode & 0x100) w = (b & 1) + 2, h = a + 2;
            else w = a + 2, h = (b & 1) + 6;
        }
    } else {
        if ((mode & 0xF) == 0) return r;
        range = (mode >> 4 & 1) | (mode >> 2 & 3) << 1;
        switch (b) {
        case 0: w = 12, h = a + 2; break;
        case 1: w = a + 2, h = 12; break;
        case 2:
            w = a + 6, h = (mode >> 9 & 3) + 6;
            high = dual = false;
            break;
        default:
            if (a == 0) w = 6, h = 10;
            else if (a == 1) w = 10, h = 6;
            else return r;  // the void extent, or reserved
        }
    }
    const unsigned wq = (high ? 6 : 0) + range - 2;
    const unsigned nw = w * h * (dual ? 2 : 1);
    const unsigned bits = ise_size(ise_of(WEIGHT_LEVELS[wq]), nw);
    if (nw > 64 || bits < 24 || bits > 96) return r;
    r.gw = (uint8_t)w, r.gh = (uint8_t)h, r.dual = dual, r.wq = (uint8_t)wq;
    r.nw = (uint8_t)nw, r.wbits = (uint8_t)bits, r.valid = 1;
    return r;
}

struct ModeTab {
    BlockMode m[2048];
};
constexpr ModeTab make_modes() {
    ModeTab t{};
    for (unsigned i = 0; i < 2048; ++i) t.m[i] = block_mode_2d(i);
    return t;
}
constexpr ModeTab MODES = make_modes();

// Colour range for n values (2 to 18) in the bits available: index into COLOUR_LEVELS, -1 when
// even 6 levels do not fit.
struct ColourRangeTab {
    int8_t q[10][128];
};
constexpr ColourRangeTab make_colour_ranges() {
    ColourRangeTab t{};
    for (unsigned pairs = 0; pairs < 10; ++pairs)
        for (unsigned bits = 0; bits < 128; ++bits) {
            int best = -1;
            for (int i = 0; i < 17; ++i)
                if (ise_size(ise_of(COLOUR_LEVELS[i]), 2 * pairs) <= bits) best = i;
            t.q[pairs][bits] = (int8_t)best;
        }
    return t;
}
constexpr ColourRangeTab COLOUR_RANGE = make_colour_ranges();

// Byte offsets of the unquantisation tables inside astc_tab: the 12 weight tables, then the 16
// colour tables.
struct TabOffsets {
    uint16_t v[28];
};
constexpr TabOffsets make_offsets() {
    const AstcTables t = make_tables();
    TabOffsets o{};
    for (unsigned i = 0; i < 28; ++i) o.v[i] = (uint16_t)(t.bytes[4 * i] | t.bytes[4 * i + 1] << 8);
    return o;
}
constexpr TabOffsets TAB_OFF = make_offsets();

// Weight infill along one direction: per texel coordinate, the grid index below it and the
// fraction (0 to 16) towards the next one.
struct Infill {
    uint8_t j[12], f[12];
};
struct InfillTab {
    Infill v[13][13];  // [block size][grid size]
};
constexpr InfillTab make_infill() {
    InfillTab t{};
    for (unsigned b = 2; b <= 12; ++b)
        for (unsigned n = 2; n <= 12; ++n) {
            const unsigned d = (1024 + b / 2) / (b - 1);
            for (unsigned s = 0; s < b; ++s) {
                const unsigned g = (d * s * (n - 1) + 32) >> 6;
                t.v[b][n].j[s] = (uint8_t)(g >> 4);
                t.v[b][n].f[s] = (uint8_t)(g & 15);
            }
        }
    return t;
}
constexpr InfillTab INFILL = make_infill();

// ---- bits ----

uint64_t rev64(uint64_t x) {
    x = (x >> 1 & 0x5555555555555555ull) | (x & 0x5555555555555555ull) << 1;
    x = (x >> 2 & 0x3333333333333333ull) | (x & 0x3333333333333333ull) << 2;
    x = (x >> 4 & 0x0F0F0F0F0F0F0F0Full) | (x & 0x0F0F0F0F0F0F0F0Full) << 4;
    return __builtin_bswap64(x);
}

unsigned bits_at(u128 v, unsigned pos, unsigned n) { return (unsigned)(v >> pos) & ((1u << n) - 1); }

// Integer sequence decoding: n values of form q from the low nbits of data (bits past them read
// as zero, as the format has it for a sequence's last, partial group).
void ise_decode(u128 data, unsigned nbits, Ise q, unsigned n, uint8_t* out) {
    if (nbits < 128) data &= ((u128)1 << nbits) - 1;
    const unsigned m = q.m;
    unsigned pos = 0;
    auto get = [&](unsigned cnt) {
        const unsigned v = pos < 128 ? bits_at(data, pos, cnt) : 0;
        pos += cnt;
        return v;
    };
    if (q.kind == ISE_BITS) {
        for (unsigned i = 0; i < n; ++i) out[i] = (uint8_t)get(m);
    } else if (q.kind == ISE_TRITS) {
        for (unsigned i = 0; i < n; i += 5) {
            unsigned b[5], T;
            b[0] = get(m), T = get(2);
            b[1] = get(m), T |= get(2) << 2;
            b[2] = get(m), T |= get(1) << 4;
            b[3] = get(m), T |= get(2) << 5;
            b[4] = get(m), T |= get(1) << 7;
            for (unsigned k = 0; k < 5 && i + k < n; ++k) out[i + k] = (uint8_t)(TRITS.v[T][k] << m | b[k]);
        }
    } else {
        for (unsigned i = 0; i < n; i += 3) {
            unsigned b[3], Q;
            b[0] = get(m), Q = get(3);
            b[1] = get(m), Q |= get(2) << 3;
            b[2] = get(m), Q |= get(2) << 5;
            for (unsigned k = 0; k < 3 && i + k < n; ++k) out[i + k] = (uint8_t)(QUINTS.v[Q][k] << m | b[k]);
        }
    }
}

// ---- partitions ----

struct PartSeeds {
    uint8_t s[12];
    uint32_t rnum;
    unsigned count;
    unsigned shift;  // 1 for blocks of fewer than 31 texels
};

uint32_t hash52(uint32_t p) {
    p ^= p >> 15;
    p -= p << 17;
    p += p << 7;
    p += p << 4;
    p ^= p >> 5;
    p += p << 16;
    p ^= p >> 7;
    p ^= p >> 3;
    p ^= p << 6;
    p ^= p >> 17;
    return p;
}

void part_init(PartSeeds* ps, unsigned seed, unsigned count, unsigned texels) {
    seed += (count - 1) * 1024;
    const uint32_t r = hash52(seed);
    const unsigned sh[12] = {0, 4, 8, 12, 16, 20, 24, 28, 18, 22, 26, 30};
    for (int i = 0; i < 12; ++i) {
        unsigned v = (i == 11 ? (r >> 30 | r << 2) : r >> sh[i]) & 0xF;
        ps->s[i] = (uint8_t)(v * v);
    }
    unsigned sh1, sh2;
    if (seed & 1) sh1 = seed & 2 ? 4 : 5, sh2 = count == 3 ? 6 : 5;
    else sh1 = count == 3 ? 6 : 5, sh2 = seed & 2 ? 4 : 5;
    const unsigned sh3 = seed & 0x10 ? sh1 : sh2;
    for (int i = 0; i < 8; ++i) ps->s[i] >>= (i & 1) ? sh2 : sh1;
    for (int i = 8; i < 12; ++i) ps->s[i] >>= sh3;
    ps->rnum = r;
    ps->count = count;
    ps->shift = texels < 31 ? 1 : 0;
}

// Partition of texel (x, y) of a 2D block (z is 0, so the third seeds drop out).
unsigned part_of(const PartSeeds& ps, unsigned x, unsigned y) {
    x <<= ps.shift, y <<= ps.shift;
    const uint8_t* s = ps.s;
    unsigned a = (s[0] * x + s[1] * y + (ps.rnum >> 14)) & 0x3F;
    unsigned b = (s[2] * x + s[3] * y + (ps.rnum >> 10)) & 0x3F;
    unsigned c = (s[4] * x + s[5] * y + (ps.rnum >> 6)) & 0x3F;
    unsigned d = (s[6] * x + s[7] * y + (ps.rnum >> 2)) & 0x3F;
    if (ps.count < 4) d = 0;
    if (ps.count < 3) c = 0;
    if (a >= b && a >= c && a >= d) return 0;
    if (b >= c && b >= d) return 1;
    if (c >= d) return 2;
    return 3;
}

// ---- endpoints ----

int clamp8(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

void bit_transfer_signed(int& a, int& b) {
    b >>= 1;
    b |= a & 0x80;
    a >>= 1;
    a &= 0x3F;
    if (a & 0x20) a -= 0x40;
}

void blue_contract(int* e) {
    e[0] = (e[0] + e[2]) >> 1;
    e[1] = (e[1] + e[2]) >> 1;
}

void set4(int* e, int r, int g, int b, int a) { e[0] = r, e[1] = g, e[2] = b, e[3] = a; }

// The 8-bit endpoint pair of one LDR colour endpoint mode from its values; false for the HDR
// modes (2, 3, 7, 11, 14, 15).
bool unpack_endpoints(unsigned cem, const uint8_t* vals, int* e0, int* e1) {
    int v[8];
    for (unsigned i = 0; i < (cem / 4 + 1) * 2; ++i) v[i] = vals[i];
    switch (cem) {
    case 0:
        set4(e0, v[0], v[0], v[0], 255), set4(e1, v[1], v[1], v[1], 255);
        return true;
    case 1: {
        const int l0 = (v[0] >> 2) | (v[1] & 0xC0);
        const int l1 = l0 + (v[1] & 0x3F) > 255 ? 255 : l0 + (v[1] & 0x3F);
        set4(e0, l0, l0, l0, 255), set4(e1, l1, l1, l1, 255);
        return true;
    }
    case 4:
        set4(e0, v[0], v[0], v[0], v[2]), set4(e1, v[1], v[1], v[1], v[3]);
        return true;
    case 5:
        bit_transfer_signed(v[1], v[0]);
        bit_transfer_signed(v[3], v[2]);
        set4(e0, v[0], v[0], v[0], v[2]);
        set4(e1, v[0] + v[1], v[0] + v[1], v[0] + v[1], v[2] + v[3]);
        break;
    case 6:
        set4(e0, v[0] * v[3] >> 8, v[1] * v[3] >> 8, v[2] * v[3] >> 8, 255), set4(e1, v[0], v[1], v[2], 255);
        return true;
    case 8:
    case 12: {
        const int a0 = cem == 12 ? v[6] : 255, a1 = cem == 12 ? v[7] : 255;
        if (v[1] + v[3] + v[5] >= v[0] + v[2] + v[4]) {
            set4(e0, v[0], v[2], v[4], a0), set4(e1, v[1], v[3], v[5], a1);
        } else {
            set4(e0, v[1], v[3], v[5], a1), set4(e1, v[0], v[2], v[4], a0);
            blue_contract(e0), blue_contract(e1);
        }
        return true;
    }
    case 9:
    case 13: {
        bit_transfer_signed(v[1], v[0]);
        bit_transfer_signed(v[3], v[2]);
        bit_transfer_signed(v[5], v[4]);
        int a0 = 255, a1 = 255;
        if (cem == 13) {
            bit_transfer_signed(v[7], v[6]);
            a0 = v[6], a1 = v[6] + v[7];
        }
        if (v[1] + v[3] + v[5] >= 0) {
            set4(e0, v[0], v[2], v[4], a0), set4(e1, v[0] + v[1], v[2] + v[3], v[4] + v[5], a1);
        } else {
            set4(e0, v[0] + v[1], v[2] + v[3], v[4] + v[5], a1), set4(e1, v[0], v[2], v[4], a0);
            blue_contract(e0), blue_contract(e1);
        }
        break;
    }
    case 10:
        set4(e0, v[0] * v[3] >> 8, v[1] * v[3] >> 8, v[2] * v[3] >> 8, v[4]), set4(e1, v[0], v[1], v[2], v[5]);
        return true;
    default:
        return false;
    }
    for (int c = 0; c < 4; ++c) e0[c] = clamp8(e0[c]), e1[c] = clamp8(e1[c]);
    return true;
}

// ---- the block ----

void fill_error(uint8_t* out, unsigned bw, unsigned bh, size_t stride) {
    for (unsigned y = 0; y < bh; ++y)
        for (unsigned x = 0; x < bw; ++x) memcpy(out + y * stride + 4 * x, ASTC_MAGENTA, 4);
}

void fill_constant(uint8_t* out, unsigned bw, unsigned bh, size_t stride, const uint8_t* rgba) {
    for (unsigned y = 0; y < bh; ++y)
        for (unsigned x = 0; x < bw; ++x) memcpy(out + y * stride + 4 * x, rgba, 4);
}

bool void_extent(uint64_t lo, uint64_t hi, uint8_t* out, unsigned bw, unsigned bh, size_t stride) {
    // HDR constants and reserved bits other than 11 are errors in an LDR texture.
    if (lo & 0x200 || (lo >> 10 & 3) != 3) return false;
    const unsigned s0 = lo >> 12 & 0x1FFF, s1 = lo >> 25 & 0x1FFF, t0 = lo >> 38 & 0x1FFF, t1 = lo >> 51 & 0x1FFF;
    if ((s0 & s1 & t0 & t1) != 0x1FFF && !(s0 < s1 && t0 < t1)) return false;
    const uint8_t rgba[4] = {(uint8_t)(hi >> 8), (uint8_t)(hi >> 24), (uint8_t)(hi >> 40), (uint8_t)(hi >> 56)};
    fill_constant(out, bw, bh, stride, rgba);
    return true;
}

// Decodes one block whose texel rows are stride bytes apart. False for an invalid block (filled
// with the error colour).
bool decode_block(const uint8_t* src, unsigned bw, unsigned bh, bool srgb, uint8_t* out, size_t stride) {
    uint64_t lo, hi;
    memcpy(&lo, src, 8);
    memcpy(&hi, src + 8, 8);
    const u128 block = (u128)hi << 64 | lo;

    auto error = [&] {
        fill_error(out, bw, bh, stride);
        return false;
    };
    if ((lo & 0x1FF) == 0x1FC) return void_extent(lo, hi, out, bw, bh, stride) || error();
    const BlockMode bm = MODES.m[lo & 0x7FF];
    const unsigned parts = (lo >> 11 & 3) + 1;
    if (!bm.valid || bm.gw > bw || bm.gh > bh || (bm.dual && parts == 4)) return error();

    // Below the weights: the extra endpoint-mode bits, then the dual plane's component selector.
    int below = 128 - bm.wbits;
    unsigned cem[4] = {};
    unsigned cstart = 17, seed = 0;
    if (parts == 1) {
        cem[0] = lo >> 13 & 0xF;
    } else {
        cstart = 29;
        seed = lo >> 13 & 0x3FF;
        const unsigned cfg = lo >> 23 & 0x3F;
        if ((cfg & 3) == 0) {
            for (unsigned p = 0; p < parts; ++p) cem[p] = cfg >> 2;
        } else {
            const int extra = 3 * (int)parts - 4;
            below -= extra;
            if (below < (int)cstart) return error();
            const unsigned cb = cfg >> 2 | bits_at(block, (unsigned)below, (unsigned)extra) << 4;
            const unsigned base = (cfg & 3) - 1;
            for (unsigned p = 0; p < parts; ++p) cem[p] = (base + (cb >> p & 1)) * 4 + (cb >> (parts + 2 * p) & 3);
        }
    }
    int ccs = -1;
    if (bm.dual) {
        below -= 2;
        ccs = (int)bits_at(block, (unsigned)below, 2);
    }
    unsigned nvals = 0;
    for (unsigned p = 0; p < parts; ++p) nvals += (cem[p] / 4 + 1) * 2;
    if (nvals > 18 || below < (int)cstart) return error();
    const int cq = COLOUR_RANGE.q[nvals / 2][below - (int)cstart];
    if (cq < 0) return error();

    // Colour endpoints, widened to 16 bits.
    uint8_t vals[18];
    const Ise cise = ise_of(COLOUR_LEVELS[cq]);
    ise_decode(block >> cstart, ise_size(cise, nvals), cise, nvals, vals);
    if (cq < 16) {
        const uint8_t* t = astc_tab.bytes + TAB_OFF.v[12 + cq];
        for (unsigned i = 0; i < nvals; ++i) vals[i] = t[vals[i]];
    }
    int ep[4][2][4];
    for (unsigned p = 0, at = 0; p < parts; ++p) {
        int e0[4], e1[4];
        if (!unpack_endpoints(cem[p], vals + at, e0, e1)) {
            set4(e0, ASTC_MAGENTA[0], ASTC_MAGENTA[1], ASTC_MAGENTA[2], ASTC_MAGENTA[3]);
            memcpy(e1, e0, sizeof e1);
        }
        at += (cem[p] / 4 + 1) * 2;
        for (int c = 0; c < 4; ++c) {
            ep[p][0][c] = srgb ? e0[c] * 256 + 128 : e0[c] * 257;
            ep[p][1][c] = srgb ? e1[c] * 256 + 128 : e1[c] * 257;
        }
    }

    // Weights: stored bit-reversed from the top of the block, interleaved by plane. Per plane,
    // zeros follow the grid: the infill's zero factors may point past it.
    uint8_t wv[64];
    const u128 rev = (u128)rev64(lo) << 64 | rev64(hi);
    ise_decode(rev, bm.wbits, ise_of(WEIGHT_LEVELS[bm.wq]), bm.nw, wv);
    const unsigned planes = bm.dual ? 2 : 1, gw = bm.gw, ng = gw * bm.gh;
    uint8_t pw[2][80];
    {
        const uint8_t* t = astc_tab.bytes + TAB_OFF.v[bm.wq];
        for (unsigned pl = 0; pl < planes; ++pl) {
            for (unsigned i = 0; i < ng; ++i) pw[pl][i] = t[wv[i * planes + pl]];
            memset(pw[pl] + ng, 0, sizeof pw[pl] - ng);
        }
    }
    // Per texel and plane, the weight (0 to 64): the grid's own when it matches the block.
    const uint8_t* tw[2] = {pw[0], pw[1]};
    uint8_t infilled[2][144];
    if (gw != bw || bm.gh != bh) {
        const Infill& fx = INFILL.v[bw][gw];
        const Infill& fy = INFILL.v[bh][bm.gh];
        for (unsigned pl = 0; pl < planes; ++pl) {
            const uint8_t* g = pw[pl];
            for (unsigned y = 0, t = 0; y < bh; ++y)
                for (unsigned x = 0; x < bw; ++x, ++t) {
                    const unsigned fs = fx.f[x], ft = fy.f[y];
                    const unsigned v0 = fx.j[x] + fy.j[y] * gw;
                    const unsigned w11 = (fs * ft + 8) >> 4, w10 = ft - w11, w01 = fs - w11, w00 = 16 - fs - ft + w11;
                    infilled[pl][t] = (uint8_t)((g[v0] * w00 + g[v0 + 1] * w01 + g[v0 + gw] * w10 + g[v0 + gw + 1] * w11 + 8) >> 4);
                }
            tw[pl] = infilled[pl];
        }
    }

    // Texels: ((64 - w) * C0 + w * C1 + 32) >> 6 on the 16-bit endpoints, its top 8 bits.
    if (parts == 1 && !bm.dual) {
        const int* e0 = ep[0][0];
        const int* e1 = ep[0][1];
        for (unsigned y = 0, t = 0; y < bh; ++y) {
            uint8_t* row = out + y * stride;
            for (unsigned x = 0; x < bw; ++x, ++t) {
                const int w = tw[0][t];
                for (int c = 0; c < 4; ++c) row[4 * x + c] = (uint8_t)(((64 - w) * e0[c] + w * e1[c] + 32) >> 14);
            }
        }
        return true;
    }
    PartSeeds ps{};
    if (parts > 1) part_init(&ps, seed, parts, bw * bh);
    for (unsigned y = 0, t = 0; y < bh; ++y) {
        uint8_t* row = out + y * stride;
        for (unsigned x = 0; x < bw; ++x, ++t) {
            const unsigned p = parts > 1 ? part_of(ps, x, y) : 0;
            const int w0 = tw[0][t], w1 = bm.dual ? tw[1][t] : w0;
            for (int c = 0; c < 4; ++c) {
                const int w = c == ccs ? w1 : w0;
                row[4 * x + c] = (uint8_t)(((64 - w) * ep[p][0][c] + w * ep[p][1][c] + 32) >> 14);
            }
        }
    }
    return true;
}

}  // namespace

constexpr AstcTables astc_tab = make_tables();

bool astc_decode_block(const uint8_t* block, uint32_t bw, uint32_t bh, bool srgb, uint8_t* out) {
    if (!astc_footprint_ok(bw, bh)) return false;
    return decode_block(block, bw, bh, srgb, out, 4 * (size_t)bw);
}

void astc_decode_rows(const uint8_t* blocks, uint32_t width, uint32_t height, uint32_t bw, uint32_t bh,
                      bool srgb, uint8_t* rgba_out, uint32_t row0, uint32_t row1) {
    const uint32_t bx = (width + bw - 1) / bw;
    const size_t stride = 4 * (size_t)width;
    uint8_t scratch[12 * 12 * 4];
    for (uint32_t by = row0; by < row1; ++by) {
        const uint32_t y0 = by * bh;
        const uint32_t rows = height - y0 < bh ? height - y0 : bh;
        const uint8_t* src = blocks + (size_t)by * bx * 16;
        uint8_t* dst = rgba_out + y0 * stride;
        for (uint32_t i = 0; i < bx; ++i, src += 16) {
            const uint32_t x0 = i * bw;
            const uint32_t cols = width - x0 < bw ? width - x0 : bw;
            if (cols == bw && rows == bh) {
                decode_block(src, bw, bh, srgb, dst + 4 * (size_t)x0, stride);
                continue;
            }
            // Edge blocks: decode whole, keep the part inside the image.
            decode_block(src, bw, bh, srgb, scratch, 4 * (size_t)bw);
            for (uint32_t y = 0; y < rows; ++y) memcpy(dst + y * stride + 4 * (size_t)x0, scratch + 4 * bw * y, 4 * (size_t)cols);
        }
    }
}

void astc_decode_ldr(const uint8_t* blocks, uint32_t width, uint32_t height, uint32_t bw, uint32_t bh,
                     bool srgb, uint8_t* rgba_out) {
    if (!astc_footprint_ok(bw, bh) || width == 0 || height == 0) return;
    astc_decode_rows(blocks, width, height, bw, bh, srgb, rgba_out, 0, (height + bh - 1) / bh);
}

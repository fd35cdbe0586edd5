// ASTC 2D LDR blocks to RGBA8, byte for byte as the CPU decoder (tex_astc.cpp) does it: integer
// arithmetic only, and the CPU decoder's own unquantisation tables (binding 2). The tables the
// CPU builds at compile time beside those (trits, quints, block modes, colour ranges, infill) are
// computed here from the same formulas.
//
// One workgroup of 64 decodes k blocks of one block row side by side (k = 64 / texels a block
// when a block has at most 64 texels, else 1), each block on 64 / k invocations, in three steps
// separated by barriers: the header and endpoints (one invocation a block), the weights (one
// invocation a weight), the texels (one invocation a texel).
#version 450

layout(local_size_x = 64) in;

layout(set = 0, binding = 0, std430) readonly buffer Blocks { uvec4 blocks[]; };
layout(set = 0, binding = 1, std430) writeonly buffer Texels { uint texels[]; };
layout(set = 0, binding = 2, std430) readonly buffer Tables { uint tab[]; };

layout(push_constant) uniform Push {
    uint in_base;   // first block of the region, in blocks
    uint out_base;  // first texel of the region, in texels
    uint width, height;
    uint bw, bh;
    uint bx;      // blocks a row
    uint bslice;  // blocks a slice
    uint srgb;
} pc;

const uint ST_OK = 0u, ST_ERROR = 1u, ST_CONSTANT = 2u;
// Per block in workgroup memory: its state and header, its endpoints, its weights (0 to 64, in
// integer-sequence order, planes interleaved).
const uint I_STATE = 0u, I_COLOUR = 1u, I_PARTS = 2u, I_CCS = 3u, I_GW = 4u, I_GH = 5u, I_NW = 6u, I_PLANES = 7u,
           I_WQ = 8u, I_WBITS = 9u, I_RNUM = 10u, I_SEEDS0 = 11u, I_SEEDS1 = 12u, I_SHIFT = 13u, I_N = 14u;
shared uint s_info[4][I_N];
shared int s_ep[4][32];  // partition * 8 + endpoint * 4 + channel, 16-bit values
shared uint s_w[4][64];

// Integer-sequence forms: kind << 4 | plain bits (kind 0 bits, 1 trits, 2 quints).
const uint WEIGHT_ISE[12] = uint[](0x01u, 0x10u, 0x02u, 0x20u, 0x11u, 0x03u, 0x21u, 0x12u, 0x04u, 0x22u, 0x13u, 0x05u);
const uint COLOUR_ISE[17] = uint[](0x11u, 0x03u, 0x21u, 0x12u, 0x04u, 0x22u, 0x13u, 0x05u, 0x23u, 0x14u, 0x06u, 0x24u,
                                   0x15u, 0x07u, 0x25u, 0x16u, 0x08u);

uint tab_byte(uint at) { return (tab[at >> 2] >> ((at & 3u) * 8u)) & 0xFFu; }

// Bits [pos, pos + n) of v, n at most 32; bits at or past limit (at most 128) read as zero.
uint bits_of(uvec4 v, uint pos, uint n, uint limit) {
    if (pos >= limit || n == 0u) return 0u;
    n = min(n, limit - pos);
    const uint w = pos >> 5, sh = pos & 31u;
    uint r = v[w] >> sh;
    if (sh != 0u && w < 3u) r |= v[w + 1u] << (32u - sh);
    return n >= 32u ? r : r & ((1u << n) - 1u);
}

uint ise_size(uint q, uint n) {
    const uint kind = q >> 4, m = q & 15u;
    uint b = n * m;
    if (kind == 1u) b += (8u * n + 4u) / 5u;
    if (kind == 2u) b += (7u * n + 2u) / 3u;
    return b;
}

uint trit_of(uint T, uint k) {
    uint C, t4, t3;
    if (((T >> 2) & 7u) == 7u) {
        C = ((T >> 5) & 7u) << 2 | (T & 3u);
        t4 = 2u, t3 = 2u;
    } else {
        C = T & 0x1Fu;
        if (((T >> 5) & 3u) == 3u) t4 = 2u, t3 = (T >> 7) & 1u;
        else t4 = (T >> 7) & 1u, t3 = (T >> 5) & 3u;
    }
    if (k == 4u) return t4;
    if (k == 3u) return t3;
    uint t2, t1, t0;
    if ((C & 3u) == 3u) {
        t2 = 2u, t1 = (C >> 4) & 1u;
        t0 = ((C >> 3) & 1u) << 1 | (((C >> 2) & 1u) & (~C >> 3 & 1u));
    } else if (((C >> 2) & 3u) == 3u) {
        t2 = 2u, t1 = 2u, t0 = C & 3u;
    } else {
        t2 = (C >> 4) & 1u, t1 = (C >> 2) & 3u;
        t0 = ((C >> 1) & 1u) << 1 | ((C & 1u) & (~C >> 1 & 1u));
    }
    return k == 2u ? t2 : k == 1u ? t1 : t0;
}

uint quint_of(uint Q, uint k) {
    uint q0, q1, q2;
    if (((Q >> 1) & 3u) == 3u && ((Q >> 5) & 3u) == 0u) {
        const uint n0 = ~Q & 1u;
        q2 = (Q & 1u) << 2 | (((Q >> 4) & 1u) & n0) << 1 | (((Q >> 3) & 1u) & n0);
        q1 = 4u, q0 = 4u;
    } else {
        uint C;
        if (((Q >> 1) & 3u) == 3u) {
            q2 = 4u;
            C = ((Q >> 3) & 3u) << 3 | (~Q >> 5 & 3u) << 1 | (Q & 1u);
        } else {
            q2 = (Q >> 5) & 3u;
            C = Q & 0x1Fu;
        }
        if ((C & 7u) == 5u) q1 = 4u, q0 = (C >> 3) & 3u;
        else q1 = (C >> 3) & 3u, q0 = C & 7u;
    }
    return k == 2u ? q2 : k == 1u ? q1 : q0;
}

// Value i of an integer sequence of form q starting at bit start of v; bits at or past limit
// read as zero (the sequence's last, partial group).
uint ise_value(uvec4 v, uint start, uint limit, uint q, uint i) {
    const uint kind = q >> 4, m = q & 15u;
    if (kind == 0u) return bits_of(v, start + i * m, m, limit);
    if (kind == 1u) {
        const uint g = start + (i / 5u) * (5u * m + 8u), k = i % 5u;
        const uint T = bits_of(v, g + m, 2u, limit) | bits_of(v, g + 2u * m + 2u, 2u, limit) << 2 |
                       bits_of(v, g + 3u * m + 4u, 1u, limit) << 4 | bits_of(v, g + 4u * m + 5u, 2u, limit) << 5 |
                       bits_of(v, g + 5u * m + 7u, 1u, limit) << 7;
        const uint at = k == 0u ? 0u : k == 1u ? 2u : k == 2u ? 4u : k == 3u ? 5u : 7u;
        return trit_of(T, k) << m | bits_of(v, g + k * m + at, m, limit);
    }
    const uint g = start + (i / 3u) * (3u * m + 7u), k = i % 3u;
    const uint Q = bits_of(v, g + m, 3u, limit) | bits_of(v, g + 2u * m + 3u, 2u, limit) << 3 |
                   bits_of(v, g + 3u * m + 5u, 2u, limit) << 5;
    const uint at = k == 0u ? 0u : k == 1u ? 3u : 5u;
    return quint_of(Q, k) << m | bits_of(v, g + k * m + at, m, limit);
}

// One 11-bit block mode: x grid width, y grid height, z dual plane, w weight range; all zero for a
// reserved mode or one whose weight count or data size is out of bounds.
uvec4 block_mode(uint mode) {
    const uint a = (mode >> 5) & 3u, b = (mode >> 7) & 3u;
    uint range, w, h;
    bool high = ((mode >> 9) & 1u) != 0u, dual = ((mode >> 10) & 1u) != 0u;
    if ((mode & 3u) != 0u) {
        range = ((mode >> 4) & 1u) | (mode & 3u) << 1;
        const uint sel = (mode >> 2) & 3u;
        if (sel == 0u) w = b + 4u, h = a + 2u;
        else if (sel == 1u) w = b + 8u, h = a + 2u;
        else if (sel == 2u) w = a + 2u, h = b + 8u;
        else if ((mode & 0x100u) != 0u) w = (b & 1u) + 2u, h = a + 2u;
        else w = a + 2u, h = (b & 1u) + 6u;
    } else {
        if ((mode & 0xFu) == 0u) return uvec4(0u);
        range = ((mode >> 4) & 1u) | ((mode >> 2) & 3u) << 1;
        if (b == 0u) w = 12u, h = a + 2u;
        else if (b == 1u) w = a + 2u, h = 12u;
        else if (b == 2u) {
            w = a + 6u, h = ((mode >> 9) & 3u) + 6u;
            high = false, dual = false;
        } else if (a == 0u) w = 6u, h = 10u;
        else if (a == 1u) w = 10u, h = 6u;
        else return uvec4(0u);
    }
    const uint wq = (high ? 6u : 0u) + range - 2u;
    const uint nw = w * h * (dual ? 2u : 1u);
    const uint bits = ise_size(WEIGHT_ISE[wq], nw);
    if (nw > 64u || bits < 24u || bits > 96u) return uvec4(0u);
    return uvec4(w, h, dual ? 1u : 0u, wq);
}

void bit_transfer_signed(inout int a, inout int b) {
    b >>= 1;
    b |= a & 0x80;
    a >>= 1;
    a &= 0x3F;
    if ((a & 0x20) != 0) a -= 0x40;
}

ivec4 blue_contract(ivec4 e) { return ivec4((e.r + e.b) >> 1, (e.g + e.b) >> 1, e.b, e.a); }

// The 8-bit endpoint pair of an LDR endpoint mode from its values; false for the HDR modes.
bool unpack_endpoints(uint cem, int v[8], out ivec4 e0, out ivec4 e1) {
    e0 = ivec4(0), e1 = ivec4(0);
    switch (cem) {
    case 0u:
        e0 = ivec4(v[0], v[0], v[0], 255), e1 = ivec4(v[1], v[1], v[1], 255);
        return true;
    case 1u: {
        const int l0 = (v[0] >> 2) | (v[1] & 0xC0);
        const int l1 = min(l0 + (v[1] & 0x3F), 255);
        e0 = ivec4(l0, l0, l0, 255), e1 = ivec4(l1, l1, l1, 255);
        return true;
    }
    case 4u:
        e0 = ivec4(v[0], v[0], v[0], v[2]), e1 = ivec4(v[1], v[1], v[1], v[3]);
        return true;
    case 5u:
        bit_transfer_signed(v[1], v[0]);
        bit_transfer_signed(v[3], v[2]);
        e0 = ivec4(v[0], v[0], v[0], v[2]);
        e1 = ivec4(v[0] + v[1], v[0] + v[1], v[0] + v[1], v[2] + v[3]);
        break;
    case 6u:
        e0 = ivec4((v[0] * v[3]) >> 8, (v[1] * v[3]) >> 8, (v[2] * v[3]) >> 8, 255);
        e1 = ivec4(v[0], v[1], v[2], 255);
        return true;
    case 8u:
    case 12u: {
        const int a0 = cem == 12u ? v[6] : 255, a1 = cem == 12u ? v[7] : 255;
        if (v[1] + v[3] + v[5] >= v[0] + v[2] + v[4]) {
            e0 = ivec4(v[0], v[2], v[4], a0), e1 = ivec4(v[1], v[3], v[5], a1);
        } else {
            e0 = blue_contract(ivec4(v[1], v[3], v[5], a1));
            e1 = blue_contract(ivec4(v[0], v[2], v[4], a0));
        }
        return true;
    }
    case 9u:
    case 13u: {
        bit_transfer_signed(v[1], v[0]);
        bit_transfer_signed(v[3], v[2]);
        bit_transfer_signed(v[5], v[4]);
        int a0 = 255, a1 = 255;
        if (cem == 13u) {
            bit_transfer_signed(v[7], v[6]);
            a0 = v[6], a1 = v[6] + v[7];
        }
        if (v[1] + v[3] + v[5] >= 0) {
            e0 = ivec4(v[0], v[2], v[4], a0), e1 = ivec4(v[0] + v[1], v[2] + v[3], v[4] + v[5], a1);
        } else {
            e0 = blue_contract(ivec4(v[0] + v[1], v[2] + v[3], v[4] + v[5], a1));
            e1 = blue_contract(ivec4(v[0], v[2], v[4], a0));
        }
        break;
    }
    case 10u:
        e0 = ivec4((v[0] * v[3]) >> 8, (v[1] * v[3]) >> 8, (v[2] * v[3]) >> 8, v[4]);
        e1 = ivec4(v[0], v[1], v[2], v[5]);
        return true;
    default:
        return false;
    }
    e0 = clamp(e0, 0, 255), e1 = clamp(e1, 0, 255);
    return true;
}

uint hash52(uint p) {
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

// The partition seeds of a 2D block: the first 8 (6-bit values, four to a word), the hash and
// the coordinate shift.
void part_init(uint slot, uint seed, uint count, uint texels) {
    seed += (count - 1u) * 1024u;
    const uint r = hash52(seed);
    uint sh1, sh2;
    if ((seed & 1u) != 0u) sh1 = (seed & 2u) != 0u ? 4u : 5u, sh2 = count == 3u ? 6u : 5u;
    else sh1 = count == 3u ? 6u : 5u, sh2 = (seed & 2u) != 0u ? 4u : 5u;
    uint packed[2] = uint[](0u, 0u);
    for (uint i = 0u; i < 8u; ++i) {
        const uint v = (r >> (4u * i)) & 0xFu;
        const uint s = (v * v) >> ((i & 1u) != 0u ? sh2 : sh1);
        packed[i >> 2] |= s << (8u * (i & 3u));
    }
    s_info[slot][I_SEEDS0] = packed[0];
    s_info[slot][I_SEEDS1] = packed[1];
    s_info[slot][I_RNUM] = r;
    s_info[slot][I_SHIFT] = texels < 31u ? 1u : 0u;
}

uint part_of(uint slot, uint x, uint y) {
    const uint sh = s_info[slot][I_SHIFT], r = s_info[slot][I_RNUM], count = s_info[slot][I_PARTS];
    const uint s0 = s_info[slot][I_SEEDS0], s1 = s_info[slot][I_SEEDS1];
    x <<= sh, y <<= sh;
    const uint a = ((s0 & 0xFFu) * x + ((s0 >> 8) & 0xFFu) * y + (r >> 14)) & 0x3Fu;
    const uint b = (((s0 >> 16) & 0xFFu) * x + (s0 >> 24) * y + (r >> 10)) & 0x3Fu;
    uint c = ((s1 & 0xFFu) * x + ((s1 >> 8) & 0xFFu) * y + (r >> 6)) & 0x3Fu;
    uint d = (((s1 >> 16) & 0xFFu) * x + (s1 >> 24) * y + (r >> 2)) & 0x3Fu;
    if (count < 4u) d = 0u;
    if (count < 3u) c = 0u;
    if (a >= b && a >= c && a >= d) return 0u;
    if (b >= c && b >= d) return 1u;
    if (c >= d) return 2u;
    return 3u;
}

// The header and the endpoints of one block into its slot; false when the block is invalid.
bool decode_header(uint slot, uvec4 blk) {
    const uint lo = blk.x;
    if ((lo & 0x1FFu) == 0x1FCu) {
        // Void extent: HDR constants and reserved bits other than 11 are errors in an LDR texture.
        if ((lo & 0x200u) != 0u || ((lo >> 10) & 3u) != 3u) return false;
        const uint s0 = (lo >> 12) & 0x1FFFu, s1 = bits_of(blk, 25u, 13u, 128u);
        const uint t0 = bits_of(blk, 38u, 13u, 128u), t1 = bits_of(blk, 51u, 13u, 128u);
        if ((s0 & s1 & t0 & t1) != 0x1FFFu && !(s0 < s1 && t0 < t1)) return false;
        s_info[slot][I_STATE] = ST_CONSTANT;
        s_info[slot][I_COLOUR] = ((blk.z >> 8) & 0xFFu) | (blk.z >> 24) << 8 | ((blk.w >> 8) & 0xFFu) << 16 |
                                 (blk.w >> 24) << 24;
        return true;
    }
    const uvec4 bm = block_mode(lo & 0x7FFu);
    const uint parts = ((lo >> 11) & 3u) + 1u;
    const bool dual = bm.z != 0u;
    if (bm.x == 0u || bm.x > pc.bw || bm.y > pc.bh || (dual && parts == 4u)) return false;
    const uint nw = bm.x * bm.y * (dual ? 2u : 1u);
    const uint wbits = ise_size(WEIGHT_ISE[bm.w], nw);

    // Below the weights: the extra endpoint-mode bits, then the dual plane's component selector.
    int below = 128 - int(wbits);
    uint cem[4] = uint[](0u, 0u, 0u, 0u);
    uint cstart = 17u, seed = 0u;
    if (parts == 1u) {
        cem[0] = (lo >> 13) & 0xFu;
    } else {
        cstart = 29u;
        seed = (lo >> 13) & 0x3FFu;
        const uint cfg = (lo >> 23) & 0x3Fu;
        if ((cfg & 3u) == 0u) {
            for (uint p = 0u; p < parts; ++p) cem[p] = cfg >> 2;
        } else {
            const int extra = 3 * int(parts) - 4;
            below -= extra;
            if (below < int(cstart)) return false;
            const uint cb = cfg >> 2 | bits_of(blk, uint(below), uint(extra), 128u) << 4;
            const uint base = (cfg & 3u) - 1u;
            for (uint p = 0u; p < parts; ++p) cem[p] = (base + ((cb >> p) & 1u)) * 4u + ((cb >> (parts + 2u * p)) & 3u);
        }
    }
    uint ccs = 0xFFu;
    if (dual) {
        below -= 2;
        ccs = bits_of(blk, uint(below), 2u, 128u);
    }
    uint nvals = 0u;
    for (uint p = 0u; p < parts; ++p) nvals += (cem[p] / 4u + 1u) * 2u;
    if (nvals > 18u || below < int(cstart)) return false;
    // The finest colour range whose nvals values fit in the bits left.
    const uint avail = uint(below) - cstart;
    int cq = -1;
    for (int i = 0; i < 17; ++i)
        if (ise_size(COLOUR_ISE[i], nvals) <= avail) cq = i;
    if (cq < 0) return false;

    const uint cise = COLOUR_ISE[cq];
    const uint climit = cstart + ise_size(cise, nvals);
    const uint ctab = cq < 16 ? tab[12 + cq] : 0u;
    for (uint p = 0u, at = 0u; p < parts; ++p) {
        const uint n = (cem[p] / 4u + 1u) * 2u;
        int v[8];
        for (uint i = 0u; i < 8u; ++i) {
            uint x = i < n ? ise_value(blk, cstart, climit, cise, at + i) : 0u;
            if (i < n && cq < 16) x = tab_byte(ctab + x);
            v[i] = int(x);
        }
        ivec4 e0, e1;
        if (!unpack_endpoints(cem[p], v, e0, e1)) {
            e0 = ivec4(255, 0, 255, 255);
            e1 = e0;
        }
        at += n;
        const ivec4 w0 = pc.srgb != 0u ? e0 * 256 + 128 : e0 * 257;
        const ivec4 w1 = pc.srgb != 0u ? e1 * 256 + 128 : e1 * 257;
        for (uint c = 0u; c < 4u; ++c) {
            s_ep[slot][p * 8u + c] = w0[c];
            s_ep[slot][p * 8u + 4u + c] = w1[c];
        }
    }
    s_info[slot][I_STATE] = ST_OK;
    s_info[slot][I_PARTS] = parts;
    s_info[slot][I_CCS] = ccs;
    s_info[slot][I_GW] = bm.x;
    s_info[slot][I_GH] = bm.y;
    s_info[slot][I_NW] = nw;
    s_info[slot][I_PLANES] = dual ? 2u : 1u;
    s_info[slot][I_WQ] = bm.w;
    s_info[slot][I_WBITS] = wbits;
    if (parts > 1u) part_init(slot, seed, parts, pc.bw * pc.bh);
    return true;
}

// Grid weight i of a plane; zero past the grid (the infill's zero factors may point there).
uint grid_weight(uint slot, uint plane, uint i, uint ng, uint planes) {
    return i < ng ? s_w[slot][i * planes + plane] : 0u;
}

// Weight infill along one direction: the grid index below texel coordinate s and the fraction
// (0 to 16) towards the next one, for a block of b texels and a grid of n.
uvec2 infill(uint b, uint n, uint s) {
    const uint d = (1024u + b / 2u) / (b - 1u);
    const uint g = (d * s * (n - 1u) + 32u) >> 6;
    return uvec2(g >> 4, g & 15u);
}

uint texel_weight(uint slot, uint plane, uint x, uint y) {
    const uint gw = s_info[slot][I_GW], gh = s_info[slot][I_GH], planes = s_info[slot][I_PLANES];
    const uint ng = gw * gh;
    if (gw == pc.bw && gh == pc.bh) return grid_weight(slot, plane, y * gw + x, ng, planes);
    const uvec2 fx = infill(pc.bw, gw, x), fy = infill(pc.bh, gh, y);
    const uint fs = fx.y, ft = fy.y, v0 = fx.x + fy.x * gw;
    const uint w11 = (fs * ft + 8u) >> 4, w10 = ft - w11, w01 = fs - w11, w00 = 16u - fs - ft + w11;
    return (grid_weight(slot, plane, v0, ng, planes) * w00 + grid_weight(slot, plane, v0 + 1u, ng, planes) * w01 +
            grid_weight(slot, plane, v0 + gw, ng, planes) * w10 +
            grid_weight(slot, plane, v0 + gw + 1u, ng, planes) * w11 + 8u) >> 4;
}

void main() {
    const uint texels_a_block = pc.bw * pc.bh;
    const uint k = texels_a_block <= 64u ? 64u / texels_a_block : 1u;
    const uint lanes = 64u / k;
    const uint slot = gl_LocalInvocationIndex / lanes, lane = gl_LocalInvocationIndex % lanes;
    const uint j = gl_WorkGroupID.x * k + slot, row = gl_WorkGroupID.y, z = gl_WorkGroupID.z;
    const bool has_block = slot < k && j < pc.bx;

    if (has_block && lane == 0u) {
        const uvec4 blk = blocks[pc.in_base + z * pc.bslice + row * pc.bx + j];
        if (!decode_header(slot, blk)) s_info[slot][I_STATE] = ST_ERROR;
    }
    memoryBarrierShared();
    barrier();

    // Weights: stored bit-reversed from the top of the block.
    if (has_block && s_info[slot][I_STATE] == ST_OK) {
        const uvec4 blk = blocks[pc.in_base + z * pc.bslice + row * pc.bx + j];
        const uvec4 rev = uvec4(bitfieldReverse(blk.w), bitfieldReverse(blk.z), bitfieldReverse(blk.y),
                                bitfieldReverse(blk.x));
        const uint nw = s_info[slot][I_NW], wq = s_info[slot][I_WQ], limit = s_info[slot][I_WBITS];
        const uint off = tab[wq];
        for (uint i = lane; i < nw; i += lanes) s_w[slot][i] = tab_byte(off + ise_value(rev, 0u, limit, WEIGHT_ISE[wq], i));
    }
    memoryBarrierShared();
    barrier();

    if (!has_block) return;
    const uint state = s_info[slot][I_STATE];
    const uint x0 = j * pc.bw, y0 = row * pc.bh;
    const uint out0 = pc.out_base + z * pc.width * pc.height;
    for (uint t = lane; t < texels_a_block; t += lanes) {
        const uint x = t % pc.bw, y = t / pc.bw;
        if (x0 + x >= pc.width || y0 + y >= pc.height) continue;
        uint rgba;
        if (state == ST_ERROR) {
            rgba = 0xFFFF00FFu;
        } else if (state == ST_CONSTANT) {
            rgba = s_info[slot][I_COLOUR];
        } else {
            const uint p = s_info[slot][I_PARTS] > 1u ? part_of(slot, x, y) : 0u;
            const int w0 = int(texel_weight(slot, 0u, x, y));
            const int w1 = s_info[slot][I_PLANES] == 2u ? int(texel_weight(slot, 1u, x, y)) : w0;
            const uint ccs = s_info[slot][I_CCS];
            rgba = 0u;
            for (uint c = 0u; c < 4u; ++c) {
                const int w = c == ccs ? w1 : w0;
                const int v = ((64 - w) * s_ep[slot][p * 8u + c] + w * s_ep[slot][p * 8u + 4u + c] + 32) >> 14;
                rgba |= uint(v) << (8u * c);
            }
        }
        texels[out0 + (y0 + y) * pc.width + x0 + x] = rgba;
    }
}

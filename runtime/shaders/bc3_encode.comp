// RGBA8 texels to BC3 blocks, one invocation a 4 x 4 block: the colour box's corners (R and B
// swapped where they run against G), moved in by a sixteenth, quantised to 5:6:5, texels
// projected onto the line between them; alpha between its extremes.
//
// Every value the steps compute is kept exact in integers (sixteenths for the corners, the
// 5:6:5 expansions scaled by 31 x 63) and rounded as floor(x + 0.5), so every device, and the
// CPU reference in the tests, gives the same bytes.
#version 450
#extension GL_EXT_shader_explicit_arithmetic_types_int64 : require

layout(local_size_x = 8, local_size_y = 8) in;

layout(set = 0, binding = 0, std430) readonly buffer Texels { uint texels[]; };
layout(set = 0, binding = 1, std430) writeonly buffer Blocks { uvec4 blocks[]; };

layout(push_constant) uniform BcPush {
    uint in_base;   // first texel, in texels
    uint out_base;  // first block, in blocks
    uint width, height;
    uint bx;      // blocks a row
    uint bslice;  // blocks a slice
} pc;

// A corner in sixteenths (0 to 4080) as 5:6:5, each channel floor(v x levels / 255 + 0.5).
uint to565(ivec3 v16) {
    const uint r = uint(62 * v16.r + 4080) / 8160u;
    const uint g = uint(126 * v16.g + 4080) / 8160u;
    const uint b = uint(62 * v16.b + 4080) / 8160u;
    return r << 11 | g << 5 | b;
}

// A 5:6:5 colour expanded to 0 to 255, times 31 x 63.
ivec3 expand(uint c) { return ivec3(int(c >> 11) * 255 * 63, int((c >> 5) & 63u) * 255 * 31, int(c & 31u) * 255 * 63); }

void main() {
    const uint x = gl_GlobalInvocationID.x, y = gl_GlobalInvocationID.y, z = gl_WorkGroupID.z;
    if (x >= pc.bx || y >= (pc.height + 3u) / 4u) return;

    // 1. The texels, clamped to the region's last column and row; their box and their sums.
    ivec4 px[16];
    ivec4 lo = ivec4(255), hi = ivec4(0), sum = ivec4(0);
    const uint base = pc.in_base + z * pc.width * pc.height;
    for (uint i = 0u; i < 16u; ++i) {
        const uint tx = min(x * 4u + (i & 3u), pc.width - 1u), ty = min(y * 4u + (i >> 2), pc.height - 1u);
        const uint v = texels[base + ty * pc.width + tx];
        const ivec4 p = ivec4(v & 0xFFu, (v >> 8) & 0xFFu, (v >> 16) & 0xFFu, v >> 24);
        px[i] = p;
        lo = min(lo, p), hi = max(hi, p), sum += p;
    }

    // 2. Endpoints. The covariances' signs, with the mean as sum / 16.
    int rg = 0, bg = 0;
    for (uint i = 0u; i < 16u; ++i) {
        const ivec4 d = px[i] * 16 - sum;
        rg += d.r * d.g;
        bg += d.b * d.g;
    }
    ivec3 c0 = lo.rgb, c1 = hi.rgb;
    if (rg < 0) c0.r = hi.r, c1.r = lo.r;
    if (bg < 0) c0.b = hi.b, c1.b = lo.b;
    const ivec3 diff = c1 - c0;
    const uint q0 = to565(clamp(c0 * 16 + diff, 0, 4080)), q1 = to565(clamp(c1 * 16 - diff, 0, 4080));
    const uint e0 = min(q0, q1), e1 = max(q0, q1);

    // 3. Colour indices: t = floor(3 (texel - c0).d / d.d + 0.5), clamped to 0 to 3.
    uint cidx = 0u;
    if (e0 != e1) {
        const ivec3 a = expand(e0), d = expand(e1) - a;
        const int64_t dd = int64_t(d.r) * d.r + int64_t(d.g) * d.g + int64_t(d.b) * d.b;
        const uint map[4] = uint[](0u, 2u, 3u, 1u);
        for (uint i = 0u; i < 16u; ++i) {
            const ivec3 v = px[i].rgb * (31 * 63) - a;
            const int64_t n = int64_t(v.r) * d.r + int64_t(v.g) * d.g + int64_t(v.b) * d.b;
            // 3 n / dd + 1/2 >= t  <=>  6 n + dd >= 2 t dd
            const int64_t s = 6 * n + dd;
            const uint t = s >= 6 * dd ? 3u : s >= 4 * dd ? 2u : s >= 2 * dd ? 1u : 0u;
            cidx |= map[t] << (2u * i);
        }
    }

    // 4. Alpha: a0 the largest, a1 the smallest; t = floor(7 (a0 - alpha) / (a0 - a1) + 0.5).
    const uint a0 = uint(hi.a), a1 = uint(lo.a);
    uint alo = 0u, ahi = 0u;  // the 48-bit index field's low 16 and high 32 bits
    if (a0 != a1) {
        const uint span = a0 - a1;
        for (uint i = 0u; i < 16u; ++i) {
            const uint t = min((14u * (a0 - uint(px[i].a)) + span) / (2u * span), 7u);
            const uint idx = t == 0u ? 0u : t == 7u ? 1u : t + 1u;
            const uint bit = 3u * i;
            if (bit < 16u) alo |= idx << bit;
            if (bit + 3u > 16u) ahi |= bit >= 16u ? idx << (bit - 16u) : idx >> (16u - bit);
        }
    }

    // 5. The block.
    blocks[pc.out_base + z * pc.bslice + y * pc.bx + x] = uvec4(a0 | a1 << 8 | (alo & 0xFFFFu) << 16, ahi, e0 | e1 << 16, cidx);
}

// RGBA8 texels to BC3 blocks, one invocation a 4 x 4 block: the colour box's diagonal along which
// the texels vary most, its corners moved in by a sixteenth and quantised to 5:6:5, the texels
// projected onto the line between them; then a least-squares refit of the endpoints for those
// indices, kept when it gives the smaller error; alpha between its extremes.
//
// Every value the steps compute is kept exact in integers (sixteenths for the corners, the
// 5:6:5 expansions scaled by 31 x 63, least-squares sums over the indices) and rounded as
// floor(x + 0.5), so every device, and the CPU encoder (runtime/tex_bc3.cpp), gives the same bytes.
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

// Indices of the texels on the line between the endpoints qa and qb (ordered e0 <= e1), each t
// along e0 to e1, and the squared error of the colours they give, in units of (1 / (3 x 31 x 63))^2.
void fit(const ivec4 px[16], uint qa, uint qb, out uint e0, out uint e1, out uint cidx, out int64_t err,
         out uint t[16]) {
    e0 = min(qa, qb), e1 = max(qa, qb);
    cidx = 0u;
    err = 0;
    const ivec3 a = expand(e0), b = expand(e1), d = b - a;
    const int64_t dd = int64_t(d.r) * d.r + int64_t(d.g) * d.g + int64_t(d.b) * d.b;
    const uint map[4] = uint[](0u, 2u, 3u, 1u);
    for (uint i = 0u; i < 16u; ++i) {
        uint ti = 0u;
        if (e0 != e1) {
            const ivec3 v = px[i].rgb * (31 * 63) - a;
            const int64_t n = int64_t(v.r) * d.r + int64_t(v.g) * d.g + int64_t(v.b) * d.b;
            // 3 n / dd + 1/2 >= t  <=>  6 n + dd >= 2 t dd
            const int64_t s = 6 * n + dd;
            ti = s >= 6 * dd ? 3u : s >= 4 * dd ? 2u : s >= 2 * dd ? 1u : 0u;
        }
        t[i] = ti;
        cidx |= map[ti] << (2u * i);
        const ivec3 e = px[i].rgb * (3 * 31 * 63) - ((3 - int(ti)) * a + int(ti) * b);
        err += int64_t(e.r) * e.r + int64_t(e.g) * e.g + int64_t(e.b) * e.b;
    }
}

// floor(num / (det x 255) + 1/2) clamped to 0 to top.
uint quant(int num, int det, uint top) {
    if (num <= 0) return 0u;
    const int den = det * 255;
    return min(uint((2 * num + den) / (2 * den)), top);
}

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

    // 2. The axis: signs for red and blue against green, for the largest cross-covariance terms
    //    of the box's diagonal (covariances times 256, box spans D; every diagonal is as long).
    int rg = 0, bg = 0, rb = 0;
    for (uint i = 0u; i < 16u; ++i) {
        const ivec4 d = px[i] * 16 - sum;
        rg += d.r * d.g;
        bg += d.b * d.g;
        rb += d.r * d.b;
    }
    const ivec3 box = hi.rgb - lo.rgb;
    const int64_t xr = int64_t(rg) * box.r * box.g, xb = int64_t(bg) * box.b * box.g;
    const int64_t xrb = int64_t(rb) * box.r * box.b;
    int sr = 1, sb = 1;
    int64_t best = xr + xb + xrb;
    if (-xr + xb - xrb > best) best = -xr + xb - xrb, sr = -1, sb = 1;
    if (xr - xb - xrb > best) best = xr - xb - xrb, sr = 1, sb = -1;
    if (-xr - xb + xrb > best) best = -xr - xb + xrb, sr = -1, sb = -1;
    ivec3 c0 = lo.rgb, c1 = hi.rgb;
    if (sr < 0) c0.r = hi.r, c1.r = lo.r;
    if (sb < 0) c0.b = hi.b, c1.b = lo.b;
    const ivec3 diff = c1 - c0;

    // 3. The box's endpoints and their indices: t = floor(3 (texel - c0).d / d.d + 0.5).
    uint e0, e1, cidx;
    int64_t err;
    uint ct[16];
    fit(px, to565(clamp(c0 * 16 + diff, 0, 4080)), to565(clamp(c1 * 16 - diff, 0, 4080)), e0, e1, cidx, err, ct);

    // 4. The refit: with weights a = 3 - t and b = t, the endpoints A (index 0) and B that
    //    minimise the error of (a A + b B) / 3, from the 2 x 2 normal equations.
    int aa = 0, bb = 0, ab = 0;
    ivec3 ax = ivec3(0), bx = ivec3(0);
    for (uint i = 0u; i < 16u; ++i) {
        const int wa = 3 - int(ct[i]), wb = int(ct[i]);
        aa += wa * wa, bb += wb * wb, ab += wa * wb;
        ax += wa * px[i].rgb, bx += wb * px[i].rgb;
    }
    const int det = aa * bb - ab * ab;
    if (det > 0) {
        const ivec3 na = 3 * (ax * bb - bx * ab), nb = 3 * (bx * aa - ax * ab);
        const uint qa = quant(na.r * 31, det, 31u) << 11 | quant(na.g * 63, det, 63u) << 5 | quant(na.b * 31, det, 31u);
        const uint qb = quant(nb.r * 31, det, 31u) << 11 | quant(nb.g * 63, det, 63u) << 5 | quant(nb.b * 31, det, 31u);
        uint f0, f1, fidx;
        int64_t ferr;
        uint ft[16];
        fit(px, qa, qb, f0, f1, fidx, ferr, ft);
        if (ferr < err) e0 = f0, e1 = f1, cidx = fidx;
    }

    // 5. Alpha: a0 the largest, a1 the smallest; t = floor(7 (a0 - alpha) / (a0 - a1) + 0.5).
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

    // 6. The block.
    blocks[pc.out_base + z * pc.bslice + y * pc.bx + x] = uvec4(a0 | a1 << 8 | (alo & 0xFFFFu) << 16, ahi, e0 | e1 << 16, cidx);
}

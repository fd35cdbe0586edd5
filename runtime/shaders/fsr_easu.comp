// Edge-adaptive spatial upsampling: per output pixel, a 12-texel Lanczos-2-shaped kernel around
// its source position, rotated onto the local gradient, stretched along the edge where the
// neighbourhood looks like one, and the result clamped to the nearest 2 x 2 texels' range. A
// workgroup covers 16 x 16 output pixels, an invocation a 2 x 2 quad of them.
#version 450
layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

layout(binding = 0) uniform sampler2D src;
layout(binding = 1, rgba16f) uniform writeonly image2D dst;
// Crop width, height; source image width, height; output width, height; crop x, y.
layout(push_constant) uniform Push {
    vec2 crop_size;
    vec2 image_size;
    vec2 out_size;
    vec2 crop_origin;
} pc;

ivec2 g_max;

vec3 tap(ivec2 base, int x, int y) { return texelFetch(src, clamp(base + ivec2(x, y), ivec2(0), g_max), 0).rgb; }

// Luma with green counted twice, enough to tell edges.
float luma(vec3 c) { return c.g + 0.5 * (c.r + c.b); }

// One of the 2 x 2 quad's contributions to the direction and edge length, weighted by w; b, d the
// horizontal and a, e the vertical neighbours of centre c.
void analyse(inout vec2 dir, inout float len, float w, float a, float b, float c, float d, float e) {
    float dc = d - c, cb = c - b;
    float dx = d - b;
    float lx = abs(dx) / max(max(abs(dc), abs(cb)), 1.0 / 32768.0);
    lx = clamp(lx, 0.0, 1.0);
    dir.x += dx * w;
    len += lx * lx * w;
    float ec = e - c, ca = c - a;
    float dy = e - a;
    float ly = abs(dy) / max(max(abs(ec), abs(ca)), 1.0 / 32768.0);
    ly = clamp(ly, 0.0, 1.0);
    dir.y += dy * w;
    len += ly * ly * w;
}

void accumulate(inout vec3 sum, inout float wsum, vec2 off, vec2 dir, vec2 len2, float lob, float clp, vec3 c) {
    vec2 v = vec2(dot(off, dir), dot(off, vec2(-dir.y, dir.x))) * len2;
    float d2 = min(dot(v, v), clp);
    // (25/16 (2/5 d2 - 1)^2 - 9/16) (lob d2 - 1)^2: the Lanczos-2 shape without trigonometry.
    float wb = 0.4 * d2 - 1.0;
    float wa = lob * d2 - 1.0;
    wb *= wb;
    wa *= wa;
    wb = 25.0 / 16.0 * wb - 9.0 / 16.0;
    float w = wb * wa;
    sum += c * w;
    wsum += w;
}

void easu(ivec2 p) {
    // The output pixel's centre in source texels, the crop's origin added.
    vec2 pp = (vec2(p) + 0.5) * (pc.crop_size / pc.out_size) - 0.5 + pc.crop_origin;
    vec2 fp = floor(pp);
    pp -= fp;
    ivec2 base = ivec2(fp);
    //    b c
    //  e f g h
    //  i j k l
    //    n o
    vec3 b = tap(base, 0, -1), c = tap(base, 1, -1);
    vec3 e = tap(base, -1, 0), f = tap(base, 0, 0), g = tap(base, 1, 0), h = tap(base, 2, 0);
    vec3 i = tap(base, -1, 1), j = tap(base, 0, 1), k = tap(base, 1, 1), l = tap(base, 2, 1);
    vec3 n = tap(base, 0, 2), o = tap(base, 1, 2);
    float bL = luma(b), cL = luma(c), eL = luma(e), fL = luma(f), gL = luma(g), hL = luma(h);
    float iL = luma(i), jL = luma(j), kL = luma(k), lL = luma(l), nL = luma(n), oL = luma(o);

    vec2 dir = vec2(0.0);
    float len = 0.0;
    analyse(dir, len, (1.0 - pp.x) * (1.0 - pp.y), bL, eL, fL, gL, jL);
    analyse(dir, len, pp.x * (1.0 - pp.y), cL, fL, gL, hL, kL);
    analyse(dir, len, (1.0 - pp.x) * pp.y, fL, iL, jL, kL, nL);
    analyse(dir, len, pp.x * pp.y, gL, jL, kL, lL, oL);

    float d2 = dot(dir, dir);
    bool none = d2 < 1.0 / 32768.0;
    dir = none ? vec2(1.0, 0.0) : dir * inversesqrt(d2);
    len *= 0.5;
    len *= len;
    // Stretch the kernel along the edge by up to sqrt(2) on diagonals, narrow it across.
    float stretch = 1.0 / max(abs(dir.x), abs(dir.y));
    vec2 len2 = vec2(1.0 + (stretch - 1.0) * len, 1.0 - 0.5 * len);
    float lob = 0.5 + (1.0 / 4.0 - 0.04 - 0.5) * len;
    float clp = 1.0 / lob;

    vec3 sum = vec3(0.0);
    float wsum = 0.0;
    accumulate(sum, wsum, vec2(0.0, -1.0) - pp, dir, len2, lob, clp, b);
    accumulate(sum, wsum, vec2(1.0, -1.0) - pp, dir, len2, lob, clp, c);
    accumulate(sum, wsum, vec2(-1.0, 1.0) - pp, dir, len2, lob, clp, i);
    accumulate(sum, wsum, vec2(0.0, 1.0) - pp, dir, len2, lob, clp, j);
    accumulate(sum, wsum, vec2(0.0, 0.0) - pp, dir, len2, lob, clp, f);
    accumulate(sum, wsum, vec2(-1.0, 0.0) - pp, dir, len2, lob, clp, e);
    accumulate(sum, wsum, vec2(1.0, 1.0) - pp, dir, len2, lob, clp, k);
    accumulate(sum, wsum, vec2(2.0, 1.0) - pp, dir, len2, lob, clp, l);
    accumulate(sum, wsum, vec2(2.0, 0.0) - pp, dir, len2, lob, clp, h);
    accumulate(sum, wsum, vec2(1.0, 0.0) - pp, dir, len2, lob, clp, g);
    accumulate(sum, wsum, vec2(1.0, 2.0) - pp, dir, len2, lob, clp, o);
    accumulate(sum, wsum, vec2(0.0, 2.0) - pp, dir, len2, lob, clp, n);

    vec3 lo = min(min(f, g), min(j, k));
    vec3 hi = max(max(f, g), max(j, k));
    vec3 v = wsum != 0.0 ? sum / wsum : f;
    imageStore(dst, p, vec4(clamp(v, lo, hi), 1.0));
}

void main() {
    g_max = textureSize(src, 0) - 1;
    uint q = gl_LocalInvocationID.x;
    ivec2 p = ivec2(gl_WorkGroupID.xy) * 16 + ivec2(q % 8u, q / 8u) * 2;
    ivec2 size = ivec2(pc.out_size);
    for (int y = 0; y < 2; y++)
        for (int x = 0; x < 2; x++) {
            ivec2 o = p + ivec2(x, y);
            if (o.x < size.x && o.y < size.y) easu(o);
        }
}

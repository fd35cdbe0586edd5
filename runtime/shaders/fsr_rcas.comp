// Robust contrast-adaptive sharpening: each pixel pushed away from its four neighbours by the
// largest lobe that keeps it within what they allow, at most 3/16, scaled by exp2(-stops) and
// softened where the neighbourhood looks like noise; the result kept within the five texels' range. A workgroup covers 16 x 16 pixels, an
// invocation a 2 x 2 quad of them.
#version 450
layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

layout(binding = 0) uniform sampler2D src;
layout(binding = 1, rgba16f) uniform writeonly image2D dst;
// Output width, height, sharpness in stops (0 strongest), then zeros.
layout(push_constant) uniform Push {
    vec2 size;
    float stops;
} pc;

const float LIMIT = 0.25 - 1.0 / 16.0;

ivec2 g_max;

vec3 tap(ivec2 p) { return texelFetch(src, clamp(p, ivec2(0), g_max), 0).rgb; }
float luma(vec3 c) { return c.g + 0.5 * (c.r + c.b); }

void rcas(ivec2 p) {
    //   b
    // d e f
    //   h
    vec3 b = tap(p + ivec2(0, -1)), d = tap(p + ivec2(-1, 0)), e = tap(p);
    vec3 f = tap(p + ivec2(1, 0)), h = tap(p + ivec2(0, 1));
    vec3 mn4 = min(min(b, d), min(f, h));
    vec3 mx4 = max(max(b, d), max(f, h));
    // The lobe at which the result would reach 0 from the ring's minimum, or 1 from its maximum.
    vec3 hit_min = mn4 / max(4.0 * mx4, vec3(1.0 / 32768.0));
    vec3 hit_max = (1.0 - mx4) / min(4.0 * mn4 - 4.0, vec3(-1.0 / 32768.0));
    vec3 lobe3 = max(-hit_min, hit_max);
    float lobe = max(-LIMIT, min(max(lobe3.r, max(lobe3.g, lobe3.b)), 0.0)) * exp2(-pc.stops);
    // Less sharpening where the centre stands alone against a flat ring (noise).
    float bL = luma(b), dL = luma(d), eL = luma(e), fL = luma(f), hL = luma(h);
    float range = max(max(max(bL, dL), max(eL, fL)), hL) - min(min(min(bL, dL), min(eL, fL)), hL);
    float nz = range > 0.0 ? clamp(abs(0.25 * (bL + dL + fL + hL) - eL) / range, 0.0, 1.0) : 0.0;
    lobe *= 1.0 - 0.5 * nz;
    vec3 v = (lobe * (b + d + f + h) + e) / (4.0 * lobe + 1.0);
    // Never past the neighbourhood's own range: no halo darker or brighter than the edge itself.
    imageStore(dst, p, vec4(clamp(v, min(mn4, e), max(mx4, e)), 1.0));
}

void main() {
    g_max = textureSize(src, 0) - 1;
    uint q = gl_LocalInvocationID.x;
    ivec2 p = ivec2(gl_WorkGroupID.xy) * 16 + ivec2(q % 8u, q / 8u) * 2;
    ivec2 size = ivec2(pc.size);
    for (int y = 0; y < 2; y++)
        for (int x = 0; x < 2; x++) {
            ivec2 o = p + ivec2(x, y);
            if (o.x < size.x && o.y < size.y) rcas(o);
        }
}

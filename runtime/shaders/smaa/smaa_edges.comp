// SMAA edge detection on colour: per pixel the left and top edge flags (r, g), each set where the
// largest per-channel difference to that neighbour reaches SMAA_THRESHOLD and is at least half of
// the largest difference around (local contrast adaptation, factor 2). The thresholds are meant
// for display-encoded colour: with pc.srgb the linear copy is encoded before it is compared.
#version 450
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(binding = 0) uniform sampler2D colour;
layout(binding = 3, rgba8) uniform writeonly image2D edges;
layout(push_constant) uniform Push {
    vec4 metrics;  // 1 / w, 1 / h, w, h
    uint srgb;
} pc;

const float CONTRAST_ADAPTATION = 2.0;

vec3 texel(ivec2 p) {
    const ivec2 size = ivec2(pc.metrics.zw);
    vec3 c = texelFetch(colour, clamp(p, ivec2(0), size - 1), 0).rgb;
    if (pc.srgb != 0u) {
        c = clamp(c, 0.0, 1.0);
        c = mix(c * 12.92, 1.055 * pow(c, vec3(1.0 / 2.4)) - 0.055, step(vec3(0.0031308), c));
    }
    return c;
}

float diff(vec3 a, vec3 b) {
    const vec3 d = abs(a - b);
    return max(d.r, max(d.g, d.b));
}

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (p.x >= int(pc.metrics.z) || p.y >= int(pc.metrics.w)) return;
    const vec3 c = texel(p), l = texel(p - ivec2(1, 0)), t = texel(p - ivec2(0, 1));
    const vec2 d = vec2(diff(c, l), diff(c, t));
    vec2 e = step(vec2(SMAA_THRESHOLD), d);
    if (e.x + e.y > 0.0) {
        float around = max(diff(c, texel(p + ivec2(1, 0))), diff(c, texel(p + ivec2(0, 1))));
        around = max(around, max(diff(l, texel(p - ivec2(2, 0))), diff(t, texel(p - ivec2(0, 2)))));
        around = max(around, max(d.x, d.y));
        e *= step(vec2(around), CONTRAST_ADAPTATION * d);
    }
    imageStore(edges, p, vec4(e, 0.0, 0.0));
}

// Frame generation's picture at moment t between the previous frame (t = 0) and the current one
// (t = 1): per pixel, of eleven candidate vectors (the flow sampled bilinearly, the nine block
// vectors around the pixel's block, zero), the one whose two samples along the motion agree best;
// where none agrees the nearer frame shows through.
#version 450
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(binding = 0) uniform sampler2D prev;
layout(binding = 1) uniform sampler2D cur;
layout(binding = 2) uniform sampler2D flow;
layout(binding = 3, rgba8) uniform writeonly image2D dst;
layout(push_constant) uniform Push {
    float t;
    vec2 inv_grid;  // 1 / (16 gw), 1 / (16 gh)
} pc;

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    const ivec2 size = imageSize(dst);
    if (any(greaterThanEqual(p, size))) return;
    const vec2 c = vec2(p) + 0.5;
    const vec2 inv = 1.0 / vec2(size);
    const float t = pc.t;
    const ivec2 last = textureSize(flow, 0) - 1;

    vec2 cand[11];
    cand[0] = textureLod(flow, c * pc.inv_grid, 0.0).xy;
    for (int j = 0; j < 3; j++)
        for (int i = 0; i < 3; i++)
            cand[1 + j * 3 + i] = texelFetch(flow, clamp(p / 16 + ivec2(i - 1, j - 1), ivec2(0), last), 0).xy;
    cand[10] = vec2(0.0);

    vec4 best_a = vec4(0.0), best_b = vec4(0.0);
    float best = 1e30;
    for (int k = 0; k < 11; k++) {
        const vec4 a = textureLod(prev, (c - cand[k] * t) * inv, 0.0);
        const vec4 b = textureLod(cur, (c + cand[k] * (1.0 - t)) * inv, 0.0);
        const vec3 d = abs(a.rgb - b.rgb);
        const float e = max(d.r, max(d.g, d.b)) + (k == 0 ? 0.0 : 0.01);
        if (e < best) {
            best = e;
            best_a = a;
            best_b = b;
        }
    }
    const float confidence = 1.0 - smoothstep(0.08, 0.25, best);
    const vec4 nearer = t < 0.5 ? best_a : best_b;
    imageStore(dst, p, vec4(mix(nearer, mix(best_a, best_b, t), confidence).rgb, 1.0));
}

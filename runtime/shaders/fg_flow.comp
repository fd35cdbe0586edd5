// Frame generation's block motion search on one level of the luma pyramid: per output vector, the
// 2R x 2R patch of the previous luma (every T-th sample) around the block's centre is compared with
// the current luma moved by each candidate of a (2S + 1)^2 window around the guess; the cheapest
// candidate wins and is written in full-resolution pixels (motion from the previous frame to the
// current one). Reads past an image's edge take its last texel.
#version 450
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(constant_id = 0) const int B = 16;  // block size in this level's pixels
layout(constant_id = 1) const int R = 4;   // half patch, in samples
layout(constant_id = 2) const int S = 2;   // search radius
layout(constant_id = 3) const int G = 0;   // start from the guess of binding 2
layout(constant_id = 4) const int T = 1;   // sample stride
layout(constant_id = 5) const int P = 0;   // sub-pixel refinement
layout(constant_id = 6) const int H = 0;   // the guess's grid is this many halvings coarser

layout(binding = 0) uniform sampler2D prev;
layout(binding = 1) uniform sampler2D cur;
layout(binding = 2) uniform sampler2D guess;
layout(binding = 3, rg16f) uniform writeonly image2D dst;
layout(push_constant) uniform Push {
    float scale;  // full-resolution pixels per pixel of this level
    float lambda;
    float bias;
} pc;

const int W = 2 * S + 1;
const int N = 2 * R;

float patch_[N * N];
ivec2 origin;
ivec2 last;

float cost_of(ivec2 v) {
    float sum = 0.0;
    for (int j = 0; j < N; j++)
        for (int i = 0; i < N; i++) {
            const ivec2 at = clamp(origin + ivec2(i, j) * T + v, ivec2(0), last);
            sum += abs(patch_[j * N + i] - texelFetch(cur, at, 0).r);
        }
    return sum / float(N * N);
}

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(p, imageSize(dst)))) return;
    last = textureSize(prev, 0) - 1;
    origin = p * B + B / 2 - R * T;
    for (int j = 0; j < N; j++)
        for (int i = 0; i < N; i++)
            patch_[j * N + i] = texelFetch(prev, clamp(origin + ivec2(i, j) * T, ivec2(0), last), 0).r;

    ivec2 g = ivec2(0);
    if (G != 0) {
        const ivec2 gl = textureSize(guess, 0) - 1;
        g = ivec2(round(texelFetch(guess, min(p >> H, gl), 0).xy / pc.scale));
    }
    const bool g_zero = g == ivec2(0);

    // The zero vector first when the window leaves it out.
    ivec2 best = g;
    float best_cost = 1e30;
    bool in_window = true;
    if (abs(g.x) > S || abs(g.y) > S) {
        best = ivec2(0);
        best_cost = cost_of(ivec2(0)) + pc.bias;
        in_window = false;
    }
    float costs[W * W];
    int best_at = -1;
    for (int v = 0; v < W; v++)
        for (int u = 0; u < W; u++) {
            const ivec2 d = g + ivec2(u - S, v - S);
            float c = cost_of(d);
            if (d == ivec2(0) && !g_zero)
                c += pc.bias;
            else
                c += pc.lambda * pc.scale * float(abs(d.x - g.x) + abs(d.y - g.y));
            costs[v * W + u] = c;
            if (c < best_cost) {
                best_cost = c;
                best = d;
                best_at = v * W + u;
                in_window = true;
            }
        }

    vec2 w = vec2(best);
    if (P != 0 && in_window && best_at >= 0) {
        const int u = best_at % W, v = best_at / W;
        if (u > 0 && u < W - 1) {
            const float cm = costs[best_at - 1], c0 = costs[best_at], cp = costs[best_at + 1];
            const float den = cm - 2.0 * c0 + cp;
            if (den > 0.000001) w.x += clamp(0.5 * (cm - cp) / den, -0.5, 0.5);
        }
        if (v > 0 && v < W - 1) {
            const float cm = costs[best_at - W], c0 = costs[best_at], cp = costs[best_at + W];
            const float den = cm - 2.0 * c0 + cp;
            if (den > 0.000001) w.y += clamp(0.5 * (cm - cp) / den, -0.5, 0.5);
        }
    }
    imageStore(dst, p, vec4(w * pc.scale, 0.0, 0.0));
}

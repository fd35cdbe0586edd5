// SMAA edge detection on colour: per pixel the left and top edge flags (r, g), each set where the
// largest per-channel difference to that neighbour reaches SMAA_THRESHOLD and is at least half of
// the largest difference around (local contrast adaptation, factor 2). The input holds the colour
// as it is displayed (an sRGB picture's codes, not linear light), which the thresholds are meant
// for.
// An invocation takes a block of 4 x 4 pixels, so that each texel is fetched, and each difference
// between neighbours taken, about once instead of once for every pixel that looks at it. The
// pixels with a top edge and those with a left edge are appended to the lists of the later passes
// (smaa_layout.h): with SMAA_SUBGROUP_LISTS a subgroup reserves its room at once, else each
// invocation for its own block.
#version 450
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_control_flow_attributes : require
#ifdef SMAA_SUBGROUP_LISTS
#extension GL_KHR_shader_subgroup_arithmetic : require
#extension GL_KHR_shader_subgroup_ballot : require
#endif
#include "smaa_layout.h"
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(binding = 0) uniform sampler2D colour;
layout(binding = 3, rgba8) uniform writeonly image2D edges;
layout(binding = 4, std430) buffer Lists {
    uint words[];
} lists;
layout(push_constant) uniform Push {
    vec4 metrics;  // 1 / w, 1 / h, w, h
} pc;

const float CONTRAST_ADAPTATION = 2.0;
const int B = SMAA_EDGE_BLOCK;

ivec2 size;

vec3 texel(ivec2 p) { return texelFetch(colour, clamp(p, ivec2(0), size - 1), 0).rgb; }

float diff(vec3 a, vec3 b) {
    const vec3 d = abs(a - b);
    return max(d.r, max(d.g, d.b));
}

// Room for n pixels in the list whose length is word count and whose dispatch width is word args:
// the index of the first.
uint reserve(uint count, uint args, uint n) {
    const uint at = atomicAdd(lists.words[count], n);
    atomicMax(lists.words[args], (at + n + SMAA_LIST_GROUP - 1) / SMAA_LIST_GROUP);
    return at;
}

void main() {
    size = ivec2(pc.metrics.zw);
    const ivec2 o = ivec2(gl_GlobalInvocationID.xy) * B;
    // The block's rows, each with two pixels to its left and one to its right; its columns with
    // two pixels above and one below.
    vec3 row[B][B + 3], col[B][B + 3];
    [[unroll]] for (int j = 0; j < B; j++)
        [[unroll]] for (int i = 0; i < B + 3; i++) row[j][i] = texel(o + ivec2(i - 2, j));
    [[unroll]] for (int i = 0; i < B; i++) {
        col[i][0] = texel(o + ivec2(i, -2));
        col[i][1] = texel(o + ivec2(i, -1));
        [[unroll]] for (int j = 0; j < B; j++) col[i][j + 2] = row[j][i + 2];
        col[i][B + 2] = texel(o + ivec2(i, B));
    }
    // h[j][k]: the difference between the pixels k - 2 and k - 1 of row j (block coordinates);
    // v[i][k] the same down column i.
    float h[B][B + 2], v[B][B + 2];
    [[unroll]] for (int j = 0; j < B; j++)
        [[unroll]] for (int k = 0; k < B + 2; k++) {
            h[j][k] = diff(row[j][k], row[j][k + 1]);
            v[j][k] = diff(col[j][k], col[j][k + 1]);
        }
    uint top = 0u, left = 0u;
    [[unroll]] for (int j = 0; j < B; j++)
        [[unroll]] for (int i = 0; i < B; i++) {
            const vec2 d = vec2(h[j][i + 1], v[i][j + 1]);  // to the left, to the top
            vec2 e = step(vec2(SMAA_THRESHOLD), d);
            // To the right and below, and beyond the left and top neighbours.
            float around = max(max(h[j][i + 2], v[i][j + 2]), max(h[j][i], v[i][j]));
            around = max(around, max(d.x, d.y));
            e *= step(vec2(around), CONTRAST_ADAPTATION * d);
            const ivec2 p = o + ivec2(i, j);
            if (p.x < size.x && p.y < size.y) {
                imageStore(edges, p, vec4(e, 0.0, 0.0));
                const uint bit = 1u << (j * B + i);
                if (e.y > 0.0) top |= bit;
                if (e.x > 0.0) left |= bit;
            }
        }

    const uint n_top = bitCount(top), n_left = bitCount(left);
#ifdef SMAA_SUBGROUP_LISTS
    uint at_top = subgroupExclusiveAdd(n_top), at_left = subgroupExclusiveAdd(n_left);
    const uint all_top = subgroupAdd(n_top), all_left = subgroupAdd(n_left);
    uint first_top = 0u, first_left = 0u;
    if (subgroupElect()) {
        if (all_top > 0u) first_top = reserve(SMAA_LIST_COUNT_TOP, SMAA_LIST_ARGS_TOP, all_top);
        if (all_left > 0u) first_left = reserve(SMAA_LIST_COUNT_LEFT, SMAA_LIST_ARGS_LEFT, all_left);
    }
    at_top += subgroupBroadcastFirst(first_top);
    at_left += subgroupBroadcastFirst(first_left);
#else
    uint at_top = 0u, at_left = 0u;
    if (n_top > 0u) at_top = reserve(SMAA_LIST_COUNT_TOP, SMAA_LIST_ARGS_TOP, n_top);
    if (n_left > 0u) at_left = reserve(SMAA_LIST_COUNT_LEFT, SMAA_LIST_ARGS_LEFT, n_left);
#endif
    at_top += SMAA_LIST_ITEMS;
    at_left += SMAA_LIST_ITEMS + uint(size.x) * uint(size.y);
    [[unroll]] for (int j = 0; j < B; j++)
        [[unroll]] for (int i = 0; i < B; i++) {
            const uint bit = 1u << (j * B + i), at = uint(o.x + i) | uint(o.y + j) << 16;
            if ((top & bit) != 0u) lists.words[at_top++] = at;
            if ((left & bit) != 0u) lists.words[at_left++] = at;
        }
}

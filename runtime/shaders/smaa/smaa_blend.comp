// SMAA neighbourhood blending: each pixel mixes with its neighbours across its four edges by the
// weights it takes from them (its own top and left weights, its right neighbour's left and its
// lower neighbour's top one), horizontally or vertically, whichever direction weighs more, in
// linear light: toward each side by its weight, as a bilinear fetch moved that far from the pixel
// along the row or column would (here from the three texels themselves). With SRGB the result is
// encoded again for the output, which holds the picture's codes.
// Only pixels next to a listed edge can move: a pipeline takes one list of the edge pass (VERTICAL:
// the left edges) and blends each pixel of it and its neighbour across that edge (above it, or
// to its left). The output already holds the picture, so a pixel without weights is not written;
// a pixel that another item of the lists blends anyway (the neighbour that is itself listed, a
// pixel in both lists, blended with the top edges) is left to that item, so that no pixel is
// written twice by one dispatch.
#version 450
#extension GL_GOOGLE_include_directive : require
#include "smaa_layout.h"
layout(local_size_x = SMAA_LIST_GROUP, local_size_y = 1, local_size_z = 1) in;
layout(constant_id = 0) const bool VERTICAL = false;
layout(constant_id = 1) const bool SRGB = false;

layout(binding = 0) uniform sampler2D colour;  // linear light; these three read texel by texel
layout(binding = 1) uniform sampler2D weights;
layout(binding = 2) uniform sampler2D edges;
layout(binding = 3) uniform writeonly image2D result;
layout(binding = 4, std430) readonly buffer Lists {
    uint words[];
} lists;
layout(push_constant) uniform Push {
    vec4 metrics;  // 1 / w, 1 / h, w, h
} pc;

ivec2 size;

vec4 texel(ivec2 p) { return texelFetch(colour, clamp(p, ivec2(0), size - 1), 0); }

// sRGB encoding within a quarter of a code of the exact curve, from square roots.
vec3 encode(vec3 c) {
    c = clamp(c, 0.0, 1.0);
    const vec3 s1 = sqrt(c), s2 = sqrt(s1), s3 = sqrt(s2);
    const vec3 curve = 0.662002687 * s1 + 0.684122060 * s2 - 0.323583601 * s3 - 0.0225411470 * c;
    return mix(c * 12.92, curve, step(vec3(0.0031308), c));
}

void blend(ivec2 p) {
    const vec4 own = texelFetch(weights, p, 0);
    const float right = p.x + 1 < size.x ? texelFetch(weights, p + ivec2(1, 0), 0).a : 0.0;
    const float below = p.y + 1 < size.y ? texelFetch(weights, p + ivec2(0, 1), 0).g : 0.0;
    const float left = own.b, above = own.r;
    if (max(max(left, right), max(above, below)) < 1e-5) return;
    // Toward the right and left, or toward the bottom and top.
    const bool across = max(left, right) > max(above, below);
    const float a = across ? right : below, b = across ? left : above;
    const ivec2 d = across ? ivec2(1, 0) : ivec2(0, 1);
    const vec4 here = texel(p);
    vec4 c = a / (a + b) * mix(here, texel(p + d), a) + b / (a + b) * mix(here, texel(p - d), b);
    if (SRGB) c.rgb = encode(c.rgb);
    imageStore(result, p, c);
}

void main() {
    const uint i = gl_GlobalInvocationID.x;
    if (i >= lists.words[VERTICAL ? SMAA_LIST_COUNT_LEFT : SMAA_LIST_COUNT_TOP]) return;
    size = ivec2(pc.metrics.zw);
    const uint at = lists.words[SMAA_LIST_ITEMS + (VERTICAL ? uint(size.x) * uint(size.y) : 0u) + i];
    const ivec2 p = ivec2(at & 0xffffu, at >> 16);
    if (!VERTICAL || texelFetch(edges, p, 0).g == 0.0) blend(p);
    const ivec2 q = p - (VERTICAL ? ivec2(1, 0) : ivec2(0, 1));
    if (q.x >= 0 && q.y >= 0 && texelFetch(edges, max(q, ivec2(0)), 0).rg == vec2(0.0)) blend(q);
}

// SMAA neighbourhood blending: each pixel mixes with its neighbours across its four edges by the
// weights it takes from them (its own top and left weights, its right neighbour's left and its
// lower neighbour's top one), horizontally or vertically, whichever direction weighs more, through
// bilinear fetches moved toward the neighbours by those weights. Colour stays linear here.
#version 450
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(binding = 0) uniform sampler2D colour;   // linear
layout(binding = 1) uniform sampler2D weights;  // linear
layout(binding = 3, rgba16f) uniform writeonly image2D result;
layout(push_constant) uniform Push {
    vec4 metrics;  // 1 / w, 1 / h, w, h
    uint srgb;
} pc;

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    const ivec2 size = ivec2(pc.metrics.zw);
    if (p.x >= size.x || p.y >= size.y) return;
    const vec4 own = texelFetch(weights, p, 0);
    const float right = p.x + 1 < size.x ? texelFetch(weights, p + ivec2(1, 0), 0).a : 0.0;
    const float below = p.y + 1 < size.y ? texelFetch(weights, p + ivec2(0, 1), 0).g : 0.0;
    const float left = own.b, above = own.r;
    const vec2 uv = (vec2(p) + 0.5) * pc.metrics.xy;
    vec4 c;
    if (max(max(left, right), max(above, below)) < 1e-5) {
        c = texelFetch(colour, p, 0);
    } else if (max(left, right) > max(above, below)) {
        const float s = left + right;
        c = right / s * textureLod(colour, uv + vec2(right * pc.metrics.x, 0.0), 0.0) +
            left / s * textureLod(colour, uv - vec2(left * pc.metrics.x, 0.0), 0.0);
    } else {
        const float s = above + below;
        c = below / s * textureLod(colour, uv + vec2(0.0, below * pc.metrics.y), 0.0) +
            above / s * textureLod(colour, uv - vec2(0.0, above * pc.metrics.y), 0.0);
    }
    imageStore(result, p, c);
}

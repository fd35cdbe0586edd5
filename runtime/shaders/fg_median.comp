// Frame generation's vector smoothing: per component, the median of the 3 x 3 neighbourhood
// (reads past the edge take the edge's vectors).
#version 450
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(binding = 0) uniform sampler2D src;
layout(binding = 3, rg16f) uniform writeonly image2D dst;

// The median of nine values: sorted by a fixed exchange network.
float median9(float v[9]) {
    for (int i = 0; i < 5; i++)
        for (int j = i + 1; j < 9; j++) {
            const float a = min(v[i], v[j]), b = max(v[i], v[j]);
            v[i] = a;
            v[j] = b;
        }
    return v[4];
}

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(p, imageSize(dst)))) return;
    const ivec2 last = textureSize(src, 0) - 1;
    float x[9], y[9];
    for (int j = 0; j < 3; j++)
        for (int i = 0; i < 3; i++) {
            const vec2 v = texelFetch(src, clamp(p + ivec2(i - 1, j - 1), ivec2(0), last), 0).xy;
            x[j * 3 + i] = v.x;
            y[j * 3 + i] = v.y;
        }
    imageStore(dst, p, vec4(median9(x), median9(y), 0.0, 0.0));
}

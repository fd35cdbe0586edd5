// Frame generation's luma pyramid: each output texel the mean over the n x n source texels from
// (x n, y n), of Rec. 601 luma for a colour source or of the red channel for a luma one. Reads
// past the source's edge take its last texel.
#version 450
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(binding = 0) uniform sampler2D src;
layout(binding = 3, r16f) uniform writeonly image2D dst;
layout(push_constant) uniform Push {
    int colour;
    int n;
} pc;

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(p, imageSize(dst)))) return;
    const ivec2 last = textureSize(src, 0) - 1;
    float sum = 0.0;
    for (int j = 0; j < pc.n; j++)
        for (int i = 0; i < pc.n; i++) {
            const vec4 t = texelFetch(src, min(p * pc.n + ivec2(i, j), last), 0);
            sum += pc.colour != 0 ? dot(t.rgb, vec3(0.299, 0.587, 0.114)) : t.r;
        }
    imageStore(dst, p, vec4(sum / float(pc.n * pc.n), 0.0, 0.0, 0.0));
}

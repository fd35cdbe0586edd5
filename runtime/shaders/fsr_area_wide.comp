// The area downscale beyond a 2.5x shrink on an axis: each output pixel the mean of 4 x 4 bilinear
// samples spread evenly over its footprint in the source.
#version 450
layout(local_size_x = 16, local_size_y = 16, local_size_z = 1) in;

layout(binding = 0) uniform sampler2D src;
layout(binding = 1, rgba16f) uniform writeonly image2D dst;
// Crop width, height; source image width, height; output width, height; crop x, y.
layout(push_constant) uniform Push {
    vec2 crop_size;
    vec2 image_size;
    vec2 out_size;
    vec2 crop_origin;
} pc;

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (p.x >= int(pc.out_size.x) || p.y >= int(pc.out_size.y)) return;
    const vec2 scale = pc.crop_size / pc.out_size;
    vec3 sum = vec3(0.0);
    for (int j = 0; j < 4; j++)
        for (int i = 0; i < 4; i++) {
            const vec2 at = pc.crop_origin + (vec2(p) + (vec2(i, j) + 0.5) * 0.25) * scale;
            sum += textureLod(src, at / pc.image_size, 0.0).rgb;
        }
    imageStore(dst, p, vec4(sum / 16.0, 1.0));
}

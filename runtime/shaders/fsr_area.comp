// The area downscale up to a 2.5x shrink per axis: each output pixel the mean of 4 x 4 bilinear
// samples spread evenly over its footprint in the source. Those samples touch at most 4 x 4
// texels and their summed weights are separable, so each pair of texels along an axis is read
// with one bilinear sample placed between them by its weights: 2 x 2 samples in all. Larger
// shrinks take fsr_area_wide, which takes the 16 samples one by one.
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

// Along one axis, for the samples at x0, x0 + step, x0 + 2 step, x0 + 3 step (texel units): the
// two positions that read texel pairs (k0, k0 + 1) and (k0 + 2, k0 + 3), k0 the first texel
// touched, and their weights. A texel's weight is the sum over the samples of 1 - the distance
// to its centre, where below 1.
void pairs(float x0, float step, out vec2 at, out vec2 w) {
    float k0 = floor(x0 - 0.5);
    vec4 t = vec4(0.0);
    for (int i = 0; i < 4; i++) {
        float x = x0 + float(i) * step - 0.5 - k0;
        t += max(vec4(0.0), 1.0 - abs(x - vec4(0.0, 1.0, 2.0, 3.0)));
    }
    w = vec2(t.x + t.y, t.z + t.w);
    at = k0 + 0.5 + vec2(0.0, 2.0) + vec2(t.y, t.w) / max(w, vec2(1e-6));
}

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (p.x >= int(pc.out_size.x) || p.y >= int(pc.out_size.y)) return;
    const vec2 scale = pc.crop_size / pc.out_size;
    const vec2 first = pc.crop_origin + (vec2(p) + 0.125) * scale;
    vec2 ax, wx, ay, wy;
    pairs(first.x, 0.25 * scale.x, ax, wx);
    pairs(first.y, 0.25 * scale.y, ay, wy);
    vec3 sum = vec3(0.0);
    for (int j = 0; j < 2; j++)
        for (int i = 0; i < 2; i++)
            sum += wx[i] * wy[j] * textureLod(src, vec2(ax[i], ay[j]) / pc.image_size, 0.0).rgb;
    imageStore(dst, p, vec4(sum / 16.0, 1.0));
}

// The colour adjustment: brightness, contrast, saturation (towards Rec. 709 luma) and gamma over
// a rectangle of the source, written from (0, 0) with alpha 1. It works on the codes the display
// is sent: with srgb set the picture goes to an sRGB swapchain, whose store encodes what it is
// given, so the pass encodes what it reads first and decodes its result.
#version 450
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(binding = 0) uniform sampler2D src;
layout(binding = 1, rgba16f) uniform writeonly image2D dst;
layout(push_constant) uniform Push {
    ivec2 offset;
    ivec2 size;
    vec4 adj;  // brightness, contrast, saturation, gamma
    uint srgb;
} pc;

vec3 encode(vec3 c) { return mix(c * 12.92, 1.055 * pow(c, vec3(1.0 / 2.4)) - 0.055, step(vec3(0.0031308), c)); }
vec3 decode(vec3 c) { return mix(c / 12.92, pow((c + 0.055) / 1.055, vec3(2.4)), step(vec3(0.04045), c)); }

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (p.x >= pc.size.x || p.y >= pc.size.y) return;
    vec3 v = texelFetch(src, p + pc.offset, 0).rgb;
    if (pc.srgb != 0u) v = encode(clamp(v, 0.0, 1.0));
    v = v + pc.adj.x;
    v = (v - 0.5) * pc.adj.y + 0.5;
    const float l = dot(v, vec3(0.2126, 0.7152, 0.0722));
    v = mix(vec3(l), v, pc.adj.z);
    v = clamp(pow(max(v, vec3(0.0)), vec3(pc.adj.w)), 0.0, 1.0);
    if (pc.srgb != 0u) v = decode(v);
    imageStore(dst, p, vec4(v, 1.0));
}

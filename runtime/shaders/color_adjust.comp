// The colour adjustment: brightness, contrast, saturation (towards Rec. 709 luma) and gamma over
// a rectangle of the source, written from (0, 0) with alpha 1.
#version 450
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(binding = 0) uniform sampler2D src;
layout(binding = 1, rgba16f) uniform writeonly image2D dst;
layout(push_constant) uniform Push {
    ivec2 offset;
    ivec2 size;
    vec4 adj;  // brightness, contrast, saturation, gamma
} pc;

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (p.x >= pc.size.x || p.y >= pc.size.y) return;
    vec3 v = texelFetch(src, p + pc.offset, 0).rgb;
    v = v + pc.adj.x;
    v = (v - 0.5) * pc.adj.y + 0.5;
    const float l = dot(v, vec3(0.2126, 0.7152, 0.0722));
    v = mix(vec3(l), v, pc.adj.z);
    v = pow(max(v, vec3(0.0)), vec3(pc.adj.w));
    imageStore(dst, p, vec4(clamp(v, 0.0, 1.0), 1.0));
}

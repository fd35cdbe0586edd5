// DLSS's reactive mask: how much the lit colour changed between the snapshot taken when the light
// pass began and the evaluation's input, relative to the brighter of the two.
#version 450
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(binding = 0) uniform sampler2D before_tex;
layout(binding = 1) uniform sampler2D cur_tex;
layout(binding = 2, r8) uniform writeonly image2D mask_out;
layout(push_constant) uniform Push {
    float w, h, floor_, gain;
} pc;

float maxc(vec3 v) { return max(v.r, max(v.g, v.b)); }

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (p.x >= int(pc.w) || p.y >= int(pc.h)) return;
    const vec3 a = texelFetch(before_tex, p, 0).rgb;
    const vec3 b = texelFetch(cur_tex, p, 0).rgb;
    const float change = maxc(abs(b - a));
    const float scale = max(max(maxc(b), maxc(a)), 0.0001);
    imageStore(mask_out, p, vec4(clamp((change / scale - pc.floor_) * pc.gain, 0.0, 1.0)));
}

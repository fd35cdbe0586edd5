// HDR10 encode of an SDR picture (HUD mode): BT.709 to BT.2020, scaled to the UI white, capped at
// the peak, ST 2084 coded. 8-bit display codes are decoded from sRGB and their darkest tones
// slightly lifted; float sources are taken as linear light as they are.
#version 450
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(binding = 0) uniform sampler2D src;
layout(binding = 1, rgba16f) uniform writeonly image2D dst;
layout(push_constant) uniform Push {
    ivec2 offset;
    ivec2 size;
    vec4 p;  // UI nits, peak nits, 1 for display codes, 0
} pc;

vec3 srgb_decode(vec3 c) {
    return mix(pow((c + 0.055) / 1.055, vec3(2.4)), c / 12.92, lessThanEqual(c, vec3(0.04045)));
}

vec3 lift_shadows(vec3 c) {
    const float l = dot(c, vec3(0.2126, 0.7152, 0.0722));
    if (l <= 0.00001) return c;
    const float t = clamp(l / 0.3, 0.0, 1.0);
    const float w = (1.0 - t) * (1.0 - t);
    const float target = mix(l, pow(l, 0.82), w);
    return c * target / l;
}

vec3 to_2020(vec3 c) {
    return vec3(dot(vec3(0.6274, 0.3293, 0.0433), c), dot(vec3(0.0691, 0.9195, 0.0114), c),
                dot(vec3(0.0164, 0.0880, 0.8956), c));
}

vec3 pq(vec3 nits) {
    const vec3 y = pow(clamp(nits / 10000.0, 0.0, 1.0), vec3(0.1593017578125));
    return pow((0.8359375 + 18.8515625 * y) / (1.0 + 18.6875 * y), vec3(78.84375));
}

void main() {
    const ivec2 xy = ivec2(gl_GlobalInvocationID.xy);
    if (xy.x >= pc.size.x || xy.y >= pc.size.y) return;
    vec3 c = max(texelFetch(src, xy + pc.offset, 0), vec4(0.0)).rgb;
    if (pc.p.z > 0.5) c = lift_shadows(srgb_decode(clamp(c, 0.0, 1.0)));
    const vec3 nits = min(max(to_2020(c), vec3(0.0)) * pc.p.x, vec3(pc.p.y));
    imageStore(dst, xy, vec4(pq(nits), 1.0));
}

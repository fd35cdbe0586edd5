// HDR10 encode of a scene picture: the SDR picture at the paper white, its highlights raised from
// the game's own HDR light (light + bloom times exposure) along a smooth shoulder where the game's
// ACES fit flattens, up to top times the paper white; then BT.2020, the peak cap and ST 2084.
#version 450
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(binding = 0) uniform sampler2D src;
layout(binding = 1) uniform sampler2D light;
layout(binding = 2) uniform sampler2D bloom;
layout(binding = 3, rgba16f) uniform writeonly image2D dst;
layout(push_constant) uniform Push {
    ivec2 offset;
    ivec2 size;
    vec4 n;  // UI nits, paper-white nits, peak nits, exposure
    vec4 k;  // shoulder start (input), shoulder start (output), slope there, top
} pc;

vec3 srgb_decode(vec3 c) {
    return mix(pow((c + 0.055) / 1.055, vec3(2.4)), c / 12.92, lessThanEqual(c, vec3(0.04045)));
}

vec3 to_2020(vec3 c) {
    return vec3(dot(vec3(0.6274, 0.3293, 0.0433), c), dot(vec3(0.0691, 0.9195, 0.0114), c),
                dot(vec3(0.0164, 0.0880, 0.8956), c));
}

vec3 pq(vec3 nits) {
    const vec3 y = pow(clamp(nits / 10000.0, 0.0, 1.0), vec3(0.1593017578125));
    return pow((0.8359375 + 18.8515625 * y) / (1.0 + 18.6875 * y), vec3(78.84375));
}

float aces(float v) {
    return (v * (v + 0.0245786) - 0.000090537) / (v * (0.983729 * v + 0.432951) + 0.238081);
}

void main() {
    const ivec2 xy = ivec2(gl_GlobalInvocationID.xy);
    if (xy.x >= pc.size.x || xy.y >= pc.size.y) return;
    const vec3 s = srgb_decode(clamp(texelFetch(src, xy + pc.offset, 0).rgb, 0.0, 1.0));
    vec3 colour;
    if (pc.n.w > 0.0) {
        const vec2 uv = (vec2(xy) + 0.5) / vec2(pc.size);
        const vec3 l = clamp((textureLod(light, uv, 0.0) + textureLod(bloom, uv, 0.0)).rgb * pc.n.w, 0.0, 16384.0);
        const float y = dot(l, vec3(0.2126, 0.7152, 0.0722));
        float r = 1.0;
        if (y > pc.k.x) {
            const float span = pc.k.w - pc.k.y;
            r = (pc.k.y + span * (1.0 - exp(-pc.k.z * (y - pc.k.x) / span))) / max(aces(y), 0.00001);
        }
        colour = s * r * pc.n.y;
    } else {
        colour = s * pc.n.x;
    }
    const vec3 nits = min(max(to_2020(colour), vec3(0.0)), vec3(pc.n.z));
    imageStore(dst, xy, vec4(pq(nits), 1.0));
}

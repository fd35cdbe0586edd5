// The menu's 8-bit picture (premultiplied by its alpha) over the HDR10 swapchain image at the UI
// white: un-premultiplied, sRGB decoded, BT.2020, ST 2084; blended by its alpha.
#version 450
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 colour;
layout(binding = 0) uniform sampler2D menu;
layout(push_constant) uniform Push {
    vec4 p;  // UI nits, 0, 0, 0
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

void main() {
    const vec4 c = texture(menu, uv);
    if (c.a <= 0.0) discard;
    const vec3 lin = srgb_decode(clamp(c.rgb / c.a, 0.0, 1.0));
    colour = vec4(pq(max(to_2020(lin), vec3(0.0)) * pc.p.x), c.a);
}

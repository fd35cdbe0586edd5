#version 450
// Beside menu_over.frag, where the open menu's layer holds only its background (the dimming), `dim`
// (premultiplied): the same picture with that colour over it, nothing fetched from the layer.
layout(set = 0, binding = 0) uniform sampler2D picture;

layout(push_constant) uniform Over {
    vec4 box;
    vec4 map;
    vec4 dim;
    vec2 size;
    float encode;
} p;

layout(location = 0) in vec2 pic;
layout(location = 0) out vec4 o;

// 1.055 c^(1/2.4) - 0.055 as a polynomial in c^(1/4), within 0.004 of a step of 1/255 over
// (0.0031308, 1]: two square roots and five multiply-adds cost a software device far less than pow.
vec3 srgb_encode(vec3 c) {
    vec3 t = sqrt(sqrt(c));
    vec3 hi = ((((-0.05916745 * t + 0.26114634) * t - 0.54318462) * t + 1.23575737) * t + 0.16731698) * t - 0.06187177;
    return mix(hi, 12.92 * c, lessThanEqual(c, vec3(0.0031308)));
}

void main() {
    vec4 c = textureLod(picture, pic, 0.0);
    if (p.encode > 0.5) c.rgb = srgb_encode(clamp(c.rgb, 0.0, 1.0));
    o = vec4(p.dim.rgb + (1.0 - p.dim.a) * c.rgb, p.dim.a + (1.0 - p.dim.a) * c.a);
}

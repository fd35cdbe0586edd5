#version 450
// The picture scaled into its letterbox rectangle with the open menu's layer over it, in one pass
// in place of the scaling blit and the layer's own pass: the picture sampled as the blit filters
// it, then the layer's colour (premultiplied) plus the picture times what the layer lets through.
// Drawn where the layer holds more than its background; menu_dimmed.frag draws the rest. With
// `encode` the target is an sRGB image drawn through its UNORM view, where the menu blends on the
// encoded values: the picture is encoded as the blit would have stored it.
layout(set = 0, binding = 0) uniform sampler2D picture;
layout(set = 0, binding = 1) uniform sampler2D layer;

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
    vec4 m = texelFetch(layer, ivec2(gl_FragCoord.xy), 0);
    o = vec4(m.rgb + (1.0 - m.a) * c.rgb, m.a + (1.0 - m.a) * c.a);
}

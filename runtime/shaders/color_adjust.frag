// The colour adjustment: brightness, contrast, saturation (towards Rec. 709 luma) and gamma over
// a rectangle of the source, drawn from (0, 0) with alpha 1. It works on the codes the display
// is sent: with SRGB the picture goes to an sRGB swapchain, whose store encodes what it is given,
// so the pass encodes what it reads first and decodes its result. A pass of one fragment a pixel
// (the screen-covering triangle of hdr_fullscreen.vert): on a device that runs shaders on the
// processor, drawn pixels are stored by the rasteriser's vector code, where a compute pass's
// storage writes go one pixel at a time. The two switches are specialised, not branched on, as a
// software device runs both sides of a branch on values the whole pass shares.
#version 450

layout(constant_id = 0) const bool SRGB = false;   // the picture is shown through an sRGB format
layout(constant_id = 1) const bool GAMMA = true;   // the gamma is not 1: raise to its power

layout(location = 0) in vec2 uv;  // the triangle's, unused: pixels are fetched exactly
layout(location = 0) out vec4 colour;
layout(binding = 0) uniform sampler2D src;
layout(push_constant) uniform Push {
    ivec2 offset;
    ivec2 size;
    vec4 adj;  // brightness, contrast, saturation, gamma
} pc;

vec3 encode(vec3 c) { return mix(c * 12.92, 1.055 * pow(c, vec3(1.0 / 2.4)) - 0.055, step(vec3(0.0031308), c)); }
vec3 decode(vec3 c) { return mix(c / 12.92, pow((c + 0.055) / 1.055, vec3(2.4)), step(vec3(0.04045), c)); }

void main() {
    vec3 v = texelFetch(src, ivec2(gl_FragCoord.xy) + pc.offset, 0).rgb;
    if (SRGB) v = encode(clamp(v, 0.0, 1.0));
    v = v + pc.adj.x;
    v = (v - 0.5) * pc.adj.y + 0.5;
    const float l = dot(v, vec3(0.2126, 0.7152, 0.0722));
    v = mix(vec3(l), v, pc.adj.z);
    v = max(v, vec3(0.0));
    if (GAMMA) v = pow(v, vec3(pc.adj.w));
    v = clamp(v, 0.0, 1.0);
    if (SRGB) v = decode(v);
    colour = vec4(v, 1.0);
}

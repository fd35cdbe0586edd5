#version 450
// The menu's layer laid on the picture in one pass, blended premultiplied: its colour plus the
// picture times what it lets through.
layout(set = 0, binding = 0) uniform sampler2D layer;

layout(location = 0) in vec2 uv;  // the full-screen triangle's; the texel is the fragment's own
layout(location = 0) out vec4 o;

void main() {
    o = texelFetch(layer, ivec2(gl_FragCoord.xy), 0);
}

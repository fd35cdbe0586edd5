#version 450
// Texture slot 0, its handle in c2 at word 8.
layout(set = 0, binding = 2) uniform sampler2D t0;
layout(location = 0) in vec2 v_uv;
layout(location = 0) out vec4 o_colour;
void main() { o_colour = texture(t0, v_uv); }

#version 450
// Texture slot 0 (its handle in c2 at word 8), read at an offset from constant buffer c3.
layout(set = 0, binding = 1, std140) uniform c3 { vec4 offset; } u;
layout(set = 0, binding = 2) uniform sampler2D t0;
layout(location = 0) in vec2 v_uv;
layout(location = 0) out vec4 o_colour;
void main() { o_colour = texture(t0, v_uv + u.offset.xy); }

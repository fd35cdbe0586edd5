#version 450
// What the frame binds every frame: texture slots 0-5 (their handles in c2 from word 8) and the
// constant buffers c4 and c5, all summed into the output so that none of them goes unused.
layout(set = 0, binding = 1, std140) uniform c4 { vec4 v; } u4;
layout(set = 0, binding = 2, std140) uniform c5 { vec4 v; } u5;
layout(set = 0, binding = 3) uniform sampler2D t0;
layout(set = 0, binding = 4) uniform sampler2D t1;
layout(set = 0, binding = 5) uniform sampler2D t2;
layout(set = 0, binding = 6) uniform sampler2D t3;
layout(set = 0, binding = 7) uniform sampler2D t4;
layout(set = 0, binding = 8) uniform sampler2D t5;
layout(location = 0) in vec2 v_uv;
layout(location = 0) out vec4 o_colour;
void main() {
    o_colour = texture(t0, v_uv) + texture(t1, v_uv) + texture(t2, v_uv) + texture(t3, v_uv) +
               texture(t4, v_uv) + texture(t5, v_uv) + u4.v + u5.v;
}

#version 450
// The menu's GUI vertices: positions in target pixels, mapped to clip space by the push constants.
layout(location = 0) in vec2 pos;
layout(location = 1) in vec2 uv;
layout(location = 2) in vec4 col;

layout(push_constant) uniform Map {
    vec2 scale;
    vec2 translate;
} map;

layout(location = 0) out vec4 o_col;
layout(location = 1) out vec2 o_uv;

void main() {
    o_col = col;
    o_uv = uv;
    gl_Position = vec4(pos * map.scale + map.translate, 0.0, 1.0);
}

#version 450
// A motion-variant stand-in: a rectangle (clip-space corners rect.xy to rect.zw) at depth z.x,
// whose previous clip position is the constant prev, written at output location 1.
layout(set = 0, binding = 2) uniform Obj {
    vec4 rect;
    vec4 prev;
    vec4 z;
};
layout(location = 1) out vec4 prevclip;

void main() {
    const vec2 corner[6] = vec2[](vec2(0, 0), vec2(1, 0), vec2(0, 1), vec2(1, 0), vec2(1, 1), vec2(0, 1));
    gl_Position = vec4(mix(rect.xy, rect.zw, corner[gl_VertexIndex % 6]), z.x, 1.0);
    prevclip = prev;
}

#version 450
// One triangle over the whole target, with a colour at Location 0 for the next stages to carry.
layout(location = 0) out vec4 colour;
// The position alone, as the geometry shaders read it.
out gl_PerVertex { vec4 gl_Position; };

void main() {
    const vec2 corners[3] = vec2[](vec2(-1, -1), vec2(3, -1), vec2(-1, 3));
    gl_Position = vec4(corners[gl_VertexIndex], 0, 1);
    colour = vec4(0.2, 0.4, 0.6, 1.0);
}

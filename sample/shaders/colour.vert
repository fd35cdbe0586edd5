#version 450
// Position and colour per vertex.
layout(location = 0) in vec3 a_pos;
layout(location = 1) in vec4 a_colour;
layout(location = 0) out vec4 v_colour;
void main() {
    gl_Position = vec4(a_pos, 1.0);
    v_colour = a_colour;
}

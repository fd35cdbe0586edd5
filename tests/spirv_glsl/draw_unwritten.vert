#version 450
// The output at location 1 is written only by vertices the draw never has.
layout(location = 1) out vec4 c;
void main() {
    vec2 p = vec2((gl_VertexIndex << 1) & 2, gl_VertexIndex & 2);
    gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);
    if (gl_VertexIndex > 100) c = vec4(0.5);
}

#version 450
// Reads its attribute as floats and hands the raw bits on.
layout(location = 0) in vec4 v;
layout(location = 0) flat out uvec4 bits;
void main() {
    vec2 p = vec2((gl_VertexIndex << 1) & 2, gl_VertexIndex & 2);
    gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);
    bits = floatBitsToUint(v);
}

#version 450
// Triangles through unchanged, reading a uniform block at binding 1.
layout(triangles) in;
layout(triangle_strip, max_vertices = 3) out;
layout(set = 0, binding = 1) uniform G { vec4 g; };
void main() {
    for (int i = 0; i < 3; i++) {
        gl_Position = gl_in[i].gl_Position + g * 0.0;
        EmitVertex();
    }
    EndPrimitive();
}

#version 450
// Uniform blocks at bindings 1 to 3 of the vertex stage.
layout(set = 0, binding = 1) uniform A { vec4 a; };
layout(set = 0, binding = 2) uniform B { vec4 b; };
layout(set = 0, binding = 3) uniform C { vec4 c; };
layout(location = 0) in vec3 pos;
void main() { gl_Position = vec4(pos, 1.0) + (a + b + c) * 0.0; }

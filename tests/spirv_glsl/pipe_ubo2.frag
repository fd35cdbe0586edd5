#version 450
// Uniform blocks at bindings 1 and 2 of the fragment stage.
layout(set = 0, binding = 1) uniform A { vec4 a; };
layout(set = 0, binding = 2) uniform B { vec4 b; };
layout(location = 0) out vec4 o;
void main() { o = a + b; }

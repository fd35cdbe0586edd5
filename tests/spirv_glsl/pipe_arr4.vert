#version 450
// A texture array of 4 at binding 2: the stage spans bindings 0 to 5.
layout(set = 0, binding = 2) uniform sampler2D t[4];
layout(location = 0) in vec3 pos;
void main() { gl_Position = vec4(pos, 1.0) + textureLod(t[3], vec2(0.5), 0.0) * 0.0; }

#version 450
// A texture array of 30 at binding 1: with the vertex stage's, more descriptors than a push set takes on lavapipe.
layout(set = 0, binding = 1) uniform sampler2D t[30];
layout(location = 0) out vec4 o;
void main() { o = texture(t[29], vec2(0.5)); }

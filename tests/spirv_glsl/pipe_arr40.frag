#version 450
// A texture array of 40 at binding 1: more descriptors than a push set takes on lavapipe.
layout(set = 0, binding = 1) uniform sampler2D t[40];
layout(location = 0) out vec4 o;
void main() { o = texture(t[39], vec2(0.5)); }

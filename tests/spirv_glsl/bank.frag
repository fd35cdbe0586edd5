#version 450
// A uniform block whose variable is named after a driver constant-buffer bank; the build makes
// variants with another name (NAME) and binding (BIND).
layout(binding = BIND) uniform Bank { vec4 k; } NAME;
layout(location = 0) out vec4 o;
void main() { o = NAME.k; }

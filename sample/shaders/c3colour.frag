#version 450
// The colour from constant buffer c3 (the first uniform block, binding 1).
layout(set = 0, binding = 1, std140) uniform c3 { vec4 colour; } u;
layout(location = 0) out vec4 o_colour;
void main() { o_colour = u.colour; }

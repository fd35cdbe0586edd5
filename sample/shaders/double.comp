#version 450
// Doubles words through the storage address in c0.
layout(local_size_x = 64) in;
layout(set = 0, binding = 1, std430) buffer s0 { uint words[]; } b;
void main() { b.words[gl_GlobalInvocationID.x] *= 2u; }

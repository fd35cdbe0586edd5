#version 450
// Copies the driver bank's workgroup counts (c0 bytes 4 and 512) out through the storage address
// in c0.
layout(local_size_x = 1) in;
layout(set = 0, binding = 1, std140) uniform c0 { uvec4 w[128]; } bank;
layout(set = 0, binding = 2, std430) buffer s0 { uint words[]; } b;
void main() {
    b.words[0] = bank.w[0].y;
    b.words[1] = bank.w[0].z;
    b.words[2] = bank.w[0].w;
    b.words[3] = bank.w[32].x;
    b.words[4] = bank.w[32].y;
    b.words[5] = bank.w[32].z;
}

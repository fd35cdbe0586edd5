#version 450
// The write-back tests' shader write: words first .. first + count - 1 of the bound range become
// value + their index, except the word at skip (all ones: none).
layout(local_size_x = 64) in;
layout(std430, binding = 0) buffer Target { uint words[]; };
layout(push_constant) uniform Push {
    uint first;
    uint count;
    uint value;
    uint skip;
} pc;
void main() {
    uint i = gl_GlobalInvocationID.x;
    if (i >= pc.count || i == pc.skip) return;
    words[pc.first + i] = pc.value + i;
}

#version 450
// Sparse write-back: work group g copies range first_range + g of the list, its 32 invocations
// striding over the range's words, from the mirror into the imported buffer.
layout(local_size_x = 32, local_size_y = 1, local_size_z = 1) in;

layout(std430, binding = 0) readonly buffer Source { uint src[]; };
layout(std430, binding = 1) writeonly buffer Destination { uint dst[]; };
// x: first word, y: word count.
layout(std430, binding = 2) readonly buffer Ranges { uvec2 ranges[]; };

layout(push_constant) uniform Push {
    uint first_range;
} pc;

void main() {
    uvec2 r = ranges[pc.first_range + gl_WorkGroupID.x];
    for (uint k = gl_LocalInvocationID.x; k < r.y; k += 32) dst[r.x + k] = src[r.x + k];
}

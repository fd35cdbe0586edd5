#version 450
// Write merging: invocation i finds, by bisection over the prefixes, the entry holding its word,
// and stores the mirror's word into the imported buffer only where it differs from the snapshot
// taken before the submission ran, so words the CPU changed meanwhile are left alone.
layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

layout(std430, binding = 0) readonly buffer Mirror { uint mirror_words[]; };
layout(std430, binding = 1) readonly buffer Snapshot { uint snap_words[]; };
layout(std430, binding = 2) writeonly buffer Imported { uint guest_words[]; };
// x: word offset in the bound mirror and imported ranges, y: word offset in the snapshot chunk,
// z: word count, w: words of the entries before it.
layout(std430, binding = 3) readonly buffer Entries { uvec4 entries[]; };

layout(push_constant) uniform Push {
    uint count;
    uint total;
} pc;

void main() {
    uint i = gl_GlobalInvocationID.x;
    if (i >= pc.total) return;
    uint lo = 0, hi = pc.count - 1;
    while (lo < hi) {
        uint mid = (lo + hi + 1) >> 1;
        if (entries[mid].w <= i)
            lo = mid;
        else
            hi = mid - 1;
    }
    uvec4 e = entries[lo];
    uint d = i - e.w;
    uint m = mirror_words[e.x + d];
    if (m != snap_words[e.y + d]) guest_words[e.x + d] = m;
}

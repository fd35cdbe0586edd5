#version 450
// Writes through the fallbacks a shader may write (a storage buffer and a storage texel buffer
// with no usable address, an unbound storage image) and reads the read-only ones (the zero buffer,
// the zero texel view, a sampled placeholder). Dispatched twice, the second run's reads come after
// the first run's writes: they must still read 0.
layout(local_size_x = 1) in;
layout(binding = 0, std430) buffer Sink { uint v[4]; } sink;
layout(binding = 1, rgba32f) uniform writeonly imageBuffer tsink;
layout(binding = 2, rgba8) uniform writeonly image2D isink;
layout(binding = 3, std430) readonly buffer Zero { uint v[4]; } zero;
layout(binding = 4) uniform samplerBuffer tzero;
layout(binding = 5) uniform sampler2D unbound;
layout(binding = 6, std430) buffer Out { uint v[4]; } res;
void main() {
    res.v[0] = zero.v[0] | zero.v[3];
    res.v[1] = floatBitsToUint(texelFetch(tzero, 0).x);
    res.v[2] = packUnorm4x8(textureLod(unbound, vec2(0.5), 0.0));
    res.v[3] += 1u;
    for (uint k = 0u; k < 4u; k++) sink.v[k] = 0xffffffffu;
    imageStore(tsink, 0, vec4(1.0));
    imageStore(isink, ivec2(0), vec4(1.0));
}

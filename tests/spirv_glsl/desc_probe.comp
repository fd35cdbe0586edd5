#version 450
// Reads what the descriptor code bound for unusable handles and writes through a storage image
// view and two storage buffers whose addresses a uniform buffer holds.
layout(local_size_x = 1) in;
layout(binding = 0) uniform sampler2D unbound;
layout(binding = 1) uniform samplerCubeArray cubes;
layout(binding = 2) uniform sampler2DMS ms;
layout(binding = 3, r32f) uniform writeonly image2D img;
layout(binding = 4, std430) buffer Out { uint v[16]; } ssbo;
layout(binding = 5, std430) buffer Res { vec4 r[4]; } res;
layout(binding = 6) uniform sampler2DShadow shadow;
void main() {
    res.r[0] = textureLod(unbound, vec2(0.5), 0.0);
    res.r[1] = textureLod(cubes, vec4(1.0, 0.0, 0.0, 0.0), 0.0);
    res.r[2] = texelFetch(ms, ivec2(0), 0);
    res.r[3] = vec4(texture(shadow, vec3(0.5, 0.5, 0.5)));
    imageStore(img, ivec2(0), vec4(2.5));
    for (uint k = 0u; k < 16u; k++) ssbo.v[k] = k + 1u;
}

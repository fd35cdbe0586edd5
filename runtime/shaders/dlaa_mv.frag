// DLAA's camera motion vectors and characters' mask. Each pixel's position is rebuilt from the
// scene depth (jitter removed) and reprojected with M = previous camera x inverse of this one
// (computed on the host, block 1); the vector points from the pixel to where it was last frame, in
// scene pixels. The characters' mask marks the G-buffer's green above 64/255 and keeps last
// frame's mask along the motion (3 x 3 maximum) while the carry-over flag is set. Whether the mask
// is made and carried over is also specialised (MASK: strength above 0, CARRY: the carry-over
// flag): a software device runs both sides of a branch on a value the whole pass shares, so the
// pass without the mask would pay for its reads and writes. A pass of one fragment a pixel (the
// screen-covering triangle of hdr_fullscreen.vert) drawn into the vectors and the two masks: on a
// device that runs shaders on the processor, drawn pixels are stored by the rasteriser's vector
// code, where a compute pass's storage writes go one pixel at a time.
#version 450

layout(constant_id = 0) const bool MASK = true;
layout(constant_id = 1) const bool CARRY = true;

layout(location = 0) in vec2 uv;  // the triangle's, unused: pixels are fetched exactly
layout(location = 0) out vec4 mv_out;
layout(location = 1) out vec4 mask_out;
layout(location = 2) out vec4 chars_out;
layout(binding = 0) uniform sampler2D depth_tex;
layout(binding = 2, std140) uniform Block0 { vec4 v[16]; } b0;
layout(binding = 3, std140) uniform Block1 { vec4 v[16]; } b1;
layout(binding = 4) uniform sampler2D ids_tex;
layout(binding = 6) uniform sampler2D chars_prev;
layout(push_constant) uniform Push {
    float w, h, jx, jy, strength, carry;
} pc;

vec4 mul(vec4 r0, vec4 r1, vec4 r2, vec4 r3, vec4 p) { return vec4(dot(r0, p), dot(r1, p), dot(r2, p), dot(r3, p)); }

void main() {
    const ivec2 p = ivec2(gl_FragCoord.xy);
    const int w = int(pc.w), h = int(pc.h);
    const float d = texelFetch(depth_tex, p, 0).r;
    const vec2 q = vec2(p) + 0.5 - vec2(pc.jx, pc.jy);
    const vec4 ndc = vec4(2.0 * q.x / pc.w - 1.0, 1.0 - 2.0 * q.y / pc.h, 2.0 * d - 1.0, 1.0);
    // Block 0 is the identity: the world position is the NDC position itself.
    vec4 world = mul(b0.v[3], b0.v[4], b0.v[5], b0.v[6], ndc);
    vec2 motion = vec2(0.0);
    if (abs(world.w) > 1e-12) {
        world /= world.w;
        const vec4 k = mul(b1.v[3], b1.v[4], b1.v[5], b1.v[6], world);
        if (k.w > 1e-6) {
            const vec2 prev = vec2((k.x / k.w * 0.5 + 0.5) * pc.w, (0.5 - k.y / k.w * 0.5) * pc.h);
            motion = prev - q;
        }
    }
    mv_out = vec4(motion, 0.0, 0.0);
    if (!MASK) return;
    const float ch = texelFetch(ids_tex, p, 0).g > 0.250980407 ? 1.0 : 0.0;
    chars_out = vec4(ch);
    float carried = 0.0;
    if (CARRY) {
        const ivec2 r = ivec2(floor(q + motion));
        for (int y = -1; y <= 1; y++)
            for (int x = -1; x <= 1; x++)
                carried = max(carried, texelFetch(chars_prev, clamp(r + ivec2(x, y), ivec2(0), ivec2(w - 1, h - 1)), 0).r);
    }
    mask_out = vec4(max(ch, carried) * pc.strength);
}

// DLAA's camera motion vectors and characters' mask. Each pixel's position is rebuilt from the
// scene depth (jitter removed) and reprojected with M = previous camera x inverse of this one
// (computed on the host); the vector points from the pixel to where it was last frame, in
// scene pixels. The characters' mask marks the G-buffer's green above 64/255 and keeps last
// frame's mask along the motion (3 x 3 maximum) while the carry-over flag is set. Whether the mask
// is made and carried over is also specialised (MASK: strength above 0, CARRY: the carry-over
// flag): a software device runs both sides of a branch on a value the whole pass shares, so the
// pass without the mask would pay for its reads and writes. An invocation takes four pixels of a
// row: a software device's cost is much per invocation.
#version 450
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(constant_id = 0) const bool MASK = true;
layout(constant_id = 1) const bool CARRY = true;

layout(binding = 0) uniform sampler2D depth_tex;
layout(binding = 1, rg16f) uniform writeonly image2D mv_out;
layout(binding = 2, std140) uniform Reproject { vec4 m[4]; } rp;
layout(binding = 3) uniform sampler2D ids_tex;
layout(binding = 4, r8) uniform writeonly image2D mask_out;
layout(binding = 5, r8) uniform readonly image2D chars_prev;
layout(binding = 6, r8) uniform writeonly image2D chars_out;
layout(push_constant) uniform Push {
    float w, h, jx, jy, strength, carry;
} pc;

const int PIXELS = 4;

vec4 mul(vec4 r0, vec4 r1, vec4 r2, vec4 r3, vec4 p) { return vec4(dot(r0, p), dot(r1, p), dot(r2, p), dot(r3, p)); }

void pixel(const ivec2 p, const int w, const int h) {
    const float d = texelFetch(depth_tex, p, 0).r;
    const vec2 q = vec2(p) + 0.5 - vec2(pc.jx, pc.jy);
    // The NDC position is the world position the reprojection takes (w = 1).
    const vec4 ndc = vec4(2.0 * q.x / pc.w - 1.0, 1.0 - 2.0 * q.y / pc.h, 2.0 * d - 1.0, 1.0);
    vec2 motion = vec2(0.0);
    const vec4 k = mul(rp.m[0], rp.m[1], rp.m[2], rp.m[3], ndc);
    if (k.w > 1e-6) {
        const vec2 prev = vec2((k.x / k.w * 0.5 + 0.5) * pc.w, (0.5 - k.y / k.w * 0.5) * pc.h);
        motion = prev - q;
    }
    imageStore(mv_out, p, vec4(motion, 0.0, 0.0));
    if (!MASK) return;
    const float ch = texelFetch(ids_tex, p, 0).g > 0.250980407 ? 1.0 : 0.0;
    imageStore(chars_out, p, vec4(ch));
    float carried = 0.0;
    if (CARRY) {
        const ivec2 r = ivec2(floor(q + motion));
        for (int y = -1; y <= 1; y++)
            for (int x = -1; x <= 1; x++)
                carried = max(carried, imageLoad(chars_prev, clamp(r + ivec2(x, y), ivec2(0), ivec2(w - 1, h - 1))).r);
    }
    imageStore(mask_out, p, vec4(max(ch, carried) * pc.strength));
}

void main() {
    const int w = int(pc.w), h = int(pc.h);
    const ivec2 first = ivec2(gl_GlobalInvocationID.x * PIXELS, gl_GlobalInvocationID.y);
    if (first.y >= h) return;
    for (int i = 0; i < PIXELS && first.x + i < w; i++) pixel(first + ivec2(i, 0), w, h);
}

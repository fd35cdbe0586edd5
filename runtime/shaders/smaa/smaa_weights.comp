// SMAA blending weights of the pixels that the edge pass listed: for each pixel's top edge (r, g)
// and left edge (b, a) the area that the pixel (r, b) and its neighbour across the edge (g, a) take
// from each other. A pipeline takes one list (VERTICAL: the left edges, after the top ones, whose
// weights it keeps); the pixels in neither keep the cleared zero weights. Orthogonal edges: the
// line's ends searched in both directions, up to SMAA_STEPS bilinear fetches of two pixels each,
// decoded through SearchTex; the crossing edges at its ends and the pixel's distances to them look
// the area up in AreaTex. With SMAA_DIAG_STEPS the top edge is first tried as part of a 45-degree
// staircase, which takes precedence; with SMAA_CORNER the area beside an end whose crossing edge
// goes on for a second pixel (a real corner) keeps only SMAA_CORNER percent of its rounding. The
// table and list layouts are in smaa_layout.h. The searches stay loops, so that they end with the
// longest line among the invocations that run together rather than after all their steps.
#version 450
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_control_flow_attributes : require
#include "smaa_layout.h"
layout(local_size_x = SMAA_LIST_GROUP, local_size_y = 1, local_size_z = 1) in;
layout(constant_id = 0) const bool VERTICAL = false;

layout(binding = 0) uniform sampler2D edges_tex;   // linear
layout(binding = 1) uniform sampler2D area_tex;    // linear
layout(binding = 2) uniform sampler2D search_tex;  // nearest
layout(binding = 3, rgba8) uniform image2D weights;
layout(binding = 4, std430) readonly buffer Lists {
    uint words[];
} lists;
layout(push_constant) uniform Push {
    vec4 metrics;  // 1 / w, 1 / h, w, h
} pc;

ivec2 size;

// The edge flags (left, top) of pixel q; none outside the picture.
vec2 edge_at(ivec2 q) {
    if (any(lessThan(q, ivec2(0))) || any(greaterThanEqual(q, size))) return vec2(0.0);
    return texelFetch(edges_tex, q, 0).rg;
}

// One search fetch over the pair of pixels lo, lo + 1 along the edge, weighted toward the own
// side: (crossing code, edge code).
ivec2 fetch_h(int lo, int row) {
    const vec2 at = vec2(float(lo) + 0.5 + SMAA_FETCH_ALONG, float(row) - 0.5 + SMAA_FETCH_ACROSS);
    const vec2 v = textureLod(edges_tex, at * pc.metrics.xy, 0.0).rg;
    return ivec2(round(v * 15.0));
}
ivec2 fetch_v(int lo, int col) {
    const vec2 at = vec2(float(col) - 0.5 + SMAA_FETCH_ACROSS, float(lo) + 0.5 + SMAA_FETCH_ALONG);
    const vec2 v = textureLod(edges_tex, at * pc.metrics.xy, 0.0).rg;
    return ivec2(round(v.yx * 15.0));
}

// SearchTex: the step from the fetch's front to the line's last pixel, or 2 to go on.
int search_step(int dir, ivec2 code) {
    const vec2 at = (vec2(float(16 * dir + code.x), float(code.y)) + 0.5) / vec2(SMAA_SEARCH_W, SMAA_SEARCH_H);
    const float v = textureLod(search_tex, at, 0.0).r * 255.0;
    if (v > float(SMAA_SEARCH_GO) - 0.5) return 2;
    return int(round(v / 64.0)) - 2;
}

// The last pixel of the line through p toward lower (low) and higher coordinates (high).
int end_low(int at, int across, bool vertical) {
    int b = at;
    [[dont_unroll]] for (int i = 0; i < SMAA_STEPS; i++) {
        const ivec2 code = vertical ? fetch_v(b - 1, across) : fetch_h(b - 1, across);
        const int s = search_step(vertical ? SMAA_DIR_UP : SMAA_DIR_LEFT, code);
        if (s != 2) return b + s;
        b -= 2;
    }
    return b + 1;
}
int end_high(int at, int across, bool vertical) {
    int a = at + 1;
    [[dont_unroll]] for (int i = 0; i < SMAA_STEPS; i++) {
        const ivec2 code = vertical ? fetch_v(a, across) : fetch_h(a, across);
        const int s = search_step(vertical ? SMAA_DIR_DOWN : SMAA_DIR_RIGHT, code);
        if (s != 2) return a + s;
        a += 2;
    }
    return a - 1;
}

// A crossing edge's pattern code: 0 none, 1 on the neighbour's side, 3 on the own side, 4 both.
int crossing(float own, float other) { return own > 0.5 ? (other > 0.5 ? 4 : 3) : (other > 0.5 ? 1 : 0); }

float cell(float d) {
    if (d <= float(SMAA_NEAR_CELLS)) return d;
    return min(float(SMAA_NEAR_CELLS) + (d - float(SMAA_NEAR_CELLS)) / float(SMAA_FAR_STEP), float(SMAA_ORTHO_CELL - 1));
}

vec2 ortho_area(ivec2 pattern, vec2 d) {
    const vec2 at = vec2(pattern * SMAA_ORTHO_CELL) + vec2(cell(d.x), cell(d.y)) + 0.5;
    return textureLod(area_tex, at / vec2(SMAA_AREA_W, SMAA_AREA_H), 0.0).rg;
}

// The weights of an orthogonal line along x (vertical false) or y through p; for a vertical line
// "left" reads "top" and the crossing flags are the top edges.
vec2 ortho(ivec2 p, bool vertical) {
    const int at = vertical ? p.y : p.x, across = vertical ? p.x : p.y;
    const int lo = end_low(at, across, vertical), hi = end_high(at, across, vertical);
    const ivec2 k = vertical ? ivec2(1, 0) : ivec2(0, 1);  // across the edge, to the own side
    const ivec2 along = ivec2(1) - k;
    const int c = vertical ? 1 : 0;  // the crossing flags' channel
    const ivec2 lo_at = vertical ? ivec2(across, lo) : ivec2(lo, across);
    const ivec2 hi_at = (vertical ? ivec2(across, hi) : ivec2(hi, across)) + along;
    const ivec2 pattern = ivec2(crossing(edge_at(lo_at)[c], edge_at(lo_at - k)[c]),
                                crossing(edge_at(hi_at)[c], edge_at(hi_at - k)[c]));
    const vec2 d = vec2(float(at - lo), float(hi - at));
    vec2 w = ortho_area(pattern, d);
#ifdef SMAA_CORNER
    vec2 near = vec2(d.x <= d.y ? 1.0 : 0.0, d.y <= d.x ? 1.0 : 0.0);
    near /= near.x + near.y;
    const float cut = 1.0 - float(SMAA_CORNER) / 100.0;
    const float own = near.x * edge_at(lo_at + k)[c] + near.y * edge_at(hi_at + k)[c];
    const float other = near.x * edge_at(lo_at - 2 * k)[c] + near.y * edge_at(hi_at - 2 * k)[c];
    w *= clamp(vec2(1.0) - cut * vec2(own, other), 0.0, 1.0);
#endif
    return w;
}

#ifdef SMAA_DIAG_STEPS
// A step of a staircase going down to the right: q's top edge and the edge on its right; going
// up to the right: q's top and left edges.
bool down_step(ivec2 q) { return edge_at(q).g > 0.5 && edge_at(q + ivec2(1, 0)).r > 0.5; }
bool up_step(ivec2 q) {
    const vec2 e = edge_at(q);
    return e.g > 0.5 && e.r > 0.5;
}
int steps(ivec2 p, ivec2 dir, bool down) {
    int n = 0;
    [[dont_unroll]] for (; n < SMAA_DIAG_STEPS; n++) {
        const ivec2 q = p + (n + 1) * dir;
        if (!(down ? down_step(q) : up_step(q))) break;
    }
    return n;
}
vec2 diag_area(int p1, int p2, int d1, int d2) {
    const vec2 at = vec2(float(SMAA_AREA_BLOCK + p1 * SMAA_DIAG_CELL + d1), float(p2 * SMAA_DIAG_CELL + d2)) + 0.5;
    return textureLod(area_tex, at / vec2(SMAA_AREA_W, SMAA_AREA_H), 0.0).rg;
}
float flag(bool b) { return b ? 1.0 : 0.0; }
// The staircase's weights for p's top edge, or zero when p is on no staircase of three steps or
// more. An end's pattern: 1 where the top edge goes on sideways, 2 where the step goes on down.
vec2 diagonal(ivec2 p) {
    if (down_step(p)) {
        const int n1 = steps(p, ivec2(-1, -1), true), n2 = steps(p, ivec2(1, 1), true);
        if (n1 + n2 >= 2) {
            const ivec2 s = p - n1 * ivec2(1, 1), e = p + n2 * ivec2(1, 1);
            const int ps = int(edge_at(s - ivec2(1, 0)).g > 0.5) + 2 * int(edge_at(s).r > 0.5);
            const int pe = int(edge_at(e + ivec2(1, 0)).g > 0.5) + 2 * int(edge_at(e + ivec2(1, 1)).r > 0.5);
            return diag_area(ps, pe, n1, n2);
        }
    }
    if (up_step(p)) {
        // The mirror image of the staircase above: its right end is the table's upper one.
        const int n1 = steps(p, ivec2(1, -1), false), n2 = steps(p, ivec2(-1, 1), false);
        if (n1 + n2 >= 2) {
            const ivec2 s = p + n1 * ivec2(1, -1), e = p + n2 * ivec2(-1, 1);
            const int ps = int(edge_at(s + ivec2(1, 0)).g > 0.5) + 2 * int(edge_at(s + ivec2(1, 0)).r > 0.5);
            const int pe = int(edge_at(e - ivec2(1, 0)).g > 0.5) + 2 * int(edge_at(e + ivec2(0, 1)).r > 0.5);
            return diag_area(ps, pe, n1, n2);
        }
    }
    return vec2(0.0);
}
#endif

void main() {
    const uint i = gl_GlobalInvocationID.x;
    if (i >= lists.words[VERTICAL ? SMAA_LIST_COUNT_LEFT : SMAA_LIST_COUNT_TOP]) return;
    size = ivec2(pc.metrics.zw);
    const uint at = lists.words[SMAA_LIST_ITEMS + (VERTICAL ? uint(size.x) * uint(size.y) : 0u) + i];
    const ivec2 p = ivec2(at & 0xffffu, at >> 16);
    if (VERTICAL) {
        imageStore(weights, p, vec4(imageLoad(weights, p).rg, ortho(p, true)));
        return;
    }
#ifdef SMAA_DIAG_STEPS
    vec2 w = diagonal(p);
    if (w.r + w.g == 0.0) w = ortho(p, false);
#else
    const vec2 w = ortho(p, false);
#endif
    imageStore(weights, p, vec4(w, 0.0, 0.0));
}

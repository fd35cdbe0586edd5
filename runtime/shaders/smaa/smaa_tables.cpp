// Writes the SMAA lookup tables as a C++ header (argument: its path), computed from their
// definition (smaa_layout.h gives the layout):
//
// AreaTex, orthogonal: an edge line of length L = d1 + d2 + 1 along which the pixel sits d1 from
// the low end. An end whose crossing edge lies on the neighbour's side lifts the revectorised line
// to +0.5 there (half-way up that crossing edge), one on the own side to -0.5; none, or both sides
// (no telling which way the outline turns), leave that end on the edge (0). The subsample offset
// moves the lifted ends. The line, by the shape of the ends:
// - Z (lifted to opposite sides): one straight line from end to end;
// - L (one end lifted): from the lifted end to the edge at the line's midpoint, so only the near
//   half of the edge is blended;
// - U (both lifted to one side): from each end to the edge at the midpoint; a U shorter than
//   SMOOTH_LENGTH pixels is rounded off: each half's area a moves toward sqrt(2a) / 2 (the same at
//   0 and at a half pixel, fuller in between) the more, the shorter the U.
// The pixel's value is the area between the line and the edge over the pixel: positive (the line
// on the neighbour's side) goes to g, negative to r. Where the line crosses the edge inside the
// pixel both triangles count, each on its own side (a step of one pixel: an eighth each way).
//
// AreaTex, diagonal: a 45-degree staircase of n = d1 + d2 + 1 pixels going down to the right, each
// with its top edge and the step down on its right; the pixel is d1 steps from the upper end. The
// revectorised line joins the midpoints of the first top edge and of the last step, or, where the
// edge goes on at an end, the midpoint of that continuation (bit 1: horizontally, bit 2:
// vertically; both bits: ambiguous, left as none). Over the pixel's top edge the part of the line
// above the edge goes to g and the part below to r, each as an area. The staircase going up to the
// right is this one mirrored left to right: the shaders look it up with its ends swapped.
//
// SearchTex: for every bilinear search fetch (its value a 4-bit code per channel, smaa_layout.h)
// and direction, whether the edge line goes on past the fetched pair of pixels, else where it
// ends: toward lower coordinates from the higher pixel (the front), the line ends there when that
// pixel has no edge (step +1, the last pixel was the one before), at the front when a crossing
// edge enters between the pair or the lower pixel has no edge (0), at the lower pixel when a
// crossing edge enters at its far side (-1); toward higher coordinates from the lower pixel, at the
// pixel before it when it has no edge or a crossing at its near side (-1), at it when the higher
// pixel has none or a crossing at its near side (0).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "smaa_layout.h"

namespace {

const double ORTHO_OFFSETS[SMAA_AREA_OFFSETS] = {0, -0.25, 0.25, -0.125, 0.125, -0.375, 0.375};
const double DIAG_OFFSETS[SMAA_AREA_DIAG_OFFSETS] = {0, -0.25, 0.25, -0.125, 0.125};
// U shapes shorter than this are rounded off (see the top of the file).
const double SMOOTH_LENGTH = 32;

struct Pt {
    double x, y;
};

// The distance that orthogonal cell k stands for.
double cell_distance(int k) {
    return k <= SMAA_NEAR_CELLS ? k : SMAA_NEAR_CELLS + (double)(k - SMAA_NEAR_CELLS) * SMAA_FAR_STEP;
}

// The height of a polyline (points in increasing x) at x; 0 outside it.
double height(const std::vector<Pt>& line, double x) {
    for (size_t i = 0; i + 1 < line.size(); i++)
        if (x >= line[i].x && x <= line[i + 1].x) {
            const double t = (x - line[i].x) / (line[i + 1].x - line[i].x);
            return line[i].y + t * (line[i + 1].y - line[i].y);
        }
    return 0;
}

// The integral of f over [a, b] by the midpoint rule on n pieces: the heights are piecewise
// linear and clipped, so what is left is an error at a zero crossing or a clip of at most a
// piece's share.
template <class F>
double integral(F f, double a, double b, int n = 1024) {
    double s = 0;
    const double dx = (b - a) / n;
    for (int i = 0; i < n; i++) s += f(a + (i + 0.5) * dx);
    return s * dx;
}

// Pattern code (0 none, 1 neighbour's side, 3 own side, 4 both) to the end's height; 0: not lifted.
double end_height(int code, double offset) { return code == 1 ? 0.5 + offset : code == 3 ? -0.5 + offset : 0.0; }

// The areas (own side, neighbour's side) between the segment a-b (a.x < b.x) and the edge over the
// pixel [x0, x0 + 1]: exact, as trapezoids, or two triangles where the segment crosses the edge.
void segment_area(Pt a, Pt b, double x0, double out[2]) {
    out[0] = out[1] = 0;
    const double lo = std::fmax(a.x, x0), hi = std::fmin(b.x, x0 + 1);
    if (hi <= lo) return;
    auto at = [&](double x) { return a.y + (b.y - a.y) * (x - a.x) / (b.x - a.x); };
    auto add = [&](double x1, double x2) {
        const double mean = (at(x1) + at(x2)) / 2 * (x2 - x1);
        out[mean < 0 ? 0 : 1] += std::fabs(mean);
    };
    const double y1 = at(lo), y2 = at(hi);
    if (y1 * y2 < 0) {
        const double cross = a.x + (b.x - a.x) * a.y / (a.y - b.y);
        add(lo, cross);
        add(cross, hi);
    } else {
        add(lo, hi);
    }
}

// A U's half of area a, rounded off the more the shorter the U (of length len).
double rounded(double a, double len) {
    const double keep = std::fmin(len / SMOOTH_LENGTH, 1.0);
    const double full = std::sqrt(2 * a) / 2;
    return full + (a - full) * keep;
}

void ortho_area(int e1, int e2, double d1, double d2, double offset, double out[2]) {
    const double len = d1 + d2 + 1, h1 = end_height(e1, offset), h2 = end_height(e2, offset);
    const Pt low{0, h1}, mid{len / 2, 0}, high{len, h2};
    const bool lift1 = e1 == 1 || e1 == 3, lift2 = e2 == 1 || e2 == 3;
    out[0] = out[1] = 0;
    if (lift1 && lift2 && e1 != e2) {  // Z
        segment_area(low, high, d1, out);
    } else if (lift1 && lift2) {  // U
        double a[2], b[2];
        segment_area(low, mid, d1, a);
        segment_area(mid, high, d1, b);
        for (int c = 0; c < 2; c++) out[c] = rounded(a[c], len) + rounded(b[c], len);
    } else if (lift1) {  // L at the low end
        segment_area(low, mid, d1, out);
    } else if (lift2) {  // L at the high end
        segment_area(mid, high, d1, out);
    }
}

void diag_area(int p1, int p2, double d1, double d2, double offset, double out[2]) {
    Pt a{-d1 + 0.5, -d1}, b{d2 + 1, d2 + 0.5};
    if (p1 == 1) a = {-d1 - 0.5, -d1};
    if (p1 == 2) a = {-d1, -d1 + 0.5};
    if (p2 == 1) b = {d2 + 1.5, d2};
    if (p2 == 2) b = {d2 + 1, d2 + 1.5};
    a.y += offset;
    b.y += offset;
    const std::vector<Pt> line = {a, b};
    const double lo = std::fmax(0.0, a.x), hi = std::fmin(1.0, b.x);
    out[0] = out[1] = 0;
    if (hi <= lo) return;
    // Image rows grow downward: the line above the edge (y < 0) is on the neighbour's side.
    auto clip = [](double h) { return std::fmin(std::fmax(h, -1.0), 1.0); };
    out[0] = integral([&](double x) { return std::fmax(clip(height(line, x)), 0.0); }, lo, hi);
    out[1] = integral([&](double x) { return std::fmax(-clip(height(line, x)), 0.0); }, lo, hi);
}

// Halves round up, also where the two sides of a mirror image computed them a hair apart.
uint8_t unorm8(double v) { return (uint8_t)std::floor(std::fmin(std::fmax(v, 0.0), 1.0) * 255.0 + 0.5 + 1e-9); }

// The search rule (see the top of the file) for a fetch's codes; the step, or 2 to go on.
int search_step(int dir, int cross, int edge) {
    const bool hi_edge = edge & 8, lo_edge = edge & 4;
    const bool hi_cross = cross & 10, lo_cross = cross & 5;
    if (dir == SMAA_DIR_LEFT || dir == SMAA_DIR_UP) {
        if (!hi_edge) return 1;
        if (hi_cross || !lo_edge) return 0;
        if (lo_cross) return -1;
        return 2;
    }
    if (lo_cross || !lo_edge) return -1;
    if (hi_cross || !hi_edge) return 0;
    return 2;
}

void write_array(FILE* f, const char* name, const std::vector<uint8_t>& v) {
    fprintf(f, "static const uint8_t %s[%zu] = {", name, v.size());
    for (size_t i = 0; i < v.size(); i++) fprintf(f, "%s%u,", i % 24 ? "" : "\n    ", v[i]);
    fprintf(f, "\n};\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: smaa-tables OUT.h\n");
        return 2;
    }
    std::vector<uint8_t> area((size_t)SMAA_AREA_W * SMAA_AREA_H * 2, 0);
    auto put = [&](int x, int y, const double v[2]) {
        uint8_t* t = &area[((size_t)y * SMAA_AREA_W + x) * 2];
        t[0] = unorm8(v[0]);
        t[1] = unorm8(v[1]);
    };
    const int codes[4] = {0, 1, 3, 4};
    for (int o = 0; o < SMAA_AREA_OFFSETS; o++)
        for (int e1 : codes)
            for (int e2 : codes)
                for (int k1 = 0; k1 < SMAA_ORTHO_CELL; k1++)
                    for (int k2 = 0; k2 < SMAA_ORTHO_CELL; k2++) {
                        double v[2];
                        ortho_area(e1, e2, cell_distance(k1), cell_distance(k2), ORTHO_OFFSETS[o], v);
                        put(e1 * SMAA_ORTHO_CELL + k1, o * SMAA_AREA_BLOCK + e2 * SMAA_ORTHO_CELL + k2, v);
                    }
    for (int o = 0; o < SMAA_AREA_DIAG_OFFSETS; o++)
        for (int p1 = 0; p1 < 4; p1++)
            for (int p2 = 0; p2 < 4; p2++)
                for (int k1 = 0; k1 < SMAA_DIAG_CELL; k1++)
                    for (int k2 = 0; k2 < SMAA_DIAG_CELL; k2++) {
                        double v[2];
                        diag_area(p1, p2, k1, k2, DIAG_OFFSETS[o], v);
                        put(SMAA_AREA_BLOCK + p1 * SMAA_DIAG_CELL + k1, o * SMAA_AREA_BLOCK + p2 * SMAA_DIAG_CELL + k2,
                            v);
                    }
    std::vector<uint8_t> search((size_t)SMAA_SEARCH_W * SMAA_SEARCH_H, 0);
    for (int dir = 0; dir < 4; dir++)
        for (int cross = 0; cross < 16; cross++)
            for (int edge = 0; edge < 16; edge++) {
                const int s = search_step(dir, cross, edge);
                search[(size_t)edge * SMAA_SEARCH_W + dir * 16 + cross] =
                    s == 2 ? SMAA_SEARCH_GO : (uint8_t)((s + 2) * 64);
            }
    FILE* f = fopen(argv[1], "w");
    if (!f) {
        perror(argv[1]);
        return 1;
    }
    fprintf(f,
            "// Generated by smaa-tables (runtime/shaders/smaa/smaa_tables.cpp): do not edit.\n#pragma once\n"
            "#include <cstdint>\n");
    write_array(f, "k_smaa_area", area);
    write_array(f, "k_smaa_search", search);
    return fclose(f) == 0 ? 0 : 1;
}

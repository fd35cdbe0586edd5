// SMAA's lookup tables as the build generated them (shaders/smaa_tables.h, layout in
// smaa_layout.h), checked against their definition computed here: their sizes; no area where no
// end of the line is lifted; mirrored patterns give mirrored areas; every value in range; a few
// lines' areas worked out by hand (Z, L and U shapes, a single step's eighth on each side); a
// 45-degree staircase's eighth on each side; and every SearchTex entry against
// a walk along the line, enumerated from the 2 x 2 edge patterns of its bilinear fetch. Also: the
// passes' embedded SPIR-V passes SPIRV-Tools' validator under Vulkan 1.1's rules.
#include "smaa_tables.h"

#include <gtest/gtest.h>
#include <spirv-tools/libspirv.h>

#include <cmath>
#include <cstdint>

#include "smaa_blend.spv.h"
#include "smaa_edges_high.spv.h"
#include "smaa_edges_high_plain.spv.h"
#include "smaa_edges_low.spv.h"
#include "smaa_edges_low_plain.spv.h"
#include "smaa_edges_medium.spv.h"
#include "smaa_edges_medium_plain.spv.h"
#include "smaa_layout.h"
#include "smaa_weights_high.spv.h"
#include "smaa_weights_low.spv.h"
#include "smaa_weights_medium.spv.h"

namespace {

// The area texel (r, g) of orthogonal crossing codes e1, e2 (0, 1, 3, 4), distance cells k1, k2,
// offset block o.
const uint8_t* ortho(int o, int e1, int e2, int k1, int k2) {
    const int x = e1 * SMAA_ORTHO_CELL + k1, y = o * SMAA_AREA_BLOCK + e2 * SMAA_ORTHO_CELL + k2;
    return &k_smaa_area[((size_t)y * SMAA_AREA_W + x) * 2];
}
const uint8_t* diag(int o, int p1, int p2, int k1, int k2) {
    const int x = SMAA_AREA_BLOCK + p1 * SMAA_DIAG_CELL + k1, y = o * SMAA_AREA_BLOCK + p2 * SMAA_DIAG_CELL + k2;
    return &k_smaa_area[((size_t)y * SMAA_AREA_W + x) * 2];
}

const int CODES[4] = {0, 1, 3, 4};
int flip(int code) { return code == 1 ? 3 : code == 3 ? 1 : code; }  // the other side of the edge

}  // namespace

TEST(SmaaTables, SizesAndRanges) {
    EXPECT_EQ(sizeof k_smaa_area, 160u * 560u * 2u);
    EXPECT_EQ(sizeof k_smaa_search, 64u * 16u);
    int both = 0, big = 0, unused = 0;
    for (int o = 0; o < SMAA_AREA_OFFSETS; o++)
        for (int e1 = 0; e1 < 5; e1++)
            for (int e2 = 0; e2 < 5; e2++)
                for (int k1 = 0; k1 < SMAA_ORTHO_CELL; k1++)
                    for (int k2 = 0; k2 < SMAA_ORTHO_CELL; k2++) {
                        const uint8_t* t = ortho(o, e1, e2, k1, k2);
                        // An orthogonal line's area is on one side of its edge only, but in the
                        // pixel where a Z's line crosses the edge, and at most a half (plus the
                        // largest offset) of the pixel.
                        const bool z = (e1 == 1 && e2 == 3) || (e1 == 3 && e2 == 1);
                        both += !z && t[0] && t[1];
                        big += t[0] > 224 || t[1] > 224;
                        // Code 2 is never made; no end lifted to either side: the line is the edge.
                        const bool lifted = e1 == 1 || e1 == 3 || e2 == 1 || e2 == 3;
                        if (e1 == 2 || e2 == 2 || !lifted) unused += t[0] || t[1];
                    }
    EXPECT_EQ(both, 0);
    EXPECT_EQ(big, 0);
    EXPECT_EQ(unused, 0);
    for (int o = SMAA_AREA_DIAG_OFFSETS; o < SMAA_AREA_OFFSETS; o++)
        for (int y = 0; y < SMAA_AREA_BLOCK; y++)
            for (int x = SMAA_AREA_BLOCK; x < SMAA_AREA_W; x++) {
                const uint8_t* t = &k_smaa_area[((size_t)(o * SMAA_AREA_BLOCK + y) * SMAA_AREA_W + x) * 2];
                unused += t[0] || t[1];
            }
    EXPECT_EQ(unused, 0);
}

// Left and right exchanged: the same areas with the ends swapped; the line's side exchanged: the
// channels swapped, and the offsets' signs (blocks 1 and 2, 3 and 4, 5 and 6).
TEST(SmaaTables, MirroredPatternsMirrored) {
    const int mirror_block[SMAA_AREA_OFFSETS] = {0, 2, 1, 4, 3, 6, 5};
    int bad = 0;
    for (int o = 0; o < SMAA_AREA_OFFSETS; o++)
        for (int e1 : CODES)
            for (int e2 : CODES)
                for (int k1 = 0; k1 < SMAA_ORTHO_CELL; k1++)
                    for (int k2 = 0; k2 < SMAA_ORTHO_CELL; k2++) {
                        const uint8_t* t = ortho(o, e1, e2, k1, k2);
                        const uint8_t* lr = ortho(o, e2, e1, k2, k1);
                        const uint8_t* ud = ortho(mirror_block[o], flip(e1), flip(e2), k1, k2);
                        if (lr[0] != t[0] || lr[1] != t[1] || ud[0] != t[1] || ud[1] != t[0]) {
                            if (bad++ < 5)
                                ADD_FAILURE()
                                    << "block " << o << " codes " << e1 << "," << e2 << " cells " << k1 << "," << k2
                                    << ": " << (int)t[0] << "," << (int)t[1] << " mirrored " << (int)lr[0] << ","
                                    << (int)lr[1] << " / " << (int)ud[0] << "," << (int)ud[1];
                        }
                    }
    EXPECT_EQ(bad, 0);
}

// Lines worked out here, at offset 0 (g: the line on the neighbour's side, r: on the own side):
// the area between the revectorised line and the edge over the pixel [d1, d1 + 1] of an edge of
// length d1 + d2 + 1. A Z's line runs from end to end, an L's from its lifted end to the edge at
// the middle, a U's from both ends to the middle, each half rounded off by the U's length.
TEST(SmaaTables, AreasOfKnownLines) {
    struct Case {
        int e1, e2, k1, k2;
        double r, g;
    };
    // Z from +0.5 to -0.5 over length L: the pixel at d1 has mean height 0.5 - (d1 + 0.5) / L.
    auto z = [](double d1, double len) { return 0.5 - (d1 + 0.5) / len; };
    // A U half of area a, the U of length len.
    auto u = [](double a, double len) {
        const double full = std::sqrt(2 * a) / 2;
        return full + (a - full) * std::fmin(len / 32, 1.0);
    };
    const Case cases[] = {
        {1, 3, 0, 5, 0, z(0, 6)},                // a run of 6, its first pixel
        {1, 3, 2, 3, 0, z(2, 6)},                // and its third
        {1, 3, 3, 2, -z(3, 6), 0},               // the fourth is past the middle: the own side
        {1, 3, 0, 0, 0.125, 0.125},              // a run of 1 (a 45-degree step): an eighth each way
        {1, 3, 2, 2, 0.025, 0.025},              // the middle pixel of a run of 5: two triangles
        {3, 1, 0, 5, z(0, 6), 0},                // the other Z
        {1, 3, 0, 12, 0, z(0, 21)},              // cell 12 is distance 20
        {1, 0, 0, 3, 0, 0.5 * (0.5 + 0.25)},     // L from +0.5 at the low end to the middle of 4
        {1, 0, 1, 1, 0, 0.5 * 0.5 * (0.5 / 3)},  // L over 3: the middle pixel's near half
        {1, 0, 2, 1, 0, 0},                      // the far half of the L
        {0, 3, 3, 0, 0.5 * (0.5 + 0.25), 0},     // L at the high end, on the own side
        {0, 3, 0, 3, 0, 0},                      // and its far half
        {4, 3, 0, 5, 0, 0},                      // both sides at the low end: an L from the high end
        {4, 3, 5, 0, 0.5 * (0.5 + 1.0 / 3), 0},  // whose near half is blended
        {1, 1, 1, 2, 0, u(0.125, 4)},            // U over 4: down to the edge at 2, rounded off
        {3, 3, 0, 3, u(0.375, 4), 0},            // U on the own side, its first pixel
        {1, 1, 1, 1, 0, 2 * u(0.5 * 0.5 * (0.5 / 3), 3)},  // U over 3: its middle pixel, both halves
        {1, 1, 0, 15, 0, 0.5 * (1 - 0.5 / 18)},  // U over 36: too long to be rounded off
    };
    for (const Case& k : cases) {
        const uint8_t* t = ortho(0, k.e1, k.e2, k.k1, k.k2);
        EXPECT_NEAR(t[0], k.r * 255, 0.6) << k.e1 << "," << k.e2 << " at " << k.k1 << "," << k.k2;
        EXPECT_NEAR(t[1], k.g * 255, 0.6) << k.e1 << "," << k.e2 << " at " << k.k1 << "," << k.k2;
    }
}

// A 45-degree staircase away from its ends: the line through its step midpoints cuts an eighth
// of the pixel off each side of its top edge, whatever the ends do; at the upper end pixel, only
// the lower half of the line is there.
TEST(SmaaTables, DiagonalEighths) {
    int bad = 0;
    for (int k1 = 1; k1 < SMAA_DIAG_CELL; k1++)
        for (int k2 = 0; k2 < SMAA_DIAG_CELL; k2++) {
            const uint8_t* t = diag(0, 0, 0, k1, k2);
            bad += std::abs(t[0] - 32) > 0 || std::abs(t[1] - 32) > 0;
        }
    EXPECT_EQ(bad, 0);
    const uint8_t* first = diag(0, 0, 0, 0, 4);
    EXPECT_EQ(first[0], 32);
    EXPECT_EQ(first[1], 0);
    // Every diagonal value is an area within the pixel.
    int big = 0;
    for (int o = 0; o < SMAA_AREA_DIAG_OFFSETS; o++)
        for (int p1 = 0; p1 < 4; p1++)
            for (int p2 = 0; p2 < 4; p2++)
                for (int k1 = 0; k1 < SMAA_DIAG_CELL; k1++)
                    for (int k2 = 0; k2 < SMAA_DIAG_CELL; k2++) {
                        const uint8_t* t = diag(o, p1, p2, k1, k2);
                        big += t[0] + t[1] > 255;
                    }
    EXPECT_EQ(big, 0);
}

// Every SearchTex entry against a walk along the line: the fetch covers two pixels along the
// edge (lower, higher) on the own row and the neighbour's; each has an edge flag (the line's) and a
// crossing flag (an edge across the line at its lower side). Walking away from the pixel already
// on the line, a pixel joins the line when it has the edge and no crossing separates it from the
// line; the walk goes on when both joined and nothing crosses at the far side.
TEST(SmaaTables, SearchStepsFollowTheWalk) {
    int bad = 0, checked = 0;
    for (int dir = 0; dir < 4; dir++)
        for (int bits = 0; bits < 256; bits++) {
            // Flags of the 2 x 2 block: [across: 0 neighbour, 1 own][along: 0 lower, 1 higher].
            int edge[2][2], cross[2][2];
            for (int a = 0; a < 2; a++)
                for (int b = 0; b < 2; b++) {
                    edge[a][b] = bits >> (a * 2 + b) & 1;
                    cross[a][b] = bits >> (4 + a * 2 + b) & 1;
                }
            auto fetch = [](int f[2][2]) {
                double v = 0;
                for (int a = 0; a < 2; a++)
                    for (int b = 0; b < 2; b++)
                        v += f[a][b] * (a ? SMAA_FETCH_ACROSS : 1 - SMAA_FETCH_ACROSS) *
                             (b ? SMAA_FETCH_ALONG : 1 - SMAA_FETCH_ALONG);
                return (int)std::lround(v * 15);
            };
            const int ce = fetch(edge), cc = fetch(cross);
            const bool crosses_lo = cross[0][0] || cross[1][0], crosses_hi = cross[0][1] || cross[1][1];
            int want;  // the step from the front to the line's last pixel, or 2 to go on
            if (dir == SMAA_DIR_LEFT || dir == SMAA_DIR_UP) {
                // From the pixel above the higher one (on the line): the higher, then the lower.
                const bool hi = edge[1][1], lo = hi && !crosses_hi && edge[1][0];
                want = !hi ? 1 : !lo ? 0 : crosses_lo ? -1 : 2;
            } else {
                // From the pixel below the lower one: the lower, then the higher.
                const bool lo = !crosses_lo && edge[1][0], hi = lo && !crosses_hi && edge[1][1];
                want = !lo ? -1 : !hi ? 0 : 2;
            }
            const uint8_t got = k_smaa_search[(size_t)ce * SMAA_SEARCH_W + dir * 16 + cc];
            const int step = got == SMAA_SEARCH_GO ? 2 : got / 64 - 2;
            checked++;
            if (step != want || (got != SMAA_SEARCH_GO && got % 64 != 0)) {
                if (bad++ < 5)
                    ADD_FAILURE() << "direction " << dir << " flags " << bits << ": " << (int)got << ", want step "
                                  << want;
            }
        }
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(checked, 1024);
}

TEST(SmaaTables, ShadersAreValidSpirv) {
    struct Shader {
        const char* name;
        const uint32_t* words;
        size_t bytes;
    };
    const Shader shaders[] = {
        {"edges_low", k_spv_smaa_edges_low, sizeof k_spv_smaa_edges_low},
        {"edges_medium", k_spv_smaa_edges_medium, sizeof k_spv_smaa_edges_medium},
        {"edges_high", k_spv_smaa_edges_high, sizeof k_spv_smaa_edges_high},
        {"edges_low_plain", k_spv_smaa_edges_low_plain, sizeof k_spv_smaa_edges_low_plain},
        {"edges_medium_plain", k_spv_smaa_edges_medium_plain, sizeof k_spv_smaa_edges_medium_plain},
        {"edges_high_plain", k_spv_smaa_edges_high_plain, sizeof k_spv_smaa_edges_high_plain},
        {"weights_low", k_spv_smaa_weights_low, sizeof k_spv_smaa_weights_low},
        {"weights_medium", k_spv_smaa_weights_medium, sizeof k_spv_smaa_weights_medium},
        {"weights_high", k_spv_smaa_weights_high, sizeof k_spv_smaa_weights_high},
        {"blend", k_spv_smaa_blend, sizeof k_spv_smaa_blend},
    };
    for (const Shader& sh : shaders) {
        spv_context ctx = spvContextCreate(SPV_ENV_VULKAN_1_1);
        spv_const_binary_t bin = {sh.words, sh.bytes / 4};
        spv_diagnostic diag = nullptr;
        EXPECT_EQ(spvValidate(ctx, &bin, &diag), SPV_SUCCESS) << sh.name << ": " << (diag ? diag->error : "");
        spvDiagnosticDestroy(diag);
        spvContextDestroy(ctx);
    }
}

// The glyph renderer: shape coverage, box rings, label caps, dilation and shrinking, icons without
// marks, the compositor worked by hand, and a few icons against their recorded bitmaps.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "services/font_roboto.h"
#include "services/glyph.h"

namespace {

GlyphCanvas g_canvas;

GlyphCanvas* fresh(int size) {
    glyph_font_set(font_roboto_ttf());
    glyph_clear(&g_canvas, size);
    return &g_canvas;
}

double sum(const float* layer, int n) {
    double s = 0;
    for (int i = 0; i < n * n; ++i) s += layer[i];
    return s;
}

// FNV-1a of a layer quantised to bytes.
uint32_t digest(const float* layer, int n) {
    uint32_t h = 2166136261u;
    for (int i = 0; i < n * n; ++i) {
        h ^= (uint32_t)std::lround(layer[i] * 255.0f);
        h *= 16777619u;
    }
    return h;
}

TEST(GlyphRender, CircleCoverageAddsUpToItsArea) {
    for (float r : {3.0f, 10.5f, 30.0f}) {
        GlyphCanvas* c = fresh(96);
        glyph_circle(c, 48.3f, 47.6f, r, 0);
        EXPECT_NEAR(sum(c->body, 96), M_PI * r * r, 0.01 * M_PI * r * r + 0.5) << r;
        EXPECT_EQ(sum(c->mark, 96), 0.0);
    }
    // A ring reaching out to r: the area between r - 2 ring and r.
    GlyphCanvas* c = fresh(96);
    glyph_circle(c, 48, 48, 30, 4);
    EXPECT_NEAR(sum(c->body, 96), M_PI * (30.0 * 30.0 - 22.0 * 22.0), 0.01 * M_PI * 30 * 30);
}

TEST(GlyphRender, BoxRingCornersSharpOrRounded) {
    const float s = 100;
    for (float radius : {0.0f, 0.02f * s}) {
        GlyphCanvas* c = fresh(128);
        const Shape ring{SH_BOX, {64, 64, 40, 40, 0, 0}, radius, 3};
        glyph_fill(c, c->body, &ring);
        const float corner = c->body[105 * 128 + 105], edge = c->body[64 * 128 + 105];
        EXPECT_EQ(edge, 1.0f);
        if (radius == 0) EXPECT_EQ(corner, 1.0f) << "sharp";
        else EXPECT_LT(corner, 0.9f) << "rounded";
        EXPECT_EQ(c->body[64 * 128 + 64], 0.0f) << "hollow";
    }
}

TEST(GlyphRender, SignedDistances) {
    const Shape seg{SH_SEG, {0, 0, 10, 0, 0, 0}, 1, 0};
    EXPECT_NEAR(glyph_sd(&seg, 5, 3), 2.0f, 1e-5);
    EXPECT_NEAR(glyph_sd(&seg, 13, 4), 4.0f, 1e-5);
    // A triangle in either winding: inside negative.
    const Shape cw{SH_TRI, {0, 0, 10, 0, 0, 10}, 0, 0}, ccw{SH_TRI, {0, 0, 0, 10, 10, 0}, 0, 0};
    EXPECT_NEAR(glyph_sd(&cw, 2, 2), -2.0f, 1e-5);
    EXPECT_NEAR(glyph_sd(&ccw, 2, 2), -2.0f, 1e-5);
    EXPECT_NEAR(glyph_sd(&cw, -3, 2), 3.0f, 1e-5);
    const Shape box{SH_BOX, {0, 0, 5, 5, 0, 0}, 0, 0};
    EXPECT_NEAR(glyph_sd(&box, 8, 9), 5.0f, 1e-5);
    EXPECT_NEAR(glyph_sd(&box, 1, 0), -4.0f, 1e-5);
}

TEST(GlyphRender, LabelCapsAndDilation) {
    fresh(8);
    ASSERT_TRUE(glyph_font_ok());
    // A one-letter round button of s = 20.
    GlyphCanvas* c = fresh(32);
    glyph_round(c, GlyphBox{16, 16, 20, 20}, "A");
    GlyphLabelInfo li = glyph_last_label();
    EXPECT_NEAR(li.cap, 10.4f, 1e-4);
    EXPECT_EQ(li.radius, 1);
    EXPECT_GT(sum(c->mark, 32), 10.0);
    // "L3": the two-character cap 0.38 s, dilation round(cap / 14).
    c = fresh(64);
    glyph_round(c, GlyphBox{32, 32, 50, 50}, "L3");
    li = glyph_last_label();
    EXPECT_NEAR(li.cap, 19.0f, 1e-4);
    EXPECT_EQ(li.radius, 1);
    // Three letters on a key cap: 0.21 s, dilation round(cap / 30).
    c = fresh(128);
    glyph_keycap(c, GlyphBox{64, 64, 100, 100}, "Esc", 0);
    li = glyph_last_label();
    EXPECT_NEAR(li.cap, 21.0f, 1e-4);
    EXPECT_EQ(li.radius, 1);
    c = fresh(128);
    glyph_keycap(c, GlyphBox{64, 64, 110, 110}, "Tab", 0);
    EXPECT_EQ(glyph_last_label().radius, (int)std::lround(0.21 * 110 / 30));
    // The cap height is the capitals' height in pixels: an 'H' of cap 40 is 40 rows tall.
    c = fresh(128);
    glyph_label(c, "H", 64, 64, 40, 120);
    li = glyph_last_label();
    EXPECT_EQ(li.radius, 3);
    int top = 128, bottom = -1;
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 128; ++x)
            if (c->mark[y * 128 + x] > 0.5f) {
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
    EXPECT_NEAR(bottom - top + 1, 40 + 2 * 3, 2) << "cap plus the dilation on both sides";
    EXPECT_NEAR((top + bottom + 1) / 2.0, 64, 1.5) << "centred";
}

TEST(GlyphRender, WideLabelShrinksAboutItsCentre) {
    GlyphCanvas* c = fresh(128);
    glyph_tab(c, GlyphBox{64, 64, 40, 60}, "WWWWWWWW");
    const GlyphLabelInfo li = glyph_last_label();
    const float room = 60 - 0.2f * 40 - 2 * li.radius;
    EXPECT_NEAR(li.room, room, 1e-4);
    EXPECT_NEAR(li.width, room, 1e-3);
    EXPECT_NEAR(li.pen_x, 64 - room / 2, 1e-3);
    EXPECT_LT(li.scale, li.cap / 1400.0f);
    // The ink is centred on the box.
    double mx = 0, m = 0;
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 128; ++x) {
            mx += c->mark[y * 128 + x] * (x + 0.5);
            m += c->mark[y * 128 + x];
        }
    ASSERT_GT(m, 0);
    EXPECT_NEAR(mx / m, 64, 1.5);
}

TEST(GlyphRender, IconsWithoutBitsDrawTheBodyAlone) {
    GlyphCanvas* c = fresh(64);
    glyph_dpad(c, GlyphBox{32, 32, 50, 50}, 0);
    EXPECT_EQ(sum(c->mark, 64), 0.0);
    const double cross = sum(c->body, 64);
    // Two bars of 48 x 17 (halves 0.48 and 0.17 of 50 times two) crossing, with round corners.
    EXPECT_NEAR(cross, 2 * 48 * 17 - 17 * 17, 60);
    c = fresh(64);
    glyph_keycap(c, GlyphBox{32, 32, 50, 50}, nullptr, 0);
    EXPECT_EQ(sum(c->mark, 64), 0.0);
    EXPECT_GT(sum(c->body, 64), 0.8 * 44 * 44 * 1.2);
    c = fresh(64);
    glyph_keycap_sym(c, GlyphBox{32, 32, 50, 50}, 7);
    EXPECT_EQ(sum(c->mark, 64), 0.0);
}

TEST(GlyphRender, LayersOnlyRise) {
    GlyphCanvas* c = fresh(32);
    glyph_circle(c, 16, 16, 12, 0);
    std::vector<float> once(c->body, c->body + 32 * 32);
    glyph_circle(c, 16, 16, 5, 0);
    EXPECT_EQ(memcmp(once.data(), c->body, sizeof(float) * 32 * 32), 0);
}

TEST(GlyphRender, ComposerPixelsByHand) {
    GlyphCanvas* c = fresh(3);
    // Row 0: empty, half body, full body; row 1: full body with half mark, full mark, mark without
    // body; row 2: empty pixels beside the body for the outline.
    const float body[9] = {0, 0.5f, 1, 1, 1, 0, 0, 0, 0};
    const float mark[9] = {0, 0, 0, 0.5f, 1, 1, 0, 0, 0};
    memcpy(c->body, body, sizeof body);
    memcpy(c->mark, mark, sizeof mark);
    const GlyphLook plain{{200, 100, 50}, {10, 20, 30}, {0, 0, 0}, 0, 0};
    uint8_t px[3 * 16];
    memset(px, 0xEE, sizeof px);
    glyph_compose(c, px, 16, &plain);
    const uint8_t want[3][12] = {
        {0, 0, 0, 0, 200, 100, 50, 128, 200, 100, 50, 255},
        {105, 60, 40, 255, 10, 20, 30, 255, 0, 0, 0, 0},
        {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    };
    for (int y = 0; y < 3; ++y) EXPECT_EQ(memcmp(px + 16 * y, want[y], 12), 0) << y;
    EXPECT_EQ(px[12], 0xEE) << "nothing past the row";
    // An outline of 1 at half strength: (1,2) sees the body of (1,1) at distance 1.
    const GlyphLook outlined{{200, 100, 50}, {10, 20, 30}, {40, 80, 120}, 0.5f, 1};
    glyph_compose(c, px, 16, &outlined);
    const uint8_t ring[4] = {40, 80, 120, 128};  // edge 1, ring 0.5: the outline colour at alpha 0.5
    EXPECT_EQ(memcmp(px + 16 * 2 + 4, ring, 4), 0);
    // (0,0): next to the half body and the full body of (0,1): edge 1, ring 0.5.
    EXPECT_EQ(memcmp(px, ring, 4), 0);
    // (2,1): no body of its own, edge 1 (from (2,0) and (1,1)): the outline; the mark there is cut.
    EXPECT_EQ(memcmp(px + 16 + 8, ring, 4), 0);
}

TEST(GlyphRender, RecordedIcons) {
    struct Golden {
        const char* name;
        uint32_t body, mark;
    };
    const Golden golden[] = {
        {"round A", 0x3a4c18e5, 0x745c154e},
        {"ps cross", 0x3a4c18e5, 0x7bc15629},  // the same round body
        {"dpad up", 0x734923d9, 0x3bdfce41},
        {"enter", 0x578be3d5, 0x6e367a90},
    };
    for (const Golden& g : golden) {
        GlyphCanvas* c = fresh(34);
        const GlyphBox b{17, 12, 0.56f * 24, 0.56f * 24};
        const std::string n = g.name;
        if (n == "round A") glyph_round(c, b, "A");
        if (n == "ps cross") glyph_ps_face(c, b, GLYPH_PS_CROSS);
        if (n == "dpad up") glyph_dpad(c, b, GLYPH_UP);
        if (n == "enter") glyph_keycap_sym(c, b, GLYPH_KEY_ENTER);
        EXPECT_EQ(digest(c->body, 34), g.body) << g.name << std::hex << " body " << digest(c->body, 34);
        EXPECT_EQ(digest(c->mark, 34), g.mark) << g.name << std::hex << " mark " << digest(c->mark, 34);
    }
}

}  // namespace

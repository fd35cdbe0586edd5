// The button-prompt glyph renderer: controller and keyboard button icons drawn procedurally from
// signed distance functions into two coverage layers (the button's body and the mark on it),
// letters from a TrueType font laid out and rasterised with stb_truetype and thickened by a disc
// dilation, and a compositor from the layers to RGBA. Pixels are sampled at their centres; x to
// the right, y downward. Not reentrant: callers serialise every use (the glyph lock).
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int GLYPH_CANVAS_MAX = 128;

struct GlyphCanvas {
    int32_t size;  // side in pixels, at most 128; rows are `size` floats long
    float body[GLYPH_CANVAS_MAX * GLYPH_CANVAS_MAX];
    float mark[GLYPH_CANVAS_MAX * GLYPH_CANVAS_MAX];
};

// Icon centre, size and available width; shape measures are multiples of s (or of w).
struct GlyphBox {
    float cx, cy, s, w;
};

// Compositor colours (0..255 per channel); outline radius in pixels, 0 = none.
struct GlyphLook {
    float body[3];
    float mark[3];
    float outline_col[3];
    float outline_alpha;
    int32_t outline;
};

enum ShapeType : int32_t { SH_CIRCLE = 0, SH_BOX = 1, SH_SEG = 2, SH_TRI = 3 };

// circle: p = (x, y), r the radius; box: p = (x, y, half width, half height), r the corner
// radius; segment: p = (ax, ay, bx, by), r the stroke radius; triangle: p = three corners, r
// subtracted too. ring > 0 turns the shape into a band of width 2 ring on its outline.
struct Shape {
    ShapeType t;
    float p[6];
    float r;
    float ring;
};

enum : int32_t { GLYPH_PS_CROSS = 0, GLYPH_PS_CIRCLE = 1, GLYPH_PS_SQUARE = 2, GLYPH_PS_TRIANGLE = 3 };
enum : int32_t { GLYPH_UP = 1, GLYPH_DOWN = 2, GLYPH_LEFT = 4, GLYPH_RIGHT = 8 };
enum : int32_t { GLYPH_KEY_ENTER = 1, GLYPH_KEY_BACKSPACE = 2 };

// The label font (the first font of the file); labels are skipped while it is not accepted.
// Only fonts built into the program are given here: stb_truetype is not made for untrusted ones.
void glyph_font_set(const uint8_t* ttf);
int glyph_font_ok();

void glyph_round(GlyphCanvas* c, GlyphBox b, const char* text);
void glyph_tab(GlyphCanvas* c, GlyphBox b, const char* text);
void glyph_ps_face(GlyphCanvas* c, GlyphBox b, int face);
void glyph_menu_button(GlyphCanvas* c, GlyphBox b, int start, int playstation);
void glyph_dpad(GlyphCanvas* c, GlyphBox b, int dirs);
void glyph_keycap(GlyphCanvas* c, GlyphBox b, const char* text, int dirs);
void glyph_keycap_sym(GlyphCanvas* c, GlyphBox b, int sym);
void glyph_mouse(GlyphCanvas* c, GlyphBox b, int button);
void glyph_circle(GlyphCanvas* c, float cx, float cy, float r, float ring);
// Layers to R, G, B, A bytes, rows `row` bytes apart.
void glyph_compose(const GlyphCanvas* c, uint8_t* rgba, size_t row, const GlyphLook* look);

// Clears both layers and sets the side.
void glyph_clear(GlyphCanvas* c, int size);
// The pieces, for tests: a shape's signed distance (negative inside), filling a layer with a
// shape, and a label drawn into the mark layer.
float glyph_sd(const Shape* s, float x, float y);
void glyph_fill(GlyphCanvas* c, float* layer, const Shape* s);
void glyph_label(GlyphCanvas* c, const char* text, float cx, float cy, float cap, float max_w);

// How the last label was laid out.
struct GlyphLabelInfo {
    float cap;    // the cap height asked for, pixels
    int radius;   // dilation radius
    float scale;  // font units to pixels, after any shrinking
    float width;  // the text's width at that scale
    float room;   // max_w - 2 radius
    float pen_x;  // where the pen started
    float baseline;
};
GlyphLabelInfo glyph_last_label();

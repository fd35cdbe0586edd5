// The button-prompt glyph renderer. Shapes are signed distance functions filled with a one-pixel
// antialiased edge; every operation only raises coverage, so icons layer. The font record and the
// scratch bitmaps are module state shared by every call: callers hold the glyph lock.
#include "services/glyph.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <stb_truetype.h>

namespace {

// One font and the scratch space a label needs: glyph_font_set fills the font fields, glyph_label
// rasterises one character at a time into bitmap, gathers the characters in text and leaves its
// measurements in last for glyph_last_label. text is packed with the stride of the canvas being
// drawn, so its contents mean nothing once a label of another canvas size starts.
struct Renderer {
    stbtt_fontinfo font;
    int font_ok;
    float cap_units;  // top of 'H' in font units
    uint8_t bitmap[GLYPH_CANVAS_MAX * GLYPH_CANVAS_MAX];
    float text[GLYPH_CANVAS_MAX * GLYPH_CANVAS_MAX];
    GlyphLabelInfo last;
};
Renderer G;

float clampf(float v, float lo, float hi) { return v < lo ? lo : v > hi ? hi : v; }

// Projects the point onto the line through a and b and clamps the projection to the segment, so
// beyond an end the distance is to that end point, which gives strokes round ends. A segment of
// zero length falls back to t = 0, the distance to a, instead of dividing by zero.
float seg_dist(float x, float y, float ax, float ay, float bx, float by) {
    const float px = x - ax, py = y - ay, dx = bx - ax, dy = by - ay;
    const float len2 = dx * dx + dy * dy;
    const float t = len2 > 0 ? clampf((px * dx + py * dy) / len2, 0.0f, 1.0f) : 0.0f;
    return std::hypot(px - t * dx, py - t * dy);
}

// The sign tells on which side of the line from a to b the point lies; glyph_sd compares the signs
// for the three edges of a triangle.
float cross(float ax, float ay, float bx, float by, float x, float y) { return (bx - ax) * (y - ay) - (by - ay) * (x - ax); }

// The two numbers after the coordinates differ by shape: r is the reach of a circle or a stroke,
// but for a box it rounds corners inside the half extents hw and hh. A ring of 0 means filled;
// above 0 it is half the width of an outline.
Shape circle(float x, float y, float r, float ring = 0) { return Shape{SH_CIRCLE, {x, y, 0, 0, 0, 0}, r, ring}; }
Shape box(float x, float y, float hw, float hh, float r, float ring = 0) { return Shape{SH_BOX, {x, y, hw, hh, 0, 0}, r, ring}; }
Shape seg(float ax, float ay, float bx, float by, float r) { return Shape{SH_SEG, {ax, ay, bx, by, 0, 0}, r, 0}; }
Shape tri(float ax, float ay, float bx, float by, float cx, float cy, float ring = 0) {
    return Shape{SH_TRI, {ax, ay, bx, by, cx, cy}, 0, ring};
}

// An arrow of size o centred at (x, y) pointing along (dx, dy) (a unit axis).
Shape arrow(float x, float y, float o, int dir) {
    // Expects a single direction bit; with no known bit both axes stay 0 and the triangle shrinks
    // to a point.
    float dx = 0, dy = 0;
    if (dir == GLYPH_UP) dy = -1;
    if (dir == GLYPH_DOWN) dy = 1;
    if (dir == GLYPH_LEFT) dx = -1;
    if (dir == GLYPH_RIGHT) dx = 1;
    const float px = -dy, py = dx;  // across the arrow
    // The tip lies o ahead of the centre, the base 0.7 o behind it and o to either side.
    // GLYPH_RIGHT at (50, 50) with o = 10 gives the tip (60, 50) and the base corners (43, 60) and
    // (43, 40).
    return tri(x + dx * o, y + dy * o, x - dx * 0.7f * o + px * o, y - dy * 0.7f * o + py * o,
               x - dx * 0.7f * o - px * o, y - dy * 0.7f * o - py * o);
}

int text_len(const char* t) { return t ? (int)strlen(t) : 0; }

}  // namespace

// A null or unusable font leaves font_ok at 0, and labels then draw no text while the shapes still
// work. stb_truetype keeps a pointer into ttf rather than a copy, so the buffer must outlive its
// use here.
void glyph_font_set(const uint8_t* ttf) {
    G.font_ok = 0;
    if (!ttf) return;
    const int off = stbtt_GetFontOffsetForIndex(ttf, 0);
    if (off < 0 || !stbtt_InitFont(&G.font, ttf, off)) return;
    int x0, y0, x1, y1;
    G.cap_units = stbtt_GetCodepointBox(&G.font, 'H', &x0, &y0, &x1, &y1) ? (float)y1 : 0.0f;
    // glyph_label divides by cap_units, so a font without a usable 'H' gets a stand-by height
    // rather than zero.
    if (G.cap_units < 1) G.cap_units = 1400;
    // Set last, so a return on any earlier step leaves the font marked as absent.
    G.font_ok = 1;
}

int glyph_font_ok() { return G.font_ok; }

// Must run before the first shape is drawn, because filling only raises coverage and old values
// would stay. Both layers are packed size by size from their start, so just that part is zeroed
// and a canvas cannot change size without being cleared again.
void glyph_clear(GlyphCanvas* c, int size) {
    // The clamp keeps the later byte counts within the layers, and a negative size becomes an
    // empty canvas before it is cast to size_t.
    c->size = size < 0 ? 0 : size > GLYPH_CANVAS_MAX ? GLYPH_CANVAS_MAX : size;
    memset(c->body, 0, sizeof(float) * (size_t)c->size * (size_t)c->size);
    memset(c->mark, 0, sizeof(float) * (size_t)c->size * (size_t)c->size);
}

// The distance is negative inside the shape, zero on its edge and positive outside, in pixels.
float glyph_sd(const Shape* s, float x, float y) {
    float d;
    const float* p = s->p;
    switch (s->t) {
    case SH_CIRCLE: d = std::hypot(x - p[0], y - p[1]) - s->r; break;
    case SH_BOX: {
        // Measures from the box shrunk by the corner radius, then takes the radius off again. With
        // half extents 10 and 5 and r = 2, a point 10 to the right of the centre has qx = 2 and qy
        // = -3, so d = 2 + 0 - 2 = 0, on the edge; the centre has -8 and -3, so d = -3 - 2 = -5.
        const float qx = std::fabs(x - p[0]) - p[2] + s->r, qy = std::fabs(y - p[1]) - p[3] + s->r;
        d = std::hypot(std::max(qx, 0.0f), std::max(qy, 0.0f)) + std::min(std::max(qx, qy), 0.0f) - s->r;
        break;
    }
    case SH_SEG: d = seg_dist(x, y, p[0], p[1], p[2], p[3]) - s->r; break;
    case SH_TRI: {
        const float e = std::min({seg_dist(x, y, p[0], p[1], p[2], p[3]), seg_dist(x, y, p[2], p[3], p[4], p[5]),
                                  seg_dist(x, y, p[4], p[5], p[0], p[1])});
        const float c0 = cross(p[0], p[1], p[2], p[3], x, y), c1 = cross(p[2], p[3], p[4], p[5], x, y),
                    c2 = cross(p[4], p[5], p[0], p[1], x, y);
        // The distance to the nearest edge has no sign, so this supplies it. Both all-positive and
        // all-negative are accepted, so the corners may be given in either winding order.
        const bool inside = (c0 >= 0 && c1 >= 0 && c2 >= 0) || (c0 <= 0 && c1 <= 0 && c2 <= 0);
        d = (inside ? -e : e) - s->r;
        break;
    }
    // An unknown shape is far away from everywhere, so it covers no pixel.
    default: d = 1e9f; break;
    }
    // Turns the filled shape into a band centred on its edge, ring to each side: a circle with r =
    // 10 and ring = 2 covers distances 8 to 12 from its centre.
    if (s->ring > 0) d = std::fabs(d) - s->ring;
    return d;
}

void glyph_fill(GlyphCanvas* c, float* layer, const Shape* s) {
    const int n = c->size;
    // Only pixels within the shape's reach can gain coverage (sd below 0.5).
    const float* p = s->p;
    // The extra pixel leaves room for the antialiased edge, which reaches half a pixel beyond the
    // shape. Too small a margin would cut edges off straight.
    const float grow = s->r + (s->ring > 0 ? s->ring : 0) + 1.0f;
    float lx = 0, hx = (float)n, ly = 0, hy = (float)n;
    if (s->t == SH_CIRCLE) {
        lx = p[0] - grow, hx = p[0] + grow, ly = p[1] - grow, hy = p[1] + grow;
    } else if (s->t == SH_BOX) {
        // Unlike the other shapes, r is not added here, since a box's corner radius lies within
        // its half extents.
        const float g = (s->ring > 0 ? s->ring : 0) + 1.0f;
        lx = p[0] - std::fabs(p[2]) - g, hx = p[0] + std::fabs(p[2]) + g;
        ly = p[1] - std::fabs(p[3]) - g, hy = p[1] + std::fabs(p[3]) + g;
    } else if (s->t == SH_SEG || s->t == SH_TRI) {
        const int k = s->t == SH_SEG ? 2 : 3;
        lx = hx = p[0];
        ly = hy = p[1];
        for (int i = 1; i < k; ++i) {
            lx = std::min(lx, p[2 * i]), hx = std::max(hx, p[2 * i]);
            ly = std::min(ly, p[2 * i + 1]), hy = std::max(hy, p[2 * i + 1]);
        }
        lx -= grow, hx += grow, ly -= grow, hy += grow;
    }
    // The upper bounds are exclusive. Clamping to the canvas keeps the writes inside the layer,
    // and a shape wholly off the canvas gives an empty range.
    const int x0 = std::max(0, (int)std::floor(lx)), x1 = std::min(n, (int)std::ceil(hx) + 1);
    const int y0 = std::max(0, (int)std::floor(ly)), y1 = std::min(n, (int)std::ceil(hy) + 1);
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            // Samples at the pixel centre: a distance of -0.5 or less gives full coverage, 0 gives
            // one half, and 0.5 or more gives none.
            const float v = clampf(0.5f - glyph_sd(s, (float)x + 0.5f, (float)y + 0.5f), 0.0f, 1.0f);
            float& l = layer[y * n + x];
            // Keeping the larger value rather than adding lets overlapping shapes join without a
            // brighter seam, and makes the drawing order within a layer irrelevant.
            if (v > l) l = v;
        }
}

// Measures the text, shrinks it when it is wider than max_w allows, draws it into the scratch
// layer, then thickens it into the mark layer. cap is the wanted height of a capital and (cx, cy)
// the centre. Each byte of the text is looked up as one code point from 0 to 255.
void glyph_label(GlyphCanvas* c, const char* text, float cx, float cy, float cap, float max_w) {
    const int n = c->size;
    const int len = text_len(text);
    // The thickening radius in whole pixels, heavier for one or two characters: a cap of 42 gives
    // 3 for those and 1 for longer text.
    const int r = (int)std::lround(len <= 2 ? cap / 14.0f : cap / 30.0f);
    // The room for the text is less than max_w by r on either side, because the thickening widens
    // the text by that much.
    GlyphLabelInfo info{cap, r, 0, 0, max_w - 2.0f * (float)r, 0, 0};
    // Cleared even without a font or text, or the thickening below would stamp the previous label
    // onto this canvas.
    memset(G.text, 0, sizeof(float) * (size_t)n * (size_t)n);
    if (G.font_ok && len > 0) {
        float scale = cap / G.cap_units;
        float units = 0;
        for (int i = 0; i < len; ++i) {
            int adv, lsb;
            stbtt_GetCodepointHMetrics(&G.font, (unsigned char)text[i], &adv, &lsb);
            units += (float)adv;
            // Kerning counts towards the width just as it moves the pen in the drawing loop; the
            // two sums must agree or the label would sit off centre.
            if (i + 1 < len)
                units += (float)stbtt_GetCodepointKernAdvance(&G.font, (unsigned char)text[i], (unsigned char)text[i + 1]);
        }
        float width = units * scale;
        if (width > info.room && width > 0) {
            // Height shrinks along with width, so letters keep their proportions: a width of 100
            // in a room of 80 scales both by 0.8.
            scale *= info.room / width;
            width = units * scale;
        }
        // y grows downwards, so the baseline lies half a capital's height below cy, which centres
        // capitals on it.
        const float baseline = cy + G.cap_units * scale / 2.0f;
        float pen = cx - std::min(info.room, width) / 2.0f;
        info.scale = scale;
        info.width = width;
        info.pen_x = pen;
        info.baseline = baseline;
        const int base_y = (int)std::floor(baseline);
        for (int i = 0; i < len; ++i) {
            const int cp = (unsigned char)text[i];
            const float whole = std::floor(pen);
            // The fraction of the pen goes to the rasteriser and the whole part to the placement:
            // a pen at 12.25 draws the character shifted by 0.25 and places it from column 12.
            // Rounding the pen instead would make the letter spacing uneven.
            const float shift = pen - whole;
            int x0, y0, x1, y1;
            stbtt_GetCodepointBitmapBoxSubpixel(&G.font, cp, scale, scale, shift, 0, &x0, &y0, &x1, &y1);
            // Limits the character to the scratch bitmap; a larger one is cropped at its right and
            // bottom. Characters without an image, such as a space, skip the drawing but still
            // move the pen.
            const int bw = std::min(x1 - x0, GLYPH_CANVAS_MAX), bh = std::min(y1 - y0, GLYPH_CANVAS_MAX);
            if (bw > 0 && bh > 0) {
                stbtt_MakeCodepointBitmapSubpixel(&G.font, G.bitmap, bw, bh, bw, scale, scale, shift, 0, cp);
                for (int yy = 0; yy < bh; ++yy) {
                    // y0 is relative to the baseline, negative for rows above it.
                    const int ty = base_y + y0 + yy;
                    if (ty < 0 || ty >= n) continue;
                    for (int xx = 0; xx < bw; ++xx) {
                        const int tx = (int)whole + x0 + xx;
                        if (tx < 0 || tx >= n) continue;
                        const float v = (float)G.bitmap[yy * bw + xx] / 255.0f;
                        float& t = G.text[ty * n + tx];
                        if (v > t) t = v;
                    }
                }
            }
            int adv, lsb;
            stbtt_GetCodepointHMetrics(&G.font, cp, &adv, &lsb);
            float step = (float)adv;
            if (i + 1 < len) step += (float)stbtt_GetCodepointKernAdvance(&G.font, cp, (unsigned char)text[i + 1]);
            pen += step * scale;
        }
    }
    G.last = info;
    // Disc dilation of the text into the mark.
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            // Starts from the present mark, so the label adds to what was drawn before. Reading
            // from the text layer and writing to the mark keeps thickened pixels from spreading
            // again; with r = 0 the text is merged as it is.
            float m = c->mark[y * n + x];
            for (int dy = -r; dy <= r && m < 1.0f; ++dy) {
                const int yy = y + dy;
                if (yy < 0 || yy >= n) continue;
                for (int dx = -r; dx <= r; ++dx) {
                    const int xx = x + dx;
                    if (xx < 0 || xx >= n || dx * dx + dy * dy > r * r) continue;
                    m = std::max(m, G.text[yy * n + xx]);
                }
            }
            c->mark[y * n + x] = m;
        }
}

GlyphLabelInfo glyph_last_label() { return G.last; }

// The disc fills the box height b.s. At b.s = 100 a single character gets a cap of 52, a
// thickening radius of 4 and a room of 76 - 8 = 68.
void glyph_round(GlyphCanvas* c, GlyphBox b, const char* text) {
    const Shape body = circle(b.cx, b.cy, 0.5f * b.s);
    glyph_fill(c, c->body, &body);
    glyph_label(c, text, b.cx, b.cy, (text_len(text) == 1 ? 0.52f : 0.38f) * b.s, 0.76f * b.s);
}

void glyph_tab(GlyphCanvas* c, GlyphBox b, const char* text) {
    const Shape body = box(b.cx, b.cy, 0.5f * b.w, 0.5f * b.s, 0.2f * b.s);
    glyph_fill(c, c->body, &body);
    // Leaves 0.1 of the height free at either end of the tab.
    glyph_label(c, text, b.cx, b.cy, 0.42f * b.s, b.w - 0.2f * b.s);
}

void glyph_ps_face(GlyphCanvas* c, GlyphBox b, int face) {
    const float s = b.s, x = b.cx, y = b.cy;
    const Shape body = circle(x, y, 0.5f * s);
    glyph_fill(c, c->body, &body);
    // Used both as the radius of the cross's strokes and as the ring of the outlines, so the four
    // symbols have lines of equal width.
    const float ring = 0.075f * s;
    switch (face) {
    case GLYPH_PS_CROSS: {
        const Shape a = seg(x - 0.2f * s, y - 0.2f * s, x + 0.2f * s, y + 0.2f * s, ring);
        const Shape d = seg(x - 0.2f * s, y + 0.2f * s, x + 0.2f * s, y - 0.2f * s, ring);
        glyph_fill(c, c->mark, &a);
        glyph_fill(c, c->mark, &d);
        break;
    }
    case GLYPH_PS_CIRCLE: {
        const Shape m = circle(x, y, 0.21f * s, ring);
        glyph_fill(c, c->mark, &m);
        break;
    }
    case GLYPH_PS_SQUARE: {
        const Shape m = box(x, y, 0.19f * s, 0.19f * s, 0, ring);
        glyph_fill(c, c->mark, &m);
        break;
    }
    case GLYPH_PS_TRIANGLE: {
        const Shape m = tri(x, y - 0.23f * s, x - 0.22f * s, y + 0.16f * s, x + 0.22f * s, y + 0.16f * s, ring);
        glyph_fill(c, c->mark, &m);
        break;
    }
    default: break;
    }
}

void glyph_menu_button(GlyphCanvas* c, GlyphBox b, int start, int playstation) {
    const float s = b.s, x = b.cx, y = b.cy;
    // The first body's corner radius equals its half height, which rounds its ends fully.
    const Shape body = playstation ? box(x, y, std::min(0.5f * b.w, 0.5f * s), 0.3f * s, 0.3f * s) : circle(x, y, 0.5f * s);
    glyph_fill(c, c->body, &body);
    const float stroke = 0.045f * s;
    if (start) {
        const float hx = (playstation ? 0.2f : 0.19f) * s, dy = (playstation ? 0.11f : 0.14f) * s;
        for (int i = -1; i <= 1; ++i) {
            const Shape line = seg(x - hx, y + (float)i * dy, x + hx, y + (float)i * dy, stroke);
            glyph_fill(c, c->mark, &line);
        }
    } else if (playstation) {
        const Shape m = box(x, y, 0.1f * s, 0.1f * s, 0.02f * s, stroke);
        glyph_fill(c, c->mark, &m);
    } else {
        // Two overlapping outlines, offset towards opposite corners; both stay visible where they
        // cross, since neither erases the other.
        const Shape a = box(x - 0.05f * s, y - 0.05f * s, 0.12f * s, 0.10f * s, 0, stroke);
        const Shape d = box(x + 0.06f * s, y + 0.06f * s, 0.12f * s, 0.10f * s, 0, stroke);
        glyph_fill(c, c->mark, &a);
        glyph_fill(c, c->mark, &d);
    }
}

// dirs may combine several bits, each giving an arrow on its arm; 0 leaves the plain cross.
void glyph_dpad(GlyphCanvas* c, GlyphBox b, int dirs) {
    const float s = b.s, x = b.cx, y = b.cy;
    const Shape h = box(x, y, 0.48f * s, 0.17f * s, 0.05f * s), v = box(x, y, 0.17f * s, 0.48f * s, 0.05f * s);
    glyph_fill(c, c->body, &h);
    glyph_fill(c, c->body, &v);
    // The arrow tip ends at 0.2976 + 0.09 = 0.3876 of the size from the centre, inside the arm's
    // end at 0.48.
    const float at = 0.2976f * s, o = 0.09f * s;
    const struct {
        int bit;
        float dx, dy;
    } arms[] = {{GLYPH_UP, 0, -1}, {GLYPH_DOWN, 0, 1}, {GLYPH_LEFT, -1, 0}, {GLYPH_RIGHT, 1, 0}};
    for (const auto& a : arms)
        if (dirs & a.bit) {
            const Shape m = arrow(x + a.dx * at, y + a.dy * at, o, a.bit);
            glyph_fill(c, c->mark, &m);
        }
}

// Non-null text takes precedence and dirs is then not drawn. Without text the number of direction
// bits picks the layout, and no bits leave a blank cap.
void glyph_keycap(GlyphCanvas* c, GlyphBox b, const char* text, int dirs) {
    const float s = b.s, x = b.cx, y = b.cy;
    const int len = text_len(text);
    dirs &= 15;
    const int ndirs = __builtin_popcount((unsigned)dirs);
    // One character or one arrow gets a square cap, 0.44 of the size each way; other contents may
    // widen it up to 0.56, but not past the box.
    const bool narrow = text ? len == 1 : ndirs == 1;
    const float hw = narrow ? 0.44f * s : std::min(0.5f * b.w, 0.56f * s);
    const Shape body = box(x, y, hw, 0.44f * s, 0.12f * s);
    glyph_fill(c, c->body, &body);
    if (text) {
        glyph_label(c, text, x, y, (len == 1 ? 0.48f : 0.21f) * s, 2.0f * hw - 0.14f * s);
        return;
    }
    const int order[4] = {GLYPH_UP, GLYPH_DOWN, GLYPH_LEFT, GLYPH_RIGHT};
    if (ndirs == 1) {
        const Shape m = arrow(x, y, 0.17f * s, dirs);
        glyph_fill(c, c->mark, &m);
    } else if (ndirs == 4) {
        const float o = 0.096f * s;
        const Shape m[4] = {arrow(x, y - 0.192f * s, o, GLYPH_UP), arrow(x, y + 0.192f * s, o, GLYPH_DOWN),
                            arrow(x - 0.228f * s, y, o, GLYPH_LEFT), arrow(x + 0.228f * s, y, o, GLYPH_RIGHT)};
        for (const Shape& a : m) glyph_fill(c, c->mark, &a);
    } else if (ndirs > 1) {
        bool first = true;
        for (int d : order)
            if (dirs & d) {
                // Two directions sit side by side in the sequence of the order array, so left with
                // right puts the left arrow on the left, and up with down puts up there.
                const Shape m = arrow(x + (first ? -0.18f : 0.18f) * s, y, 0.12f * s, d);
                glyph_fill(c, c->mark, &m);
                first = false;
            }
    }
}

// The cap's width follows the box up to a limit, and the symbol's horizontal positions follow hw,
// while stroke and arrowhead sizes follow the height. An unknown symbol leaves a blank cap.
void glyph_keycap_sym(GlyphCanvas* c, GlyphBox b, int sym) {
    const float s = b.s, x = b.cx, y = b.cy;
    const float hw = std::min(0.5f * b.w, 0.54f * s), hh = 0.44f * s;
    const Shape body = box(x, y, hw, hh, 0.12f * s);
    glyph_fill(c, c->body, &body);
    const float stroke = 0.055f * s;
    if (sym == GLYPH_KEY_ENTER) {
        const Shape down = seg(x + 0.42f * hw, y - 0.36f * hh, x + 0.42f * hw, y + 0.16f * hh, stroke);
        const Shape left = seg(x + 0.42f * hw, y + 0.16f * hh, x - 0.2f * hw, y + 0.16f * hh, stroke);
        // The head's base reaches 0.04 of the size back over the shaft, so the shaft's round end
        // is hidden inside the head.
        const Shape head = tri(x - 0.2f * hw - 0.152f * s, y + 0.16f * hh, x - 0.2f * hw + 0.04f * s,
                               y + 0.16f * hh - 0.136f * s, x - 0.2f * hw + 0.04f * s, y + 0.16f * hh + 0.136f * s);
        glyph_fill(c, c->mark, &down);
        glyph_fill(c, c->mark, &left);
        glyph_fill(c, c->mark, &head);
    } else if (sym == GLYPH_KEY_BACKSPACE) {
        const Shape line = seg(x + 0.44f * hw, y, x - 0.14f * hw, y, stroke);
        const Shape head = tri(x - 0.14f * hw - 0.171f * s, y, x - 0.14f * hw + 0.045f * s, y - 0.153f * s,
                               x - 0.14f * hw + 0.045f * s, y + 0.153f * s);
        glyph_fill(c, c->mark, &line);
        glyph_fill(c, c->mark, &head);
    }
}

void glyph_mouse(GlyphCanvas* c, GlyphBox b, int button) {
    const float s = b.s, x = b.cx, y = b.cy;
    // The corner radius equals the half width, so top and bottom are half circles.
    const Shape body = box(x, y, 0.29f * s, 0.45f * s, 0.29f * s);
    glyph_fill(c, c->body, &body);
    const float divide = y - 0.0675f * s, stroke = 0.04f * s;
    // The round ends of these lines stick out past the body; glyph_compose limits the mark to the
    // body and trims them.
    const Shape across = seg(x - 0.29f * s, divide, x + 0.29f * s, divide, stroke);
    const Shape up = seg(x, y - 0.45f * s, x, divide, stroke);
    glyph_fill(c, c->mark, &across);
    glyph_fill(c, c->mark, &up);
    if (button == 2) {
        const Shape wheel = seg(x, y - 0.279f * s, x, y - 0.144f * s, 0.0928f * s);
        glyph_fill(c, c->mark, &wheel);
    }
    if (button == 1 || button == 3) {
        // The upper left or right part of the body.
        const int n = c->size;
        for (int py = 0; py < n; ++py)
            for (int px = 0; px < n; ++px) {
                const float sx = (float)px + 0.5f, sy = (float)py + 0.5f;
                // Every pixel centre above the divide belongs to exactly one of the two buttons.
                // This cut is not antialiased, but it runs under the two dividing lines.
                if (sy >= divide || (button == 1 ? sx >= x : sx < x)) continue;
                // Taking the coverage from the body's own distance makes the highlighted button
                // follow the rounded outline.
                const float v = clampf(0.5f - glyph_sd(&body, sx, sy), 0.0f, 1.0f);
                float& m = c->mark[py * n + px];
                if (v > m) m = v;
            }
    }
}

void glyph_circle(GlyphCanvas* c, float cx, float cy, float r, float ring) {
    // Moves the ring's centre line inwards so that r remains the outer radius: r = 20 with ring =
    // 3 covers distances 14 to 20.
    const Shape s = ring > 0 ? circle(cx, cy, r - ring, ring) : circle(cx, cy, r);
    glyph_fill(c, c->body, &s);
}

// Turns the two coverage layers into RGBA with straight alpha. row is the distance in bytes
// between output rows, so the target may be wider than the canvas; colours are on a 0 to 255
// scale.
void glyph_compose(const GlyphCanvas* c, uint8_t* rgba, size_t row, const GlyphLook* look) {
    const int n = c->size, o = look->outline > 0 ? look->outline : 0;
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            const float body = c->body[y * n + x];
            // Finds the strongest body coverage within o pixels, stopping early at full coverage.
            // With o = 0 it equals the body and no outline appears.
            float edge = body;
            for (int dy = -o; dy <= o && edge < 1.0f; ++dy) {
                const int yy = y + dy;
                if (yy < 0 || yy >= n) continue;
                for (int dx = -o; dx <= o && edge < 1.0f; ++dx) {
                    const int xx = x + dx;
                    if (xx < 0 || xx >= n || dx * dx + dy * dy > o * o) continue;
                    edge = std::max(edge, c->body[yy * n + xx]);
                }
            }
            // The outline fills just what the body leaves open: body 0.5, edge 1 and outline_alpha
            // 0.5 give a ring of 0.25 and an alpha of 0.75, stored as 191.
            const float ring = (edge - body) * look->outline_alpha;
            const float a = body + ring;
            // Keeps the mark from colouring anything beyond the body's edge.
            const float m = std::min(c->mark[y * n + x], body);
            uint8_t* px = rgba + (size_t)y * row + 4 * (size_t)x;
            for (int k = 0; k < 3; ++k) {
                // Weights the outline by ring and the body and mark mix by body, then divides by
                // their sum, so a half-transparent edge keeps its full colour instead of
                // darkening. A fully transparent pixel is written as zero rather than dividing by
                // zero.
                const float v =
                    a > 0 ? (look->outline_col[k] * ring + (look->body[k] * (1 - m) + look->mark[k] * m) * body) / a : 0;
                px[k] = (uint8_t)std::lround(clampf(v, 0, 255));
            }
            px[3] = (uint8_t)std::lround(clampf(a, 0, 1) * 255.0f);
        }
}

// The window lives on the thread that opened it; the worker only pushes SDL events (SDL's queue
// takes events from any thread) and reads the closing flag. A report's text is allocated by the
// worker and freed by the window when it handles the event, by the worker when the queue refuses
// it, or by upd_win_shut for reports never handled. Drawn with SDL's software renderer: a few
// rectangles and letters, the same on every machine, with no graphics driver to bring up.
//
// The text: DejaVu Sans, measured and drawn with stb_truetype. Advances are whole pixels, as a
// dialog's text is, so that the wrap's measure and the drawing agree. Glyph bitmaps are made on
// first use into one 512 x 512 texture, packed in shelves; a glyph that no longer fits is drawn as
// nothing (the notes hold far fewer distinct letters than fit).
#include "upd_window_sdl.h"

#include <SDL.h>
#include <stb_truetype.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "upd_files.h"
#include "updater.h"

// DejaVu Sans, taken into the program when it is built (the path comes from the build): the
// updater runs from a copy in the runtime's temp folder and needs no font of the system.
asm(".section .rodata\n"
    ".balign 16\n"
    ".globl kez_dejavu_ttf_begin\n"
    ".hidden kez_dejavu_ttf_begin\n"
    "kez_dejavu_ttf_begin:\n"
    ".incbin \"" KEZ_DEJAVU_TTF "\"\n"
    ".previous\n");
extern "C" [[gnu::visibility("hidden")]] const unsigned char kez_dejavu_ttf_begin[];

namespace {

// The height of the system's dialog text: an em of 13 pixels.
constexpr float EM_PX = 13.0f;
constexpr int ATLAS = 512;

struct Font {
    bool tried, ok;
    stbtt_fontinfo info;
    float scale;
    int ascent, line, tab;
    std::unordered_map<char32_t, int> widths;
} F;

struct Glyph {
    int x, y, w, h, xoff, yoff;  // w == 0: nothing to draw
};

struct Atlas {
    SDL_Renderer* r;
    SDL_Texture* tex;
    int shelf_x, shelf_y, shelf_h;
    std::unordered_map<char32_t, Glyph> glyphs;
} A;

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c < 0xa0); }

// Whole pixels, as the drawing places letters.
int char_width(char32_t c) {
    if (!F.ok || is_control(c)) return 0;
    if (auto it = F.widths.find(c); it != F.widths.end()) return it->second;
    int adv, lsb;
    stbtt_GetCodepointHMetrics(&F.info, (int)c, &adv, &lsb);
    return F.widths[c] = (int)std::lround(adv * F.scale);
}

int tab_stop(int pen) { return F.tab > 0 ? (pen / F.tab + 1) * F.tab : pen; }

const Glyph& glyph(char32_t c) {
    if (auto it = A.glyphs.find(c); it != A.glyphs.end()) return it->second;
    Glyph g{};
    int x0, y0, x1, y1;
    stbtt_GetCodepointBitmapBox(&F.info, (int)c, F.scale, F.scale, &x0, &y0, &x1, &y1);
    const int w = x1 - x0, h = y1 - y0;
    if (w > 0 && h > 0 && A.tex) {
        if (A.shelf_x + w > ATLAS) {
            A.shelf_y += A.shelf_h + 1;
            A.shelf_x = A.shelf_h = 0;
        }
        if (A.shelf_y + h <= ATLAS && w <= ATLAS) {
            std::vector<unsigned char> cover((size_t)w * h);
            stbtt_MakeCodepointBitmap(&F.info, cover.data(), w, h, w, F.scale, F.scale, (int)c);
            std::vector<uint32_t> argb(cover.size());
            for (size_t i = 0; i < cover.size(); i++) argb[i] = (uint32_t)cover[i] << 24 | 0xffffffu;
            const SDL_Rect at{A.shelf_x, A.shelf_y, w, h};
            SDL_UpdateTexture(A.tex, &at, argb.data(), w * 4);
            g = {A.shelf_x, A.shelf_y, w, h, x0, y0};
            A.shelf_x += w + 1;
            if (h > A.shelf_h) A.shelf_h = h;
        }
    }
    return A.glyphs[c] = g;
}

}  // namespace

std::u32string upd_utf8(const char* s, size_t n) {
    std::u32string out;
    out.reserve(n);
    const unsigned char* b = (const unsigned char*)s;
    size_t i = n >= 3 && b[0] == 0xef && b[1] == 0xbb && b[2] == 0xbf ? 3 : 0;
    while (i < n) {
        const unsigned c = b[i];
        if (c < 0x80) {
            out += (char32_t)c;
            i++;
            continue;
        }
        size_t len;
        char32_t cp, min;
        if (c >= 0xc2 && c <= 0xdf) len = 2, cp = c & 0x1f, min = 0x80;
        else if (c >= 0xe0 && c <= 0xef) len = 3, cp = c & 0x0f, min = 0x800;
        else if (c >= 0xf0 && c <= 0xf4) len = 4, cp = c & 0x07, min = 0x10000;
        else {
            out += U'\ufffd';
            i++;
            continue;
        }
        size_t k = 1;
        for (; k < len && i + k < n && (b[i + k] & 0xc0) == 0x80; k++) cp = cp << 6 | (b[i + k] & 0x3f);
        out += k == len && cp >= min && cp <= 0x10ffff && (cp < 0xd800 || cp > 0xdfff) ? cp : U'\ufffd';
        i += k;
    }
    return out;
}

int upd_font_init() {
    if (F.tried) return F.ok ? 0 : -1;
    F.tried = true;
    const int off = stbtt_GetFontOffsetForIndex(kez_dejavu_ttf_begin, 0);
    if (off < 0 || !stbtt_InitFont(&F.info, kez_dejavu_ttf_begin, off)) return -1;
    F.scale = stbtt_ScaleForMappingEmToPixels(&F.info, EM_PX);
    int asc, desc, gap;
    stbtt_GetFontVMetrics(&F.info, &asc, &desc, &gap);
    F.ascent = (int)std::lround(asc * F.scale);
    F.line = (int)std::lround((asc - desc + gap) * F.scale);
    F.ok = true;
    F.tab = 8 * char_width(U' ');
    return 0;
}

int upd_font_line() { return F.line; }

int upd_text_width(const char32_t* s, size_t n) {
    int pen = 0;
    for (size_t i = 0; i < n; i++) pen = s[i] == U'\t' ? tab_stop(pen) : pen + char_width(s[i]);
    return pen;
}

namespace {

void wrap_paragraph(const std::u32string& s, size_t b, size_t e, int width, std::vector<UpdLine>* out) {
    size_t start = b, brk = 0;  // brk: where the line may end (after spaces); 0 for nowhere yet
    int pen = 0;
    for (size_t j = b; j < e; j++) {
        const char32_t c = s[j];
        const bool blank = c == U' ' || c == U'\t';
        if (!blank && j > start && pen + char_width(c) > width) {
            const size_t end = brk > start ? brk : j;
            out->push_back({start, end});
            start = end;
            brk = 0;
            pen = upd_text_width(s.data() + start, j - start);
        }
        pen = c == U'\t' ? tab_stop(pen) : pen + char_width(c);
        if (blank) brk = j + 1;
    }
    out->push_back({start, e});
}

}  // namespace

void upd_wrap(const std::u32string& s, int width, std::vector<UpdLine>* out) {
    out->clear();
    size_t i = 0;
    for (;;) {
        size_t e = i;
        while (e < s.size() && s[e] != U'\n' && s[e] != U'\r') e++;
        wrap_paragraph(s, i, e, width, out);
        if (e >= s.size()) break;
        i = e + (s[e] == U'\r' && e + 1 < s.size() && s[e + 1] == U'\n' ? 2 : 1);
    }
}

namespace {

void glyphs_release() {
    if (A.tex) SDL_DestroyTexture(A.tex);
    A = Atlas{};
}

void text_draw(SDL_Renderer* r, int x, int y, const char32_t* s, size_t n, const SDL_Rect& clip) {
    if (!F.ok) return;
    if (A.r != r) {
        glyphs_release();
        A.r = r;
        A.tex = SDL_CreateTexture(r, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STATIC, ATLAS, ATLAS);
        if (A.tex) {
            SDL_SetTextureBlendMode(A.tex, SDL_BLENDMODE_BLEND);
            SDL_SetTextureColorMod(A.tex, 0, 0, 0);
        }
    }
    if (!A.tex) return;
    SDL_RenderSetClipRect(r, &clip);
    int pen = 0;
    for (size_t i = 0; i < n && x + pen < clip.x + clip.w; i++) {
        const char32_t c = s[i];
        if (c == U'\t') {
            pen = tab_stop(pen);
            continue;
        }
        if (is_control(c)) continue;
        const Glyph& g = glyph(c);
        if (g.w > 0) {
            const SDL_Rect src{g.x, g.y, g.w, g.h}, dst{x + pen + g.xoff, y + F.ascent + g.yoff, g.w, g.h};
            SDL_RenderCopy(r, A.tex, &src, &dst);
        }
        pen += char_width(c);
    }
    SDL_RenderSetClipRect(r, nullptr);
}

}  // namespace

const char* const k_upd_closing = "Closing when the current step ends...";
const UpdWinRect k_upd_notes{18, 16, 448, 224}, k_upd_status{18, 252, 386, 20}, k_upd_percent{410, 252, 56, 20},
    k_upd_bar{18, 278, 448, 24};

namespace {

constexpr const char* CAPTION = "KEZ Vantor Updater";
// The box's sunken edge, its scroll bar's width (and its arrows' height), the text's margin.
constexpr int EDGE = 2, SB = 17, MARGIN = 2, WHEEL_LINES = 3;
constexpr int PENDING_MAX = 1000;

struct Win {
    SDL_Window* window;
    SDL_Renderer* r;
    bool video;  // SDL's video is started
    std::string notes, status, percent;
    std::u32string notes32;
    std::vector<UpdLine> lines;
    int bar, top;
    int drag;  // while the thumb is held: where it was taken, from its top; else -1
    bool closing, done, dirty;
};
Win W;
// Read by the worker: the event numbers are set before it starts, the others change under it.
Uint32 g_ev;  // the worker's reports: g_ev (progress), g_ev + 1 (done)
std::atomic<bool> g_open, g_closing;

SDL_Rect rect(const UpdWinRect& r) { return {r.x, r.y, r.w, r.h}; }
bool inside(const SDL_Rect& r, int x, int y) { return x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h; }

SDL_Rect box_inner() {
    const UpdWinRect& n = k_upd_notes;
    return {n.x + EDGE, n.y + EDGE, n.w - 2 * EDGE, n.h - 2 * EDGE};
}
SDL_Rect text_area() {
    const SDL_Rect i = box_inner();
    return {i.x + MARGIN, i.y + 1, i.w - SB - 2 * MARGIN, i.h - 1};
}
int visible() { return std::max(1, text_area().h / std::max(1, upd_font_line())); }
int max_top() { return std::max(0, (int)W.lines.size() - visible()); }

struct ScrollBar {
    SDL_Rect all, up, down, track, thumb;
    bool on;  // the notes do not fit
};
ScrollBar scroll_bar() {
    const SDL_Rect i = box_inner();
    ScrollBar b{};
    b.all = {i.x + i.w - SB, i.y, SB, i.h};
    b.up = {b.all.x, b.all.y, SB, SB};
    b.down = {b.all.x, b.all.y + b.all.h - SB, SB, SB};
    b.track = {b.all.x, b.all.y + SB, SB, b.all.h - 2 * SB};
    b.on = max_top() > 0;
    if (b.on) {
        const int th = std::max(SB / 2, b.track.h * visible() / (int)W.lines.size());
        b.thumb = {b.all.x, b.track.y + (b.track.h - th) * W.top / max_top(), SB, th};
    }
    return b;
}

void scroll_to(int top) {
    top = std::clamp(top, 0, max_top());
    if (top != W.top) W.top = top, W.dirty = true;
}

void fill(const SDL_Rect& r, uint32_t rgb) {
    SDL_SetRenderDrawColor(W.r, (Uint8)(rgb >> 16), (Uint8)(rgb >> 8), (Uint8)rgb, 255);
    SDL_RenderFillRect(W.r, &r);
}

// A small triangle in the middle of an arrow button, pointing up or down.
void arrow(const SDL_Rect& b, bool up, uint32_t rgb) {
    const int cx = b.x + b.w / 2, cy = b.y + b.h / 2;
    for (int k = 0; k < 4; k++) fill({cx - k, up ? cy - 2 + k : cy + 1 - k, 2 * k + 1, 1}, rgb);
}

void draw_text(const std::string& s, const UpdWinRect& at, bool right) {
    const std::u32string t = upd_utf8(s.data(), s.size());
    const int x = right ? at.x + at.w - upd_text_width(t.data(), t.size()) : at.x;
    text_draw(W.r, x, at.y, t.data(), t.size(), rect(at));
}

void draw() {
    fill({0, 0, UPD_WIN_W, UPD_WIN_H}, 0xffffff);
    // The notes box: a sunken edge, the lines shown, the scroll bar.
    const SDL_Rect n = rect(k_upd_notes);
    fill({n.x, n.y, n.w, 1}, 0xa0a0a0);
    fill({n.x, n.y, 1, n.h}, 0xa0a0a0);
    fill({n.x + 1, n.y + 1, n.w - 2, 1}, 0x696969);
    fill({n.x + 1, n.y + 1, 1, n.h - 2}, 0x696969);
    fill({n.x + 1, n.y + n.h - 2, n.w - 2, 1}, 0xe3e3e3);
    fill({n.x + n.w - 2, n.y + 1, 1, n.h - 2}, 0xe3e3e3);
    const SDL_Rect t = text_area();
    const int lh = upd_font_line();
    for (int i = W.top; i < (int)W.lines.size() && (i - W.top) * lh < t.h; i++) {
        const UpdLine& l = W.lines[(size_t)i];
        text_draw(W.r, t.x, t.y + (i - W.top) * lh, W.notes32.data() + l.begin, l.end - l.begin, t);
    }
    const ScrollBar b = scroll_bar();
    fill(b.all, 0xf0f0f0);
    arrow(b.up, true, b.on ? 0x606060 : 0xbfbfbf);
    arrow(b.down, false, b.on ? 0x606060 : 0xbfbfbf);
    if (b.on) fill(b.thumb, W.drag >= 0 ? 0xa6a6a6 : 0xcdcdcd);
    // The labels and the bar.
    draw_text(W.status, k_upd_status, false);
    draw_text(W.percent, k_upd_percent, true);
    const SDL_Rect g = rect(k_upd_bar), in{g.x + 1, g.y + 1, g.w - 2, g.h - 2};
    fill(g, 0xbcbcbc);
    fill(in, 0xe6e6e6);
    fill({in.x, in.y, (in.w * W.bar + 500) / 1000, in.h}, 0x06b025);
}

void present() {
    draw();
    SDL_RenderPresent(W.r);
    W.dirty = false;
}

void close_request() {
    if (W.done || W.closing) return;
    W.closing = true;
    g_closing.store(true);
    W.status = k_upd_closing;
    W.dirty = true;
    fprintf(stderr, "KEZ Vantor Updater: the window was closed; the update stops when its current step ends.\n");
}

void on_mouse_down(int x, int y) {
    const ScrollBar b = scroll_bar();
    if (!b.on || !inside(b.all, x, y)) return;
    if (inside(b.up, x, y)) scroll_to(W.top - 1);
    else if (inside(b.down, x, y)) scroll_to(W.top + 1);
    else if (y < b.thumb.y) scroll_to(W.top - visible());
    else if (y >= b.thumb.y + b.thumb.h) scroll_to(W.top + visible());
    else W.drag = y - b.thumb.y, W.dirty = true;
}

void on_mouse_drag(int y) {
    const ScrollBar b = scroll_bar();
    const int room = b.track.h - b.thumb.h;
    if (room <= 0) return;
    const int at = std::clamp(y - W.drag - b.track.y, 0, room);
    scroll_to((at * max_top() + room / 2) / room);
}

void on_key(SDL_Keycode k) {
    switch (k) {
        case SDLK_UP: scroll_to(W.top - 1); break;
        case SDLK_DOWN: scroll_to(W.top + 1); break;
        case SDLK_PAGEUP: scroll_to(W.top - visible()); break;
        case SDLK_PAGEDOWN: scroll_to(W.top + visible()); break;
        case SDLK_HOME: scroll_to(0); break;
        case SDLK_END: scroll_to(max_top()); break;
        default: break;
    }
}

void handle(const SDL_Event& e) {
    if (e.type == g_ev) {
        W.bar = std::clamp(e.user.code, 0, 100) * 10;
        W.percent = std::to_string(std::clamp(e.user.code, 0, 100)) + "%";
        if (!W.closing) W.status = e.user.data1 ? (const char*)e.user.data1 : "";
        free(e.user.data1);
        W.dirty = true;
        return;
    }
    if (e.type == g_ev + 1) {
        W.done = true;
        return;
    }
    switch (e.type) {
        case SDL_QUIT: upd_win_close(); break;
        case SDL_WINDOWEVENT:
            if (e.window.event == SDL_WINDOWEVENT_CLOSE) upd_win_close();
            else if (e.window.event == SDL_WINDOWEVENT_EXPOSED || e.window.event == SDL_WINDOWEVENT_SHOWN) W.dirty = true;
            break;
        case SDL_MOUSEWHEEL: {
            const int y = e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -e.wheel.y : e.wheel.y;
            scroll_to(W.top - y * WHEEL_LINES);
            break;
        }
        case SDL_MOUSEBUTTONDOWN:
            if (e.button.button == SDL_BUTTON_LEFT) on_mouse_down(e.button.x, e.button.y);
            break;
        case SDL_MOUSEMOTION:
            if (W.drag >= 0) on_mouse_drag(e.motion.y);
            break;
        case SDL_MOUSEBUTTONUP:
            if (e.button.button == SDL_BUTTON_LEFT && W.drag >= 0) W.drag = -1, W.dirty = true;
            break;
        case SDL_KEYDOWN: on_key(e.key.keysym.sym); break;
        default: break;
    }
}

bool display_named() { return getenv("DISPLAY") || getenv("WAYLAND_DISPLAY") || getenv("SDL_VIDEODRIVER"); }

}  // namespace

int upd_win_open(const char* notes_path) {
    if (!display_named()) return -1;
    // Only the displays named: SDL would otherwise end on its offscreen driver when the named one
    // cannot be reached, and show the update to no one. SDL_VIDEODRIVER, when set, still decides.
    std::string drivers = getenv("DISPLAY") ? "x11" : "";
    if (getenv("WAYLAND_DISPLAY")) drivers += drivers.empty() ? "wayland" : ",wayland";
    SDL_SetHint(SDL_HINT_VIDEODRIVER, drivers.c_str());
    // An updater on the screen for a minute is no reason to keep the screen saver away.
    SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
    // The software renderer draws straight into the window's own framebuffer: without this SDL
    // would bring up an OpenGL renderer to show it, a second on a machine without a GPU.
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    const char* what = nullptr;
    // An X server drops a new connection now and then when another client goes away at the same
    // moment (Xvfb under load often): a refused start is tried again a few times, a little apart.
    W.video = false;
    for (int attempt = 0; attempt < 5 && !W.video; attempt++) {
        if (attempt) SDL_Delay(2);
        W.video = SDL_InitSubSystem(SDL_INIT_VIDEO) == 0;
    }
    if (!g_ev && W.video) g_ev = SDL_RegisterEvents(2);
    if (!W.video) what = "video";
    else if (upd_font_init() != 0) what = "font";
    else if (g_ev == 0 || g_ev == (Uint32)-1) what = "events";
    else if (!(W.window = SDL_CreateWindow(CAPTION, SDL_WINDOWPOS_CENTERED_DISPLAY(0), SDL_WINDOWPOS_CENTERED_DISPLAY(0),
                                           UPD_WIN_W, UPD_WIN_H, SDL_WINDOW_SHOWN)))
        what = "window";
    else if (!(W.r = SDL_CreateRenderer(W.window, -1, SDL_RENDERER_SOFTWARE))) what = "renderer";
    if (what) {
        fprintf(stderr, "KEZ Vantor Updater: no window (%s: %s); reporting here\n", what, SDL_GetError());
        upd_win_shut();
        return -1;
    }
    W.notes = upd_notes_read(notes_path);
    W.notes32 = upd_utf8(W.notes.data(), W.notes.size());
    upd_wrap(W.notes32, text_area().w, &W.lines);
    W.status = "Starting update...";
    W.percent = "0%";
    W.drag = -1;
    g_closing.store(false);
    g_open.store(true);
    present();
    return 0;
}

bool upd_win_is_open() { return g_open.load(); }

void upd_win_run() {
    while (!W.done) {
        SDL_Event e;
        if (!SDL_WaitEvent(&e)) {
            fprintf(stderr, "KEZ Vantor Updater: the window stopped taking events: %s\n", SDL_GetError());
            return;
        }
        handle(e);
        while (SDL_PollEvent(&e)) handle(e);
        if (W.dirty) present();
    }
}

bool upd_win_pump() {
    SDL_Event e;
    while (SDL_PollEvent(&e)) handle(e);
    if (W.dirty) present();
    return W.done;
}

void upd_win_shut() {
    g_open.store(false);
    glyphs_release();
    if (W.r) SDL_DestroyRenderer(W.r);
    if (W.window) SDL_DestroyWindow(W.window);
    if (W.video) {
        // Reports never handled still own their texts.
        SDL_Event e;
        while (g_ev && SDL_PeepEvents(&e, 1, SDL_GETEVENT, g_ev, g_ev) == 1) free(e.user.data1);
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }
    W = Win{};
}

void upd_win_post_progress(int percent, const char* text) {
    // An installer may report faster than the window draws: past this many waiting reports a new
    // one is dropped (a later one shows), so the queue keeps room for the last report.
    if (SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, g_ev, g_ev) >= PENDING_MAX) return;
    SDL_Event e{};
    e.type = g_ev;
    e.user.code = percent;
    e.user.data1 = text ? strdup(text) : nullptr;
    if (SDL_PushEvent(&e) != 1) free(e.user.data1);
}

void upd_win_post_done() {
    SDL_Event e{};
    e.type = g_ev + 1;
    SDL_PushEvent(&e);
}

bool upd_win_closing() { return g_closing.load(); }

void upd_win_close() { close_request(); }

int upd_win_message(const char* text) {
    const UpdSeam* seam = upd_seam_now();
    if ((W.window || display_named()) &&
        (seam && seam->box ? seam->box(CAPTION, text)
                           : SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, CAPTION, text, W.window)) == 0)
        return 0;
    fprintf(stderr, "KEZ Vantor Updater: %s\n", text);
    return -1;
}

void upd_win_view(UpdWinView* v) {
    *v = {W.notes, W.status, W.percent, W.bar, W.top, (int)W.lines.size(), visible(), W.closing, W.done};
}

int upd_win_read(std::vector<uint32_t>* argb) {
    if (!W.r) return -1;
    draw();
    argb->assign((size_t)UPD_WIN_W * UPD_WIN_H, 0);
    const int rc = SDL_RenderReadPixels(W.r, nullptr, SDL_PIXELFORMAT_ARGB8888, argb->data(), UPD_WIN_W * 4);
    SDL_RenderPresent(W.r);
    W.dirty = false;
    return rc;
}

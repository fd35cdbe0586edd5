// The font-engine observers and the button-prompt glyphs. `lock` guards the work-buffer slots;
// `g_glyph_lock` guards the glyph pool, the tracked glyphs and every use of the glyph renderer,
// whose scratch state is shared. g_last_px is one word written without a lock. The pool and the
// replacement work buffers are guest-addressable host memory: the game reads them at their
// addresses.
#include "services/ov_font_engine.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "base/cfg.h"
#include "services/font_roboto.h"
#include "services/glyph.h"
#include "core/host.h"
#include "services/input.h"
#include "base/log.h"
#include "core/mem.h"
#include "services/ov_shared_fonts.h"
#include "platform/platform.h"

// Intercepts the game's font engine calls, changing their arguments or answering them outright,
// and draws the button prompts itself. SetScale feeds the pixel size in F.last_px, which
// AcquireGlyphmap uses to draw a prompt icon into a pool slot and to record it in F.synth.
// ov_font_tick later compares the recorded device with the active one, redraws the icons that
// differ and hands old and new pixels to the atlas patcher. The drawing goes through one shared
// canvas, so render_locked needs the glyph lock held. Prompt characters are those map_pua finds;
// other characters go on to the original engine.
FontAtlasPatch ov_font_atlas_patch = {nullptr};

// The table's empty anchor row: every link has the section.
FONT_ATLAS_PATCH({nullptr});
RT_ROWS(kez_font_atlas, FontAtlasPatch);

namespace {

// The texture cache's patcher, taken once from the rows; null when none is linked.
constexpr RtSlotName k_atlas_slots[] = {RT_SLOT(FontAtlasPatch, patch)};
RtSlotTable<FontAtlasPatch> g_atlas = {RT_SLOT_ROWS(kez_font_atlas, k_atlas_slots)};

// The test hook wins over the linked row. With neither, the result is 0, which ov_font_tick counts
// as a failed try.
int atlas_patch(const uint8_t* old_px, const uint8_t* new_px, const uint8_t* new_sdf, int w, int h, uint64_t* hint) {
    const FontAtlasPatch* rows = rt_slots_once(&g_atlas);
    const auto f = ov_font_atlas_patch.patch ? ov_font_atlas_patch.patch : rows->patch;
    return f ? f(old_px, new_px, new_sdf, w, h, hint) : 0;
}

struct WorkSlot {
    uint64_t self;  // the engine, 0 = free
    uint64_t game;  // the game's own buffer
    uint64_t host;  // the replacement, kept for reuse
    int32_t px;
};

// cur_bytes is one allocation of three w x h bitmaps: what the game holds, then the coverage and
// distance field drawn for next_dev, kept while the atlas patch is retried.
struct SynthGlyph {
    // cp, w and h together identify an entry: the same character at another size is tracked
    // separately.
    uint32_t cp;
    int32_t w, h;
    int32_t kind, arg;
    // The device whose icon cur_bytes holds; it moves on only when a patch succeeds.
    int32_t dev;
    uint8_t* cur_bytes;
    // Search hint handed to the patcher, reset to all ones when the glyph is acquired again.
    uint64_t atlas_off;
    // Failed patches since the last device change or acquisition; above 3 the entry rests until
    // the next change.
    int32_t miss_count;
    int32_t gpu_synced;
    int32_t next_dev;  // -1: nothing drawn ahead
    int32_t redraws;
};

struct Fonts {
    PlatMutex lock;
    WorkSlot work[FONT_WORK_SLOTS];
    int32_t last_px = 24;
    int32_t load_logged;
    PlatMutex glyph_lock;
    uint64_t pool;
    // Counts up without wrapping to the slot count; the slot is this modulo GLYPH_POOL_SLOTS, so
    // 64 gives slot 0 again.
    uint64_t pool_next;
    SynthGlyph synth[GLYPH_SYNTH_MAX];
    // Grows under glyph_lock and is published with release, because ov_font_tick reads it before
    // taking the lock.
    int32_t n_synth;
    // -1 matches no drawn device, so the first tick with tracked glyphs counts as a change.
    int32_t last_tick_dev = -1;
    int32_t font_set;
    GlyphCanvas canvas;
    uint8_t inside[GLYPH_CELL_MAX * GLYPH_CELL_MAX];
};
Fonts F;

// Several characters share one icon. For PK_BTN, arg is the index into the label tables of
// draw_icon; for PK_DPAD it is passed on to the d-pad or keycap drawing.
const struct {
    uint16_t cp;
    int8_t kind, arg;
} PUA[] = {
    {0xE0A0, PK_BTN, 0},  {0xE0E0, PK_BTN, 0},  {0xE0A1, PK_BTN, 1},  {0xE0E1, PK_BTN, 1},  {0xE0A2, PK_BTN, 2},
    {0xE0E2, PK_BTN, 2},  {0xE0A3, PK_BTN, 3},  {0xE0E3, PK_BTN, 3},  {0xE0C1, PK_BTN, 4},  {0xE0C4, PK_BTN, 4},
    {0xE0C2, PK_BTN, 5},  {0xE0C5, PK_BTN, 5},  {0xE0A4, PK_BTN, 6},  {0xE0B5, PK_BTN, 6},  {0xE0E4, PK_BTN, 6},
    {0xE0A5, PK_BTN, 7},  {0xE0B6, PK_BTN, 7},  {0xE0E5, PK_BTN, 7},  {0xE0A6, PK_BTN, 8},  {0xE0E6, PK_BTN, 8},
    {0xE0A7, PK_BTN, 9},  {0xE0E7, PK_BTN, 9},  {0xE0EF, PK_BTN, 10}, {0xE0F1, PK_BTN, 10}, {0xE0F0, PK_BTN, 11},
    {0xE0F2, PK_BTN, 11}, {0xE0AA, PK_DPAD, 15}, {0xE0B0, PK_DPAD, 15}, {0xE0EE, PK_DPAD, 15},
    {0xE0AB, PK_DPAD, GLYPH_UP},    {0xE0B1, PK_DPAD, GLYPH_UP},    {0xE0EA, PK_DPAD, GLYPH_UP},
    {0xE0AC, PK_DPAD, GLYPH_DOWN},  {0xE0B2, PK_DPAD, GLYPH_DOWN},  {0xE0EB, PK_DPAD, GLYPH_DOWN},
    {0xE0AD, PK_DPAD, GLYPH_LEFT},  {0xE0B3, PK_DPAD, GLYPH_LEFT},  {0xE0EC, PK_DPAD, GLYPH_LEFT},
    {0xE0AE, PK_DPAD, GLYPH_RIGHT}, {0xE0B4, PK_DPAD, GLYPH_RIGHT}, {0xE0ED, PK_DPAD, GLYPH_RIGHT},
};

uint32_t be32(const uint8_t* p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }

void put16(uint8_t* p, uint16_t v) { memcpy(p, &v, 2); }

// ---- icons ----

void draw_icon(GlyphCanvas* cv, int dev, int kind, int arg, int w, int h) {
    // The canvas still holds the previous icon, so it is cleared first; the paths below that draw
    // nothing then give a blank glyph.
    glyph_clear(cv, w);
    // The icon box is 56% of the cell height, centred: a 34 x 24 cell gets a 13.44 pixel box
    // around (17, 12).
    const float s = 0.56f * (float)h;
    const GlyphBox b{(float)w / 2.0f, (float)h / 2.0f, s, s};
    if (kind == PK_DPAD) {
        if (dev == INPUT_DEV_KEYBOARD) glyph_keycap(cv, b, nullptr, arg);
        else glyph_dpad(cv, b, arg);
        return;
    }
    if (kind != PK_BTN) return;
    // Index order in these tables: 0 to 3 face buttons, 4 and 5 stick presses, 6 and 7 shoulders,
    // 8 and 9 triggers, 10 and 11 plus and minus. The tables with ten entries rely on the cases
    // below handling 10 and 11 before indexing.
    static const char* const NINTENDO[] = {"A", "B", "X", "Y", "L", "R", "L", "R", "ZL", "ZR", "+", "-"};
    // The face letters are swapped in pairs because the icon follows the button's position: index
    // 0 is the right-hand button, A on Nintendo pads and B on Xbox pads.
    static const char* const XBOX[] = {"B", "A", "Y", "X", "LS", "RS", "LB", "RB", "LT", "RT"};
    // The null entries are not reached: indexes 0 to 3 are drawn as symbols from PS_FACE.
    static const char* const PS[] = {nullptr, nullptr, nullptr, nullptr, "L3", "R3", "L1", "R1", "L2", "R2"};
    static const int PS_FACE[] = {GLYPH_PS_CIRCLE, GLYPH_PS_CROSS, GLYPH_PS_TRIANGLE, GLYPH_PS_SQUARE};
    static const char* const KEYS[] = {"K", "J", "I", "U", nullptr, nullptr, "Q", "E", "Z", "C"};
    const bool known = arg >= 0 && arg <= 11;
    const bool tab = arg >= 6 && arg <= 9;
    switch (dev) {
    case INPUT_DEV_NINTENDO:
        if (!known) return;
        if (tab) glyph_tab(cv, b, NINTENDO[arg]);
        else glyph_round(cv, b, NINTENDO[arg]);
        return;
    case INPUT_DEV_XBOX:
        if (!known) glyph_round(cv, b, "?");
        else if (arg >= 10) glyph_menu_button(cv, b, arg == 10, 0);
        else if (tab) glyph_tab(cv, b, XBOX[arg]);
        else glyph_round(cv, b, XBOX[arg]);
        return;
    case INPUT_DEV_PLAYSTATION:
        if (!known) return;
        if (arg <= 3) glyph_ps_face(cv, b, PS_FACE[arg]);
        else if (arg >= 10) glyph_menu_button(cv, b, arg == 10, 1);
        else if (tab) glyph_tab(cv, b, PS[arg]);
        else glyph_round(cv, b, PS[arg]);
        return;
    default:  // the keyboard, with the default keys
        if (!known) glyph_keycap(cv, b, "?", 0);
        else if (arg == 4 || arg == 5) glyph_keycap(cv, b, nullptr, 15);
        else if (arg == 10) glyph_keycap_sym(cv, b, GLYPH_KEY_ENTER);
        else if (arg == 11) glyph_keycap_sym(cv, b, GLYPH_KEY_BACKSPACE);
        else glyph_keycap(cv, b, KEYS[arg], 0);
        return;
    }
}

// Under the glyph lock.
void render_locked(int dev, int kind, int arg, int w, int h, uint8_t* out_alpha, uint8_t* out_sdf) {
    if (!F.font_set) {
        glyph_font_set(font_roboto_ttf());
        F.font_set = 1;
    }
    // Outside this range the outputs stay untouched. The limit also keeps F.inside, GLYPH_CELL_MAX
    // squared, large enough.
    if (w < 1 || h < 1 || w > GLYPH_CELL_MAX || h > GLYPH_CELL_MAX) return;
    GlyphCanvas* cv = &F.canvas;
    draw_icon(cv, dev, kind, arg, w, h);
    const int n = cv->size;
    // Keeps a border of two empty pixels: in a cell 34 wide, only x from 2 to 31 can be covered.
    auto inner = [&](int x, int y) { return x >= 2 && x < w - 2 && y >= 2 && y < h - 2; };
    // The canvas has one side length for both axes, while the cell may be wider or taller; pixels
    // beyond it read as 0.
    auto body = [&](int x, int y) { return y < n && x < n ? cv->body[y * n + x] : 0.0f; };
    auto mark = [&](int x, int y) { return y < n && x < n ? cv->mark[y * n + x] : 0.0f; };
    if (out_alpha)
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // The label is cut out of the body: full body without mark gives 255, full body
                // under a full mark gives 0, and a mark of 0.25 gives 191.
                float v = inner(x, y) ? std::round(body(x, y) * (1.0f - mark(x, y)) * 255.0f) : 0.0f;
                out_alpha[y * w + x] = (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
            }
    if (!out_sdf) return;
    uint8_t* in = F.inside;
    // The whole mask has to be finished before the distance pass, which looks up to six rows
    // ahead.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) in[y * w + x] = inner(x, y) && body(x, y) >= 0.5f;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint8_t me = in[y * w + x];
            const float ba = inner(x, y) ? body(x, y) : 0.0f;
            // Squared distance to the nearest pixel on the other side of the edge. 49 is the cap
            // when the window of six pixels each way has none closer; it leads to 6.5, which ends
            // as 255 inside and 0 outside.
            int d2 = 49;
            const int y0 = y < 6 ? 0 : y - 6, y1 = y + 6 >= h ? h - 1 : y + 6;
            const int x0 = x < 6 ? 0 : x - 6, x1 = x + 6 >= w ? w - 1 : x + 6;
            for (int yy = y0; yy <= y1; ++yy) {
                const int dy2 = (yy - y) * (yy - y);
                if (dy2 >= d2) continue;
                const uint8_t* row = in + yy * w;
                for (int xx = x0; xx <= x1; ++xx) {
                    const int q = dy2 + (xx - x) * (xx - x);
                    if (q < d2 && row[xx] != me) d2 = q;
                }
            }
            const bool inside_px = me != 0;
            // The edge runs between two pixel centres, so a direct neighbour on the other side (d2
            // = 1) is 0.5 away.
            float dist = std::sqrt((float)d2) - 0.5f;
            if (dist < 0) dist = 0;
            // Next to the edge, coverage places it more finely than whole pixels can; farther away
            // the sign comes from the mask.
            const float sgn = dist < 1.0f ? ba - 0.5f : (inside_px ? dist : -dist);
            // The edge itself is 196, with a steeper slope outside than inside. Beside the edge,
            // coverage 1.0 gives 0.5 * 30 + 196 = 211 and coverage 0.25 gives -0.25 * 52 + 196 =
            // 183.
            float v = sgn >= 0 ? sgn * 30.0f + 196.0f : sgn * 52.0f + 196.0f;
            v = v < 0 ? 0 : v > 255 ? 255 : v;
            const float m = mark(x, y);
            // The label is pulled down to 145, below the edge value, so it reads as outside the
            // body. Half a mark on 211 gives 178; values already at or below 145 are not raised.
            if (m > 0 && v > 145.0f) v = (1.0f - m) * v + m * 145.0f;
            // The cast truncates, so adding one half rounds to nearest.
            v += 0.5f;
            out_sdf[y * w + x] = (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
        }
}

// ---- observers ----

void obs_font_initialize(Cpu* c) {
    const uint64_t engine = c->x[0], buffer = c->x[1];
    const uint32_t size = (uint32_t)c->x[2];
    if (size >= FONT_WORK_SIZE) {
        rt_original(c);
        return;
    }
    plat_mutex_lock(&F.lock);
    WorkSlot* slot = nullptr;
    // Slots fill in order and self is not cleared again, so an engine initialized a second time
    // meets its own slot before a free one and reuses that host memory.
    for (WorkSlot& w : F.work)
        if (!slot && (w.self == 0 || w.self == engine)) slot = &w;
    if (!slot) {
        plat_mutex_unlock(&F.lock);
        rt_log("[RED] font: more than %d font engines with a small work buffer: this one keeps the game's",
               FONT_WORK_SLOTS);
        rt_original(c);
        return;
    }
    if (!slot->host) {
        slot->host = mem_host_alloc(FONT_WORK_SIZE, 4096);
        if (!slot->host) rt_fatal("font: no host memory for a font engine's work buffer");
    }
    slot->self = engine;
    slot->game = buffer;
    c->x[1] = slot->host;
    c->x[2] = FONT_WORK_SIZE;
    // Released before the original runs, so the lock is not held across the engine's code.
    plat_mutex_unlock(&F.lock);
    rt_log("font: engine %#llx: work buffer of %u bytes replaced by %u bytes of host memory",
           (unsigned long long)engine, size, FONT_WORK_SIZE);
    rt_original(c);
}

// Gives the game back the pointer it passed to Initialize, so the host replacement does not show
// through.
void obs_font_work_buffer(Cpu* c) {
    plat_mutex_lock(&F.lock);
    uint64_t game = 0;
    bool replaced = false;
    for (const WorkSlot& w : F.work)
        if (w.self && w.self == c->x[0]) {
            replaced = true;
            game = w.game;
        }
    plat_mutex_unlock(&F.lock);
    if (replaced) ret_x(c, game);
    else rt_original(c);
}

void obs_font_load(Cpu* c) {
    const uint64_t d = c->x[2];
    // Twelve bytes cover both words tested below: the first one and the font signature at offset
    // 8.
    if (d && mem_guest_readable(d, 12)) {
        const uint8_t* p = (const uint8_t*)(uintptr_t)d;
        const uint32_t sig = be32(p + 8);
        if (be32(p) == ov_bfttf_constant() && (sig == FONT_SIG_TTF || sig == FONT_SIG_OTTO)) {
            // Only the pointer moves, by the 8 header bytes; the original then finds the signature
            // at its start.
            c->x[2] = d + 8;
            if (!__atomic_exchange_n(&F.load_logged, 1, __ATOMIC_RELAXED))
                rt_log("font: LoadFont got a BFTTF file start: given the font after its header");
        }
    }
    rt_original(c);
}

void obs_set_scale(Cpu* c) {
    const uint32_t v = (uint32_t)c->x[1];
    // The scale is 16.16 fixed point: 0x180000 is 24 pixels. Whole sizes from 8 to 128 are
    // accepted; other values leave the last size, and the original gets them all the same.
    if (v >= 0x80000 && v <= 0x80FFFF) __atomic_store_n(&F.last_px, (int32_t)(v >> 16), __ATOMIC_RELAXED);
    rt_original(c);
}

// Prompt characters are reported as present whatever the loaded font holds, so that the game goes
// on to acquire them.
void obs_check_glyph(Cpu* c) {
    int32_t kind, arg;
    if (map_pua((uint32_t)c->x[1], &kind, &arg)) ret_x(c, 1);
    else rt_original(c);
}

// Builds the glyph in the pool and returns its address without calling the engine. The bitmap
// follows a header of GLYPH_HEADER bytes.
void obs_acquire_glyph(Cpu* c) {
    const uint32_t cp = (uint32_t)c->x[1];
    const uint16_t f = (uint16_t)c->x[2];
    int32_t kind, arg;
    if (!map_pua(cp, &kind, &arg)) {
        rt_original(c);
        return;
    }
    plat_mutex_lock(&F.glyph_lock);
    if (!F.pool) {
        F.pool = mem_host_alloc(GLYPH_POOL_SIZE, 4096);
        if (!F.pool) rt_fatal("font: out of memory for button glyph pool");
    }
    // The oldest slot is overwritten, so a returned glyph keeps its contents for the next 63
    // prompt acquisitions.
    uint8_t* slot = (uint8_t*)(uintptr_t)(F.pool + (F.pool_next % GLYPH_POOL_SLOTS) * GLYPH_SLOT_SIZE);
    F.pool_next++;
    int h = __atomic_load_n(&F.last_px, __ATOMIC_RELAXED);
    if (h < 16) h = 24;
    // The cell is 10 wider than high, so 118 is the greatest height that stays within
    // GLYPH_CELL_MAX; a larger one would make render_locked draw nothing.
    if (h > 118) h = 118;
    const int w = h + 10;
    const int dev = active_icon_device();
    uint8_t* bitmap = slot + GLYPH_HEADER;
    render_locked(dev, kind, arg, w, h, bitmap, nullptr);
    SynthGlyph* e = nullptr;
    for (int i = 0; i < F.n_synth; ++i)
        if (F.synth[i].cp == cp && F.synth[i].w == w && F.synth[i].h == h) e = &F.synth[i];
    // With the table full or no memory the game still gets its glyph; it just is not redrawn when
    // the device changes.
    if (!e && F.n_synth < GLYPH_SYNTH_MAX) {
        uint8_t* copy = (uint8_t*)malloc((size_t)(3 * w * h));
        if (copy) {
            e = &F.synth[F.n_synth];
            *e = SynthGlyph{cp, w, h, 0, 0, 0, copy, 0, 0, 0, -1, 0};
            // The entry is filled before the count is raised.
            __atomic_store_n(&F.n_synth, F.n_synth + 1, __ATOMIC_RELEASE);
        }
    }
    // A repeated acquisition starts the entry afresh, since the game has just been given the
    // current device's icon.
    if (e) {
        memcpy(e->cur_bytes, bitmap, (size_t)(w * h));
        e->kind = kind;
        e->arg = arg;
        e->dev = dev;
        e->atlas_off = ~0ull;
        e->miss_count = 0;
        e->gpu_synced = 0;
        e->next_dev = -1;
    }
    memset(slot, 0, GLYPH_HEADER);
    // Header and bitmap together: a 34 x 24 cell gives 816 + 40 = 856.
    const uint32_t total = (uint32_t)(w * h + GLYPH_HEADER);
    memcpy(slot + 8, &total, 4);
    put16(slot + 12, (uint16_t)(int16_t)-10);
    // 79% of the height, rounded down: 24 gives 18.
    put16(slot + 14, (uint16_t)(h * 79 / 100));
    for (int at : {16, 22, 28, 32}) put16(slot + at, (uint16_t)w);
    put16(slot + 30, (uint16_t)h);
    put16(slot + 36, 8);
    put16(slot + 38, f);
    plat_mutex_unlock(&F.glyph_lock);
    ret_x(c, (uint64_t)(uintptr_t)slot);
}

// Pool glyphs were not allocated by the engine, so they must not reach its release; other pointers
// do.
void obs_release_glyph(Cpu* c) {
    const uint64_t g = c->x[1];
    plat_mutex_lock(&F.glyph_lock);
    const uint64_t pool = F.pool;
    plat_mutex_unlock(&F.glyph_lock);
    if (pool && g >= pool && g < pool + GLYPH_POOL_SIZE) return;  // pool slots are reused in turn
    rt_original(c);
}

}  // namespace

// On no match, kind and arg are left unwritten.
int map_pua(uint32_t cp, int32_t* kind, int32_t* arg) {
    for (const auto& e : PUA)
        if (e.cp == cp) {
            *kind = e.kind;
            *arg = e.arg;
            return 1;
        }
    return 0;
}

// The setting has to match one of these words exactly; any other value follows the last-used
// device.
int active_icon_device() {
    const char* v = cfg_word("KEZ_BUTTON_ICONS");
    if (strcmp(v, "nintendo") == 0) return INPUT_DEV_NINTENDO;
    if (strcmp(v, "xbox") == 0) return INPUT_DEV_XBOX;
    if (strcmp(v, "playstation") == 0) return INPUT_DEV_PLAYSTATION;
    if (strcmp(v, "keyboard") == 0) return INPUT_DEV_KEYBOARD;
    return input_last_device();
}

void render_button_bytes(int dev, int kind, int arg, int w, int h, uint8_t* out_alpha, uint8_t* out_sdf) {
    plat_mutex_lock(&F.glyph_lock);
    render_locked(dev, kind, arg, w, h, out_alpha, out_sdf);
    plat_mutex_unlock(&F.glyph_lock);
}

void ov_font_tick() {
    // Keeps the frequent call cheap: no lock is taken until a prompt has been handed out.
    if (__atomic_load_n(&F.n_synth, __ATOMIC_ACQUIRE) == 0) return;
    const int dev = active_icon_device();
    plat_mutex_lock(&F.glyph_lock);
    const bool changed = dev != F.last_tick_dev;
    if (changed) {
        rt_log("font: icon device %d -> %d (tracked=%d)", F.last_tick_dev, dev, F.n_synth);
        F.last_tick_dev = dev;
    }
    for (int i = 0; i < F.n_synth; ++i) {
        SynthGlyph& e = F.synth[i];
        if (e.dev == dev) continue;
        // A device change gives the entry new tries. Without one, misses 0 to 3 still try, so a
        // glyph that is not found is tried four times in all.
        if (changed) e.miss_count = 0;
        else if (e.miss_count > 3) continue;
        // Drawn once per change; the tries after a failed patch only patch again.
        const size_t n = (size_t)(e.w * e.h);
        uint8_t *px = e.cur_bytes + n, *sdf = e.cur_bytes + 2 * n;
        // A retry, or a return to the device already drawn ahead, uses the stored bitmaps again.
        if (e.next_dev != dev) {
            render_locked(dev, e.kind, e.arg, e.w, e.h, px, sdf);
            e.next_dev = dev;
            e.redraws++;
        }
        // The patcher runs with the glyph lock held. It finds the glyph by its old pixels, so
        // cur_bytes changes only after success; otherwise the next try would search for pixels the
        // atlas does not hold.
        if (atlas_patch(e.cur_bytes, px, sdf, e.w, e.h, &e.atlas_off)) {
            memcpy(e.cur_bytes, px, n);
            e.dev = dev;
            e.gpu_synced = 1;
            e.miss_count = 0;
        } else {
            e.miss_count++;
        }
    }
    plat_mutex_unlock(&F.glyph_lock);
}

uint64_t ov_font_pool() {
    plat_mutex_lock(&F.glyph_lock);
    const uint64_t p = F.pool;
    plat_mutex_unlock(&F.glyph_lock);
    return p;
}

int ov_font_last_px() { return __atomic_load_n(&F.last_px, __ATOMIC_RELAXED); }

// Skips the range check of obs_set_scale; obs_acquire_glyph still limits the size when it draws.
void ov_font_set_px(int px) { __atomic_store_n(&F.last_px, px, __ATOMIC_RELAXED); }

// Copies at most max entries under the lock and returns how many were written.
int ov_font_tracked(FontTracked* out, int max) {
    plat_mutex_lock(&F.glyph_lock);
    const int n = F.n_synth < max ? F.n_synth : max;
    for (int i = 0; i < n; ++i) {
        const SynthGlyph& e = F.synth[i];
        out[i] = FontTracked{e.cp, e.w, e.h, e.kind, e.arg, e.dev, e.atlas_off, e.miss_count, e.gpu_synced, e.redraws};
    }
    plat_mutex_unlock(&F.glyph_lock);
    return n;
}

// These are member functions, so x0 is the engine and the parameters in each mangled name start at
// x1.
RT_OBSERVER("_ZN2nn6fontll18ScalableFontEngine10InitializeEPvj", obs_font_initialize);
RT_OBSERVER("_ZN2nn6fontll18ScalableFontEngine22GetPointerToWorkBufferEv", obs_font_work_buffer);
RT_OBSERVER("_ZN2nn6fontll18ScalableFontEngine8LoadFontEPcPKvjj", obs_font_load);
RT_OBSERVER("_ZN2nn6fontll18ScalableFontEngine8SetScaleEiiii", obs_set_scale);
RT_OBSERVER("_ZN2nn6fontll18ScalableFontEngine15CheckGlyphExistEj", obs_check_glyph);
RT_OBSERVER("_ZN2nn6fontll18ScalableFontEngine15AcquireGlyphmapEjt", obs_acquire_glyph);
RT_OBSERVER("_ZN2nn6fontll18ScalableFontEngine13ReleasesGlyphEPv", obs_release_glyph);

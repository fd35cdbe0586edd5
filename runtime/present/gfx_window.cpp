// The game window on SDL2 (X11 on Linux, Win32 on Windows).
//
// Threads: the "window" thread owns SDL's video. It starts it (under plat_sdl_lock, which every
// SDL subsystem start and stop and every SDL hint change of the program takes), answers the
// display's height, then waits for the first wsys_open, creates the window and runs the event loop
// for the rest of the process. Every SDL video call and every change of the window is made there.
// Other threads reach it only by pushing requests (one registered SDL event type; the request's
// code says which) and by reading single words that the thread writes: ready, the window's id and
// X handles (written once before ready is published), client and monitor size, minimised, focus,
// DPI, refresh rate, the desktop height. `lock` and `cv` guard the start-up handshake (video,
// asked, opened) only. Requests pushed before the window exists are dropped, as messages to a
// window that does not exist would be. The thread is never joined; closing the window ends the
// process from it.
#include "present/gfx_window.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/cfg.h"
#include "nvn/diag.h"
#include "nvn/gfx_vsync.h"
#include "present/vk_swapchain.h"
#include "base/hooks.h"
#include "services/input.h"
#include "services/input_script.h"
#include "base/log.h"
#include "base/rt.h"
#include "services/ov_system.h"
#include "platform/platform.h"
#include "gpu/device/vk_device.h"
#include "gpu/replay/vk_dump.h"
#include "present/vk_present.h"
// Last: from here on SDL's function names stand for the loaded table's entries.
#include "platform/sdl_lib.h"

// The window-event handlers the layers above add; one empty row, so that the section exists in
// every link.
RT_ROWS(kez_window_event, GfxWindowEvents);
GFX_WINDOW_EVENTS({0, nullptr});

namespace {

// Request codes: the window messages of the design they stand in for.
enum : int32_t {
    REQ_APPLY = 1,     // the settings changed
    REQ_MODE = 2,      // enter the configured borderless or fullscreen mode
    REQ_TITLE = 20,    // show the stored frame rate
    REQ_CLOSE = 100,   // close as the close button would
    REQ_SURFACE = 101, // make a Vulkan surface (data1: SurfaceReq)
    REQ_SYNC = 102,    // answer once everything before is handled (data1: PlatEvent)
    REQ_CLIPBOARD = 103,  // put a text on the clipboard (data1: ClipReq)
};

// Shared by the asker, who stops waiting after a bounded time, and the window thread: the last of
// the two to let go frees it.
struct ClipReq {
    int32_t refs;
    int32_t result;
    PlatEvent done;
    char text[1];
};

void clip_release(ClipReq* r) {
    if (__atomic_sub_fetch(&r->refs, 1, __ATOMIC_ACQ_REL) == 0) free(r);
}

struct SurfaceReq {
    VkInstance instance;
    VkSurfaceKHR surface;
    PlatEvent done;
};

int default_restart(const char* const* extra) { return plat_restart(extra); }

struct Win {
    PlatOnce once;
    PlatMutex lock;  // the handshake below
    PlatCond cv;
    int video;       // 0 starting, 1 up, -1 failed
    int asked;       // a wsys_open came
    int opened;      // 0 not yet, 1 the window exists, -1 it could not be made
    char why[512];   // why it could not be made, written before `opened` or `video` says so

    // Published words. ev_type is set before `video`, win_id and xs before `ready`, and fixed.
    int32_t ready;         // 1 once the window exists
    uint32_t ev_type;      // the request event type
    uint32_t win_id;
    PlatWsys xs;
    int32_t desktop_h;
    int32_t dpi = 96;
    int32_t minimized;
    int32_t mode;          // GFX_WINDOWED, GFX_BORDERLESS or GFX_FULLSCREEN
    int32_t restart;
    int32_t fps_x10, ms_x10;
    uint64_t client;       // w << 32 | h
    uint64_t monitor;      // w << 32 | h

    uint32_t thread;       // the window thread's id, set before the window is made
    int32_t lost;          // the window or its X server is gone

    // The window thread's own.
    SDL_Window* win;
    int background;
    int fs_pending;
    int windowed_w, windowed_h;  // the client size to return to from borderless or fullscreen
    char applied_size[32];
    int applied_mode;
    int rate_known;
    uint64_t rate_key;     // the CRTC (or display) last measured
    int awake = -1;

    GfxWindowSeams seams = {cfg_save, default_restart, nullptr};
};
Win W;

int is_ready() { return __atomic_load_n(&W.ready, __ATOMIC_ACQUIRE); }

uint64_t pack(int w, int h) { return (uint64_t)(uint32_t)w << 32 | (uint32_t)h; }

void unpack(uint64_t v, int* w, int* h) {
    if (w) *w = (int)(v >> 32);
    if (h) *h = (int)(uint32_t)v;
}

// Only once the window exists (or on the window thread).
int push(int32_t code, void* data) {
    SDL_Event e;
    memset(&e, 0, sizeof e);
    e.type = W.ev_type;
    e.user.windowID = W.win_id;
    e.user.code = code;
    e.user.data1 = data;
    return SDL_PushEvent(&e) == 1;
}

// Tenths of a value for the title, rounded; 0 for what does not fit (or NaN).
int32_t tenths(double v) {
    const double t = v * 10 + 0.5;
    return t >= 0 && t < 2e9 ? (int32_t)t : 0;
}

// ---- on the window thread ----

int display_of_window() {
    const int d = SDL_GetWindowDisplayIndex(W.win);
    return d >= 0 ? d : 0;
}

// The client size that fits the work area of display d less the window's frame, aspect kept.
void fit(int cw, int ch, int d, int* w, int* h) {
    *w = cw;
    *h = ch;
    SDL_Rect r;
    if (SDL_GetDisplayUsableBounds(d, &r) != 0) return;
    int top = 0, left = 0, bottom = 0, right = 0;
    if (W.win && SDL_GetWindowBordersSize(W.win, &top, &left, &bottom, &right) != 0) top = left = bottom = right = 0;
    const int aw = r.w - left - right, ah = r.h - top - bottom;
    if (aw < 1 || ah < 1 || (cw <= aw && ch <= ah)) return;
    const double k = std::min((double)aw / cw, (double)ah / ch);
    *w = (int)(cw * k);
    *h = (int)(ch * k);
    rt_log("gfx: window %dx%d does not fit the monitor's work area: %dx%d", cw, ch, *w, *h);
}

unsigned read_dpi() {
    float h = 0;
    if (SDL_GetDisplayDPI(display_of_window(), nullptr, &h, nullptr) == 0 && h >= 1 && h < 10000)
        return (unsigned)(h + 0.5f);
    return 96;
}

void dpi_update() {
    const unsigned dpi = read_dpi();
    if (__atomic_exchange_n(&W.dpi, (int32_t)dpi, __ATOMIC_RELAXED) != (int32_t)dpi)
        rt_log("gfx: window DPI %u (%u%%)", dpi, dpi * 100 / 96);
}

void store_client() {
    int w = 0, h = 0;
    SDL_Vulkan_GetDrawableSize(W.win, &w, &h);
    __atomic_store_n(&W.client, pack(w, h), __ATOMIC_RELAXED);
}

void store_monitor() {
    SDL_Rect r;
    if (SDL_GetDisplayBounds(display_of_window(), &r) != 0 && SDL_GetDisplayBounds(0, &r) != 0) r.w = r.h = 0;
    __atomic_store_n(&W.monitor, pack(r.w, r.h), __ATOMIC_RELAXED);
}

void store_desktop_height() {
    SDL_DisplayMode m;
    const int h = SDL_GetDesktopDisplayMode(0, &m) == 0 && m.h > 0 ? m.h : 0;
    __atomic_store_n(&W.desktop_h, h, __ATOMIC_RELAXED);
}

// The system and the display stay awake while the window is not minimised.
void keep_awake(int on) {
    if (on == W.awake) return;
    W.awake = on;
    if (on)
        SDL_DisableScreenSaver();
    else
        SDL_EnableScreenSaver();
}

// The refresh rate of the CRTC that shows the window, else SDL's rate of its display, else 0.
// Unless forced, nothing when the window is on the same CRTC (display) as last time.
void refresh_update(int force) {
    uint64_t crtc;
    uint32_t mhz;
    const uint64_t key =
        plat_wsys_refresh(&W.xs, &crtc, &mhz) ? crtc : 1ull << 63 | (uint32_t)SDL_GetWindowDisplayIndex(W.win);
    if (!force && W.rate_known && key == W.rate_key) return;
    W.rate_known = 1;
    W.rate_key = key;
    double hz = mhz / 1000.0;
    SDL_DisplayMode m;
    if (!mhz && SDL_GetCurrentDisplayMode(display_of_window(), &m) == 0 && m.refresh_rate > 1) hz = m.refresh_rate;
    gfx_window_set_refresh(hz);
}

// The mode is the window's own record: without a window manager SDL's flags do not follow all
// of it (the on-top state).
int windowed() { return W.mode == GFX_WINDOWED; }

// The window's client area covers the monitor that holds it, to the pixel.
int covers_monitor() {
    int x, y, w, h;
    SDL_Rect r;
    return plat_wsys_geometry(&W.xs, &x, &y, &w, &h) && SDL_GetDisplayBounds(display_of_window(), &r) == 0 &&
           x == r.x && y == r.y && w == r.w && h == r.h;
}

// SDL's borderless request is carried out by the window manager in its own time (up to 2 s are
// waited for here); without one nothing carries it out. The reason it did not, or null.
const char* did_not_cover() {
    plat_wsys_sync(&W.xs);
    const int wm = plat_wsys_wm_running(&W.xs);
    const uint64_t until = plat_now_ns() + 2'000'000'000ull;
    while (!covers_monitor()) {
        if (!wm) return "no window manager runs to carry it out";
        if (plat_now_ns() > until) return "the window manager did not carry it out";
        plat_sleep_ns(5'000'000);
        plat_wsys_sync(&W.xs);
    }
    return nullptr;
}

// Borderless and fullscreen cover the window's monitor at its desktop mode (the display mode never
// changes); fullscreen also stays on top. The windowed size is kept for the return: the window
// manager would give back the size from before, not one the settings chose meanwhile. A window
// that did not come to cover its monitor stays windowed, with a line. 1 when the mode is `mode`.
int set_window_mode(int mode) {
    if (mode == GFX_WINDOWED) {
        if (windowed()) return 1;
        SDL_SetWindowFullscreen(W.win, 0);
        SDL_SetWindowAlwaysOnTop(W.win, SDL_FALSE);
        SDL_SetWindowSize(W.win, W.windowed_w, W.windowed_h);
    } else {
        if (windowed()) {
            SDL_GetWindowSize(W.win, &W.windowed_w, &W.windowed_h);
            if (SDL_SetWindowFullscreen(W.win, SDL_WINDOW_FULLSCREEN_DESKTOP) != 0) {
                rt_log("gfx: the window could not cover its monitor (%s)", SDL_GetError());
                return 0;
            }
            if (const char* why = did_not_cover()) {
                SDL_SetWindowFullscreen(W.win, 0);
                SDL_SetWindowSize(W.win, W.windowed_w, W.windowed_h);
                rt_log("gfx: the window did not come to cover its monitor (%s): it stays windowed", why);
                return 0;
            }
        }
        SDL_SetWindowAlwaysOnTop(W.win, mode == GFX_FULLSCREEN ? SDL_TRUE : SDL_FALSE);
    }
    __atomic_store_n(&W.mode, mode, __ATOMIC_RELAXED);
    return 1;
}

int set_window_mode_quiet_cursor(int mode) {
    input_cursor_suspend(1);
    const int done = set_window_mode(mode);
    input_cursor_suspend(0);
    return done;
}

// At the window's start: what the settings say now is what the window shows (or, for a mode, waits
// to show at the first focus).
void note_applied() {
    snprintf(W.applied_size, sizeof W.applied_size, "%s", cfg_word("KEZ_WINDOW_SIZE"));
    W.applied_mode = gfx_cfg_window_mode();
}

// The settings say the mode the window has (F11's switch, or a switch that did not take), and are
// saved: a mode the window could not take never reaches the file. A mode the environment fixes
// is its own. The size is left to its own request: noting it here would take a size the menu set
// meanwhile for applied.
void store_mode() {
    if (!cfg_from_env("KEZ_WINDOW_MODE") && !cfg_from_env("KEZ_FULLSCREEN")) {
        const int now_windowed = windowed();
        cfg_set("KEZ_FULLSCREEN", now_windowed ? "0" : "1");
        cfg_set("KEZ_WINDOW_MODE", now_windowed ? "windowed" : "borderless");
        W.seams.settings_save();
    }
    W.applied_mode = gfx_cfg_window_mode();
}

// Re-applies what moved since the last time: the size (for a borderless or fullscreen window only
// the size it returns to) and the mode.
void apply_settings() {
    char size[32];
    snprintf(size, sizeof size, "%s", cfg_word("KEZ_WINDOW_SIZE"));
    const int mode = gfx_cfg_window_mode();
    const int size_moved = strcmp(size, W.applied_size) != 0, mode_moved = mode != W.applied_mode;
    // What was read is what gets applied: a change made meanwhile comes with its own request.
    snprintf(W.applied_size, sizeof W.applied_size, "%s", size);
    W.applied_mode = mode;
    if (size_moved) {
        int cw, ch, w, h, now_w, now_h;
        gfx_cfg_window_size(&cw, &ch);
        fit(cw, ch, display_of_window(), &w, &h);
        SDL_GetWindowSize(W.win, &now_w, &now_h);
        if (!windowed()) {
            W.windowed_w = w;  // for the return to windowed
            W.windowed_h = h;
        } else if (now_w != w || now_h != h) {
            if (SDL_GetWindowFlags(W.win) & SDL_WINDOW_MAXIMIZED) SDL_RestoreWindow(W.win);
            SDL_SetWindowSize(W.win, w, h);
        }
    }
    if (mode_moved && !set_window_mode_quiet_cursor(mode)) store_mode();
}

// F11: windowed and borderless in turn, remembered in the settings file; a switch that did not
// take leaves the saved mode as it was.
void toggle_fullscreen() {
    if (set_window_mode_quiet_cursor(windowed() ? GFX_BORDERLESS : GFX_WINDOWED)) store_mode();
}

void key_down(const SDL_KeyboardEvent& k) {
    if (k.repeat) return;  // a held key acts once
    const SDL_Scancode sc = k.keysym.scancode;
    const int alt = (k.keysym.mod & KMOD_ALT) || (SDL_GetModState() & KMOD_ALT);
    if (sc == SDL_SCANCODE_F4 && alt) {
        push(REQ_CLOSE, nullptr);
        return;
    }
    if (alt) return;  // F11 and F12 act without Alt only
    if (sc == SDL_SCANCODE_F12) {
        vk_dump_request();
        diag_watch_key();
    } else if (sc == SDL_SCANCODE_F11) {
        toggle_fullscreen();
    }
}

// The stored frame rate, or while the window is minimised (and shows no pictures) that.
void show_title() {
    if (__atomic_load_n(&W.minimized, __ATOMIC_RELAXED)) {
        SDL_SetWindowTitle(W.win, "KEZ Vantor - minimised");
        return;
    }
    const long f = __atomic_load_n(&W.fps_x10, __ATOMIC_RELAXED);
    const long m = __atomic_load_n(&W.ms_x10, __ATOMIC_RELAXED);
    char title[128];
    snprintf(title, sizeof title, "KEZ Vantor - %ld.%ld fps (%ld.%ld ms)", f / 10, f % 10, m / 10, m % 10);
    SDL_SetWindowTitle(W.win, title);
}

void window_event(const SDL_WindowEvent& we) {
    switch (we.event) {
        case SDL_WINDOWEVENT_SIZE_CHANGED:
            store_client();
            if (!__atomic_load_n(&W.minimized, __ATOMIC_RELAXED)) {
                keep_awake(1);
                gfx_window_mark_dirty();
            }
            refresh_update(0);
            break;
        case SDL_WINDOWEVENT_MINIMIZED:
            __atomic_store_n(&W.minimized, 1, __ATOMIC_RELAXED);
            keep_awake(0);
            show_title();
            break;
        case SDL_WINDOWEVENT_RESTORED:
        case SDL_WINDOWEVENT_MAXIMIZED:
            __atomic_store_n(&W.minimized, 0, __ATOMIC_RELAXED);
            keep_awake(1);
            show_title();  // the last second's figures until the next
            store_client();
            gfx_window_mark_dirty();
            refresh_update(0);
            break;
        case SDL_WINDOWEVENT_MOVED:
            store_monitor();
            refresh_update(0);
            break;
        case SDL_WINDOWEVENT_DISPLAY_CHANGED:
            dpi_update();
            store_monitor();
            refresh_update(0);
            break;
        case SDL_WINDOWEVENT_CLOSE:
            gfx_window_closed();  // does not return
        case SDL_WINDOWEVENT_FOCUS_GAINED:
            gfx_window_focus_changed(1);
            if (W.fs_pending) {
                W.fs_pending = 0;
                push(REQ_MODE, nullptr);
            }
            break;
        case SDL_WINDOWEVENT_FOCUS_LOST:
            gfx_window_focus_changed(0);
            break;
        default:
            break;
    }
}

void request(int32_t code, void* data) {
    switch (code) {
        case REQ_APPLY:
            apply_settings();
            break;
        case REQ_MODE: {
            // A mode the settings file asked for and the window could not take is stored as the mode
            // the window has, as the menu's and F11's switches store theirs: no later start asks again.
            // One the launcher asks for is its own, and leaves the file alone.
            const int mode = gfx_cfg_window_mode();
            const bool settings_ask = strcmp(cfg_word("KEZ_WINDOW_MODE"), "windowed") != 0 || cfg_on("KEZ_FULLSCREEN");
            if (mode != GFX_WINDOWED && windowed() && !set_window_mode_quiet_cursor(mode) && settings_ask) store_mode();
            break;
        }
        case REQ_TITLE:
            show_title();
            break;
        case REQ_CLOSE:
            gfx_window_closed();  // does not return
        case REQ_SURFACE: {
            SurfaceReq* r = (SurfaceReq*)data;
            const int res = plat_wsys_vk_surface(&W.xs, r->instance, &r->surface);
            if (res != 0) {
                rt_log("gfx: %s failed (%d)", PLAT_NAME("vkCreateWin32SurfaceKHR", "vkCreateXlibSurfaceKHR"), res);
                r->surface = nullptr;
            }
            plat_event_set(&r->done);
            break;
        }
        case REQ_SYNC:
            plat_wsys_sync(&W.xs);
            plat_event_set((PlatEvent*)data);
            break;
        case REQ_CLIPBOARD: {
            ClipReq* r = (ClipReq*)data;
            __atomic_store_n(&r->result, SDL_SetClipboardText(r->text) == 0 ? 1 : 0, __ATOMIC_RELEASE);
            plat_event_set(&r->done);
            clip_release(r);
            break;
        }
        default:
            break;
    }
}

// The handlers of the layers above (the menu), in their rows' order; empty rows skipped.
constexpr int MAX_HANDLERS = 8;
struct Handlers {
    PlatOnce once;
    GfxWindowEvents* row[MAX_HANDLERS];
    int n;
};
Handlers H;

void handlers_build(void*) {
    H.n = rt_rows_sorted(
        __start_kez_window_event, __stop_kez_window_event, [](const GfxWindowEvents& r) { return r.event != nullptr; },
        H.row, MAX_HANDLERS);
    if (H.n < 0) rt_fatal("gfx: more than %d window event handlers", MAX_HANDLERS);
}

// The input code notes keys, buttons and focus loss first, then the handlers see every event; any
// may consume it.
int offered(const SDL_Event* e) {
    uint32_t msg = 0;
    uint64_t wparam = 0;
    switch (e->type) {
        case SDL_KEYDOWN:
        case SDL_KEYUP:
            msg = e->type == SDL_KEYDOWN ? INPUT_MSG_KEY_DOWN : INPUT_MSG_KEY_UP;
            wparam = (uint64_t)e->key.keysym.scancode;
            break;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP:
            msg = e->type == SDL_MOUSEBUTTONDOWN ? INPUT_MSG_BUTTON_DOWN : INPUT_MSG_BUTTON_UP;
            wparam = e->button.button;
            break;
        case SDL_WINDOWEVENT:
            if (e->window.event == SDL_WINDOWEVENT_FOCUS_LOST) msg = INPUT_MSG_FOCUS_LOST;
            break;
        default:
            break;
    }
    int64_t result = 0;
    if (msg && input_window_msg(W.win, msg, wparam, 0, &result)) return 1;
    plat_once(&H.once, handlers_build, nullptr);
    for (int i = 0; i < H.n; i++)
        if (H.row[i]->event(e)) return 1;
    return 0;
}

// ---- a lost window or X server ----

// The close path, as if the user had closed the window: the window or its X server is gone, and
// the game cannot show another picture.
[[noreturn]] void window_lost(const char* why) {
    __atomic_store_n(&W.lost, 1, __ATOMIC_RELEASE);
    rt_log("gfx: %s", why);
    gfx_window_closed();
}

// Xlib's handlers (platform layer). An X error is not the end of the program: the first 8 are
// logged. A destroyed window comes as an event too (handle closes then).
void x_error(const PlatXError* e) {
    static int32_t logged;
    if (__atomic_add_fetch(&logged, 1, __ATOMIC_RELAXED) <= 8)
        rt_log("gfx: X error %d of request %d.%d on 0x%llx; the program goes on", e->code, e->request, e->minor,
               (unsigned long long)e->resource);
}

void x_lost() { window_lost("the connection to the X server was lost"); }

void handle(const SDL_Event* e) {
    if (e->type == W.ev_type) {
        request(e->user.code, e->user.data1);
        return;
    }
    if (e->type == SDL_SYSWMEVENT) {
        if (plat_wsys_destroyed(&W.xs, e->syswm.msg)) window_lost("the window was destroyed by another X client");
        return;
    }
    if (offered(e)) return;
    switch (e->type) {
        case SDL_WINDOWEVENT:
            window_event(e->window);
            break;
        case SDL_DISPLAYEVENT:
            store_desktop_height();
            store_monitor();
            dpi_update();
            refresh_update(1);
            break;
        case SDL_KEYDOWN:
            key_down(e->key);
            break;
        default:
            break;
    }
}

// A 32 x 32 icon: a light K on slate.
void set_icon() {
    SDL_Surface* s = SDL_CreateRGBSurfaceWithFormat(0, 32, 32, 32, SDL_PIXELFORMAT_ARGB8888);
    if (!s) return;
    for (int y = 0; y < 32; y++) {
        uint32_t* row = (uint32_t*)((uint8_t*)s->pixels + y * s->pitch);
        for (int x = 0; x < 32; x++) {
            const int arm = x >= 12 && x < 26 && y >= 5 && y < 27 && std::abs((x - 12) - std::abs(y - 16)) < 2;
            const int stem = x >= 8 && x < 12 && y >= 5 && y < 27;
            row[x] = stem || arm ? 0xFFE8EEF4u : 0xFF243447u;
        }
    }
    SDL_SetWindowIcon(W.win, s);
    SDL_FreeSurface(s);
}

// The surface is made for the instance extensions gfx_window_vk_extensions names: SDL needing
// another one would leave the window without a surface later, so that stops the program now.
void check_vk_extensions() {
    unsigned n = 0;
    const char* names[16];
    if (!SDL_Vulkan_GetInstanceExtensions(W.win, &n, nullptr) || n > 16 ||
        !SDL_Vulkan_GetInstanceExtensions(W.win, &n, names)) {
        rt_log("gfx: SDL does not name the window's Vulkan instance extensions (%s)", SDL_GetError());
        return;
    }
    const char* ours[2];
    const int k = gfx_window_vk_extensions(ours, 2);
    for (unsigned i = 0; i < n; i++) {
        int known = 0;
        for (int j = 0; j < k; j++) known |= strcmp(names[i], ours[j]) == 0;
        if (!known) rt_fatal("gfx: the window needs the Vulkan instance extension %s, which the device is not made with", names[i]);
    }
}

// The window starts windowed and unfocused at the bottom of the stack; unless it is to stay in the
// background it is then raised, and the configured borderless or fullscreen mode waits for its
// first focus.
int create_window() {
    int cw, ch, w, h;
    gfx_cfg_window_size(&cw, &ch);
    fit(cw, ch, 0, &w, &h);
    W.background = cfg_num("KEZ_BACKGROUND_WINDOW", 0, INT32_MIN, INT32_MAX) != 0;
    W.win = SDL_CreateWindow("KEZ Vantor", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, w, h,
                             SDL_WINDOW_VULKAN | SDL_WINDOW_HIDDEN | SDL_WINDOW_RESIZABLE);
    if (!W.win) {
        rt_log("gfx: SDL_CreateWindow failed (%s)", SDL_GetError());
        return 0;
    }
    check_vk_extensions();
    if (!plat_wsys_of_sdl(W.win, &W.xs)) {
        rt_log("gfx: SDL_CreateWindow failed (not a %s window)", PLAT_NAME("Win32", "X11"));
        SDL_DestroyWindow(W.win);
        W.win = nullptr;
        return 0;
    }
    W.win_id = SDL_GetWindowID(W.win);
    // From now on a lost window or X server ends the program through the close path.
    plat_wsys_watch(x_error, x_lost);
    SDL_EventState(SDL_SYSWMEVENT, SDL_ENABLE);
    plat_wsys_class(&W.xs, "kez-vantor", "KEZVantorWindow");
    set_icon();
    SDL_StopTextInput();  // no input method unless the menu asks for text
    __atomic_store_n(&W.dpi, (int32_t)read_dpi(), __ATOMIC_RELAXED);
    // Mapped by hand: SDL_ShowWindow would take the focus where no window manager runs.
    plat_wsys_show_below(&W.xs);
    SDL_PumpEvents();
    if (!W.background) {
        W.fs_pending = gfx_cfg_window_mode() != GFX_WINDOWED;
        SDL_RaiseWindow(W.win);
        if (!(SDL_GetWindowFlags(W.win) & SDL_WINDOW_INPUT_FOCUS)) {
            SDL_SetWindowAlwaysOnTop(W.win, SDL_TRUE);
            SDL_SetWindowAlwaysOnTop(W.win, SDL_FALSE);
        }
        SDL_FlashWindow(W.win, SDL_FLASH_UNTIL_FOCUSED);
    }
    note_applied();
    refresh_update(1);
    keep_awake(1);
    store_client();
    store_monitor();
    plat_wsys_sync(&W.xs);
    return 1;
}

void set_state(int* field, int value) {
    plat_mutex_lock(&W.lock);
    *field = value;
    plat_cond_broadcast(&W.cv);
    plat_mutex_unlock(&W.lock);
}

// SDL's video: its two X connections. An X server drops a new connection now and then when another
// client goes away at the same moment (Xvfb under load does it often), so a refused start is
// tried again a few times, a little apart: a retry right after the dropped one meets the same fate.
int start_video() {
    if (!plat_sdl_open()) return 0;
    int up = 0;
    for (int attempt = 0; attempt < 5 && !up; attempt++) {
        if (attempt) plat_sleep_ns(2'000'000);
        plat_sdl_lock();
        SDL_SetHint(SDL_HINT_VIDEODRIVER, PLAT_NAME("windows", "x11"));  // the surface and the handles are its
        SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
        SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");  // keep_awake decides
        SDL_SetHint(SDL_HINT_VIDEO_MINIMIZE_ON_FOCUS_LOSS, "0");
        up = SDL_InitSubSystem(SDL_INIT_VIDEO) == 0;
        plat_sdl_unlock();
    }
    return up;
}

// What keeps the window from the screen and what to set, for the stop's line: most often there
// is no display at all (a console, a service, a test without Xvfb).
void note_no_video(const char* error) {
    char display[256];
    if (!PLAT_NAME(true, false) && !plat_getenv("DISPLAY", display, sizeof display))
        snprintf(W.why, sizeof W.why,
                 "there is no display to show the game on (DISPLAY is not set); run it in a desktop session, set "
                 "DISPLAY to a running X server (such as Xvfb), or set KEZ_GPU=null to run the game without a window");
    else if (!PLAT_NAME(true, false))
        snprintf(W.why, sizeof W.why,
                 "the X server of DISPLAY=%s cannot be reached (%s); start it or set DISPLAY to a running one, or set "
                 "KEZ_GPU=null to run the game without a window",
                 display, error);
    else
        snprintf(W.why, sizeof W.why,
                 "the window system could not start (%s); run it in a desktop session, or set KEZ_GPU=null to run "
                 "the game without a window",
                 error);
}

void window_main(void*) {
    __atomic_store_n(&W.thread, plat_thread_id(), __ATOMIC_RELEASE);
    plat_wsys_threads();
    const int up = start_video();
    const uint32_t type = up ? SDL_RegisterEvents(1) : (uint32_t)-1;
    if (type == (uint32_t)-1) {
        const char* error = plat_sdl_ready() ? SDL_GetError() : plat_sdl_error();
        rt_log("gfx: SDL video could not start (%s)", error);
        note_no_video(error);
        plat_mutex_lock(&W.lock);
        W.video = W.opened = -1;
        plat_cond_broadcast(&W.cv);
        plat_mutex_unlock(&W.lock);
        return;
    }
    W.ev_type = type;
    store_desktop_height();
    plat_mutex_lock(&W.lock);
    W.video = 1;
    plat_cond_broadcast(&W.cv);
    while (!W.asked) plat_cond_wait(&W.cv, &W.lock);
    plat_mutex_unlock(&W.lock);

    if (!create_window()) {
        set_state(&W.opened, -1);
        return;
    }
    __atomic_store_n(&W.ready, 1, __ATOMIC_RELEASE);
    set_state(&W.opened, 1);
    for (;;) {
        SDL_Event e;
        if (!SDL_WaitEvent(&e)) {
            rt_log("gfx: the window's event loop stopped (%s)", SDL_GetError());
            return;
        }
        handle(&e);
    }
}

void start_thread(void*) {
    if (!plat_thread_spawn(window_main, nullptr, "window", 0)) rt_fatal("gfx: cannot start the window thread");
}

void start() { plat_once(&W.once, start_thread, nullptr); }

}  // namespace

// ---- the window system for the presenter ----

int gfx_window_vk_extensions(const char** names, int cap) {
    if (cap < 2) return 0;
    names[0] = "VK_KHR_surface";
    names[1] = PLAT_NAME("VK_KHR_win32_surface", "VK_KHR_xlib_surface");
    return 2;
}

int gfx_window_vk_presentable(VkInstance instance, VkPhysicalDevice phys, uint32_t family) {
    if (W.seams.presentable) return W.seams.presentable(instance, phys, family);
    if (!is_ready()) return 1;
    return plat_wsys_vk_presentable(&W.xs, instance, phys, family);
}

int wsys_open() {
    start();
    plat_mutex_lock(&W.lock);
    W.asked = 1;
    plat_cond_broadcast(&W.cv);
    while (!W.opened) plat_cond_wait(&W.cv, &W.lock);
    const int ok = W.opened == 1;
    plat_mutex_unlock(&W.lock);
    return ok;
}

const char* wsys_failure() {
    plat_mutex_lock(&W.lock);
    const bool failed = W.opened == -1;
    plat_mutex_unlock(&W.lock);
    return failed ? W.why : "";
}

VkSurfaceKHR wsys_surface(VkInstance instance) {
    SurfaceReq r = {instance, nullptr, {}};
    plat_event_init(&r.done, 1, 0);
    if (!is_ready() || !push(REQ_SURFACE, &r)) {
        rt_log("gfx: no window to make a Vulkan surface for");
        return nullptr;
    }
    plat_event_wait(&r.done);
    return r.surface;
}

void wsys_client_size(int* w, int* h) { unpack(__atomic_load_n(&W.client, __ATOMIC_RELAXED), w, h); }

int wsys_minimized() { return __atomic_load_n(&W.minimized, __ATOMIC_RELAXED); }

int gfx_window_mode() { return __atomic_load_n(&W.mode, __ATOMIC_RELAXED); }

uint32_t wsys_window_id() { return is_ready() ? W.win_id : 0; }

int wsys_sync() {
    PlatEvent done;
    plat_event_init(&done, 1, 0);
    if (!is_ready() || !push(REQ_SYNC, &done)) return 0;
    plat_event_wait(&done);
    return 1;
}

// ---- window services ----

int gfx_window_set_clipboard(const char* text) {
    if (!text || !is_ready()) return 0;
    const size_t n = strlen(text);
    ClipReq* r = (ClipReq*)malloc(sizeof(ClipReq) + n);
    if (!r) return 0;
    r->refs = 2;
    r->result = 0;
    plat_event_init(&r->done, 1, 0);
    memcpy(r->text, text, n + 1);
    if (!push(REQ_CLIPBOARD, r)) {
        free(r);
        return 0;
    }
    const int answered = plat_event_wait_ns(&r->done, 2000000000ull);
    const int ok = answered ? __atomic_load_n(&r->result, __ATOMIC_ACQUIRE) : 0;
    clip_release(r);
    return ok;
}

unsigned gfx_window_dpi() { return (unsigned)__atomic_load_n(&W.dpi, __ATOMIC_RELAXED); }

int gfx_window_monitor_size(int* w, int* h) {
    if (!is_ready()) return 0;
    unpack(__atomic_load_n(&W.monitor, __ATOMIC_RELAXED), w, h);
    return 1;
}

int gfx_window_display_height() {
    // Without a display server there is nothing to ask (and nothing for SDL to start).
    if (!plat_getenv_size("DISPLAY")) return 0;
    start();
    plat_mutex_lock(&W.lock);
    while (!W.video) plat_cond_wait(&W.cv, &W.lock);
    plat_mutex_unlock(&W.lock);
    return __atomic_load_n(&W.desktop_h, __ATOMIC_RELAXED);
}
INPUT_DISPLAY({gfx_window_display_height});


void gfx_window_apply_settings() {
    if (is_ready()) push(REQ_APPLY, nullptr);
}

void gfx_window_request_close() { gfx_window_close_if_open(); }

int gfx_window_close_if_open() { return is_ready() && push(REQ_CLOSE, nullptr); }

void gfx_window_request_restart() {
    __atomic_store_n(&W.restart, 1, __ATOMIC_RELAXED);
    gfx_window_request_close();
}

void gfx_window_fps(double fps, double frame_ms) {
    __atomic_store_n(&W.fps_x10, tenths(fps), __ATOMIC_RELAXED);
    __atomic_store_n(&W.ms_x10, tenths(frame_ms), __ATOMIC_RELAXED);
    if (is_ready()) push(REQ_TITLE, nullptr);
}

void gfx_window_mark_dirty() { __atomic_store_n(&gfx_swapchain_dirty, 1, __ATOMIC_RELEASE); }

void gfx_window_focus_changed(int in) {
    gfx_vsync_note_focus(in);
    oe_set_focus(in);
    oe_push_message(OE_MSG_FOCUS_STATE_CHANGED);
    struct tm t;
    plat_local_time(&t);
    rt_log("gfx: window %s the focus at %04d-%02d-%02d %02d:%02d:%02d local time", in ? "gained" : "lost",
           t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}

int gfx_window_focused() { return gfx_vsync_focused(); }

void gfx_window_set_refresh(double hz) {
    const double v = hz * 1000 + 0.5;
    const int32_t mhz = v >= 1 && v < 2e9 ? (int32_t)v : 0;
    if (gfx_vsync_note_refresh_mhz(mhz) != mhz)
        rt_log("gfx: monitor refresh rate %.3f Hz", mhz / 1000.0);
}

int gfx_window_refresh_hz() { return gfx_vsync_refresh_hz(); }

double vk_present_refresh_hz() { return gfx_vsync_refresh_exact(); }

// ---- settings readers ----

int gfx_cfg_window_mode() {
    if (cfg_from_env("KEZ_FULLSCREEN")) return cfg_on("KEZ_FULLSCREEN") ? GFX_BORDERLESS : GFX_WINDOWED;
    const char* mode = cfg_word("KEZ_WINDOW_MODE");
    if (strcmp(mode, "fullscreen") == 0) return GFX_FULLSCREEN;
    if (strcmp(mode, "borderless") == 0) return GFX_BORDERLESS;
    if (cfg_from_env("KEZ_WINDOW_MODE")) return GFX_WINDOWED;
    char launcher[16];
    if (plat_getenv("VEZADIRIDIDARI_ZUZU", launcher, sizeof launcher) && strcmp(launcher, "bigpicture") == 0)
        return GFX_BORDERLESS;
    return cfg_on("KEZ_FULLSCREEN") ? GFX_BORDERLESS : GFX_WINDOWED;
}

int gfx_cfg_fullscreen() { return gfx_cfg_window_mode() != GFX_WINDOWED; }

void gfx_cfg_window_size(int* w, int* h) {
    int cw = 0, ch = 0;
    if (sscanf(cfg_word("KEZ_WINDOW_SIZE"), "%dx%d", &cw, &ch) == 2 && cw >= 640 && cw <= 7680 && ch >= 360 &&
        ch <= 4320) {
        *w = cw;
        *h = ch;
    } else {
        *w = 1920;
        *h = 1080;
    }
}

// ---- exit ----

void gfx_window_closed() {
    // Once: a lost X server may meet another thread while the window thread closes.
    static int32_t closing;
    if (__atomic_exchange_n(&closing, 1, __ATOMIC_ACQ_REL))
        for (;;) plat_sleep_ns(1'000'000'000ull);  // the first caller ends the process
    const int restart = __atomic_load_n(&W.restart, __ATOMIC_RELAXED);
    rt_log("gfx: window closed; %s", restart ? "restarting" : "exiting");
    // The game stops first: no picture reaches the window any more, and the window goes at once
    // (from its own thread, while its X server is there), while the saves and the pictures asked
    // for take their time.
    vk_present_stop();
    if (plat_thread_id() == __atomic_load_n(&W.thread, __ATOMIC_ACQUIRE) && W.win &&
        !__atomic_load_n(&W.lost, __ATOMIC_ACQUIRE)) {
        SDL_HideWindow(W.win);
        plat_wsys_sync(&W.xs);
    }
    rt_exit_saves();
    prof_write();
    if (restart) {
        plat_setenv("KEZ_REEXEC", nullptr);
        // The new instance goes on from the command-file lines this one took.
        char taken[128];
        const char* const extra[] = {taken, nullptr};
        if (!W.seams.restart(input_file_handoff(taken, sizeof taken) ? extra : nullptr))
            rt_log("gfx: the restart could not start the game again");
    }
    plat_exit(0);
}

void gfx_window_seams(const GfxWindowSeams* s) {
    static const GfxWindowSeams defaults = {cfg_save, default_restart, nullptr};
    GfxWindowSeams n = defaults;
    if (s) {
        if (s->settings_save) n.settings_save = s->settings_save;
        if (s->restart) n.restart = s->restart;
        n.presentable = s->presentable;
    }
    W.seams = n;
}

VK_DEVICE_CLIENT({.window_exts = gfx_window_vk_extensions, .window_presentable = gfx_window_vk_presentable});

// The game window on the X server that scripts/test.sh starts (Xvfb, 1920x1200, no window
// manager): its size and mode from the settings, the mode rules and the switch at the first
// focus, the title, the keys, focus and minimise, the refresh rate, the ways it closes, and several
// threads using it at once. The window lives as long as its process, so every case that opens one
// runs in a child (vkdev_util.h). Without a window manager nothing but the tests moves the focus
// or minimises: they push SDL's window events as SDL's X event code would, and wait for the window
// thread with wsys_sync. Sizes, stacking, the title and the class are read back through a
// connection of the test's own.
#include <gtest/gtest.h>

#include <SDL.h>
#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/cfg.h"
#include "base/png_writer.h"
#include "base/rt.h"
#include "nvn/diag.h"
#include "present/gfx_window.h"
#include "present/vk_swapchain.h"
#include "services/input.h"
#include "services/ov_system.h"
#include "present/perfmon.h"
#include "platform/platform.h"
#include "run_util.h"
#include "stream/stream_host.h"
#include "vkdev_util.h"
#include "services/input_script.h"
#include "x_server.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

// ---- reading the window back ----

struct XView {
    Display* d = nullptr;
    Window w = 0;
};

// Windows of other tests come and go meanwhile: a request about one that is gone fails, and is
// not the end of this process as it would be by default.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// The test's own connection, one a process. Xvfb drops a new connection now and then when another
// client goes away at the same moment (as the window's start knows too): a few more tries, apart.
Display* x_connection() {
    static Display* d;
    if (d) return d;
    plat_wsys_threads();
    XSetErrorHandler(ignore_x_error);
    for (int i = 0; i < 5 && !d; i++) {
        if (i) plat_sleep_ns(2'000'000);
        d = XOpenDisplay(nullptr);
    }
    CHILD_CHECK(d != nullptr);
    return d;
}

// The top-level window of this process (_NET_WM_PID).
XView our_window() {
    XView v;
    v.d = x_connection();
    if (!v.d) return v;
    const Atom pid_atom = XInternAtom(v.d, "_NET_WM_PID", False);
    Window root, parent, *kids = nullptr;
    unsigned n = 0;
    XQueryTree(v.d, DefaultRootWindow(v.d), &root, &parent, &kids, &n);
    for (unsigned i = 0; i < n && !v.w; i++) {
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(v.d, kids[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                               &data) == Success &&
            data && count == 1 && *(unsigned long*)data == (unsigned long)getpid())
            v.w = kids[i];
        if (data) XFree(data);
    }
    if (kids) XFree(kids);
    return v;
}

void client_size(const XView& v, int* w, int* h) {
    XWindowAttributes a{};
    XGetWindowAttributes(v.d, v.w, &a);
    *w = a.width;
    *h = a.height;
}

std::string title(const XView& v) {
    char* name = nullptr;
    XFetchName(v.d, v.w, &name);
    std::string s = name ? name : "";
    if (name) XFree(name);
    return s;
}

// Position of a window among the root's children, bottom first; -1 when it is not one of them.
int stack_index(const XView& v, Window w) {
    Window root, parent, *kids = nullptr;
    unsigned n = 0;
    XQueryTree(v.d, DefaultRootWindow(v.d), &root, &parent, &kids, &n);
    int at = -1;
    for (unsigned i = 0; i < n; i++)
        if (kids[i] == w) at = (int)i;
    if (kids) XFree(kids);
    return at;
}

// The screen these tests expect.
void screen_is_1920x1200(const XView& v) {
    CHILD_CHECK(v.d && DisplayWidth(v.d, DefaultScreen(v.d)) == 1920 && DisplayHeight(v.d, DefaultScreen(v.d)) == 1200);
}

// ---- driving the window ----

void push(const SDL_Event& e) { CHILD_CHECK(SDL_PushEvent(const_cast<SDL_Event*>(&e)) == 1); }

void push_window_event(uint8_t what) {
    SDL_Event e{};
    e.type = SDL_WINDOWEVENT;
    e.window.windowID = wsys_window_id();
    e.window.event = what;
    push(e);
}

void push_key(SDL_Scancode sc, int down, int repeat = 0, uint16_t mod = KMOD_NONE) {
    SDL_Event e{};
    e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    e.key.windowID = wsys_window_id();
    e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.key.repeat = (uint8_t)repeat;
    e.key.keysym.scancode = sc;
    e.key.keysym.sym = SDL_GetKeyFromScancode(sc);
    e.key.keysym.mod = mod;
    push(e);
}

uint32_t flags() { return SDL_GetWindowFlags(SDL_GetWindowFromID(wsys_window_id())); }

// The window's mode, checked against SDL's fullscreen flag and against the window itself: it
// covers the screen (read back through X) exactly when it is not windowed. (SDL's on-top flag does
// not follow the state without a window manager.)
int mode_now() {
    const int mode = gfx_window_mode();
    const int flagged = (flags() & SDL_WINDOW_FULLSCREEN_DESKTOP) == SDL_WINDOW_FULLSCREEN_DESKTOP;
    CHILD_CHECK(flagged == (mode != GFX_WINDOWED));
    const XView v = our_window();
    XWindowAttributes a{};
    int x = -1, y = -1;
    Window child;
    CHILD_CHECK(v.w && XGetWindowAttributes(v.d, v.w, &a) &&
                XTranslateCoordinates(v.d, v.w, a.root, 0, 0, &x, &y, &child));
    const int covers = x == 0 && y == 0 && a.width == DisplayWidth(v.d, DefaultScreen(v.d)) &&
                       a.height == DisplayHeight(v.d, DefaultScreen(v.d));
    if (covers != (mode != GFX_WINDOWED)) fprintf(stderr, "mode %d at %d,%d %dx%d\n", mode, x, y, a.width, a.height);
    CHILD_CHECK(covers == (mode != GFX_WINDOWED));
    return mode;
}

int count_of(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

// Bounds a hang only: the window thread ends the process long before.
void wait_for_the_end() {
    PlatEvent never;
    plat_event_init(&never, 1, 0);
    plat_event_wait_ns(&never, 60'000'000'000ull);
    CHILD_CHECK(!"the window did not end the process");
}

// SDL loads the Vulkan loader for the window, which loads lavapipe: kept loaded in the parent, the
// children of one case find it there instead of each loading it again.
ChildRun window_child(const std::vector<std::pair<const char*, const char*>>& env, const std::function<void()>& body) {
    static void* lavapipe = dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_LOCAL);
    (void)lavapipe;
    return in_child(env, body);
}

// A window manager for the one request of SDL's borderless and fullscreen modes (the fullscreen
// state of _NET_WM_STATE, sent to the root window): it names itself on the root window as window
// managers do and, unless it refuses, makes the window that asks cover the screen. It runs on a
// thread of the child with a connection of its own, for the rest of the child's life, on an X
// server of the case's own (other tests' windows would see it).
void start_window_manager(bool refuses) {
    plat_wsys_threads();
    Display* d = XOpenDisplay(nullptr);
    CHILD_CHECK(d != nullptr);
    if (!d) return;
    const Window root = DefaultRootWindow(d);
    const Window check = XCreateSimpleWindow(d, root, -10, -10, 1, 1, 0, 0, 0);
    const Atom check_atom = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    for (Window on : {root, check})
        XChangeProperty(d, on, check_atom, XA_WINDOW, 32, PropModeReplace, (const unsigned char*)&check, 1);
    XSelectInput(d, root, SubstructureNotifyMask);
    XSync(d, False);
    std::thread([d, refuses] {
        const Atom state = XInternAtom(d, "_NET_WM_STATE", False);
        const Atom full = XInternAtom(d, "_NET_WM_STATE_FULLSCREEN", False);
        const int sw = DisplayWidth(d, DefaultScreen(d)), sh = DisplayHeight(d, DefaultScreen(d));
        for (;;) {
            XEvent e;
            XNextEvent(d, &e);
            if (e.type != ClientMessage || e.xclient.message_type != state || (Atom)e.xclient.data.l[1] != full) continue;
            if (e.xclient.data.l[0] == 1 && !refuses) XMoveResizeWindow(d, e.xclient.window, 0, 0, sw, sh);
            XFlush(d);
        }
    }).detach();
}

enum Wm { NO_WM, WM, REFUSING_WM };

// A window child on an X server of its own (of the given screen), with a window manager or none.
ChildRun wm_child(Wm wm, const char* screen, std::vector<std::pair<const char*, const char*>> env,
                  const std::function<void()>& body) {
    OwnXServer x = start_x_server(screen);
    if (x.display.empty()) return {-1, "Xvfb did not start"};
    env.push_back({"DISPLAY", x.display.c_str()});
    const ChildRun r = window_child(env, [&] {
        if (wm != NO_WM) start_window_manager(wm == REFUSING_WM);
        body();
    });
    stop_x_server(x);
    return r;
}

// ---- size, class and settings ----

struct SizeCase {
    const char* setting;
    int w, h;
};

// The size comes from the setting at the start and from every change of it that is applied; one
// too large for the work area is scaled down and logged, the setting itself left as it is. Mode
// changes apply too, and a borderless window returns to the size chosen meanwhile.
TEST(GameWindow, SizeAndModeFollowTheSettings) {
    const SizeCase applied[] = {
        {"800x600", 800, 600}, {"100x100", 1920, 1080}, {"800x600", 800, 600},   {"9000x1000", 1920, 1080},
        {"800x600", 800, 600}, {"abc", 1920, 1080},     {"1280x720", 1280, 720}, {"3840x2160", 1920, 1080},
    };
    const ChildRun r = wm_child(WM, "1920x1200x24", {{"KEZ_WINDOW_SIZE", nullptr}, {"KEZ_WINDOW_MODE", nullptr}}, [&] {
        cfg_set("KEZ_WINDOW_SIZE", "3840x2160");
        const uint32_t settings = cfg_version();
        CHILD_CHECK(wsys_open() == 1);
        CHILD_CHECK(cfg_version() == settings && strcmp(cfg_value("KEZ_WINDOW_SIZE"), "3840x2160") == 0);
        const XView v = our_window();
        CHILD_CHECK(v.w != 0);
        if (!v.w) return;
        screen_is_1920x1200(v);
        int w, h, cw, ch;
        client_size(v, &w, &h);
        wsys_client_size(&cw, &ch);
        CHILD_CHECK(w == 1920 && h == 1080 && cw == 1920 && ch == 1080);
        CHILD_CHECK(title(v) == "KEZ Vantor");
        XClassHint hint{};
        CHILD_CHECK(XGetClassHint(v.d, v.w, &hint) && strcmp(hint.res_class, "KEZVantorWindow") == 0);
        int mw = 0, mh = 0;
        CHILD_CHECK(gfx_window_monitor_size(&mw, &mh) == 1 && mw == 1920 && mh == 1200);
        CHILD_CHECK(gfx_window_dpi() == 96);  // Xvfb reports no physical size
        CHILD_CHECK(gfx_window_refresh_hz() == 0 && vk_present_refresh_hz() == 0.0);  // nor a dot clock
        CHILD_CHECK(wsys_open() == 1);  // once

        for (const SizeCase& c : applied) {
            cfg_set("KEZ_WINDOW_SIZE", c.setting);
            gfx_window_apply_settings();
            CHILD_CHECK(wsys_sync() == 1);
            client_size(v, &w, &h);
            if (w != c.w || h != c.h) {
                fprintf(stderr, "%s gave %dx%d\n", c.setting, w, h);
                CHILD_CHECK(!"size");
            }
        }
        cfg_set("KEZ_WINDOW_MODE", "borderless");
        gfx_window_apply_settings();
        CHILD_CHECK(wsys_sync() == 1 && mode_now() == GFX_BORDERLESS);
        cfg_set("KEZ_WINDOW_SIZE", "800x600");
        gfx_window_apply_settings();
        CHILD_CHECK(wsys_sync() == 1 && mode_now() == GFX_BORDERLESS);
        cfg_set("KEZ_WINDOW_MODE", "fullscreen");
        gfx_window_apply_settings();
        CHILD_CHECK(wsys_sync() == 1 && mode_now() == GFX_FULLSCREEN);
        cfg_set("KEZ_WINDOW_MODE", "windowed");
        gfx_window_apply_settings();
        CHILD_CHECK(wsys_sync() == 1 && mode_now() == GFX_WINDOWED);
        client_size(v, &w, &h);
        CHILD_CHECK(w == 800 && h == 600);
    });
    expect_clean(r);
    EXPECT_EQ(count_of(r.err, "[host] gfx: window 3840x2160 does not fit the monitor's work area: 1920x1080\n"), 2)
        << r.err;
    EXPECT_FALSE(has_text(r.err, "monitor refresh rate")) << r.err;
}

// ---- the mode ----

struct ModeCase {
    const char* env_fullscreen;   // KEZ_FULLSCREEN in the environment
    const char* env_mode;         // KEZ_WINDOW_MODE in the environment
    const char* stored_mode;      // WINDOW_MODE in the settings store
    const char* stored_fullscreen;
    const char* launcher;         // VEZADIRIDIDARI_ZUZU
    int mode;
};

TEST(GameWindow, ModeRules) {
    const ModeCase cases[] = {
        {nullptr, nullptr, nullptr, nullptr, nullptr, GFX_WINDOWED},
        {"1", nullptr, "fullscreen", nullptr, nullptr, GFX_BORDERLESS},  // the environment's switch first
        {"0", "fullscreen", nullptr, nullptr, "bigpicture", GFX_WINDOWED},
        {"yes", nullptr, nullptr, nullptr, nullptr, GFX_WINDOWED},  // not 0 or 1: named, its default used
        {nullptr, nullptr, "fullscreen", nullptr, nullptr, GFX_FULLSCREEN},
        {nullptr, "borderless", nullptr, "0", nullptr, GFX_BORDERLESS},
        {nullptr, nullptr, "borderless", nullptr, nullptr, GFX_BORDERLESS},
        {nullptr, "windowed", nullptr, "1", "bigpicture", GFX_WINDOWED},  // a mode in the environment wins
        {nullptr, nullptr, "windowed", nullptr, "bigpicture", GFX_BORDERLESS},
        {nullptr, nullptr, nullptr, nullptr, "desktop", GFX_WINDOWED},
        {nullptr, nullptr, nullptr, "1", nullptr, GFX_BORDERLESS},
        {nullptr, nullptr, "other", "1", nullptr, GFX_BORDERLESS},
    };
    const ChildRun r = in_child({}, [&] {
        int row = 0;
        for (const ModeCase& c : cases) {
            plat_setenv("KEZ_FULLSCREEN", c.env_fullscreen);
            plat_setenv("KEZ_WINDOW_MODE", c.env_mode);
            plat_setenv("VEZADIRIDIDARI_ZUZU", c.launcher);
            cfg_set("KEZ_WINDOW_MODE", c.stored_mode);
            cfg_set("KEZ_FULLSCREEN", c.stored_fullscreen);
            if (gfx_cfg_window_mode() != c.mode || gfx_cfg_fullscreen() != (c.mode != GFX_WINDOWED)) {
                fprintf(stderr, "row %d: mode %d\n", row, gfx_cfg_window_mode());
                CHILD_CHECK(!"mode");
            }
            row++;
        }
    });
    expect_clean(r);
}

// Mend: a size or mode the window cannot take was dropped for 1920x1080 or windowed without a
// word. Each is named once with what is used.
TEST(GameWindow, RefusedSizesAndModesAreNamed) {
    const struct {
        const char *size, *mode;
        int w, h, window_mode;
        const char* line;
    } cases[] = {
        {"800x600", "borderless", 800, 600, GFX_BORDERLESS, nullptr},
        {"99999x99999", nullptr, 1920, 1080, GFX_WINDOWED,
         "cfg: KEZ_WINDOW_SIZE=99999x99999 is not a size WIDTHxHEIGHT from 640x360 to 7680x4320; 1920x1080 is used"},
        {"1280x", nullptr, 1920, 1080, GFX_WINDOWED,
         "cfg: KEZ_WINDOW_SIZE=1280x is not a size WIDTHxHEIGHT from 640x360 to 7680x4320; 1920x1080 is used"},
        {nullptr, "Fullscreen", 1920, 1080, GFX_WINDOWED,
         "cfg: KEZ_WINDOW_MODE=Fullscreen is not one of windowed, borderless, fullscreen; windowed is used"},
    };
    const ChildRun r = in_child({{"KEZ_WINDOW_SIZE", nullptr}, {"KEZ_WINDOW_MODE", nullptr}, {"KEZ_FULLSCREEN", nullptr}},
                                [&] {
        for (const auto& c : cases) {
            cfg_set("KEZ_WINDOW_SIZE", c.size);
            cfg_set("KEZ_WINDOW_MODE", c.mode);
            int w = 0, h = 0;
            gfx_cfg_window_size(&w, &h);
            CHILD_CHECK(w == c.w && h == c.h);
            CHILD_CHECK(gfx_cfg_window_mode() == c.window_mode);
        }
    });
    expect_clean(r);
    for (const auto& c : cases) {
        if (!c.line) continue;
        const std::string line = std::string("[host] ") + c.line + "\n";
        const size_t at = r.err.find(line);
        EXPECT_NE(at, std::string::npos) << r.err;
        if (at != std::string::npos) {
            EXPECT_EQ(r.err.find(line, at + 1), std::string::npos) << "said twice\n" << r.err;
        }
    }
}

struct FocusModeCase {
    const char* background;
    int before, after;  // the mode before and after the first focus gain
};

// Borderless or fullscreen wait for the first focus; a background window stays windowed, and below
// a window that was there before it.
TEST(GameWindow, FullscreenComesWithTheFirstFocus) {
    const FocusModeCase cases[] = {{nullptr, GFX_WINDOWED, GFX_FULLSCREEN}, {"1", GFX_WINDOWED, GFX_WINDOWED}};
    for (const FocusModeCase& c : cases) {
        const ChildRun r = wm_child(WM, "1920x1200x24", {{"KEZ_WINDOW_MODE", "fullscreen"}, {"KEZ_BACKGROUND_WINDOW", c.background}}, [&] {
            XView v = our_window();
            if (!v.d) return;
            const Window before = XCreateSimpleWindow(v.d, DefaultRootWindow(v.d), 0, 0, 64, 64, 0, 0, 0);
            XMapWindow(v.d, before);
            XSync(v.d, False);
            CHILD_CHECK(wsys_open() == 1 && wsys_sync() == 1);
            const XView ours = our_window();
            CHILD_CHECK(mode_now() == c.before);
            const int below = stack_index(v, ours.w) < stack_index(v, before);
            CHILD_CHECK(below == (c.background != nullptr));
            push_window_event(SDL_WINDOWEVENT_FOCUS_GAINED);
            // The gain queues the switch behind the first sync's request: the second waits for it.
            CHILD_CHECK(wsys_sync() == 1 && wsys_sync() == 1);
            CHILD_CHECK(mode_now() == c.after);
            push_window_event(SDL_WINDOWEVENT_FOCUS_LOST);
            push_window_event(SDL_WINDOWEVENT_FOCUS_GAINED);
            CHILD_CHECK(wsys_sync() == 1 && wsys_sync() == 1);
            CHILD_CHECK(mode_now() == c.after);  // only the first gain switches
        });
        expect_clean(r);
        EXPECT_EQ(count_of(r.err, "[host] gfx: window gained the focus at "), 2) << r.err;
    }
}

// ---- title and keys ----

struct Saved {
    int n;
    char mode[16];
    char fullscreen[4];
};
Saved g_saved;

int record_save() {
    g_saved.n++;
    snprintf(g_saved.mode, sizeof g_saved.mode, "%s", cfg_get("KEZ_WINDOW_MODE"));
    snprintf(g_saved.fullscreen, sizeof g_saved.fullscreen, "%s", cfg_get("KEZ_FULLSCREEN"));
    return 1;
}

// The title shows the frame rate in tenths. F11 toggles once however long it is held, and the
// settings file keeps the result; F12 arms the diagnostic watch once; with Alt neither acts.
TEST(GameWindow, TitleAndKeys) {
    const ChildRun r = wm_child(WM, "1920x1200x24", {{"KEZ_WATCH", "c5"}, {"KEZ_WATCH_KEY", "1"}}, [] {
        GfxWindowSeams s{};
        s.settings_save = record_save;
        gfx_window_seams(&s);
        diag_watch_init();
        gfx_window_fps(30, 33.3);  // before the window: kept, shown by nothing
        CHILD_CHECK(wsys_open() == 1);
        const XView v = our_window();
        const struct {
            double fps, ms;
            const char* title;
        } rows[] = {
            {59.94, 16.68, "KEZ Vantor - 59.9 fps (16.7 ms)"},
            {144.0, 6.944, "KEZ Vantor - 144.0 fps (6.9 ms)"},
            {0.04, 25000, "KEZ Vantor - 0.0 fps (25000.0 ms)"},
            {NAN, 1e12, "KEZ Vantor - 0.0 fps (0.0 ms)"},  // no figure rather than a wrapped one
        };
        for (const auto& row : rows) {
            gfx_window_fps(row.fps, row.ms);
            CHILD_CHECK(wsys_sync() == 1);
            CHILD_CHECK(title(v) == row.title);
        }

        push_key(SDL_SCANCODE_F11, 1);
        push_key(SDL_SCANCODE_F11, 1, 1);
        push_key(SDL_SCANCODE_F11, 1, 1);
        push_key(SDL_SCANCODE_F11, 0);
        CHILD_CHECK(wsys_sync() == 1);
        CHILD_CHECK(mode_now() == GFX_BORDERLESS);
        CHILD_CHECK(g_saved.n == 1 && strcmp(g_saved.mode, "borderless") == 0 && strcmp(g_saved.fullscreen, "1") == 0);
        CHILD_CHECK(gfx_cfg_window_mode() == GFX_BORDERLESS);
        // A settings change that moved nothing re-applies nothing.
        gfx_window_apply_settings();
        CHILD_CHECK(wsys_sync() == 1 && mode_now() == GFX_BORDERLESS);

        push_key(SDL_SCANCODE_F11, 1, 0, KMOD_LALT);
        push_key(SDL_SCANCODE_F12, 1, 0, KMOD_RALT);
        push_key(SDL_SCANCODE_F12, 1);
        push_key(SDL_SCANCODE_F12, 1, 1);
        CHILD_CHECK(wsys_sync() == 1 && mode_now() == GFX_BORDERLESS && g_saved.n == 1);

        push_key(SDL_SCANCODE_F11, 1);
        CHILD_CHECK(wsys_sync() == 1 && mode_now() == GFX_WINDOWED);
        CHILD_CHECK(g_saved.n == 2 && strcmp(g_saved.mode, "windowed") == 0 && strcmp(g_saved.fullscreen, "0") == 0);

        // Mend: F11 read the settings again once it had switched, and took a size the menu had set
        // meanwhile for applied; that size then never reached the window. F11 notes its mode alone,
        // and the size's own request applies it: the return to windowed comes at that size.
        int w0 = 0, h0 = 0;
        client_size(v, &w0, &h0);
        cfg_set("KEZ_WINDOW_SIZE", w0 == 800 ? "1024x576" : "800x600");
        push_key(SDL_SCANCODE_F11, 1);
        CHILD_CHECK(wsys_sync() == 1 && mode_now() == GFX_BORDERLESS);
        gfx_window_apply_settings();
        push_key(SDL_SCANCODE_F11, 1);
        CHILD_CHECK(wsys_sync() == 1 && mode_now() == GFX_WINDOWED);
        int w = 0, h = 0;
        client_size(v, &w, &h);
        CHILD_CHECK(w == (w0 == 800 ? 1024 : 800) && h == (w0 == 800 ? 576 : 600));
    });
    expect_clean(r);
    EXPECT_EQ(count_of(r.err, "[host] watch: F12: frames 2..3\n"), 1) << r.err;
}

// Without a window manager, or with one that does not carry the request out (waited for 2 s: F11
// alone), borderless and fullscreen leave the window as it was: by F11, by the settings and at the
// first focus the window stays windowed at its size (read back through X), the line says why, and
// F11 saves nothing. Mend: a switch asked through the settings (the menu) that did not take was
// still saved, and every later start asked for it again: the settings are set back to the mode the
// window has and saved. Mend: the mode the file held at the start, not taken at the first focus,
// stayed in the file (logged at every start): it is stored as the window's mode the same way.
TEST(GameWindow, BorderlessTakesOnlyWhenTheWindowCoversTheMonitor) {
    const struct {
        Wm wm;
        const char* why;
        int lines;
    } cases[] = {
        {NO_WM, "no window manager runs to carry it out", 3},
        {REFUSING_WM, "the window manager did not carry it out", 1},
    };
    for (const auto& c : cases) {
        g_saved = {};
        const ChildRun r = wm_child(c.wm, "1024x768x24", {{"KEZ_WINDOW_SIZE", "640x360"}, {"KEZ_WINDOW_MODE", nullptr}}, [&] {
            GfxWindowSeams s{};
            s.settings_save = record_save;
            gfx_window_seams(&s);
            if (c.wm == NO_WM) cfg_set("KEZ_WINDOW_MODE", "fullscreen");  // entered at the first focus
            CHILD_CHECK(wsys_open() == 1 && wsys_sync() == 1);
            int saves = 0;
            if (c.wm == NO_WM) {
                push_window_event(SDL_WINDOWEVENT_FOCUS_GAINED);
                CHILD_CHECK(wsys_sync() == 1 && wsys_sync() == 1 && mode_now() == GFX_WINDOWED);
                CHILD_CHECK(g_saved.n == 1 && strcmp(g_saved.mode, "windowed") == 0 && strcmp(g_saved.fullscreen, "0") == 0);
                CHILD_CHECK(gfx_cfg_window_mode() == GFX_WINDOWED);
                cfg_set("KEZ_WINDOW_MODE", "borderless");
                cfg_set("KEZ_FULLSCREEN", "1");
                gfx_window_apply_settings();
                CHILD_CHECK(wsys_sync() == 1 && mode_now() == GFX_WINDOWED);
                CHILD_CHECK(g_saved.n == 2 && strcmp(g_saved.mode, "windowed") == 0 && strcmp(g_saved.fullscreen, "0") == 0);
                CHILD_CHECK(gfx_cfg_window_mode() == GFX_WINDOWED);
                saves = 2;
            }
            push_key(SDL_SCANCODE_F11, 1);
            CHILD_CHECK(wsys_sync() == 1 && mode_now() == GFX_WINDOWED);
            CHILD_CHECK(g_saved.n == saves);
            int w = 0, h = 0;
            client_size(our_window(), &w, &h);
            CHILD_CHECK(w == 640 && h == 360);
        });
        expect_clean(r);
        EXPECT_EQ(count_of(r.err, std::string("[host] gfx: the window did not come to cover its monitor (") + c.why +
                                      "): it stays windowed\n"),
                  c.lines)
            << r.err;
    }
    // A mode the launcher asks for is the launcher's: not taken, it leaves the settings alone.
    g_saved = {};
    const ChildRun r = wm_child(NO_WM, "1024x768x24",
                                {{"KEZ_WINDOW_SIZE", "640x360"}, {"KEZ_WINDOW_MODE", nullptr},
                                 {"VEZADIRIDIDARI_ZUZU", "bigpicture"}},
                                [] {
                                    GfxWindowSeams s{};
                                    s.settings_save = record_save;
                                    gfx_window_seams(&s);
                                    cfg_set("KEZ_WINDOW_MODE", nullptr);
                                    cfg_set("KEZ_FULLSCREEN", nullptr);
                                    CHILD_CHECK(wsys_open() == 1 && wsys_sync() == 1);
                                    push_window_event(SDL_WINDOWEVENT_FOCUS_GAINED);
                                    CHILD_CHECK(wsys_sync() == 1 && wsys_sync() == 1 && mode_now() == GFX_WINDOWED);
                                    CHILD_CHECK(g_saved.n == 0 && !cfg_get("KEZ_WINDOW_MODE") && !cfg_get("KEZ_FULLSCREEN"));
                                });
    expect_clean(r);
    EXPECT_EQ(count_of(r.err, "[host] gfx: the window did not come to cover its monitor (no window manager runs to "
                              "carry it out): it stays windowed\n"),
              1)
        << r.err;
}

// ---- the clipboard ----

// The menu's copies (the system information, the stream's link) go through the window thread,
// which owns SDL's video: none without a window;
// with it, copies from two threads at once each get the window thread's answer, and the last one
// written is what the clipboard holds.
TEST(GameWindow, ClipboardThroughTheWindowThread) {
    if (!getenv("DISPLAY")) GTEST_SKIP() << "no X server (scripts/test.sh starts one)";
    const ChildRun r = window_child({}, [] {
        CHILD_CHECK(gfx_window_set_clipboard("before") == 0);
        CHILD_CHECK(stream_copy_clipboard("before") == 0);
        CHILD_CHECK(wsys_open() == 1);
        int ok[2] = {0, 0};
        std::thread a([&] {
            for (int i = 0; i < 20; i++) ok[0] += gfx_window_set_clipboard("from a");
        });
        std::thread b([&] {
            for (int i = 0; i < 20; i++) ok[1] += gfx_window_set_clipboard("from b");
        });
        a.join();
        b.join();
        CHILD_CHECK(ok[0] == 20 && ok[1] == 20);
        CHILD_CHECK(gfx_window_set_clipboard("KEZ Vantor 1.0.0, game 1.1.1\nFOV = 95\n") == 1);
        CHILD_CHECK(wsys_sync() == 1);
        char* text = SDL_GetClipboardText();
        CHILD_CHECK(text && strcmp(text, "KEZ Vantor 1.0.0, game 1.1.1\nFOV = 95\n") == 0);
        SDL_free(text);
        // the stream's link goes the same way; null or empty text copies nothing
        CHILD_CHECK(stream_copy_clipboard(nullptr) == 0 && stream_copy_clipboard("") == 0);
        CHILD_CHECK(stream_copy_clipboard("http://127.0.0.1:11455/?code=ABCDEF") == 1);
        CHILD_CHECK(wsys_sync() == 1);
        text = SDL_GetClipboardText();
        CHILD_CHECK(text && strcmp(text, "http://127.0.0.1:11455/?code=ABCDEF") == 0);
        SDL_free(text);
    });
    expect_clean(r);
}

// ---- focus, minimise, refresh ----

TEST(GameWindow, FocusAndMinimise) {
    if (!getenv("DISPLAY")) GTEST_SKIP() << "no X server (scripts/test.sh starts one)";
    const ChildRun r = window_child({{"KEZ_INPUT", "none"}}, [] {
        CHILD_CHECK(wsys_open() == 1 && wsys_sync() == 1);
        const uint32_t messages = oe_pending_messages();
        uint64_t buttons = 0;
        int32_t lx, ly;
        // K is A on the keyboard; losing the focus releases what was held.
        push_key(SDL_SCANCODE_K, 1);
        CHILD_CHECK(wsys_sync() == 1);
        input_pad_read(&buttons, &lx, &ly);
        CHILD_CHECK(buttons & 1);
        push_window_event(SDL_WINDOWEVENT_FOCUS_LOST);
        CHILD_CHECK(wsys_sync() == 1);
        input_pad_read(&buttons, &lx, &ly);
        CHILD_CHECK(!(buttons & 1));
        CHILD_CHECK(gfx_window_focused() == 0 && oe_pending_messages() == messages + 1);
        push_window_event(SDL_WINDOWEVENT_FOCUS_GAINED);
        CHILD_CHECK(wsys_sync() == 1);
        CHILD_CHECK(gfx_window_focused() == 1 && oe_pending_messages() == messages + 2);

        // While minimised the title says so, whatever rate the statistics hand it (it shows no
        // pictures); restored, it shows the last figures until the next.
        const XView v = our_window();
        gfx_window_fps(59.9, 16.7);
        CHILD_CHECK(wsys_minimized() == 0);
        push_window_event(SDL_WINDOWEVENT_MINIMIZED);
        CHILD_CHECK(wsys_sync() == 1 && wsys_minimized() == 1);
        CHILD_CHECK(title(v) == "KEZ Vantor - minimised");
        gfx_window_fps(0, 0);
        CHILD_CHECK(wsys_sync() == 1 && title(v) == "KEZ Vantor - minimised");
        __atomic_store_n(&gfx_swapchain_dirty, 0, __ATOMIC_RELAXED);
        push_window_event(SDL_WINDOWEVENT_RESTORED);
        CHILD_CHECK(wsys_sync() == 1 && wsys_minimized() == 0);
        CHILD_CHECK(title(v) == "KEZ Vantor - 0.0 fps (0.0 ms)");
        CHILD_CHECK(__atomic_load_n(&gfx_swapchain_dirty, __ATOMIC_RELAXED) == 1);
    });
    expect_clean(r);
    const size_t lost = r.err.find("[host] gfx: window lost the focus at ");
    const size_t gained = r.err.find("[host] gfx: window gained the focus at ");
    EXPECT_TRUE(lost != std::string::npos && gained != std::string::npos && lost < gained) << r.err;
    EXPECT_TRUE(has_text(r.err.substr(lost), " local time\n")) << r.err;
}

TEST(GameWindow, RefreshRate) {
    struct {
        uint64_t dot;
        uint32_t h, v;
        int interlace, doublescan;
        uint32_t mhz;
    } const modes[] = {
        {148500000, 2200, 1125, 0, 0, 60000},
        {148351648, 2200, 1125, 0, 0, 59940},  // 60000/1001
        {25175000, 800, 525, 0, 0, 59940},
        {74250000, 2200, 1125, 1, 0, 60000},   // interlaced: two fields a frame
        {12587500, 800, 525, 0, 1, 14985},     // double-scanned: each line twice
        {594000000, 4400, 2250, 0, 0, 60000},
        {0, 2200, 1125, 0, 0, 0},
        {148500000, 0, 1125, 0, 0, 0},
        {148500000, 2200, 0, 0, 0, 0},
    };
    for (const auto& m : modes)
        EXPECT_EQ(plat_wsys_mode_mhz(m.dot, m.h, m.v, m.interlace, m.doublescan), m.mhz) << m.dot << " " << m.h;

    const ChildRun set = in_child({}, [] {
        const struct {
            double hz;
            int whole;
            double exact;
        } rows[] = {{60000.0 / 1001, 60, 59.94}, {60000.0 / 1001, 60, 59.94}, {143.9996, 144, 144.0}, {0, 0, 0}};
        for (const auto& row : rows) {
            gfx_window_set_refresh(row.hz);
            CHILD_CHECK(gfx_window_refresh_hz() == row.whole && vk_present_refresh_hz() == row.exact);
        }
    });
    expect_clean(set);
    EXPECT_EQ(count_of(set.err, "[host] gfx: monitor refresh rate 59.940 Hz\n"), 1) << set.err;
    EXPECT_EQ(count_of(set.err, "[host] gfx: monitor refresh rate 144.000 Hz\n"), 1) << set.err;
    EXPECT_EQ(count_of(set.err, "[host] gfx: monitor refresh rate 0.000 Hz\n"), 1) << set.err;
}

// ---- closing ----

void seam_save_flush() { fprintf(stderr, "seam: save_flush\n"); }
void seam_pipeline_save() { fprintf(stderr, "seam: pipeline_save\n"); }
void seam_playtime_save() { fprintf(stderr, "seam: playtime_save\n"); }
// The first three exit hooks print their names; the statistics line and the others run as they are.
void exit_seams() {
    rt_exit_seam("saves", seam_save_flush);
    rt_exit_seam("pipelines", seam_pipeline_save);
    rt_exit_seam("play time", seam_playtime_save);
}
int seam_restart(int ok, const char* const* extra) {
    std::string handed;
    for (const char* const* e = extra; e && *e; e++) handed += std::string(" and ") + *e;
    fprintf(stderr, "seam: restart with KEZ_REEXEC %s%s\n",
            plat_getenv_size("KEZ_REEXEC") || getenv("KEZ_REEXEC") ? "set" : "unset", handed.c_str());
    return ok;
}
int seam_restart_ok(const char* const* extra) { return seam_restart(1, extra); }
int seam_restart_fails(const char* const* extra) { return seam_restart(0, extra); }

enum CloseHow { BY_WINDOW_MANAGER, BY_ALT_F4, BY_RESTART, BY_FAILED_RESTART };

struct CloseCase {
    CloseHow how;
    const char* first;  // the first line
    const char* last;   // the line after the saves, or null
};

// Closed as a window manager closes it (WM_DELETE_WINDOW), by Alt+F4 or by the menu's restart: the
// line, the saves in order with the whole-run statistics line after them (no exit handler runs),
// the restart when asked, and exit code 0 from the window's thread.
TEST(GameWindow, ClosingSavesAndEnds) {
    if (!getenv("DISPLAY")) GTEST_SKIP() << "no X server (scripts/test.sh starts one)";
    const CloseCase cases[] = {
        {BY_WINDOW_MANAGER, "[host] gfx: window closed; exiting", nullptr},
        {BY_ALT_F4, "[host] gfx: window closed; exiting", nullptr},
        {BY_RESTART, "[host] gfx: window closed; restarting", "seam: restart with KEZ_REEXEC unset"},
        {BY_FAILED_RESTART, "[host] gfx: window closed; restarting",
         "[host] gfx: the restart could not start the game again"},
    };
    // The restart hands the new instance what this one took of its command file (the first line;
    // the second still waits): the new one does not run it again.
    const std::filesystem::path commands = own_temp_dir("kez-gamewin-close") / "commands.txt";
    std::filesystem::create_directories(commands.parent_path());
    std::ofstream(commands) << "CFG KEZ_SEEN=1\nWAIT 60000\n";
    for (const CloseCase& c : cases) {
        const bool with_file = c.how == BY_RESTART;
        const ChildRun r = window_child({{"KEZ_REEXEC", "3"}, {"KEZ_INPUT_FILE", with_file ? commands.c_str() : nullptr}}, [&] {
            exit_seams();
            GfxWindowSeams s{};
            s.restart = c.how == BY_FAILED_RESTART ? seam_restart_fails : seam_restart_ok;
            gfx_window_seams(&s);
            if (with_file) {
                uint64_t mask = 0;
                int32_t lx = 0, ly = 0;
                input_script_apply(&mask, &lx, &ly);
            }
            CHILD_CHECK(wsys_open() == 1);
            for (int i = 0; i < 3; i++) perf_flip();  // two intervals for the whole-run line
            if (c.how == BY_WINDOW_MANAGER) {
                const XView v = our_window();
                XEvent e{};
                e.xclient.type = ClientMessage;
                e.xclient.window = v.w;
                e.xclient.message_type = XInternAtom(v.d, "WM_PROTOCOLS", False);
                e.xclient.format = 32;
                e.xclient.data.l[0] = (long)XInternAtom(v.d, "WM_DELETE_WINDOW", False);
                e.xclient.data.l[1] = CurrentTime;
                XSendEvent(v.d, v.w, False, NoEventMask, &e);
                XFlush(v.d);
            } else if (c.how == BY_ALT_F4) {
                push_key(SDL_SCANCODE_F4, 1, 0, KMOD_LALT);
            } else {
                gfx_window_request_restart();
            }
            wait_for_the_end();
        });
        EXPECT_EQ(r.code, 0) << r.err;
        std::string expected = std::string(c.first) +
                               "\nseam: save_flush\nseam: pipeline_save\nseam: playtime_save\n[host] perf: session (3 frames): ";
        EXPECT_TRUE(has_text(r.err, expected)) << c.how << "\n" << r.err;
        expected = " pipe_waits>16ms 0\n";
        if (c.how == BY_RESTART) expected += "seam: restart with KEZ_REEXEC unset and KEZ_INPUT_FILE_TAKEN=15.";
        if (c.how == BY_FAILED_RESTART) expected += "seam: restart with KEZ_REEXEC unset\n";
        if (c.how == BY_FAILED_RESTART) expected += std::string(c.last) + "\n";
        EXPECT_TRUE(has_text(r.err, expected)) << c.how << "\n" << r.err;
        EXPECT_EQ(count_of(r.err, "gfx: window closed"), 1) << r.err;
        if (c.how != BY_FAILED_RESTART) {
            EXPECT_FALSE(has_text(r.err, "could not start the game again")) << r.err;
        }
    }
}

// The saves see whether the window is still on the screen.
void seam_save_flush_sees_the_window() {
    XWindowAttributes a{};
    const XView v = our_window();
    const bool shown = v.w && XGetWindowAttributes(v.d, v.w, &a) && a.map_state != IsUnmapped;
    fprintf(stderr, "seam: save_flush, the window %s\n", shown ? "still shown" : "gone");
}

// A disk that takes no more pictures: every write of one waits for ever.
int stuck_disk(int op, const char* path, const char*, void*) {
    if (op != PLAT_FSOP_FILE_WRITE || !strstr(path, "/stuck-")) return PLAT_FS_OK;
    PlatEvent never;
    plat_event_init(&never, 1, 0);
    for (;;) plat_event_wait_ns(&never, 60'000'000'000ull);
}

// Mend: the window's close waited without bound, and without a line, for the pictures asked for,
// after the saves and while the game kept running: on a disk that took 2 s a picture, 200 of them
// kept the process 108 s, and the window stayed (the game presented 5,400 more pictures). The
// close stops the game first (no picture reaches the window, and the window goes before the saves),
// waits a bounded time for the pictures, says how many were not written, and ends with 0.
TEST(GameWindow, ClosingStopsTheGameAndWaitsABoundedTimeForThePictures) {
    if (!getenv("DISPLAY")) GTEST_SKIP() << "no X server (scripts/test.sh starts one)";
    const std::string dir = own_temp_dir("gamewin-stuck").string();
    std::filesystem::create_directories(dir);
    const ChildRun r = window_child({{"KEZ_WINDOW_SIZE", "640x360"}}, [&] {
        exit_seams();
        rt_exit_seam("saves", seam_save_flush_sees_the_window);
        static const PlatFsSeam seam{stuck_disk, nullptr, nullptr};
        plat_fs_seam(&seam);
        png_queue_exit_wait(300);
        CHILD_CHECK(wsys_open() == 1 && wsys_sync() == 1);
        for (int i = 0; i < 3; i++) {
            PngPicture p{};
            snprintf(p.path, sizeof p.path, "%s/stuck-%d.png", dir.c_str(), i);
            p.rgba = (uint8_t*)calloc(4 * 4, 4);
            p.w = p.h = 4;
            CHILD_CHECK(png_queue_write(&p, 1, nullptr) == 1);
        }
        gfx_window_request_close();
        wait_for_the_end();
    });
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has_text(r.err, "[host] gfx: window closed; exiting\nseam: save_flush, the window gone\n")) << r.err;
    EXPECT_TRUE(has_text(r.err, "[host] png: 3 pictures asked for were not written: the disk did not take them within "
                                "0.3 s, and the program ends without them\n"))
        << r.err;
    std::filesystem::remove_all(dir);
}

enum LostHow { WINDOW_DESTROYED, CLIENT_KILLED, SERVER_KILLED };

// The window destroyed by another X client, the window's connection killed by one (as xkill does),
// and the X server ended: each is closing the window, with its line, the saves in order and exit
// code 0, not Xlib's exit code 1 without them. After the destruction the game's next title still
// reaches the window's thread, whose request on the destroyed window fails.
TEST(GameWindow, LostWindowOrServerClosesWithTheSaves) {
    bool skipped = false;  // the cases on the test command's X server, when there is none
    const struct {
        LostHow how;
        const char* why;
    } cases[] = {
        {WINDOW_DESTROYED, "[host] gfx: the window was destroyed by another X client\n"},
        {CLIENT_KILLED, "[host] gfx: the connection to the X server was lost\n"},
        {SERVER_KILLED, "[host] gfx: the connection to the X server was lost\n"},
    };
    for (const auto& c : cases) {
        if (c.how != SERVER_KILLED && !getenv("DISPLAY")) {
            skipped = true;
            continue;
        }
        OwnXServer x;
        if (c.how == SERVER_KILLED) {
            x = start_x_server();
            ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
        }
        const ChildRun r = window_child({{"KEZ_WINDOW_SIZE", "640x360"}, {"DISPLAY", x.display.empty() ? getenv("DISPLAY") : x.display.c_str()}}, [&] {
            exit_seams();
            // The test's own connection first: the window's handlers, installed with it, stay.
            if (c.how != SERVER_KILLED) x_connection();
            CHILD_CHECK(wsys_open() == 1 && wsys_sync() == 1);
            if (c.how == SERVER_KILLED) {
                kill(x.pid, SIGKILL);
            } else {
                const XView v = our_window();
                CHILD_CHECK(v.w != 0);
                if (c.how == WINDOW_DESTROYED)
                    XDestroyWindow(v.d, v.w);
                else
                    XKillClient(v.d, v.w);
                XSync(v.d, False);
                gfx_window_fps(59.9, 16.7);
            }
            wait_for_the_end();
        });
        stop_x_server(x);
        EXPECT_EQ(r.code, 0) << c.how << "\n" << r.err;
        // The title's request on the window gone fails on the window thread's own connection, with
        // its line, at any point of the close: the other lines keep their order around it.
        std::string lines;
        for (size_t at = 0; at < r.err.size();) {
            const size_t end = std::min(r.err.find('\n', at), r.err.size());
            const std::string line = r.err.substr(at, end - at);
            if (line.find("gfx: X error ") == std::string::npos) lines += line + "\n";
            at = end + 1;
        }
        const std::string expected = std::string(c.why) +
                                     "[host] gfx: window closed; exiting\nseam: save_flush\nseam: pipeline_save\n"
                                     "seam: playtime_save\n";
        EXPECT_TRUE(has_text(lines, expected)) << c.how << "\n" << r.err;
        EXPECT_EQ(count_of(r.err, "gfx: window closed"), 1) << r.err;
        EXPECT_FALSE(has_text(r.err, "X Error of failed request")) << r.err;
    }
    if (skipped) GTEST_SKIP() << "no X server (scripts/test.sh starts one) for the cases on it";
}

// ---- without a display ----

TEST(GameWindow, NoDisplay) {
    const ChildRun r = in_child({{"DISPLAY", nullptr}}, [] {
        CHILD_CHECK(input_display_height() == 0);
        CHILD_CHECK(wsys_open() == 0 && wsys_open() == 0);
        // What is missing and what to set, for the presenter's stop.
        CHILD_CHECK(strcmp(wsys_failure(), "there is no display to show the game on (DISPLAY is not set); run it in a "
                                           "desktop session, set DISPLAY to a running X server (such as Xvfb), or set "
                                           "KEZ_GPU=null to run the game without a window") == 0);
        CHILD_CHECK(wsys_sync() == 0 && wsys_window_id() == 0);
        int w = -1, h = -1;
        CHILD_CHECK(gfx_window_monitor_size(&w, &h) == 0);
        gfx_window_fps(60, 16.7);
        gfx_window_apply_settings();
        gfx_window_request_close();  // nothing to close
    });
    expect_clean(r);
    EXPECT_EQ(count_of(r.err, "[host] gfx: SDL video could not start ("), 1) << r.err;
}

// ---- threads ----

// Two threads open the window while a third asks for the display's height, then all of them push
// requests and read the published words at once (the ThreadSanitizer build runs this).
TEST(GameWindow, ThreadsUseTheWindowTogether) {
    if (!getenv("DISPLAY")) GTEST_SKIP() << "no X server (scripts/test.sh starts one)";
    const ChildRun r = window_child({}, [] {
        std::atomic<int> opened{0}, heights{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 3; t++)
            threads.emplace_back([&, t] {
                if (t == 2) {
                    heights += input_display_height() == 1200;
                } else {
                    opened += wsys_open();
                }
                for (int i = 0; i < 20; i++) {
                    gfx_window_fps(60 + t, 16.0 + i);
                    if (t == 1 && i % 5 == 0) gfx_window_apply_settings();
                    int w, h;
                    wsys_client_size(&w, &h);
                    gfx_window_monitor_size(&w, &h);
                    (void)(gfx_window_dpi() + gfx_window_focused() + wsys_minimized() + gfx_window_refresh_hz());
                    if (i % 4 == 0) CHILD_CHECK(t == 2 || wsys_sync() == 1);
                }
            });
        for (std::thread& t : threads) t.join();
        CHILD_CHECK(opened == 2 && heights == 1);
        CHILD_CHECK(wsys_sync() == 1 && gfx_window_display_height() == 1200);
    });
    expect_clean(r);
}

}  // namespace

// The settings menu's open state and input queue. The open word changes only under the open
// lock (two toggles at once give two changes); readers take it without the lock.
#include "ui/menu.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>

#include "base/cfg.h"
#include "present/gfx_window.h"
#include "services/font_roboto.h"
#include "services/input.h"
#include "base/log.h"
#include "ui/menu_layout.h"
#include "ui/menu_overlay.h"
#include "ui/menu_render.h"
#include "ui/options.h"
#include "platform/platform.h"
#include "ui/update_check.h"
// Last: from here on SDL's function names stand for the loaded table's entries.
#include "platform/sdl_lib.h"
#include "gpu/device/vk_device.h"

namespace {

constexpr int EV_MAX = 256;

struct Menu {
    PlatMutex open_lock;
    int32_t open;
    int32_t failed;  // the GUI's set-up failed: the menu never opens again
    int32_t reset;   // the open state changed; the next frame resets the GUI's input
    PlatMutex ev_lock;
    MenuEv ev_q[EV_MAX];
    int32_t ev_n;
    int text_on;  // window thread: SDL's text input follows the open state
    void (*before_lock)();  // test seam (menu_open_seam)
};
Menu M;

void push(const MenuEv& e) {
    if (!menu_is_open()) return;
    plat_mutex_lock(&M.ev_lock);
    if (M.ev_n < EV_MAX) M.ev_q[M.ev_n++] = e;
    plat_mutex_unlock(&M.ev_lock);
}

// A window key to the GUI's key code; MK_NONE for keys the menu does not take.
int gui_key(SDL_Keycode k) {
    switch (k) {
        case SDLK_BACKSPACE: return MK_BACKSPACE;
        case SDLK_DELETE: return MK_DELETE;
        case SDLK_TAB: return MK_TAB;
        case SDLK_RETURN:
        case SDLK_KP_ENTER: return MK_ENTER;
        case SDLK_LSHIFT:
        case SDLK_RSHIFT: return MK_LEFT_SHIFT;
        case SDLK_LCTRL:
        case SDLK_RCTRL: return MK_LEFT_CTRL;
        case SDLK_ESCAPE: return MK_ESCAPE;
        case SDLK_SPACE: return MK_SPACE;
        case SDLK_PAGEUP: return MK_PAGE_UP;
        case SDLK_PAGEDOWN: return MK_PAGE_DOWN;
        case SDLK_END: return MK_END;
        case SDLK_HOME: return MK_HOME;
        case SDLK_LEFT: return MK_LEFT;
        case SDLK_RIGHT: return MK_RIGHT;
        case SDLK_UP: return MK_UP;
        case SDLK_DOWN: return MK_DOWN;
        case SDLK_e: return MK_E;
        case SDLK_q: return MK_Q;
        default: return MK_NONE;
    }
}

// Typed UTF-8 to UTF-16 units; a malformed sequence is skipped byte by byte.
void typed(const char* s) {
    const auto* p = (const unsigned char*)s;
    while (*p) {
        uint32_t c = *p;
        int more = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
        if (more < 0) {
            p++;
            continue;
        }
        if (more) c &= 0x3F >> more;
        int i = 1;
        for (; i <= more && (p[i] & 0xC0) == 0x80; i++) c = (c << 6) | (p[i] & 0x3F);
        if (i <= more || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF) ||
            (more == 1 && c < 0x80) || (more == 2 && c < 0x800) || (more == 3 && c < 0x10000)) {
            p++;
            continue;
        }
        p += 1 + more;
        if (c >= 0x10000) {
            c -= 0x10000;
            menu_event_char(0xD800 + (c >> 10));
            menu_event_char(0xDC00 + (c & 0x3FF));
        } else {
            menu_event_char(c);
        }
    }
}

}  // namespace

int menu_is_open() { return __atomic_load_n(&M.open, __ATOMIC_ACQUIRE); }

// Events of the menu as it was before a change of state are not kept for the next opening.
static void forget_events() {
    plat_mutex_lock(&M.ev_lock);
    M.ev_n = 0;
    plat_mutex_unlock(&M.ev_lock);
}

// Every change of the open state: want 0 or 1, or -1 for the other state. Nothing opens once the
// set-up has failed, and that is decided under the lock: a failure that comes after a caller
// looked at the state but before it took the lock still wins.
static void menu_change_open(int want) {
    if (void (*hook)() = __atomic_load_n(&M.before_lock, __ATOMIC_ACQUIRE)) hook();
    plat_mutex_lock(&M.open_lock);
    const int32_t was = M.open;  // changed only under this lock
    int32_t now = want < 0 ? !was : want;
    if (now && __atomic_load_n(&M.failed, __ATOMIC_ACQUIRE)) now = 0;
    const bool changed = now != was;
    if (changed) {
        __atomic_store_n(&M.open, now, __ATOMIC_RELEASE);
        __atomic_store_n(&M.reset, 1, __ATOMIC_RELEASE);
        rt_log("menu: %s", now ? "open" : "closed");
    }
    plat_mutex_unlock(&M.open_lock);
    if (changed) forget_events();
}

void menu_set_open(int open) { menu_change_open(open != 0); }

void menu_toggle() { menu_change_open(-1); }

INPUT_MENU_GATE({menu_is_open, menu_toggle});

void menu_open_seam(void (*before_lock)()) { __atomic_store_n(&M.before_lock, before_lock, __ATOMIC_RELEASE); }

void menu_set_failed() {
    __atomic_store_n(&M.failed, 1, __ATOMIC_RELEASE);
    menu_set_open(0);
}

int menu_take_reset() { return __atomic_exchange_n(&M.reset, 0, __ATOMIC_ACQ_REL); }

void menu_event_key(int key, int down) { push({MENU_EV_KEY, key, down ? 1 : 0, 0, 0}); }
void menu_event_char(unsigned c) { push({MENU_EV_CHAR, (int32_t)c, 0, 0, 0}); }
void menu_event_mouse_button(int button, int down) { push({MENU_EV_MOUSE_BUTTON, button, down ? 1 : 0, 0, 0}); }
void menu_event_wheel(float dx, float dy) { push({MENU_EV_WHEEL, 0, 0, dx, dy}); }
void menu_event_focus(int focused) { push({MENU_EV_FOCUS, focused ? 1 : 0, 0, 0, 0}); }

void menu_event_mouse_pos(float x, float y) {
    if (!menu_is_open()) return;
    const MenuEv e{MENU_EV_MOUSE_POS, 0, 0, x, y};
    plat_mutex_lock(&M.ev_lock);
    if (M.ev_n > 0 && M.ev_q[M.ev_n - 1].type == MENU_EV_MOUSE_POS)
        M.ev_q[M.ev_n - 1] = e;
    else if (M.ev_n < EV_MAX)
        M.ev_q[M.ev_n++] = e;
    plat_mutex_unlock(&M.ev_lock);
}

int menu_take_events(MenuEv* out) {
    plat_mutex_lock(&M.ev_lock);
    const int n = M.ev_n;
    memcpy(out, M.ev_q, (size_t)n * sizeof M.ev_q[0]);
    M.ev_n = 0;
    plat_mutex_unlock(&M.ev_lock);
    return n;
}

int menu_drain_events() {
    MenuEv ev[EV_MAX];
    const int n = menu_take_events(ev);
    mgui_input(ev, n);
    return n;
}

int menu_stick_to_dpad(int* held, float x, float y) {
    const float along = *held == 12 ? -x : *held == 13 ? y : *held == 14 ? x : *held == 15 ? -y : 0.0f;
    if (*held >= 12 && along > 0.35f) return *held;
    const float ax = x < 0 ? -x : x, ay = y < 0 ? -y : y;
    if ((ax > ay ? ax : ay) < 0.5f)
        *held = -1;
    else if (ax > ay)
        *held = x < 0 ? 12 : 14;
    else
        *held = y > 0 ? 13 : 15;
    return *held;
}

int menu_window_event(const SDL_Event* e) {
    int consumed = 0;
    switch (e->type) {
        case SDL_MOUSEMOTION:
            menu_event_mouse_pos((float)e->motion.x, (float)e->motion.y);
            break;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP: {
            const uint8_t b = e->button.button;
            const int button = b == SDL_BUTTON_LEFT ? 0 : b == SDL_BUTTON_RIGHT ? 1 : b == SDL_BUTTON_MIDDLE ? 2 : -1;
            if (button < 0 || !menu_is_open()) break;
            menu_event_mouse_pos((float)e->button.x, (float)e->button.y);
            menu_event_mouse_button(button, e->type == SDL_MOUSEBUTTONDOWN);
            break;
        }
        case SDL_MOUSEWHEEL:
            if (e->wheel.y)
                menu_event_wheel(0, (float)(e->wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -e->wheel.y : e->wheel.y));
            break;
        case SDL_WINDOWEVENT:
            if (e->window.event == SDL_WINDOWEVENT_FOCUS_GAINED || e->window.event == SDL_WINDOWEVENT_FOCUS_LOST)
                menu_event_focus(e->window.event == SDL_WINDOWEVENT_FOCUS_GAINED);
            break;
        case SDL_KEYDOWN:
        case SDL_KEYUP: {
            const SDL_Keycode k = e->key.keysym.sym;
            const bool down = e->type == SDL_KEYDOWN;
            if (down && !e->key.repeat && (k == SDLK_F1 || (k == SDLK_ESCAPE && !menu_is_open()))) {
                // Esc only opens: a pad toggle that opened the menu since the look above must
                // not be undone by it.
                if (k == SDLK_F1)
                    menu_toggle();
                else
                    menu_set_open(1);
                consumed = 1;
                break;
            }
            const int key = gui_key(k);
            if (key != MK_NONE) menu_event_key(key, down);
            break;
        }
        case SDL_TEXTINPUT:
            typed(e->text.text);
            break;
        default:
            break;
    }
    // typed text only while the menu is open (no input method over the game)
    const int open = menu_is_open();
    // Without SDL there is no window, and no text input to switch.
    if (open != M.text_on && plat_sdl_ready()) {
        M.text_on = open;
        if (open)
            SDL_StartTextInput();
        else
            SDL_StopTextInput();
    }
    return consumed;
}

// The window offers the menu its events; the presenter draws it over every picture.
GFX_WINDOW_EVENTS({10, menu_window_event});
VK_OVERLAY({10, menu_overlay_frame, menu_overlay_prepare, menu_overlay_over, menu_overlay_draw, menu_vk_release});

namespace {

// GUI state: the present thread's alone (the release runs under the presenter's lock after a
// device-idle wait).
struct Gui {
    int ctx_ok;
    int vk_ok;
    VkFormat vk_fmt;
    float font_scale;  // 0: no font atlas
    float style_scale;
    int srgb = -1;
    ImGuiStyle base_style;
    uint64_t last_ns;
    int stick_dir = -1;
    uint64_t pad_prev;
    int save_pending;
    uint64_t cost_ns;
    int cost_frames;
    int setups;
    char gpu_names[8][256];  // the target instance's physical devices, listed once
    int gpu_n = -1;          // -1: not listed yet
    MenuTabs tabs = {0, -1, -1, false};
    MenuSeams seams;
};
Gui U;

struct Test {
    int parsed;
    uint64_t at;        // frame at which to open; 0 off
    uint64_t per_page;  // frames per page
    uint64_t opened;    // frame at which the test opened the menu; 0 not yet
    int page = -1;      // -1: not running
    MenuTestSet sets[16];
    int n_sets;
    int next_set;
    char shot[512];
};
Test G;

void test_read() {
    G.parsed = 1;
    const char* t = cfg_word("KEZ_MENU_TEST");
    if (*t) {
        char* end = nullptr;
        const long long f = strtoll(t, &end, 10);
        G.at = f < 1 ? 0 : (uint64_t)f;
        long long p = 0;
        if (end && *end == ':') p = strtoll(end + 1, nullptr, 10);
        G.per_page = p < 1 ? 30 : (uint64_t)p;
    }
    G.n_sets = menu_test_parse_sets(cfg_get("KEZ_MENU_TEST_SET"), G.sets, 16);
    if (G.at || G.n_sets)
        rt_log("menu: test hook: open at frame %llu, %llu frames per page, %d settings changes",
               (unsigned long long)G.at, (unsigned long long)G.per_page, G.n_sets);
}

void test_sets_due(uint64_t frame) {
    while (G.next_set < G.n_sets && frame >= G.sets[G.next_set].frame) {
        const MenuTestSet& s = G.sets[G.next_set];
        rt_log("menu: test hook: frame %llu: %s=%s", (unsigned long long)frame, s.key, s.value);
        if (strcmp(s.key + 4, "SAVE") == 0)  // every key has the KEZ_ prefix; SAVE is no setting
            rt_log("menu: test hook: cfg_save %s", cfg_save() ? "wrote" : "failed");
        else if (!cfg_accepts(s.key, s.value))  // a later save would keep it for every run after
            rt_log("menu: test hook: %s=%s is not a value the setting takes; it is not stored", s.key, s.value);
        else
            cfg_set(s.key, s.value);
        G.next_set++;
    }
}

// Console button bits of the pad to the GUI's pad keys.
constexpr struct {
    int bit;
    int key;
} k_pad_keys[] = {
    {0, MK_PAD_FACE_DOWN}, {1, MK_PAD_FACE_RIGHT}, {2, MK_PAD_FACE_UP},     {3, MK_PAD_FACE_LEFT},
    {6, MK_PAD_L1},        {7, MK_PAD_R1},         {8, MK_PAD_L2},          {9, MK_PAD_R2},
    {12, MK_PAD_DPAD_LEFT}, {13, MK_PAD_DPAD_UP},  {14, MK_PAD_DPAD_RIGHT}, {15, MK_PAD_DPAD_DOWN},
};

constexpr ImWchar k_glyph_ranges[] = {0x0020, 0x00FF, 0x2010, 0x2027, 0};

uint64_t now_ns() { return U.seams.now ? U.seams.now() : plat_now_ns(); }

void style_init(ImGuiStyle* st) {
    ImGui::StyleColorsDark(st);
    st->WindowPadding = ImVec2(28, 22);
    st->WindowRounding = 14;
    st->WindowBorderSize = 0;
    st->ChildRounding = 10;
    st->PopupRounding = 10;
    st->PopupBorderSize = 0;
    st->FramePadding = ImVec2(14, 8);
    st->FrameRounding = 8;
    st->ItemSpacing = ImVec2(14, 12);
    st->ScrollbarSize = 18;
    st->GrabRounding = 8;
    st->TabRounding = 8;
    ImVec4* c = st->Colors;
    c[ImGuiCol_Text] = ImVec4(0.96f, 0.94f, 0.88f, 1);
    c[ImGuiCol_TextDisabled] = ImVec4(0.62f, 0.64f, 0.58f, 1);
    c[ImGuiCol_WindowBg] = ImVec4(0.06f, 0.09f, 0.08f, 0.94f);
    c[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
    c[ImGuiCol_PopupBg] = ImVec4(0.07f, 0.11f, 0.09f, 0.98f);
    c[ImGuiCol_Button] = ImVec4(0.14f, 0.22f, 0.18f, 1);
    c[ImGuiCol_ButtonHovered] = c[ImGuiCol_TabHovered] = ImVec4(0.15f, 0.36f, 0.25f, 1);
    c[ImGuiCol_ButtonActive] = ImVec4(0.21f, 0.50f, 0.34f, 1);
    c[ImGuiCol_Tab] = ImVec4(0.12f, 0.18f, 0.15f, 1);
    c[ImGuiCol_TabActive] = ImVec4(0.21f, 0.44f, 0.31f, 1);  // the selected tab
    c[ImGuiCol_NavHighlight] = ImVec4(0.93f, 0.76f, 0.33f, 1);  // the navigation cursor, gold
    c[ImGuiCol_Separator] = c[ImGuiCol_ScrollbarGrab] = ImVec4(0.30f, 0.36f, 0.30f, 1);
    c[ImGuiCol_ScrollbarBg] = ImVec4(0, 0, 0, 0.15f);
    c[ImGuiCol_ModalWindowDimBg] = ImVec4(0, 0, 0, 0.45f);
}

float linear(float c) { return c <= 0.04045f ? c / 12.92f : powf((c + 0.055f) / 1.055f, 2.4f); }

bool srgb_format(VkFormat f) {
    return f == VK_FORMAT_R8G8B8A8_SRGB || f == VK_FORMAT_B8G8R8A8_SRGB || f == VK_FORMAT_A8B8G8R8_SRGB_PACK32;
}

int setup_failed() {
    rt_log("menu: Dear ImGui Vulkan back end set-up failed; the menu stays closed");
    menu_set_failed();
    return 0;
}

void vk_down() {
    menu_render_down();
    U.vk_ok = 0;
    U.font_scale = 0;
}

int vk_up(const VkOverlayTarget* t) {
    if (U.vk_ok && U.vk_fmt == t->format) return 1;
    if (U.vk_ok) {
        if (t->queue) vk_queue_idle();
        vk_down();
    }
    if (!menu_render_up(t)) return 0;
    U.setups++;
    U.vk_fmt = t->format;
    U.vk_ok = 1;
    return 1;
}

int fonts_up(const VkOverlayTarget* t, float scale) {
    if (U.font_scale == scale) return 1;
    ImFontAtlas* fonts = ImGui::GetIO().Fonts;
    fonts->Clear();
    ImFontConfig cfg;
    cfg.FontDataOwnedByAtlas = false;
    const float px = 26.0f * scale;
    fonts->AddFontFromMemoryTTF((void*)font_roboto_ttf(), (int)font_roboto_ttf_size(), px, &cfg, k_glyph_ranges);
    const int ok = menu_render_fonts(t);  // uploads under the queue lock
    fonts->ClearInputData();
    fonts->ClearTexData();
    U.font_scale = ok ? scale : 0;
    if (ok) rt_log("menu: font atlas at %.1f px", px);
    return ok;
}

// Player 1's pad, which also carries player 1's keyboard bindings. While a text field takes
// input no press is handed on (a typed "j" is B's key, "e" and "q" R and L, "wasd" the stick);
// releases are, so that nothing stays held in the GUI.
void pad_events(int reset, bool typing) {
    uint64_t buttons = 0;
    int32_t lx = 0, ly = 0;
    ImGuiIO& io = ImGui::GetIO();
    if ((U.seams.pad ? U.seams.pad : input_pad_read)(&buttons, &lx, &ly))
        io.BackendFlags |= ImGuiBackendFlags_HasGamepad;
    else
        io.BackendFlags &= ~ImGuiBackendFlags_HasGamepad;
    const int dir = menu_stick_to_dpad(&U.stick_dir, (float)lx / 32767.0f, (float)ly / 32767.0f);
    if (dir >= 0) buttons |= 1ull << dir;
    if (!reset) {
        MenuEv ev[12];
        int n = 0;
        for (const auto& p : k_pad_keys) {
            const int down = (int)((buttons >> p.bit) & 1);
            if (((buttons ^ U.pad_prev) >> p.bit) & 1 && !(down && typing)) ev[n++] = {MENU_EV_KEY, p.key, down, 0, 0};
        }
        mgui_input(ev, n);
    }
    U.pad_prev = buttons;
}

// Up to 8 physical devices of the target's instance, by name; none when the listing fails.
void list_gpus(const VkOverlayTarget* t) {
    U.gpu_n = vk_gpu_names(t->instance, U.gpu_names, 8);
}

}  // namespace

int menu_gpu_count() { return U.gpu_n < 0 ? 0 : U.gpu_n; }

const char* menu_gpu_name(int i) { return i >= 0 && i < menu_gpu_count() ? U.gpu_names[i] : ""; }

void menu_seams(const MenuSeams* s) { U.seams = s ? *s : MenuSeams{}; }

MenuTabs* menu_tabs() { return &U.tabs; }

int menu_gui_setups() { return U.setups; }

float menu_scale(unsigned height) {
    const unsigned dpi = U.seams.dpi ? U.seams.dpi() : gfx_window_dpi();
    const float by_dpi = (float)dpi * 720.0f / 96.0f;
    return ((float)height > by_dpi ? (float)height : by_dpi) / 1080.0f;
}

int menu_test_parse_sets(const char* text, MenuTestSet* out, int max) {
    int n = 0;
    const char* p = text;
    while (p && *p) {
        char* end = nullptr;
        const unsigned long long f = strtoull(p, &end, 10);
        if (!end || *end != ':') break;  // a group without its colon ends the list
        p = end + 1;
        while (*p && *p != ';') {
            const char* item = p;
            while (*p && *p != ',' && *p != ';') p++;
            const char* eq = (const char*)memchr(item, '=', (size_t)(p - item));
            if (eq && n < max) {
                MenuTestSet& s = out[n++];
                s.frame = f;
                const int kl = (int)(eq - item);
                const bool prefixed = kl >= 4 && strncmp(item, "KEZ_", 4) == 0;
                snprintf(s.key, sizeof s.key, "%s%.*s", prefixed ? "" : "KEZ_", kl, item);
                snprintf(s.value, sizeof s.value, "%.*s", (int)(p - eq - 1), eq + 1);
            }
            if (*p == ',') p++;
        }
        if (*p == ';') p++;
    }
    return n;
}

void menu_test_reset() { G = Test{}; }

int menu_overlay_frame(uint64_t frame, const VkOverlayTarget* t, const char** shot) {
    update_check_start();
    if (shot) *shot = nullptr;
    if (!G.parsed) test_read();
    test_sets_due(frame);
    perf_tick(now_ns(), t);
    const bool mp_toast = mp_toast_active();
    const int open = menu_is_open();
    int open_now = open;
    if (!open) {
        if (U.save_pending) U.save_pending = opt_save_tick(1);
        if (G.at && frame >= G.at && !G.opened) {
            G.opened = frame;
            G.page = 0;
            U.tabs.tab_request = 0;
            menu_set_open(1);
            open_now = 1;
        } else if (!perf_mode() && !mp_toast && !update_toast_active()) {
            return 0;
        }
    }
    if (__atomic_load_n(&M.failed, __ATOMIC_ACQUIRE)) {
        menu_set_open(0);
        return 0;
    }
    const uint64_t t0 = now_ns();
    if (mgui_context_up()) {
        style_init(&U.base_style);
        ImGui::GetStyle() = U.base_style;
        U.ctx_ok = 1;
    }
    const float scale = menu_scale(t->height);
    if (!vk_up(t) || !fonts_up(t, scale)) return setup_failed();
    const int srgb = srgb_format(t->format);
    if (U.style_scale != scale || srgb != U.srgb) {
        ImGuiStyle& st = ImGui::GetStyle();
        st = U.base_style;
        if (srgb)
            for (ImVec4& c : st.Colors) c = ImVec4(linear(c.x), linear(c.y), linear(c.z), c.w);
        st.ScaleAllSizes(scale);
        U.style_scale = scale;
        U.srgb = srgb;
    }
    if (U.gpu_n < 0) list_gpus(t);
    const int reset = menu_take_reset();
    if (reset) {
        mgui_clear_input();
        U.last_ns = 0;
        U.tabs.focus_page = U.tabs.tab_request >= 0 ? U.tabs.tab_request : U.tabs.tab;
        ImGuiContext& g = *ImGui::GetCurrentContext();
        if (g.OpenPopupStack.Size) ImGui::ClosePopupToLevel(0, false);
        U.tabs.modal = false;
    }
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2((float)t->width, (float)t->height);
    float dt = U.last_ns ? (float)((double)(t0 - U.last_ns) / 1e9) : 1.0f / 60.0f;
    io.DeltaTime = dt < 0.0001f ? 0.0001f : dt > 0.1f ? 0.1f : dt;
    U.last_ns = t0;
    if (open_now && G.page >= 0) {
        MenuEv drop[EV_MAX];
        menu_take_events(drop);  // the test runs unattended
    } else if (open_now) {
        menu_drain_events();
        pad_events(reset, mgui_text_input_active());
    }
    mgui_apply_input();
    ImGui::NewFrame();
    const float w = (float)t->width, h = (float)t->height;
    if (open_now) layout_menu(w, h, scale);
    perf_draw(t, scale);
    update_toast_draw(t, scale);
    mp_toast_draw(t, scale);
    ImGui::Render();
    if (open_now) U.save_pending = opt_save_tick(0);
    U.cost_ns += now_ns() - t0;
    if (shot && G.page >= 0 && frame >= (uint64_t)(G.page + 1) * G.per_page + G.opened) {
        const char* dir = cfg_get("KEZ_MENU_TEST_DIR");
        const int n = snprintf(G.shot, sizeof G.shot, "%s/menu-test-%llu-%d.png", dir && *dir ? dir : ".",
                               (unsigned long long)frame, G.page);
        // Cut short it would name another file: refused, as the presenter refuses what it cannot keep.
        if (n > 0 && (size_t)n < sizeof G.shot)
            *shot = G.shot;
        else
            rt_log("menu: test shot of page %d not taken: its path in KEZ_MENU_TEST_DIR has %d characters (at most %zu)",
                   G.page, n, sizeof G.shot - 1);
        if (++G.page == 9) {
            G.page = -1;
            menu_set_open(0);
        } else {
            U.tabs.tab_request = G.page;
        }
    }
    return ImGui::GetDrawData() && ImGui::GetDrawData()->TotalVtxCount > 0;
}

int menu_overlay_prepare(VkCommandBuffer cb) {
    if (!menu_is_open() || !U.vk_ok) return 0;
    const uint64_t t0 = now_ns();
    const int ready = menu_render_layer(cb, ImGui::GetDrawData());
    U.cost_ns += now_ns() - t0;
    return ready;
}

namespace {

// A recorded frame's cost, logged as a mean every 600.
void cost_add(uint64_t t0) {
    U.cost_ns += now_ns() - t0;
    if (++U.cost_frames == 600) {
        rt_log("menu: %.3f ms CPU per open frame (layout and recording, mean of 600)", (double)U.cost_ns / 600.0 / 1e6);
        U.cost_ns = 0;
        U.cost_frames = 0;
    }
}

}  // namespace

int menu_overlay_over(VkCommandBuffer cb, const VkOverlayPicture* p, uint32_t width, uint32_t height) {
    const uint64_t t0 = now_ns();
    if (!menu_render_over(cb, p, width, height)) return 0;
    cost_add(t0);
    return 1;
}

void menu_overlay_draw(VkCommandBuffer cb) {
    const uint64_t t0 = now_ns();
    menu_render_draw(cb, ImGui::GetDrawData());
    cost_add(t0);
}

void menu_vk_release() {
    if (U.ctx_ok && U.vk_ok) vk_down();
}

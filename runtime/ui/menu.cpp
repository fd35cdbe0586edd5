// The settings menu's open state and input queue. The open word changes only under the open
// lock (two toggles at once give two changes); readers take it without the lock.
#include "menu.h"

#include <SDL2/SDL.h>

#include <cstring>

#include "log.h"
#include "platform/platform.h"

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

void menu_set_open(int open) {
    open = open != 0;
    plat_mutex_lock(&M.open_lock);
    if (__atomic_exchange_n(&M.open, open, __ATOMIC_ACQ_REL) != open) {
        __atomic_store_n(&M.reset, 1, __ATOMIC_RELEASE);
        rt_log("menu: %s", open ? "open" : "closed");
    }
    plat_mutex_unlock(&M.open_lock);
}

void menu_toggle() {
    if (__atomic_load_n(&M.failed, __ATOMIC_ACQUIRE)) return;
    plat_mutex_lock(&M.open_lock);
    const int32_t now = !M.open;
    __atomic_store_n(&M.open, now, __ATOMIC_RELEASE);
    __atomic_store_n(&M.reset, 1, __ATOMIC_RELEASE);
    rt_log("menu: %s", now ? "open" : "closed");
    plat_mutex_unlock(&M.open_lock);
}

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
                menu_toggle();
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
    if (open != M.text_on) {
        M.text_on = open;
        if (open)
            SDL_StartTextInput();
        else
            SDL_StopTextInput();
    }
    return consumed;
}

int menu_overlay_frame(uint64_t, const MenuTarget*, const char** shot) {
    if (shot) *shot = nullptr;
    return 0;
}

void menu_overlay_draw(VkCommandBuffer) {}

void menu_vk_release() {}

// Roboto Medium, taken into the program when it is built (the path comes from the build).
asm(".section .rodata\n"
    ".balign 16\n"
    ".globl kez_roboto_ttf_begin\n"
    ".hidden kez_roboto_ttf_begin\n"
    ".globl kez_roboto_ttf_end\n"
    ".hidden kez_roboto_ttf_end\n"
    "kez_roboto_ttf_begin:\n"
    ".incbin \"" KEZ_ROBOTO_TTF "\"\n"
    "kez_roboto_ttf_end:\n"
    ".byte 0\n"
    ".previous\n");
extern "C" [[gnu::visibility("hidden")]] const uint8_t kez_roboto_ttf_begin[];
extern "C" [[gnu::visibility("hidden")]] const uint8_t kez_roboto_ttf_end[];

const uint8_t* menu_roboto_ttf() { return kez_roboto_ttf_begin; }
size_t menu_roboto_ttf_size() { return (size_t)(kez_roboto_ttf_end - kez_roboto_ttf_begin); }

// Input devices and players: SDL2's gamepads and sensors (the game window owns SDL's video).
//
// Locks: `lock` guards the four gamepad slots, their per-slot states and every SDL gamepad call;
// the start runs under it, and no other lock of ours is taken while it is held. The "input"
// thread is the only writer of the slot states; it holds `lock` from the gamepad update to the
// sensor reads and releases it before feeding the motion filter (which has its own lock).
// `p1_lock` guards player 1's edge memory (several game threads poll player 1) and is taken
// before `lock`; `cap_lock` makes the menu's captures one at a time and is taken before `lock`.
// The keyboard state is 96 bytes written by the window's thread and read byte by byte without a
// lock, and beside it a latch per key, set by that thread when the key goes down and taken by the
// capture (which looks once a presented frame: a tap between two looks still counts). The pads'
// latches are set by the input thread and taken by the capture under `lock`. `last_dev`,
// `last_active_ns` and `pad_layout_now` are single words read and written without a lock.
//
// SDL's own event queue is never read here (the window's thread pumps it), so the gamepad,
// joystick and sensor events are switched off and the input thread updates the pads itself. It
// does so when a pad has input: it sleeps on the open gamepads' device files (plat_devwatch) until
// one of them has some, or until the next look for new gamepads (every 200 ms). A gamepad whose
// file cannot be watched (SDL's virtual joysticks, a device read some other way) or whose motion
// sensors report (they do so all the time) brings back the 4 ms tick while it is open.
#include "services/input.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/cfg.h"
#include "services/input_script.h"
#include "core/kernel.h"
#include "base/log.h"
#include "services/motion.h"
#include "services/ov_font_engine.h"
#include "platform/platform.h"
// Last: from here on SDL's function names stand for the loaded table's entries.
#include "platform/sdl_lib.h"

// The tables' empty anchor rows: every link has the sections.
INPUT_MENU_GATE({nullptr, nullptr});
INPUT_REMOTE({nullptr, nullptr});
INPUT_DISPLAY({nullptr});
RT_ROWS(kez_input_menu, InputMenuGate);
RT_ROWS(kez_input_remote, InputRemote);
RT_ROWS(kez_input_display, InputDisplay);

namespace {

// The hooks the layers above give, merged once from their rows; a null one has no provider.
constexpr RtSlotName k_menu_slots[] = {RT_SLOT(InputMenuGate, is_open), RT_SLOT(InputMenuGate, toggle)};
constexpr RtSlotName k_remote_slots[] = {RT_SLOT(InputRemote, connected), RT_SLOT(InputRemote, poll)};
constexpr RtSlotName k_display_slots[] = {RT_SLOT(InputDisplay, height)};
RtSlotTable<InputMenuGate> g_menu_hooks = {RT_SLOT_ROWS(kez_input_menu, k_menu_slots)};
RtSlotTable<InputRemote> g_remote_hooks = {RT_SLOT_ROWS(kez_input_remote, k_remote_slots)};
RtSlotTable<InputDisplay> g_display_hooks = {RT_SLOT_ROWS(kez_input_display, k_display_slots)};

int menu_open() {
    const auto f = rt_slots_once(&g_menu_hooks)->is_open;
    return f ? f() : 0;
}

void menu_toggle_hook() {
    if (const auto f = rt_slots_once(&g_menu_hooks)->toggle) f();
}

int remote_connected(int player) {
    const auto f = rt_slots_once(&g_remote_hooks)->connected;
    return f ? f(player) : 0;
}

int remote_poll(int player, uint64_t* buttons, int32_t* lx, int32_t* ly, int32_t* rx, int32_t* ry) {
    const auto f = rt_slots_once(&g_remote_hooks)->poll;
    return f ? f(player, buttons, lx, ly, rx, ry) : 0;
}

constexpr uint64_t TICK_NS = 4000000;
constexpr int32_t TRIGGER_DOWN = 8000;    // trigger axis above this is a held ZL / ZR
constexpr int32_t AXIS_ACTIVE = 8000;     // stick beyond this counts as activity
constexpr int32_t AXIS_TRAVEL = 4000;     // a held stick must travel this far to count as a move
constexpr uint64_t NEVER_SEEN = ~0ull;    // change counter not looked at yet

// Per-player source, decided from the settings when the change counter moves.
enum : uint32_t {
    SRC_NONE = 0,
    SRC_P1 = 1,        // player 1's merged poll
    SRC_KEYBOARD = 2,
    SRC_SLOT = 3,      // a gamepad slot (in the next two bits)
};

struct Input {
    PlatMutex lock;
    PlatMutex p1_lock;
    PlatMutex cap_lock;
    int started;
    int sdl_ok;

    SDL_GameController* pads[INPUT_MAX_PADS];
    SDL_JoystickID pad_ids[INPUT_MAX_PADS];
    int pad_types[INPUT_MAX_PADS];
    char pad_names[INPUT_MAX_PADS][96];

    uint8_t pad_down_arr[INPUT_MAX_PADS][PAD_COUNT];
    uint8_t pad_hits[INPUT_MAX_PADS][PAD_COUNT];  // went down since the capture last looked
    int32_t pad_layout_arr[INPUT_MAX_PADS] = {-1, -1, -1, -1};
    uint64_t pad_buttons_arr[INPUT_MAX_PADS];
    int32_t pad_axes_arr[INPUT_MAX_PADS][4];
    uint8_t pad_down_live[PAD_COUNT];
    int32_t pad_layout_now = -1;
    uint64_t pad_buttons;
    int32_t pad_axes[4];
    int32_t pad_dev_type = INPUT_DEV_XBOX;

    int32_t last_dev = INPUT_DEV_KEYBOARD;
    uint64_t last_active_ns;

    int sensors_on;
    SDL_JoystickID sensor_pad = -1;

    // Input thread's view of the live settings.
    uint64_t thread_seen = NEVER_SEEN;
    int deadzone = 8;
    int positional;
    int motion_on = 1;
    uint64_t ticks;
    uint64_t slots_gen;  // moves when a slot opens or closes: the watched files are set again
    int event_wait;      // the thread sleeps until a pad has input or the next scan
    PlatDevWatch* watch;    // made with the thread; its wake from any thread
    uint64_t rumble_until;  // SDL ends a rumble at an update: the thread ticks until then

    // Window-fed keyboard and mouse buttons, one byte per key id, and whether each went down
    // since the capture last looked.
    uint8_t keys[KEY_COUNT];
    uint8_t key_hits[KEY_COUNT];

    // Player 1's edge memory, under p1_lock.
    uint64_t p1_seen = NEVER_SEEN;
    uint64_t prev_pad;
    uint64_t prev_kb;
    int32_t prev_axes[4];
    int combo_held;
    int menu_was_open;
    int held_off;

    uint64_t read_seen = NEVER_SEEN;
    uint64_t rumble_seen = NEVER_SEEN;

    // Sources: version in the high 32 bits, packed sources below (bit 16 multiplayer on).
    uint64_t sources = ~0ull;
    int32_t mp_logged;

};
Input I;

// ---- settings ----

// Rebuilds the binding maps when the change counter moved since this entry point last looked.
void maps_follow(uint64_t* seen) {
    const uint64_t v = cfg_version();
    if (__atomic_load_n(seen, __ATOMIC_ACQUIRE) == v) return;
    __atomic_store_n(seen, v, __ATOMIC_RELEASE);
    input_map_configure();
}

uint32_t source_of(int player, int multi) {
    if (!multi) return player == 0 ? SRC_P1 : (SRC_SLOT | (uint32_t)player << 2);
    char name[24];
    snprintf(name, sizeof name, "KEZ_P%d_INPUT", player + 1);
    const char* s = cfg_word(name);
    if (strcmp(s, "auto") == 0) return player == 0 ? SRC_P1 : (SRC_SLOT | (uint32_t)player << 2);
    if (strcmp(s, "keyboard") == 0) return SRC_KEYBOARD;
    if (strncmp(s, "pad:", 4) == 0 && s[4] >= '0' && s[4] <= '3' && s[5] == 0)
        return SRC_SLOT | (uint32_t)(s[4] - '0') << 2;
    return SRC_NONE;
}

// One word: readers on any thread see a version and the sources decided for it together.
uint64_t sources() {
    const uint32_t v = cfg_version();
    uint64_t w = __atomic_load_n(&I.sources, __ATOMIC_ACQUIRE);
    if ((uint32_t)(w >> 32) == v && w != ~0ull) return w;
    const int multi = cfg_on("KEZ_MULTIPLAYER_INPUT");
    uint32_t packed = multi ? 1u << 16 : 0;
    for (int p = 0; p < INPUT_MAX_PLAYERS; ++p) packed |= source_of(p, multi) << (4 * p);
    w = (uint64_t)v << 32 | packed;
    __atomic_store_n(&I.sources, w, __ATOMIC_RELEASE);
    return w;
}
uint32_t src_kind(uint64_t w, int p) { return (uint32_t)(w >> (4 * p)) & 3; }
int src_slot(uint64_t w, int p) { return (int)(w >> (4 * p + 2)) & 3; }
int src_multi(uint64_t w) { return (int)(w >> 16) & 1; }

// ---- devices ----

int family_of(int type) {
    switch (type) {
        case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_PRO:
        case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_LEFT:
        case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_RIGHT:
        case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_PAIR:
            return INPUT_DEV_NINTENDO;
        case SDL_CONTROLLER_TYPE_PS3:
        case SDL_CONTROLLER_TYPE_PS4:
        case SDL_CONTROLLER_TYPE_PS5:
            return INPUT_DEV_PLAYSTATION;
        default:
            return INPUT_DEV_XBOX;
    }
}

// SDL2 has no label call: the labels follow the controller family. pad: 1..4 south, east,
// west, north.
int label_of(int type, int pad) {
    static const int LABELS[3][4] = {
        {PAD_LABEL_B, PAD_LABEL_A, PAD_LABEL_Y, PAD_LABEL_X},
        {PAD_LABEL_CROSS, PAD_LABEL_CIRCLE, PAD_LABEL_SQUARE, PAD_LABEL_TRIANGLE},
        {PAD_LABEL_A, PAD_LABEL_B, PAD_LABEL_X, PAD_LABEL_Y},
    };
    if (pad < PAD_SOUTH || pad > PAD_NORTH) return PAD_LABEL_NONE;
    const int f = family_of(type);
    return LABELS[f == INPUT_DEV_NINTENDO ? 0 : f == INPUT_DEV_PLAYSTATION ? 1 : 2][pad - 1];
}

struct ButtonRow {
    SDL_GameControllerButton sdl;
    uint8_t pad;
};
// Positional: with button labels off, SDL's A is the south button on every family.
const ButtonRow BUTTONS[] = {
    {SDL_CONTROLLER_BUTTON_A, PAD_SOUTH},
    {SDL_CONTROLLER_BUTTON_B, PAD_EAST},
    {SDL_CONTROLLER_BUTTON_X, PAD_WEST},
    {SDL_CONTROLLER_BUTTON_Y, PAD_NORTH},
    {SDL_CONTROLLER_BUTTON_LEFTSTICK, PAD_LSTICK},
    {SDL_CONTROLLER_BUTTON_RIGHTSTICK, PAD_RSTICK},
    {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, PAD_L},
    {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, PAD_R},
    {SDL_CONTROLLER_BUTTON_START, PAD_START},
    {SDL_CONTROLLER_BUTTON_BACK, PAD_BACK},
    {SDL_CONTROLLER_BUTTON_DPAD_LEFT, PAD_DPAD_LEFT},
    {SDL_CONTROLLER_BUTTON_DPAD_UP, PAD_DPAD_UP},
    {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, PAD_DPAD_RIGHT},
    {SDL_CONTROLLER_BUTTON_DPAD_DOWN, PAD_DPAD_DOWN},
    {SDL_CONTROLLER_BUTTON_PADDLE1, PAD_RPADDLE1},
    {SDL_CONTROLLER_BUTTON_PADDLE2, PAD_LPADDLE1},
    {SDL_CONTROLLER_BUTTON_PADDLE3, PAD_RPADDLE2},
    {SDL_CONTROLLER_BUTTON_PADDLE4, PAD_LPADDLE2},
};

// The device's own name: SDL2's controller name is its mapping's, which every pad of one model
// with a generated mapping shares (the first one's name).
const char* pad_name(SDL_GameController* gc) { return SDL_JoystickName(SDL_GameControllerGetJoystick(gc)); }

// Under lock.
void close_slot(int p) {
    ++I.slots_gen;
    SDL_GameControllerClose(I.pads[p]);
    I.pads[p] = nullptr;
    I.pad_ids[p] = -1;
    I.pad_names[p][0] = 0;
    if (p == 0) {
        I.sensors_on = 0;
        I.sensor_pad = -1;
    }
}

// Under lock: drops unplugged gamepads and opens new ones into the lowest free slots.
void open_pad() {
    for (int p = 0; p < INPUT_MAX_PADS; ++p) {
        if (I.pads[p] && !SDL_GameControllerGetAttached(I.pads[p])) {
            rt_log("input: gamepad %d disconnected", p + 1);
            close_slot(p);
        }
    }
    const int n = SDL_NumJoysticks();
    for (int i = 0; i < n; ++i) {
        if (!SDL_IsGameController(i)) continue;
        const SDL_JoystickID id = SDL_JoystickGetDeviceInstanceID(i);
        int slot = -1;
        bool open = false;
        for (int p = 0; p < INPUT_MAX_PADS; ++p) {
            if (I.pads[p] && I.pad_ids[p] == id) open = true;
            if (!I.pads[p] && slot < 0) slot = p;
        }
        if (open) continue;
        if (slot < 0) break;
        SDL_GameController* gc = SDL_GameControllerOpen(i);
        if (!gc) continue;
        I.pads[slot] = gc;
        ++I.slots_gen;
        I.pad_ids[slot] = id;
        I.pad_types[slot] = SDL_GameControllerGetType(gc);
        const char* name = pad_name(gc);
        snprintf(I.pad_names[slot], sizeof I.pad_names[slot], "%s", name && *name ? name : "Controller");
        if (slot == 0) {
            I.pad_dev_type = family_of(I.pad_types[0]);
            __atomic_store_n(&I.last_dev, I.pad_dev_type, __ATOMIC_RELAXED);
        }
        rt_log("input: gamepad %d \"%s\"", slot + 1, I.pad_names[slot]);
    }
}

void input_main(void*);

// Under lock; runs once.
void start_locked() {
    if (I.started) return;
    __atomic_store_n(&I.started, 1, __ATOMIC_RELEASE);
    for (SDL_JoystickID& id : I.pad_ids) id = -1;
    const char* mode = cfg_get("KEZ_INPUT");
    if (mode && strcmp(mode, "none") == 0) {
        rt_log("input: off (KEZ_INPUT=none)");
        return;
    }
    char env[32];
    if (plat_getenv("ZEDOZODODEREVA_PAD", env, sizeof env)) {
        if (strcmp(env, "xbox") == 0) __atomic_store_n(&I.last_dev, INPUT_DEV_XBOX, __ATOMIC_RELAXED);
        if (strcmp(env, "playstation") == 0) __atomic_store_n(&I.last_dev, INPUT_DEV_PLAYSTATION, __ATOMIC_RELAXED);
    }
    const size_t n = plat_getenv("ZEDOZODODEREVA", env, sizeof env);
    int started = 0;
    if (plat_sdl_open()) {
        plat_sdl_lock();  // SDL's hints are a list without a lock of its own
        if (!(n == 1 && env[0] == '1')) SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
        // Positional buttons on every family; SDL2 would otherwise swap Nintendo pads by label.
        SDL_SetHint(SDL_HINT_GAMECONTROLLER_USE_BUTTON_LABELS, "0");
        // SDL's SIGINT/SIGTERM handlers would turn an interrupt into an event nobody reads.
        SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
        started = SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER | SDL_INIT_SENSOR) == 0;
        plat_sdl_unlock();
    }
    if (started) {
        I.sdl_ok = 1;
        // Nothing reads SDL's queue here: its gamepad events would only fill it.
        SDL_GameControllerEventState(SDL_IGNORE);
        SDL_JoystickEventState(SDL_IGNORE);
        SDL_EventState(SDL_SENSORUPDATE, SDL_IGNORE);
        SDL_EventState(SDL_CONTROLLERSENSORUPDATE, SDL_IGNORE);
        open_pad();
        I.watch = plat_devwatch_new();
        if (!plat_thread_spawn(input_main, nullptr, "input", 0)) rt_fatal("input: cannot start the input thread");
    } else {
        rt_log("input: SDL gamepad init failed (%s): keyboard only",
               plat_sdl_ready() ? SDL_GetError() : plat_sdl_error());
    }
    rt_log("input: keyboard WASD / arrows sticks, K A, J B, I X, U Y, Q L, E R, Z ZL, C ZR, Enter +, "
           "Backspace -, Space shake%s",
           I.pads[0] ? "; gamepad open" : "; no gamepad yet");
}

int32_t shape_axis(double v) {
    const double r = v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5);
    return (int32_t)(r < -32767 ? -32767 : r > 32767 ? 32767 : r);
}

// Under lock: one slot's buttons, layout, mask and sticks.
void read_slot(int p) {
    SDL_GameController* gc = I.pads[p];
    uint8_t down[PAD_COUNT] = {};
    int32_t axes[4] = {};
    int layout = -1;
    uint64_t mask = 0;
    if (gc) {
        layout = I.positional || label_of(I.pad_types[p], PAD_SOUTH) == PAD_LABEL_B ? PAD_LAYOUT_NINTENDO
                                                                                   : PAD_LAYOUT_XBOX;
        for (const ButtonRow& r : BUTTONS)
            if (SDL_GameControllerGetButton(gc, r.sdl)) down[r.pad] = 1;
        if (SDL_GameControllerGetAxis(gc, SDL_CONTROLLER_AXIS_TRIGGERLEFT) > TRIGGER_DOWN) down[PAD_ZL] = 1;
        if (SDL_GameControllerGetAxis(gc, SDL_CONTROLLER_AXIS_TRIGGERRIGHT) > TRIGGER_DOWN) down[PAD_ZR] = 1;
        mask = input_map_pad_buttons_for(input_map_for_player(p), down, layout);
        input_stick(SDL_GameControllerGetAxis(gc, SDL_CONTROLLER_AXIS_LEFTX),
                    SDL_GameControllerGetAxis(gc, SDL_CONTROLLER_AXIS_LEFTY), I.deadzone, &axes[0], &axes[1]);
        input_stick(SDL_GameControllerGetAxis(gc, SDL_CONTROLLER_AXIS_RIGHTX),
                    SDL_GameControllerGetAxis(gc, SDL_CONTROLLER_AXIS_RIGHTY), I.deadzone, &axes[2], &axes[3]);
    }
    for (int b = 0; b < PAD_COUNT; ++b)
        if (down[b] && !I.pad_down_arr[p][b]) I.pad_hits[p][b] = 1;
    memcpy(I.pad_down_arr[p], down, PAD_COUNT);
    I.pad_layout_arr[p] = layout;
    I.pad_buttons_arr[p] = mask;
    memcpy(I.pad_axes_arr[p], axes, sizeof axes);
    if (p == 0) {
        memcpy(I.pad_down_live, down, PAD_COUNT);
        __atomic_store_n(&I.pad_layout_now, layout, __ATOMIC_RELAXED);
    }
}

// Under lock: the device files of the open gamepads into the watch; how many are watched when
// every open gamepad's file is, else 0 (the input thread then ticks).
int open_pads() {
    int n = 0;
    for (SDL_GameController* gc : I.pads) n += gc != nullptr;
    return n;
}

int watch_pads(PlatDevWatch* watch) {
    const char* paths[INPUT_MAX_PADS];
    int n = 0, open = 0;
    for (int p = 0; p < INPUT_MAX_PADS; ++p) {
        if (!I.pads[p]) continue;
        ++open;
        const auto seam = __atomic_load_n(&input_pad_path_seam, __ATOMIC_ACQUIRE);
        const char* path = seam ? seam(p) : SDL_JoystickPath(SDL_GameControllerGetJoystick(I.pads[p]));
        if (path && *path) paths[n++] = path;
    }
    if (!watch) return 0;
    const int watched = plat_devwatch_set(watch, paths, n);
    return n == open && watched == open ? open : 0;
}

void input_main(void*) {
    PlatDevWatch* const watch = I.watch;
    uint64_t watched_gen = ~0ull, last_scan = 0;
    int all_watched = 0, scanned = 0;
    for (;;) {
        const uint64_t v = cfg_version();
        if (v != I.thread_seen) {
            I.thread_seen = v;
            input_map_configure();
            const int dz = (int)cfg_num("KEZ_STICK_DEADZONE", 8, 0, 50);
            const char* layout = cfg_word("KEZ_PAD_LAYOUT");
            plat_mutex_lock(&I.lock);
            I.deadzone = dz < 1 ? 0 : dz > 50 ? 50 : dz;
            I.positional = layout && strcmp(layout, "positional") == 0;
            I.motion_on = cfg_on("KEZ_MOTION");
            plat_mutex_unlock(&I.lock);
        }

        plat_mutex_lock(&I.lock);
        SDL_GameControllerUpdate();
        uint64_t now = plat_now_ns();
        const uint64_t every = __atomic_load_n(&input_scan_every_ns, __ATOMIC_RELAXED);
        if (!scanned || now - last_scan >= every) {
            open_pad();
            last_scan = now;
            scanned = 1;
        }
        for (int p = 0; p < INPUT_MAX_PADS; ++p) read_slot(p);
        I.pad_buttons = I.pad_buttons_arr[0];
        memcpy(I.pad_axes, I.pad_axes_arr[0], sizeof I.pad_axes);

        SDL_GameController* gc = I.pads[0];
        if (gc && I.pad_ids[0] != I.sensor_pad) {
            I.sensor_pad = I.pad_ids[0];
            SDL_EventState(SDL_CONTROLLERSENSORUPDATE, SDL_IGNORE);
            I.sensors_on = 0;
            if (SDL_GameControllerHasSensor(gc, SDL_SENSOR_GYRO) && SDL_GameControllerHasSensor(gc, SDL_SENSOR_ACCEL) &&
                SDL_GameControllerSetSensorEnabled(gc, SDL_SENSOR_GYRO, SDL_TRUE) == 0)
                I.sensors_on = SDL_GameControllerSetSensorEnabled(gc, SDL_SENSOR_ACCEL, SDL_TRUE) == 0;
            if (I.sensors_on)
                rt_log("input: motion sensors on");
            else
                rt_log("input: the gamepad has no gyro and accelerometer: motion reads a controller at rest "
                       "(Space shakes it)");
        }
        if (I.slots_gen != watched_gen) {
            watched_gen = I.slots_gen;
            all_watched = watch_pads(watch);
        }
        // No gamepad open: nothing to watch, the thread sleeps to the next scan.
        const int on_events = (all_watched || !open_pads()) && !(gc && I.sensors_on) && now >= I.rumble_until;
        float acc[3], gyro[3];
        if (gc && I.sensors_on && SDL_GameControllerGetSensorData(gc, SDL_SENSOR_ACCEL, acc, 3) == 0) {
            const bool ok = SDL_GameControllerGetSensorData(gc, SDL_SENSOR_GYRO, gyro, 3) == 0;
            const int motion_on = I.motion_on;
            plat_mutex_unlock(&I.lock);
            if (ok && motion_on) {
                double a[3], g[3];
                input_motion_convert(acc, gyro, a, g);
                motion_feed(motion_global(), a, g, kern_now_ns());
            }
        } else {
            plat_mutex_unlock(&I.lock);
        }
        __atomic_add_fetch(&I.ticks, 1, __ATOMIC_RELEASE);
        if (on_events) {
            const uint64_t since = plat_now_ns() - last_scan;
            __atomic_store_n(&I.event_wait, 1, __ATOMIC_RELEASE);
            plat_devwatch_wait(watch, since < every ? every - since : 0);
            __atomic_store_n(&I.event_wait, 0, __ATOMIC_RELEASE);
            // A file that failed (its device went away) is watched no more: set them again.
            if (plat_devwatch_count(watch) != all_watched) watched_gen = ~0ull;
        } else {
            plat_wait_ns(TICK_NS);
        }
    }
}

}  // namespace

const char* (*input_pad_path_seam)(int slot) = nullptr;
uint64_t input_scan_every_ns = 200000000;

int input_event_wait() { return __atomic_load_n(&I.event_wait, __ATOMIC_ACQUIRE); }

namespace {

// ---- keyboard ----

// Key id to SDL scancode; 0 for the mouse buttons.
const SDL_Scancode KEY_SCANCODES[KEY_COUNT] = {
    SDL_SCANCODE_UNKNOWN,
    SDL_SCANCODE_A, SDL_SCANCODE_B, SDL_SCANCODE_C, SDL_SCANCODE_D, SDL_SCANCODE_E, SDL_SCANCODE_F,
    SDL_SCANCODE_G, SDL_SCANCODE_H, SDL_SCANCODE_I, SDL_SCANCODE_J, SDL_SCANCODE_K, SDL_SCANCODE_L,
    SDL_SCANCODE_M, SDL_SCANCODE_N, SDL_SCANCODE_O, SDL_SCANCODE_P, SDL_SCANCODE_Q, SDL_SCANCODE_R,
    SDL_SCANCODE_S, SDL_SCANCODE_T, SDL_SCANCODE_U, SDL_SCANCODE_V, SDL_SCANCODE_W, SDL_SCANCODE_X,
    SDL_SCANCODE_Y, SDL_SCANCODE_Z,
    SDL_SCANCODE_0, SDL_SCANCODE_1, SDL_SCANCODE_2, SDL_SCANCODE_3, SDL_SCANCODE_4, SDL_SCANCODE_5,
    SDL_SCANCODE_6, SDL_SCANCODE_7, SDL_SCANCODE_8, SDL_SCANCODE_9,
    SDL_SCANCODE_SPACE, SDL_SCANCODE_TAB, SDL_SCANCODE_LSHIFT, SDL_SCANCODE_LCTRL,
    SDL_SCANCODE_UP, SDL_SCANCODE_DOWN, SDL_SCANCODE_LEFT, SDL_SCANCODE_RIGHT,
    SDL_SCANCODE_UNKNOWN, SDL_SCANCODE_UNKNOWN, SDL_SCANCODE_UNKNOWN, SDL_SCANCODE_UNKNOWN, SDL_SCANCODE_UNKNOWN,
    SDL_SCANCODE_RETURN, SDL_SCANCODE_BACKSPACE, SDL_SCANCODE_RSHIFT, SDL_SCANCODE_RCTRL, SDL_SCANCODE_LALT,
    SDL_SCANCODE_CAPSLOCK, SDL_SCANCODE_INSERT, SDL_SCANCODE_DELETE, SDL_SCANCODE_HOME, SDL_SCANCODE_END,
    SDL_SCANCODE_PAGEUP, SDL_SCANCODE_PAGEDOWN,
    SDL_SCANCODE_F2, SDL_SCANCODE_F3, SDL_SCANCODE_F4, SDL_SCANCODE_F5, SDL_SCANCODE_F6, SDL_SCANCODE_F7,
    SDL_SCANCODE_F9, SDL_SCANCODE_F12,
    SDL_SCANCODE_KP_0, SDL_SCANCODE_KP_1, SDL_SCANCODE_KP_2, SDL_SCANCODE_KP_3, SDL_SCANCODE_KP_4,
    SDL_SCANCODE_KP_5, SDL_SCANCODE_KP_6, SDL_SCANCODE_KP_7, SDL_SCANCODE_KP_8, SDL_SCANCODE_KP_9,
    SDL_SCANCODE_KP_PLUS, SDL_SCANCODE_KP_MINUS, SDL_SCANCODE_KP_MULTIPLY, SDL_SCANCODE_KP_DIVIDE,
    SDL_SCANCODE_KP_PERIOD,
    SDL_SCANCODE_MINUS, SDL_SCANCODE_EQUALS, SDL_SCANCODE_LEFTBRACKET, SDL_SCANCODE_RIGHTBRACKET,
    SDL_SCANCODE_SEMICOLON, SDL_SCANCODE_APOSTROPHE, SDL_SCANCODE_COMMA, SDL_SCANCODE_PERIOD,
    SDL_SCANCODE_SLASH, SDL_SCANCODE_BACKSLASH, SDL_SCANCODE_GRAVE,
};

int key_of_scancode(uint64_t sc) {
    if (sc == SDL_SCANCODE_UNKNOWN) return KEY_NONE;
    if (sc == SDL_SCANCODE_KP_ENTER) return KEY_ENTER;  // one Enter key for both, as the Windows key state has
    for (int k = 1; k < KEY_COUNT; ++k)
        if ((uint64_t)KEY_SCANCODES[k] == sc) return k;
    return KEY_NONE;
}

int key_of_button(uint64_t b) {
    switch (b) {
        case SDL_BUTTON_LEFT: return KEY_MOUSE_L;
        case SDL_BUTTON_MIDDLE: return KEY_MOUSE_M;
        case SDL_BUTTON_RIGHT: return KEY_MOUSE_R;
        case SDL_BUTTON_X1: return KEY_MOUSE_X1;
        case SDL_BUTTON_X2: return KEY_MOUSE_X2;
        default: return KEY_NONE;
    }
}

void set_key(int key, uint8_t v) {
    if (key <= KEY_NONE || key >= KEY_COUNT) return;
    if (!__atomic_exchange_n(&I.keys[key], v, __ATOMIC_RELAXED) && v)
        __atomic_store_n(&I.key_hits[key], 1, __ATOMIC_RELAXED);
}

void read_key_down(uint8_t out[KEY_COUNT]) {
    for (int k = 0; k < KEY_COUNT; ++k) out[k] = __atomic_load_n(&I.keys[k], __ATOMIC_RELAXED);
}

void zero(uint64_t* b, int32_t* lx, int32_t* ly, int32_t* rx, int32_t* ry) {
    *b = 0;
    *lx = *ly = *rx = *ry = 0;
}

void keyboard_player(int player, uint64_t* b, int32_t* lx, int32_t* ly, int32_t* rx, int32_t* ry) {
    uint8_t kd[KEY_COUNT];
    read_key_down(kd);
    const InputMap* m = input_map_for_player(player);
    *b = input_map_buttons_for(m, kd);
    input_map_stick_for(m, kd, 0, lx, ly);
    input_map_stick_for(m, kd, 1, rx, ry);
}

// A gamepad slot read through this player's pad bindings.
void slot_player(int player, int slot, uint64_t* b, int32_t* lx, int32_t* ly, int32_t* rx, int32_t* ry) {
    const InputMap* m = input_map_for_player(player);
    plat_mutex_lock(&I.lock);
    start_locked();
    if (I.pads[slot]) {
        const int layout = I.pad_layout_arr[slot] < 0 ? PAD_LAYOUT_XBOX : I.pad_layout_arr[slot];
        *b = input_map_pad_buttons_for(m, I.pad_down_arr[slot], layout);
        *lx = I.pad_axes_arr[slot][0];
        *ly = I.pad_axes_arr[slot][1];
        *rx = I.pad_axes_arr[slot][2];
        *ry = I.pad_axes_arr[slot][3];
    } else {
        zero(b, lx, ly, rx, ry);
    }
    plat_mutex_unlock(&I.lock);
}

// For the entries that start the module without otherwise taking the lock.
void ensure_started() {
    if (__atomic_load_n(&I.started, __ATOMIC_ACQUIRE)) return;
    plat_mutex_lock(&I.lock);
    start_locked();
    plat_mutex_unlock(&I.lock);
}

int slot_has_pad(int slot) {
    plat_mutex_lock(&I.lock);
    start_locked();
    const int r = I.pads[slot] != nullptr;
    plat_mutex_unlock(&I.lock);
    return r;
}

int outside(int32_t v, int32_t limit) { return v > limit || v < -limit; }

}  // namespace

// ---- shaping ----

void input_stick(int32_t sdl_x, int32_t sdl_y, int deadzone_percent, int32_t* ox, int32_t* oy) {
    const double dz = deadzone_percent / 100.0 * 32767.0;
    const double x = sdl_x == -32768 ? -32767 : sdl_x;
    const double y = sdl_y == -32768 ? 32767 : -(double)sdl_y;
    const double r = std::sqrt(x * x + y * y);
    if (r <= dz) {
        *ox = *oy = 0;
        return;
    }
    double k = (r - dz) / (32767.0 - dz);
    if (k > 1) k = 1;
    k = k * 32767.0 / r;
    *ox = shape_axis(x * k);
    *oy = shape_axis(y * k);
}

void input_motion_convert(const float acc[3], const float gyro[3], double out_acc[3], double out_gyro[3]) {
    const float g = 9.80665f;
    out_acc[0] = -acc[0] / g;
    out_acc[1] = acc[2] / g;
    out_acc[2] = -acc[1] / g;
    out_gyro[0] = gyro[0];
    out_gyro[1] = -gyro[2];
    out_gyro[2] = gyro[1];
}

uint64_t input_ticks() { return __atomic_load_n(&I.ticks, __ATOMIC_ACQUIRE); }

// ---- players ----

void input_poll(uint64_t* buttons, int32_t* lx, int32_t* ly, int32_t* rx, int32_t* ry) {
    plat_mutex_lock(&I.p1_lock);
    maps_follow(&I.p1_seen);
    plat_mutex_lock(&I.lock);
    start_locked();
    const uint64_t b = I.pad_buttons;
    int32_t a[4];
    memcpy(a, I.pad_axes, sizeof a);
    const int dev_type = I.pad_dev_type;
    plat_mutex_unlock(&I.lock);

    const bool pad_new = (b & ~I.prev_pad) != 0;
    I.prev_pad = b;
    bool moved = false;
    for (int i = 0; i < 4; ++i) {
        if (outside(a[i], AXIS_ACTIVE)) {
            if (outside(a[i] - I.prev_axes[i], AXIS_TRAVEL)) {
                moved = true;
                I.prev_axes[i] = a[i];
            }
        } else {
            I.prev_axes[i] = a[i];
        }
    }
    const int pad_active = pad_new || moved;

    uint64_t kb;
    int32_t ka[4];
    keyboard_player(0, &kb, &ka[0], &ka[1], &ka[2], &ka[3]);
    int kb_active = (kb & ~I.prev_kb) != 0;
    for (int32_t v : ka) kb_active |= outside(v, AXIS_ACTIVE);
    I.prev_kb = kb;

    const int old = __atomic_load_n(&I.last_dev, __ATOMIC_RELAXED);
    const int dev = kb_active ? INPUT_DEV_KEYBOARD : pad_active ? dev_type : old;
    if (dev != old) {
        __atomic_store_n(&I.last_dev, dev, __ATOMIC_RELAXED);
        rt_log("input: device %d -> %d (kb=%d pad=%d)", old, dev, kb_active, pad_active);
    }
    uint64_t mask = b | kb;
    int32_t s[4];
    for (int i = 0; i < 4; ++i) s[i] = ka[i] ? ka[i] : a[i];

    // Scripted presses count as the player's own, the menu's Plus+Minus among them.
    input_script_apply(&mask, &s[0], &s[1]);

    const bool combo = (mask & 0xC00) == 0xC00;
    if (combo && !I.combo_held) menu_toggle_hook();
    I.combo_held = combo;
    const int open = menu_open() != 0;
    if (open != I.menu_was_open) I.held_off = 1;
    I.menu_was_open = open;
    if (mask == 0) I.held_off = 0;

    bool active = mask != 0;
    for (int32_t v : s) active |= outside(v, AXIS_ACTIVE);
    if (active) __atomic_store_n(&I.last_active_ns, plat_now_ns(), __ATOMIC_RELAXED);

    if (open || I.held_off) {
        mask = 0;
        s[0] = s[1] = s[2] = s[3] = 0;
    }
    plat_mutex_unlock(&I.p1_lock);
    // The button prompts follow the device (outside the player lock: they may redraw).
    ov_font_tick();
    *buttons = mask;
    *lx = s[0];
    *ly = s[1];
    *rx = s[2];
    *ry = s[3];
}

void input_poll_player(int player, uint64_t* buttons, int32_t* lx, int32_t* ly, int32_t* rx, int32_t* ry) {
    zero(buttons, lx, ly, rx, ry);
    if (player < 0 || player >= INPUT_MAX_PLAYERS) return;
    ensure_started();
    if (player >= 1 && remote_poll(player, buttons, lx, ly, rx, ry)) {
        if (menu_open()) zero(buttons, lx, ly, rx, ry);
        return;
    }
    const uint64_t w = sources();
    switch (src_kind(w, player)) {
        case SRC_P1:
            input_poll(buttons, lx, ly, rx, ry);
            return;
        case SRC_KEYBOARD:
            maps_follow(&I.read_seen);
            keyboard_player(player, buttons, lx, ly, rx, ry);
            break;
        case SRC_SLOT:
            maps_follow(&I.read_seen);
            slot_player(player, src_slot(w, player), buttons, lx, ly, rx, ry);
            break;
        default:
            break;
    }
    if (menu_open()) zero(buttons, lx, ly, rx, ry);
}

int input_player_connected(int player) {
    if (player < 0 || player >= INPUT_MAX_PLAYERS) return 0;
    ensure_started();
    if (player >= 1 && remote_connected(player)) return 1;
    const uint64_t w = sources();
    if (plat_xchg32(&I.mp_logged, 1) == 0)
        rt_log("input: multiplayer input %s (KEZ_MULTIPLAYER_INPUT)", src_multi(w) ? "on" : "auto");
    switch (src_kind(w, player)) {
        case SRC_P1:
        case SRC_KEYBOARD:
            return 1;
        case SRC_SLOT:
            return slot_has_pad(src_slot(w, player));
        default:
            return 0;
    }
}

int input_connected_count() {
    int n = 0;
    for (int p = 0; p < INPUT_MAX_PLAYERS; ++p) n += input_player_connected(p);
    return n < 1 ? 1 : n;
}

// ---- the menu's reads ----

void input_list_pads(InputPadList* list) {
    if (!list) return;
    memset(list, 0, sizeof *list);
    plat_mutex_lock(&I.lock);
    start_locked();
    for (int p = 0; p < INPUT_MAX_PADS; ++p) {
        if (!I.pads[p]) continue;
        list->count++;
        list->connected[p] = 1;
        memcpy(list->names[p], I.pad_names[p], sizeof list->names[p]);
    }
    plat_mutex_unlock(&I.lock);
}

int input_pad_read(uint64_t* buttons, int32_t* lx, int32_t* ly) {
    maps_follow(&I.read_seen);
    plat_mutex_lock(&I.lock);
    start_locked();
    const uint64_t b = I.pad_buttons;
    const int32_t ax = I.pad_axes[0], ay = I.pad_axes[1];
    const int has = I.pads[0] != nullptr;
    plat_mutex_unlock(&I.lock);
    uint64_t kb;
    int32_t k[4];
    keyboard_player(0, &kb, &k[0], &k[1], &k[2], &k[3]);
    *buttons = b | kb;
    *lx = k[0] ? k[0] : ax;
    *ly = k[1] ? k[1] : ay;
    return has;
}

int input_pad_layout() { return __atomic_load_n(&I.pad_layout_now, __ATOMIC_RELAXED); }

int input_pad_label(int pad) {
    plat_mutex_lock(&I.lock);
    const int r = I.pads[0] ? label_of(I.pad_types[0], pad) : PAD_LABEL_NONE;
    plat_mutex_unlock(&I.lock);
    return r;
}

int input_pad_info(InputPadInfo* info) {
    plat_mutex_lock(&I.lock);
    SDL_GameController* gc = I.pads[0];
    if (gc && info) {
        info->type = SDL_GameControllerGetType(gc);
        const char* name = pad_name(gc);
        snprintf(info->name, sizeof info->name, "%s", name ? name : "");
    }
    plat_mutex_unlock(&I.lock);
    return gc != nullptr;
}

int input_key_char(int key) {
    if (key < KEY_MINUS || key > KEY_GRAVE || !plat_sdl_open()) return 0;
    const SDL_Keycode c = SDL_GetKeyFromScancode(KEY_SCANCODES[key]);
    if (c & SDLK_SCANCODE_MASK) return 0;  // no character: a named key
    return c > 32 && c != 127 ? (int)c : 0;
}

int input_capture_for(int player, int reset, int* id) {
    int slot = 0;
    if (player >= 0 && player < INPUT_MAX_PLAYERS) {
        slot = player;
        const uint64_t w = sources();
        if (src_multi(w) && src_kind(w, player) == SRC_SLOT) slot = src_slot(w, player);
    }
    // A key or button is new when it went down since the last look: its latch, set at every
    // press, is taken by the look, so a tap between two looks counts and a press counts once.
    int result = INPUT_CAPTURE_NONE;
    plat_mutex_lock(&I.cap_lock);
    for (int k = 1; k < KEY_COUNT; ++k) {
        // every latch is taken: keys pressed with the one reported count as seen
        if (__atomic_exchange_n(&I.key_hits[k], 0, __ATOMIC_RELAXED) && !reset && !result) {
            if (id) *id = k;
            result = INPUT_CAPTURE_KEY;
        }
    }
    // The pads are looked at only when no key came, so a button pressed with a key is reported at
    // the next look.
    if (!result) {
        uint8_t hits[PAD_COUNT];
        plat_mutex_lock(&I.lock);
        uint8_t* latch = I.pad_hits[I.pads[slot] ? slot : 0];
        memcpy(hits, latch, PAD_COUNT);
        memset(latch, 0, PAD_COUNT);
        plat_mutex_unlock(&I.lock);
        for (int p = 1; p < PAD_COUNT && !reset && !result; ++p) {
            if (hits[p]) {
                if (id) *id = p;
                result = INPUT_CAPTURE_PAD;
            }
        }
    }
    plat_mutex_unlock(&I.cap_lock);
    return result;
}

int input_capture(int reset, int* id) { return input_capture_for(0, reset, id); }

int input_shake_held() {
    uint8_t kd[KEY_COUNT];
    read_key_down(kd);
    return input_map_shake_for(input_map_for_player(0), kd);
}

// ---- devices and activity ----

int input_rumble(float low, float high, uint32_t ms) {
    const double gain = cfg_real("KEZ_RUMBLE_STRENGTH", 100, 0, 300) / 100.0;
    if (gain <= 0) return 0;
    const double curve = cfg_real("KEZ_RUMBLE_CURVE", 1, 0.2, 1.5);
    Uint16 motor[2];
    const float in[2] = {low, high};
    for (int i = 0; i < 2; ++i) {
        const double v = in[i] < 0 ? 0 : in[i] > 1 ? 1 : in[i];  // NaN also ends at 0 here
        double shaped = v > 0 ? std::pow(v, curve) * gain : 0;
        if (shaped > 1) shaped = 1;
        motor[i] = (Uint16)(int)(shaped * 65535);
    }
    maps_follow(&I.rumble_seen);
    plat_mutex_lock(&I.lock);
    const int r = I.pads[0] && SDL_GameControllerRumble(I.pads[0], motor[0], motor[1], ms) == 0;
    // The rumble ends at the input thread's update past its time: the thread ticks until then.
    if (r && ms) {
        const uint64_t until = plat_now_ns() + (uint64_t)ms * 1000000ull + 2 * TICK_NS;
        if (until > I.rumble_until) I.rumble_until = until;
        plat_devwatch_wake(I.watch);
    }
    plat_mutex_unlock(&I.lock);
    return r;
}

int input_last_device() { return __atomic_load_n(&I.last_dev, __ATOMIC_RELAXED); }

// SDL's video belongs to the window's thread, which answers.
int input_display_height() {
    const auto f = rt_slots_once(&g_display_hooks)->height;
    return f ? f() : 0;
}

uint64_t input_idle_ns() { return plat_now_ns() - __atomic_load_n(&I.last_active_ns, __ATOMIC_RELAXED); }

int input_window_msg(void*, uint32_t msg, uint64_t wparam, int64_t, int64_t*) {
    switch (msg) {
        case INPUT_MSG_KEY_DOWN:
            set_key(key_of_scancode(wparam), 1);
            __atomic_store_n(&I.last_dev, INPUT_DEV_KEYBOARD, __ATOMIC_RELAXED);
            break;
        case INPUT_MSG_KEY_UP:
            set_key(key_of_scancode(wparam), 0);
            break;
        case INPUT_MSG_BUTTON_DOWN:
            set_key(key_of_button(wparam), 1);
            if (wparam == SDL_BUTTON_LEFT || wparam == SDL_BUTTON_RIGHT)
                __atomic_store_n(&I.last_dev, INPUT_DEV_KEYBOARD, __ATOMIC_RELAXED);
            break;
        case INPUT_MSG_BUTTON_UP:
            set_key(key_of_button(wparam), 0);
            break;
        case INPUT_MSG_FOCUS_LOST:
            // Keys released while another window has the focus are never reported to this one.
            for (uint8_t& k : I.keys) __atomic_store_n(&k, 0, __ATOMIC_RELAXED);
            break;
        default:
            break;
    }
    return 0;
}

void input_cursor_suspend(int) {}

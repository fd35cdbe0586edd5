// Input devices and players: the PC's gamepads (through SDL2) and keyboard become the console
// controller state of up to four players. A lazily started "input" thread refreshes the gamepad
// slots every 4 ms; the game's threads pull each player's state with input_poll_player, and the
// menu lists the gamepads, reads player 1, captures keys and buttons and asks for face labels.
#pragma once

#include <cstdint>

#include "base/rows.h"
#include "services/input_bind.h"

enum : int {
    INPUT_MAX_PADS = 4,
    INPUT_MAX_PLAYERS = 4,
};

// Last-used device.
enum : int {
    INPUT_DEV_KEYBOARD = 0,
    INPUT_DEV_NINTENDO = 1,
    INPUT_DEV_XBOX = 2,
    INPUT_DEV_PLAYSTATION = 3,
};

// Face-button labels.
enum : int {
    PAD_LABEL_NONE = 0,
    PAD_LABEL_A,
    PAD_LABEL_B,
    PAD_LABEL_X,
    PAD_LABEL_Y,
    PAD_LABEL_CROSS,
    PAD_LABEL_CIRCLE,
    PAD_LABEL_SQUARE,
    PAD_LABEL_TRIANGLE,
};

// Capture results.
enum : int {
    INPUT_CAPTURE_NONE = 0,
    INPUT_CAPTURE_KEY = 1,
    INPUT_CAPTURE_PAD = 2,
};

// The window's events handed to input_window_msg. The key events carry an SDL scancode in
// wparam, the button events an SDL mouse button (1 left, 2 middle, 3 right, 4 X1, 5 X2).
enum : uint32_t {
    INPUT_MSG_KEY_DOWN = 1,
    INPUT_MSG_KEY_UP = 2,
    INPUT_MSG_BUTTON_DOWN = 3,
    INPUT_MSG_BUTTON_UP = 4,
    INPUT_MSG_FOCUS_LOST = 5,
};

struct InputPadList {
    int32_t count;                          // gamepads present
    int32_t connected[INPUT_MAX_PADS];      // 1 per occupied slot
    char names[INPUT_MAX_PADS][96];         // "" when the slot is free
};

struct InputPadInfo {
    int32_t type;     // SDL game-controller type of slot 1's gamepad
    char name[128];
};

// ---- players ----

// Player 0..3's state; zero while the menu is open. Sticks are -32767..32767, y up.
void input_poll_player(int player, uint64_t* buttons, int32_t* lx, int32_t* ly, int32_t* rx, int32_t* ry);
// Player 1's merged state (gamepad slot 1, keyboard), with the menu combination and device tracking.
void input_poll(uint64_t* buttons, int32_t* lx, int32_t* ly, int32_t* rx, int32_t* ry);
int input_player_connected(int player);
int input_connected_count();

// ---- the menu's reads ----

void input_list_pads(InputPadList* list);
// Slot 1's buttons OR the keyboard's; keyboard sticks where not zero. 1 when slot 1 holds a gamepad.
int input_pad_read(uint64_t* buttons, int32_t* lx, int32_t* ly);
int input_pad_layout();               // slot 1's layout, -1 without a gamepad
int input_pad_label(int pad);         // PAD_SOUTH..PAD_NORTH on slot 1's gamepad
int input_pad_info(InputPadInfo* info);
int input_key_char(int key);          // punctuation keys 85..95 only
// A key (1) or else a pad button (2) of the player's pad slot pressed since the last call, in *id;
// 0 for none. A press and release between two calls counts. reset: only note what is held now.
int input_capture_for(int player, int reset, int* id);
int input_capture(int reset, int* id);
int input_shake_held();

// ---- what the layers above give input (rows, see base/rows.h) ----

// The menu: while it is open the game sees no buttons; Plus+Minus toggles it (under player 1's lock,
// the menu's lock after it). Without a row the menu is never open.
struct InputMenuGate {
    int (*is_open)();
    void (*toggle)();
};
#define INPUT_MENU_GATE(...) RT_ROW(kez_input_menu, InputMenuGate) = __VA_ARGS__
// Players 2 and up played from a browser: connected, and their state (1 when the remote answered).
// Without a row no remote player is there.
struct InputRemote {
    int (*connected)(int player);
    int (*poll)(int player, uint64_t* buttons, int32_t* lx, int32_t* ly, int32_t* rx, int32_t* ry);
};
#define INPUT_REMOTE(...) RT_ROW(kez_input_remote, InputRemote) = __VA_ARGS__
// Display 0's height, as input_display_height answers it. Without a row: 0 (no display).
struct InputDisplay {
    int (*height)();
};
#define INPUT_DISPLAY(...) RT_ROW(kez_input_display, InputDisplay) = __VA_ARGS__

// ---- devices and activity ----

// Low and high motor strength 0..1 for ms milliseconds on slot 1's gamepad; 1 when accepted.
int input_rumble(float low, float high, uint32_t ms);
int input_last_device();
// Height of display 0's desktop mode, asked of the game window's thread; 0 when there is no
// display (headless).
int input_display_height();
uint64_t input_idle_ns();
// Called first by the window's event handler; notes key and mouse-button state and the last-used
// device. Never consumes the event: returns 0.
int input_window_msg(void* window, uint32_t msg, uint64_t wparam, int64_t lparam, int64_t* result);
void input_cursor_suspend(int flag);

// ---- pieces exposed for tests and benches ----

// Scaled radial dead zone of one SDL stick reading (y downward) to console values (y upward).
void input_stick(int32_t sdl_x, int32_t sdl_y, int deadzone_percent, int32_t* ox, int32_t* oy);
// SDL's accelerometer (m/s²) and gyroscope (rad/s) to the console's axes, in g and rad/s.
void input_motion_convert(const float acc[3], const float gyro[3], double out_acc[3], double out_gyro[3]);
// Ticks the input thread has completed (0 when it does not run): one each time it has read the
// pads, every 4 ms or when a pad had input.
uint64_t input_ticks();
// 1 while the input thread sleeps until an open gamepad has input or the next look for new ones,
// rather than ticking every 4 ms (every open gamepad's device file is watched, no sensors report).
int input_event_wait();
// Tests: the device file watched for slot p's gamepad in place of SDL's (null: SDL's), and how
// often the thread looks for new gamepads while it waits on the pads' files (200 ms).
extern const char* (*input_pad_path_seam)(int slot);
extern uint64_t input_scan_every_ns;

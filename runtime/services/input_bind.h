// Input bindings: which keys and gamepad buttons produce each of the 25 input actions, per
// player. The vocabulary (actions, keys, pad buttons), the default map, the text form stored in
// the BIND settings with its parser and writer, the menu's rebinding operations, and the
// functions that turn key and pad states into button masks and stick positions.
//
// The four players' maps are one immutable set published through an atomic pointer; readers
// take no lock. A rebuild makes a new set and publishes it; sets are never freed, and an
// identical set made earlier is reused instead of a new copy.
#pragma once

#include <cstdint>

// Actions: 0..15 are the console's buttons in its own bit order, 16..23 stick directions
// (keys only), 24 the shake gesture (keys only). Bit n of a button mask is action n.
enum : int {
    B_A = 0,
    B_B,
    B_X,
    B_Y,
    B_STICK_L,
    B_STICK_R,
    B_L,
    B_R,
    B_ZL,
    B_ZR,
    B_PLUS,
    B_MINUS,
    B_LEFT,
    B_UP,
    B_RIGHT,
    B_DOWN,
    B_SL_LEFT,
    B_SL_UP,
    B_SL_RIGHT,
    B_SL_DOWN,
    B_SR_LEFT,
    B_SR_UP,
    B_SR_RIGHT,
    B_SR_DOWN,
    B_SHAKE,
    ACTION_COUNT,
};

// Keys; the mouse buttons count as keys. 0 is no key.
enum : int {
    KEY_NONE = 0,
    KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G, KEY_H, KEY_I, KEY_J, KEY_K, KEY_L, KEY_M,
    KEY_N, KEY_O, KEY_P, KEY_Q, KEY_R, KEY_S, KEY_T, KEY_U, KEY_V, KEY_W, KEY_X, KEY_Y, KEY_Z,
    KEY_0, KEY_1, KEY_2, KEY_3, KEY_4, KEY_5, KEY_6, KEY_7, KEY_8, KEY_9,
    KEY_SPACE, KEY_TAB, KEY_LSHIFT, KEY_LCTRL, KEY_UP, KEY_DOWN, KEY_LEFT, KEY_RIGHT,
    KEY_MOUSE_L, KEY_MOUSE_R, KEY_MOUSE_M, KEY_MOUSE_X1, KEY_MOUSE_X2,
    KEY_ENTER, KEY_BACKSPACE, KEY_RSHIFT, KEY_RCTRL, KEY_LALT, KEY_CAPSLOCK,
    KEY_INSERT, KEY_DELETE, KEY_HOME, KEY_END, KEY_PAGEUP, KEY_PAGEDOWN,
    KEY_F2, KEY_F3, KEY_F4, KEY_F5, KEY_F6, KEY_F7, KEY_F9, KEY_F12,
    KEY_NUM0, KEY_NUM1, KEY_NUM2, KEY_NUM3, KEY_NUM4, KEY_NUM5, KEY_NUM6, KEY_NUM7, KEY_NUM8, KEY_NUM9,
    KEY_NUM_ADD, KEY_NUM_SUB, KEY_NUM_MUL, KEY_NUM_DIV, KEY_NUM_DECIMAL,
    KEY_MINUS, KEY_EQUALS, KEY_LBRACKET, KEY_RBRACKET, KEY_SEMICOLON, KEY_APOSTROPHE,
    KEY_COMMA, KEY_PERIOD, KEY_SLASH, KEY_BACKSLASH, KEY_GRAVE,
    KEY_COUNT,
};
static_assert(KEY_GRAVE == 95 && KEY_COUNT == 96);

// Gamepad buttons by position. 0 is no button.
enum : int {
    PAD_NONE = 0,
    PAD_SOUTH, PAD_EAST, PAD_WEST, PAD_NORTH, PAD_LSTICK, PAD_RSTICK, PAD_L, PAD_R,
    PAD_START, PAD_BACK, PAD_DPAD_LEFT, PAD_DPAD_UP, PAD_DPAD_RIGHT, PAD_DPAD_DOWN,
    PAD_ZL, PAD_ZR, PAD_LPADDLE1, PAD_RPADDLE1, PAD_LPADDLE2, PAD_RPADDLE2,
    PAD_COUNT,
};
static_assert(PAD_RPADDLE2 == 20 && PAD_COUNT == 21);

// Pad layouts: 0 when the buttons act by position as on the console (south is B), 1 when the
// labelled A acts as A (south is A).
enum : int {
    PAD_LAYOUT_NINTENDO = 0,
    PAD_LAYOUT_XBOX = 1,
    PAD_LAYOUT_COUNT = 2,
};

enum : int {
    INPUT_BINDING_MAX = 96,      // key entries of one map
    INPUT_PAD_BINDING_MAX = 48,  // pad entries of one layout
    INPUT_PLAYERS = 4,
};

struct Binding {
    uint8_t key;
    uint8_t action;
};
struct PadBinding {
    uint8_t pad;
    uint8_t action;  // 0..15
};

// Entry order carries meaning: an action's keys and pads are read in table order, writers
// append at the end. A key may serve several actions and an action have several keys.
struct InputMap {
    Binding keys[INPUT_BINDING_MAX];
    int32_t nkeys;
    PadBinding pads[PAD_LAYOUT_COUNT][INPUT_PAD_BINDING_MAX];  // index = layout
    int32_t npads[PAD_LAYOUT_COUNT];
};

// ---- the published maps ----

// Resets the four maps to the defaults, then applies the settings KEZ_BIND_<action> to player 1
// and KEZ_P<n>_BIND_<action> to players 2..4; logs every value that changes a map. When none of
// these settings changed since the last call that built the current maps, nothing is rebuilt.
void input_map_configure();
// Publishes four default maps.
void input_map_reset();
// Player 0..3's current map; any other index gives player 1's. Valid for the life of the process.
const InputMap* input_map_for_player(int player);
// Applies a binding text to player 1's map (a new set is published); 1 when it changed.
int input_map_bind(const char* name, const char* text);

// ---- text form ----

// Replaces the action's keys and pads from a binding text ("key:<name>", "key:default",
// "pad:<name>", "pad:default", "none", separated by commas). 1 when replaced, 0 when the map is
// unchanged (unknown action, or no valid entry).
int input_map_bind_map(InputMap* map, const char* name, const char* text);
// The action's binding text: "" at its defaults, "none" without bindings. Cut at capacity as
// snprintf cuts.
void input_map_line(const InputMap* map, int action, char* out, int capacity);

// ---- vocabulary ----

const char* input_action_name(int action);  // 0..24, else null
const char* input_key_name(int key);        // 1..95, else null
const char* input_pad_name(int pad);        // 1..20, else null

// ---- queries and menu rebinding ----

// The action's keys (or pads of a layout) in table order, at most max; returns the count.
int input_map_keys_of(const InputMap* map, int action, uint8_t* out, int max);
int input_map_pads_of(const InputMap* map, int action, int layout, uint8_t* out, int max);
// Binds key to the action at slot (replacing it, or appended when slot is past the end; key 0
// removes the slot's key). The last other action holding the key loses it; returns that action
// or -1.
int input_map_set_key(InputMap* map, int action, int slot, int key);
// Binds the action (0..15) to exactly this pad in this layout (pad 0: none). The last other
// action holding the pad gets the action's old first pad instead; returns that action or -1.
int input_map_set_pad(InputMap* map, int action, int layout, int pad);

// "positional", "nintendo" and "xbox_prompts" give 0, "xbox" 1 (any case); otherwise 0 when the
// gamepad's east button is labelled A, else 1.
int input_pad_layout_pick(const char* setting, int east_is_a);

// ---- states to masks and sticks ----

// pad_state: PAD_COUNT bytes, non-zero = held; key_state: KEY_COUNT bytes.
uint64_t input_map_pad_buttons_for(const InputMap* map, const uint8_t* pad_state, int layout);
uint64_t input_map_pad_buttons(const uint8_t* pad_state, int layout);
// Button bits of held keys bound to actions 0..15 (direction and shake keys give none).
uint64_t input_map_buttons_for(const InputMap* map, const uint8_t* key_state);
uint64_t input_map_buttons(const uint8_t* key_state);
int input_map_shake_for(const InputMap* map, const uint8_t* key_state);
int input_map_shake(const uint8_t* key_state);
// Stick 0 (left) or 1 (right) from the held direction keys; diagonals have full length.
void input_map_stick_for(const InputMap* map, const uint8_t* key_state, int stick, int32_t* x, int32_t* y);
void input_map_stick(const uint8_t* key_state, int stick, int32_t* x, int32_t* y);

// Mouse motion (pixels over dt seconds) to a stick; 3000 pixels a second at sensitivity 1 is a
// full push.
void input_mouse_stick(double dx, double dy, double dt, double sensitivity, int32_t* x, int32_t* y);
// Radial dead zone (dead as a fraction); returns the deflection before shaping.
double input_pad_stick(int32_t x, int32_t y, double dead, int32_t* ox, int32_t* oy);

// Minus+Plus: 1 on the combination's rising edge; the combination's bits are removed from the
// mask while it is held. With the menu open the whole mask and the sticks (lx, ly, rx, ry)
// become 0.
int input_menu_gate(int* held, int menu_open, uint64_t* mask, int32_t* sticks);
// The same for left-stick click plus right-stick click, without a menu flag.
int input_overlay_gate(int* held, uint64_t* mask);

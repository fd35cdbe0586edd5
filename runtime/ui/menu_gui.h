// The menu's layer over Dear ImGui 1.86: the key codes of the menu's queued input, the input
// applied to the GUI one transition per key and button per frame, gamepad navigation and the
// style colours the menu names. Used on the present thread only.
#pragma once

#include <cstdint>

// Key codes of queued key events: indices into the GUI's key-down table.
enum MenuKey : int32_t {
    MK_NONE = 0,
    MK_TAB,
    MK_LEFT,
    MK_RIGHT,
    MK_UP,
    MK_DOWN,
    MK_PAGE_UP,
    MK_PAGE_DOWN,
    MK_HOME,
    MK_END,
    MK_DELETE,
    MK_BACKSPACE,
    MK_SPACE,
    MK_ENTER,
    MK_ESCAPE,
    MK_LEFT_SHIFT,
    MK_LEFT_CTRL,
    MK_E,
    MK_Q,
    MK_PAD_FACE_DOWN,
    MK_PAD_FACE_RIGHT,
    MK_PAD_FACE_UP,
    MK_PAD_FACE_LEFT,
    MK_PAD_L1,
    MK_PAD_R1,
    MK_PAD_L2,
    MK_PAD_R2,
    MK_PAD_DPAD_LEFT,
    MK_PAD_DPAD_UP,
    MK_PAD_DPAD_RIGHT,
    MK_PAD_DPAD_DOWN,
    MK_COUNT
};

// One queued input event: type 0 key (a key code, b 1 down), 1 typed UTF-16 unit (a), 2 mouse
// position (x, y), 3 mouse button (a 0 left 1 right 2 middle, b 1 down), 4 wheel (x, y notches),
// 5 focus (a 1 gained).
struct MenuEv {
    int32_t type;
    int32_t a;
    int32_t b;
    float x;
    float y;
};
enum { MENU_EV_KEY, MENU_EV_CHAR, MENU_EV_MOUSE_POS, MENU_EV_MOUSE_BUTTON, MENU_EV_WHEEL, MENU_EV_FOCUS };

// Makes the GUI context once (no settings or log file, keyboard and gamepad navigation, the key
// map); later calls only make it current. Returns 1 when it was made by this call.
int mgui_context_up();
// Hands events to the GUI, in order; they take effect over the coming frames.
void mgui_input(const MenuEv* ev, int n);
// Before ImGui::NewFrame: applies the handed events up to the first that would change a key or
// button a second time this frame (the rest wait for the next frame, so a press and release
// between two frames both count), then fills the gamepad's navigation inputs from the pad keys.
void mgui_apply_input();
// Forgets every key, button, wheel and pending event (the menu opened or closed).
void mgui_clear_input();
// Pending events not yet applied.
int mgui_pending();

// An editable text field holds the keyboard (as of the last frame): typed letters are text then,
// not the menu's commands.
bool mgui_text_input_active();

// Key state of this frame: pressed (with repeat when asked), held, and seconds held (-1 when up).
bool mgui_key_pressed(int key, bool repeat);
bool mgui_key_down(int key);
float mgui_key_held(int key);

// Gives keyboard and gamepad focus to the item just submitted, highlighted (the first row of a
// page when the menu opens or the page changes).
void mgui_focus_last_item();

// The tab overline's colour (no style colour of this GUI version names it).
void mgui_set_overline_colour(float r, float g, float b, float a);
// After a tab item that is selected: draws the overline along the item's top edge.
void mgui_tab_overline();

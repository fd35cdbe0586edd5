// The Controls tab's binding pages: per player, which keys (two slots) or which gamepad button
// (one slot) play each console button and stick direction; a cell is captured from the next key
// or button pressed, or cleared; a player's bindings can be reset. Works on copies of the input
// code's maps and writes the bindings as settings, from which the input code rebuilds its maps.
// Present thread only, inside the menu's GUI frame.
#pragma once

#include <cstdint>

// True while a capture runs (the layout's tab keys and its close are off).
bool binds_modal();
// One player's page (0..3; any other index shows player 1) between opt_begin and opt_end.
void binds_rows_player(float scale, bool use_pad, int player);
void binds_rows(float scale, bool use_pad);
// After the Controls tab bar, every frame it is shown: a pending reset, the capture and its popup.
void binds_after_page();

// The key's label on a binding cell ("" for 0).
void binds_key_label(int key, char* out, int size);

// The seconds the capture popup's hint shows (5 down to 1; 0 without a capture).
int binds_capture_hint();
// The last binding change's note and the action whose row shows it (-1 once it has expired).
const char* binds_note(int* action);

// Test seams (null fields: plat_now_ns, input_capture_for and input_pad_layout). Resets the
// page's state.
struct BindsSeams {
    uint64_t (*now)();
    int (*capture)(int player, int reset, int* id);
    int (*pad_layout)();
};
void binds_seams(const BindsSeams* s);

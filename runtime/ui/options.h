// The menu's option rows: one row per setting, bound to its key in the settings store, worked by
// mouse, keyboard and gamepad alike; the description pane beside them; the delayed save of
// changed settings. Present thread only, inside the menu's GUI frame.
#pragma once

#include <cstdint>

#include "ui/ui_text.h"

// Page frame: the rows' child region and, at the end, the description pane.
void opt_begin(const char* id, float scale);
void opt_end();
void opt_reserve_bottom(float h);
float opt_bottom();
// The next page's first row takes the focus (scrolled to the top).
void opt_focus_first();
// The row or bind cell ("KEY#cell") with this id takes the focus when it is next drawn.
void opt_focus_key(const char* key);
// The next row is drawn locked with this reason.
void opt_disable_next(UiTextId note);
void opt_disable_next_text(const char* text);

// Rows. Keys are full setting names ("KEZ_...").
bool opt_toggle(const char* key, UiTextId label, UiTextId desc, bool inverted);
bool opt_toggle_text(const char* id, const char* label, const char* desc, bool on, const char* value);
bool opt_button(const char* id, UiTextId label, UiTextId desc, const char* value);
bool opt_choice(const char* key, UiTextId label, const UiTextId* names, int n, UiTextId desc, const char* note);
// cur < 0: the current index is found from the setting's value.
bool opt_choice_list(const char* key, UiTextId label, const char* const* values, const char* const* names, int n,
                     UiTextId desc, int cur, const char* note);
// fallback: a key whose value the row shows while its own key has none (null: none).
bool opt_slider(const char* key, UiTextId label, float lo, float hi, UiTextId desc, float step, const char* fmt,
                const char* note, const char* fallback);
void opt_group(UiTextId title);
void opt_group_text(const char* title);
void opt_text(UiTextId text, bool warn);
void opt_text_str(const char* text, bool warn);
void opt_bind_key_header();
// -1 nothing, 0..2 a cell activated, 10 + cell a cell to be cleared. controller: one cell (2).
// key names the row; setting is the binding setting it stores ("KEZ_BIND_A"), whose environment
// variable locks it.
int opt_bind_row(const char* key, const char* setting, const char* label, UiTextId desc, const char* const cells[3],
                 const bool enabled[3], bool controller, const char* note);
// A row with a fixed value; returns its step code (-1, +1 arrows, 2 activated, 0 nothing).
int opt_text_row(const char* id, const char* label, const char* value, const char* note, const char* desc);

// Saving and restart.
void opt_save_soon();
// 0 when nothing is pending; 1 while the save is not yet due (and force is 0); otherwise saves.
int opt_save_tick(int force);
void opt_note_restart();
bool opt_restart_needed();

// The description the pane shows (after opt_end).
const char* opt_shown_desc();

// Test seams (null fields: plat_now_ns and cfg_save). Resets the module's state.
struct OptSeams {
    uint64_t (*now)();
    int (*save)();
};
void opt_seams(const OptSeams* s);

// The settings menu's layout: a centred window over the dimmed picture with a header (title,
// version, release line), nine tabs of option rows, the save profiles, the cheats and their
// confirmation, the diagnostics (log folder, system information, reset), and a footer with
// Continue, Quit and Restart; the Multiplayer tab holds the browser-streaming controls. Every frame
// rebuilds the whole menu from the settings store. Present thread only, inside the menu's GUI frame.
#pragma once

#include <cstdint>

// One frame of the open menu for a target of width x height at the menu scale.
void layout_menu(float width, float height, float scale);

// The Screen tab's window sizes: the standard sizes that fit the monitor (all without a known
// monitor), the monitor's own, and a valid current size "WxH" that fits, by area. cur is the
// entry to show when the current size is larger than the monitor (the last), else -1.
struct LayoutSizes {
    int n;
    char values[9][16];
    char names[9][24];
    int cur;
};
void layout_window_sizes(int monitor_known, int mon_w, int mon_h, const char* current, LayoutSizes* out);

// The streaming section's selector rows: the entry that "<" (dir -1) or ">" (dir +1) moves to from
// idx among count entries: idx + dir, then + 2 dir, + 3 dir and, unless count is 3, + 4 dir, all
// modulo count, the first whose avail flag is set (avail null: the first). -1 when none is.
int layout_selector_step(int idx, int dir, int count, const bool* avail);

// Test seams; null fields keep the program's own (the clock, the window and presenter answers,
// DLSS, the window's close and restart, the clipboard, the log file's path).
struct LayoutSeams {
    uint64_t (*now)();
    int (*monitor_size)(int* w, int* h);
    int (*refresh_hz)();
    int (*hdr)();
    int (*dlaa_supported)();
    void (*res_sizes)(int* out, int* scene);
    void (*request_close)();
    void (*request_restart)();
    int (*clipboard)(const char* text);
    const char* (*log_file)();
    // Told the screen rectangle of every button the layout draws, with its text; in the streaming
    // section also of its texts and of the link field, with what the field shows.
    void (*item)(const char* label, float x0, float y0, float x1, float y1);
};
// Also resets the layout's own state (name field, pending cheat, notes, the streaming section's
// link, warning and "Copied!").
void layout_seams(const LayoutSeams* s);

// What the Advanced tab's two actions show now: 1 done, -1 failed, 0 nothing (after 3 s).
int layout_log_note();
int layout_copy_note();
// The last system information copied (or tried).
const char* layout_copied_info();

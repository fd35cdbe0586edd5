// The small overlays drawn over the game on every GUI frame, menu open or not: the performance
// overlay (a frame-rate line or the full panel) in the top right corner, the release notice that
// slides in once per new release, and the notice that a browser player joined or left. Present
// thread only.
#pragma once

#include <cstdint>

struct VkOverlayTarget;

// Per frame, before the GUI frame: follows KEZ_PERF_OVERLAY ("fps", "full", else off) and
// measures the frame rate over half-second windows; now is the frame's time.
void perf_tick(uint64_t now_ns, const VkOverlayTarget* t);
// The performance overlay's mode: 0 off, 1 frame rate, 2 full panel.
int perf_mode();
// Takes the browser-player events (the newest wins); whether that notice is showing.
bool mp_toast_active();
// Whether the release notice is showing. The first call that finds a release announces it, unless
// KEZ_UPDATE_NOTIFIED_TAG already names its tag; announcing writes the tag and saves at once.
bool update_toast_active();
// The three elements, after the menu's layout in the same GUI frame, at the menu scale.
void perf_draw(const VkOverlayTarget* t, float scale);
void update_toast_draw(const VkOverlayTarget* t, float scale);
void mp_toast_draw(const VkOverlayTarget* t, float scale);

// The text of a panel cell: "-" when v < 0 (unknown), else fmt (a menu text id) with v.
void perf_cell_text(int fmt, float v, char* out, unsigned cap);

// Test seams (null fields keep the default: cfg_save).
struct MenuOvSeams {
    int (*settings_save)();
};
void menu_ov_seams(const MenuOvSeams* s);
// Forgets the overlays' state (the mode seen, the frame-rate window, both notices).
void menu_ov_reset();

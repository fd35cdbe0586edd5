// The emulated display: the "vsync" thread that signals the game's bound vsync events at the
// emulated refresh rate, and the background period while the game is out of focus and idle.
// gfx_vsync_hz, gfx_vsync_bind and gfx_background_period_ns are declared in gfx.h.
#pragma once

#include <cstdint>

// Starts the vsync thread unless it runs: its time base becomes the clock's now. The caller holds
// the presenter's start lock (vk_present_start_lock); a thread that cannot start is fatal.
void gfx_vsync_start_locked();

// Test seams, set before the thread starts (null fields keep the default): the thread's clock
// (kern_now_ns) and its sleep to an absolute time (plat_sleep_until_ns), the event signal
// (kern_signal_system_event), the window's focus (gfx_window_focused) and the time since the
// user's last input (input_idle_ns).
struct GfxVsyncSeams {
    uint64_t (*now)();
    void (*sleep_until)(uint64_t due);
    void (*signal)(uint64_t event);
    int (*focused)();
    uint64_t (*input_idle)();
};
void gfx_vsync_seams(const GfxVsyncSeams* s);
// The vsync thread's time base (the clock at its start, moved by each rebase); 0 before it runs.
uint64_t gfx_vsync_base_ns();

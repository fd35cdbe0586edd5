// The emulated display: the "vsync" thread that signals the game's bound vsync events at the
// emulated refresh rate, and the background period while the game is out of focus and idle.
// gfx_vsync_hz, gfx_vsync_bind and gfx_background_period_ns are declared in gfx.h.
#pragma once

#include <cstdint>

// The start lock (recursive): orders the display's start and the presenter's. The presenter takes
// it before every lock of its own.
void gfx_vsync_start_lock();
void gfx_vsync_start_unlock();
// Starts the vsync thread unless it runs: its time base becomes the clock's now. The caller holds
// the start lock; a thread that cannot start is fatal.
void gfx_vsync_start_locked();

// The game window's facts, reported by the window thread and read by any thread (single words):
// its focus (1 until told otherwise) and its monitor's refresh rate in millihertz (0 while not
// measured). The note of the rate returns the rate it replaced.
void gfx_vsync_note_focus(int focused);
int32_t gfx_vsync_note_refresh_mhz(int32_t mhz);
int gfx_vsync_focused();
// The monitor's rate in whole Hz (rounded), and in Hz.
int gfx_vsync_refresh_hz();
double gfx_vsync_refresh_exact();

// Test seams, set before the thread starts (null fields keep the default): the thread's clock
// (kern_now_ns) and its sleep to an absolute time (plat_sleep_until_ns), the event signal
// (kern_signal_system_event), the window's focus (gfx_vsync_focused) and the time since the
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

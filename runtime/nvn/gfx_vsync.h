// The emulated display: the "vsync" thread that signals the game's bound vsync events at the
// emulated refresh rate, and the background period while the game is out of focus and idle.
#pragma once

#include <cstdint>

// Registers a guest SystemEventType (already bound to a kernel event) for the emulated vsync to
// signal once a tick, and starts the "vsync" thread unless it runs; an event already registered is
// not added again; more than 16 stop the process.
void gfx_vsync_bind(uint64_t system_event);
// The emulated display refresh rate in Hz: KEZ_VSYNC_HZ when it lies between 30 and 240, else 60;
// read once (a rate other than 60 is logged then).
int gfx_vsync_hz();
// The present period while the game is in the background: 0 while the window has the focus or the
// user gave input within the last 10 s, else 1e9 / KEZ_BACKGROUND_FPS (0 when that is 0).
uint64_t gfx_background_period_ns();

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

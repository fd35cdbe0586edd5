// NVN windows and present pacing: window builders and window records, the acquire that waits
// for an image to be free again, and the queue present that gives every image a display time
// from the frame-rate cap, the present interval and the emulated refresh rate.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nvn/nvn_records.h"

// The game's window builder storage.
struct win_builder_t {
    void* dev;
    void* native;  // stored only
    int32_t ntex;
    int32_t interval;
    int32_t active;  // 0 = all
    tex_t* tex[4];
};
static_assert(offsetof(win_builder_t, ntex) == 16 && offsetof(win_builder_t, tex) == 32);

// The game's window storage.
struct win_t {
    uint32_t magic;  // NVN_MAGIC_WIND
    void* native;
    int32_t ntex;      // 2 to 4
    int32_t interval;  // display refreshes per present
    // Acquire counter, unsigned so that its remainder never turns negative after 2^31 acquires.
    uint32_t next;
    int32_t active;    // 2 to ntex
    int32_t crop[4];   // x, y, width, height
    tex_t* tex[4];
    uint64_t presents;
    uint64_t avail[4];  // per image: not handed out again before this kern_now_ns time; 0 = at once
    uint64_t pace;      // display time of the latest present: the anchor of the pacing
    uint64_t ticket[4]; // per image: presents at its latest present
};
static_assert(offsetof(win_t, next) == 24 && offsetof(win_t, crop) == 32 && offsetof(win_t, tex) == 48);
static_assert(offsetof(win_t, presents) == 80 && offsetof(win_t, pace) == 120 && sizeof(win_t) == 160);

// What the pacing reads of the frame-rate settings and the display for one present.
struct NvnPaceInputs {
    int realtime;             // frame_step_realtime()
    uint64_t cap_ns;          // frame_step_cap_ns()
    int vsync_hz;             // gfx_vsync_hz()
    uint64_t background_ns;   // gfx_background_period_ns()
};
struct NvnPace {
    uint64_t period;   // the present period
    uint64_t anchor;   // the window's new pace
    uint64_t display;  // the display time given to the back end
};
// The period and display time of a present: a pure function of the window's previous anchor,
// the time now and its present interval.
NvnPace nvn_pace_decide(uint64_t anchor, uint64_t now, int32_t interval, const NvnPaceInputs& in);
// The inputs as the settings and the display give them now.
NvnPaceInputs nvn_pace_inputs();

// The clock and sleep the acquire wait uses, replaceable so the decisions can be checked
// without real time.
struct NvnWaitClock {
    uint64_t (*now)(void* ctx);
    void (*sleep_ns)(void* ctx, uint64_t ns);
    void (*pause)(void* ctx);
    void* ctx;
};
// kern_now_ns, plat_wait_ns and the processor's pause hint.
extern const NvnWaitClock nvn_real_clock;
// Waits until the clock reaches target: sleeps for the remaining time less 500 us while more
// than 550 us remain, then spins with the pause hint.
void nvn_wait_until(uint64_t target, const NvnWaitClock& clk);

// The acquire without the guest call around it: hands out the next image into *index and
// waits until it is free again on clk.
void nvn_window_acquire(win_t* w, int32_t* index, const NvnWaitClock& clk);

// The period computed by the latest present of any window (0 before the first).
uint64_t nvn_present_period_ns();

// After each game present with the frames presented on its window: the procedure-use report at
// the 120th (once per process) and, with the "perf" trace, a line on every 600 present intervals
// (and the GPU's busy time when the GPU timing is there).
void rt_frame_presented(const tex_t* texture, uint64_t n);

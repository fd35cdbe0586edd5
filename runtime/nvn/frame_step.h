// The frame-rate cap and the game-specific frame-rate patches: the cap the game's queue present
// paces to, the game's own frame-rate target set after each present, and the dynamic frame-rate
// hooks the game library calls in place of four of the game's routines (with the switches it
// reads, rt_patch_on).
#pragma once

#include <cstdint>

#include "core/game_abi.h"

// The frame-rate cap in frames per second: 0 for "unlimited", else KEZ_FPS_LIMIT as a number,
// "display" the window's monitor rate in whole Hz; a result below 30 (a non-number, "display"
// before the rate is known) gives 60. Computed again only when the settings changed or the
// setting is "display".
int fps_limit_target();
// 1 when the cap or the emulated refresh rate is not 60.
int frame_step_realtime();
// The cap's frame period, 1e9 / t: t the cap, or the emulated refresh rate when the cap is 60 and
// that rate is not; 0 when unlimited.
uint64_t frame_step_cap_ns();
// After every game present: rt_patch_on[0] from KEZ_DYNAMIC_FPS, and the game's frame-rate target
// set to the cap (10000 unlimited; the emulated rate when the cap is 60 and the rate is not), with
// a line, when its profile place holds another value. Neither argument is used.
void frame_step_present(uint64_t display_ns, int32_t interval);
// The rate of the latest present period in frames per second; 0.0 before the first present.
double frame_step_limit_hz();

// The places of one game (guest addresses of its main module).
struct FpsProfile {
    uint64_t target_cell;  // -> the game's 32-bit frame-rate target
    uint64_t sync;         // the logic tick's wait routine
    uint64_t present;
    uint64_t flush;
    uint64_t acquire;
};
// The profile in force: the game's while its main module covers its addresses, else none.
const FpsProfile* frame_step_profile();

// Test seams, null fields keep the default: the clock of the logic tick (kern_now_ns), the
// window's monitor rate (gfx_vsync_refresh_hz) and the profile (frame_step_profile's own).
struct FrameStepSeams {
    uint64_t (*now)();
    int (*refresh_hz)();
    const FpsProfile* profile;
};
void frame_step_seams(const FrameStepSeams* s);
// The catch-up state of the logic tick as the last waited tick left it.
struct FrameStepCatchUp {
    int skip_tick;
    int credit;
    int64_t accum_ns;
    uint64_t waits, skips;
};
FrameStepCatchUp frame_step_catch_up();

// rt_patch_on and the four ov_dynamic_fps_ hooks the game library calls are declared in game_abi.h:
// byte 0 of rt_patch_on is KEZ_DYNAMIC_FPS, byte 1 is set while the current logic tick is skipped;
// each hook runs the game's own routine of the profile unless the tick is skipped, and does
// nothing when that routine is not found.

// The game-specific frame-rate patches: the switches the game library reads and the hooks it
// calls at patched places of the game's frame loop.
#pragma once

#include <cstdint>

#include "game_abi.h"

// The frame-rate limit, from KEZ_FPS_LIMIT (a number, below 30 counting as 60; "display" the
// monitor's rate, which counts as the emulated rate while no monitor is known; "unlimited") with
// a target of 60 following the emulated refresh rate: 1 when the target or that rate is not 60.
int frame_step_realtime();
// The limit's frame period, 1e9 / target; 0 without a limit.
uint64_t frame_step_cap_ns();
// Per-present hook of the frame-rate features with the display time and present interval;
// nothing uses it yet.
void frame_step_present(uint64_t display_ns, int32_t interval);
// The rate of the latest present period in frames per second; 0.0 before the first present.
double frame_step_limit_hz();

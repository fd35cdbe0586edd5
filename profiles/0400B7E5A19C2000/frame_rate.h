// The hosted game's places for the frame rate (version 1.1.1, guest addresses in its main
// module): the pointer to its 32-bit frame-rate target and the four routines the game library
// replaces by the dynamic frame-rate hooks. Read by frame_step.cpp; applied only while the game's
// main module covers them.
#pragma once

#include "nvn/frame_step.h"

inline constexpr FpsProfile FPS_PROFILE_0400B7E5A19C2000 = {
    0x70035611B8ull,  // -> the 32-bit frame-rate target
    0x7002FA8580ull,  // the logic tick's wait (ov_dynamic_fps_sync)
    0x7001E25440ull,  // present (ov_dynamic_fps_present)
    0x7001E254F4ull,  // flush (ov_dynamic_fps_flush)
    0x7002FA2504ull,  // acquire (ov_dynamic_fps_acquire)
};

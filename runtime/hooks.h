// Hooks that other subsystems call and that have no effect in this runtime.
#pragma once

#include <cstdint>

// Called when the guest main thread is made; nothing to do.
void perf_main_thread();
// The game's world time in microseconds; -1: none is known, so nothing starts on a world-time
// threshold.
int64_t frame_step_world_us();

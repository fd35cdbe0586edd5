// Hooks without effect.
#include "hooks.h"

void perf_main_thread() {}

int64_t frame_step_world_us() { return -1; }

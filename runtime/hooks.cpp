// Hooks without effect.
#include "hooks.h"

#include "nvn.h"

void perf_main_thread() {}

int64_t frame_step_world_us() { return -1; }

void movie_tick(Cpu*) {}
void res_present(Cpu*) {}

// By the 120th present the game has asked for its procedures and stored their addresses.
void rt_frame_presented(const tex_t*, uint64_t n) {
    if (n == 120) nvn_procs_scan();
}

// Hooks without effect.
#include "hooks.h"

#include "nvn.h"

void perf_main_thread() {}

int64_t frame_step_world_us() { return -1; }

void movie_tick(Cpu*) {}
void res_present(Cpu*) {}

// By the 120th present the game has asked for its procedures and stored their addresses. n counts
// the presents of one window: the first window to reach 120 runs the scan, once for the process.
void rt_frame_presented(const tex_t*, uint64_t n) {
    static uint8_t scanned;
    if (n == 120 && !__atomic_exchange_n(&scanned, (uint8_t)1, __ATOMIC_RELAXED)) nvn_procs_scan();
}

__attribute__((weak)) void playtime_save() {}
__attribute__((weak)) void prof_write() {}

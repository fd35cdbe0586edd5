// Hooks that other subsystems call and that have no effect in this runtime.
#pragma once

#include <cstdint>

#include "perfmon.h"  // the performance counters the hooks' callers use

// Called when the guest main thread is made; nothing to do.
void perf_main_thread();
// The game's world time in microseconds; -1: none is known, so nothing starts on a world-time
// threshold.
int64_t frame_step_world_us();

struct Cpu;
struct tex_t;

// Per-present hooks called with the guest registers before a present; empty.
void movie_tick(Cpu* c);
void res_present(Cpu* c);
// Called after each present with the presented texture and the frames presented so far on its
// window (1 for the first): the first 120th present of the process writes the procedure-address
// scan first.
void rt_frame_presented(const tex_t* texture, uint64_t n);

// The play time and the profile, saved at exit: none is kept in this system. Weak stand-ins until
// the statistics module has them.
void playtime_save();
void prof_write();

// Hooks that other subsystems call and that have no effect in this runtime.
#pragma once

#include <cstdint>

// Called when the guest main thread is made; nothing to do.
void perf_main_thread();
// The game's world time in microseconds; -1: none is known, so nothing starts on a world-time
// threshold.
int64_t frame_step_world_us();

struct Cpu;
struct tex_t;

// Performance counters: none are collected yet, so perf_begin answers 0 and perf_end, given 0,
// adds nothing.
enum : int { PERF_PACE = 0 };  // present-pacing waits
uint64_t perf_begin();
void perf_end(int counter, uint64_t t0);
// Per-present hooks called with the guest registers before a present; empty.
void movie_tick(Cpu* c);
void res_present(Cpu* c);
// Called after each present with the presented texture and the frames presented so far on its
// window (1 for the first): the first 120th present of the process writes the procedure-address
// scan first.
void rt_frame_presented(const tex_t* texture, uint64_t n);

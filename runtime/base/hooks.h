// Hooks that other subsystems call and that have no effect in this runtime.
#pragma once

#include <cstdint>

// The game's world time in microseconds; -1: none is known, so nothing starts on a world-time
// threshold.
int64_t frame_step_world_us();

struct Cpu;

// Per-present hooks called with the guest registers before a present; empty.
void movie_tick(Cpu* c);
void res_present(Cpu* c);

// No play time and no player profile are kept: the saves at exit and at the update's hand-over
// write nothing.
void playtime_save();
void prof_write();

// No variant of any feature is selected by an A/B switch here: 0.
int rt_ab();

// Exported for the game library; never set here.
extern int flight_on;

// Hooks without effect.
#include "base/hooks.h"

#include "base/rt.h"

int64_t frame_step_world_us() { return -1; }

void movie_tick(Cpu*) {}
void res_present(Cpu*) {}

void playtime_save() {}
RT_EXIT_HOOK(30, "play time", playtime_save);
void prof_write() {}

int rt_ab() { return 0; }

// Without an initialiser, static storage starts it at 0 for whatever code reads it.
int flight_on;

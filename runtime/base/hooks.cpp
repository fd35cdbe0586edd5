// Hooks without effect.
#include "base/hooks.h"

int64_t frame_step_world_us() { return -1; }

void movie_tick(Cpu*) {}
void res_present(Cpu*) {}

void playtime_save() {}
void prof_write() {}

int vk_contact_strength() { return 0; }
void vk_contact_flush() {}
void vk_contact_release() {}

int flight_on;

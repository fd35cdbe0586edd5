// Hooks without effect.
#include "base/hooks.h"

#include "base/rt.h"

int64_t frame_step_world_us() { return -1; }

void movie_tick(Cpu*) {}
void res_present(Cpu*) {}

void playtime_save() {}
RT_EXIT_HOOK(30, "play time", playtime_save);
void prof_write() {}

int vk_contact_strength() { return 0; }
void vk_contact_flush() {}
void vk_contact_release() {}
__attribute__((weak)) void vk_mvsurvey_draw(VkExec*) {}
__attribute__((weak)) void vk_mvprev_draw(VkExec*) {}
__attribute__((weak)) VkPassMark* vk_pass_mark_begin(VkCommandBuffer, int, uint64_t) { return nullptr; }
__attribute__((weak)) void vk_pass_mark_end(VkCommandBuffer, const VkPassMark*) {}

int rt_ab() { return 0; }

int flight_on;

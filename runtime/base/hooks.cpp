// Hooks without effect.
#include "base/hooks.h"

int64_t frame_step_world_us() { return -1; }

void movie_tick(Cpu*) {}
void res_present(Cpu*) {}

void playtime_save() {}
void prof_write() {}

void vk_mvprev_frame() {}
void vk_mvsurvey_frame() {}
int vk_mvprev_step(int, int, uint64_t) { return 0; }
void vk_contact_pass_begin(VkExec*) {}
void vk_contact_release() {}
__attribute__((weak)) void vk_mvsurvey_draw(VkExec*) {}
__attribute__((weak)) void vk_mvprev_draw(VkExec*) {}
__attribute__((weak)) VkPassMark* vk_pass_mark_begin(VkCommandBuffer, int, uint64_t) { return nullptr; }
__attribute__((weak)) void vk_pass_mark_end(VkCommandBuffer, const VkPassMark*) {}

int rdoc_active() { return 0; }
void rdoc_after_present(uint64_t) {}

int flight_on;

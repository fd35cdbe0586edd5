// Frame dumps of the replay. A stand-in until dumps are captured: never armed.
#include "vk_exec.h"

void vk_dump_init() {}

int vk_dump_armed() { return 0; }

void vk_dump_present(uint64_t) {}

void vk_dump_copy(VkExec*, uint32_t, const void*) {}

void vk_dump_draw(VkExec*, const VkPipeState*, VkPipeline, const VkPipeInfo*) {}

void vk_dump_dispatch(VkExec*, const GfxShader*, const VkPipeInfo*) {}

void vk_dump_update_ub(VkExec*, const p_update_ub*) {}

// SMAA: not built, so it declines (see vk_smaa.h).
#include "vk_smaa.h"

int vk_smaa_record(VkCommandBuffer, VkImage, const int*) { return 0; }

void vk_smaa_release() {}

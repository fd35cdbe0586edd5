// FSR 1 and the area downscale: not built, so they decline (see vk_fsr.h).
#include "vk_fsr.h"

int vk_fsr_record(VkCommandBuffer, uint32_t, VkImage, VkFormat, int, int, const int*, VkImage, const int*) { return 0; }

void vk_fsr_release() {}

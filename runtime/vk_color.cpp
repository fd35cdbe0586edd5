// The colour adjustment pass: not built, so it declines (see vk_color.h).
#include "vk_color.h"

VkImage vk_color_record(VkCommandBuffer, uint32_t, VkImage, VkFormat, const int*) { return VK_NULL_HANDLE; }

void vk_color_release() {}

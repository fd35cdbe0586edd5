// SMAA on the presented picture. Not part of this build: it declines every picture.
#pragma once

#include <vulkan/vulkan.h>

// Anti-aliases the rectangle to {x, y, w, h} of dst (transfer-destination layout) on cb; 1 when it
// recorded the pass, 0 when it recorded nothing. Always 0 here.
int vk_smaa_record(VkCommandBuffer cb, VkImage dst, const int to[4]);
// Destroys the pass's objects (none here).
void vk_smaa_release();

// The colour adjustment pass of the presenter. Not part of this build: it declines every picture
// and the presenter blits the picture as it is.
#pragma once

#include <cstdint>

#include <vulkan/vulkan.h>

// Records the pass for frame slot slot on cb over the rectangle crop {x, y, w, h} of src (general
// layout, format fmt) and returns its output image (general layout, the rectangle at (0, 0),
// R16G16B16A16_SFLOAT), or null when nothing was recorded. Always null here.
VkImage vk_color_record(VkCommandBuffer cb, uint32_t slot, VkImage src, VkFormat fmt, const int crop[4]);
// Destroys the pass's objects (none here).
void vk_color_release();

// Images of the presenter's passes and the menu: a 2D colour image of one level and layer with
// its memory from the allocator and its view.
#pragma once

#include <cstdint>

#include "gpu/device/vk.h"
#include "gpu/mem/vk_alloc.h"

// A 2D colour image of one level and layer with its memory and view.
struct VkImage2d {
    VkImage img;
    VmaAllocation alloc;
    VkImageView view;
};
// A w x h image in fmt for usage (optimal tiling, memory of usage mem) and its 2D view; false when
// either fails, *out empty then.
bool vk_image2d_new(const VkCtx* c, uint32_t w, uint32_t h, VkFormat fmt, VkImageUsageFlags usage, VmaMemoryUsage mem,
                    VkImage2d* out);
// The same in fmt, viewed in view_fmt, a format of the same size (the image made mutable between
// the two; its usage may be one that only view_fmt supports).
bool vk_image2d_viewed_new(const VkCtx* c, uint32_t w, uint32_t h, VkFormat fmt, VkFormat view_fmt,
                           VkImageUsageFlags usage, VmaMemoryUsage mem, VkImage2d* out);
// The view, then the image (either may be null); *im empty after.
void vk_image2d_free(const VkCtx* c, VkImage2d* im);

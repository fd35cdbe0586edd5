// Images with their memory and view (see vk_image2d.h).
#include "gpu/mem/vk_image2d.h"

#include "gpu/device/vk_device.h"
#include "gpu/mem/vk_alloc.h"

// Hands fmt on as the view format too, so the two compare equal below and the image is made
// without the mutable-format flags.
bool vk_image2d_new(const VkCtx* c, uint32_t w, uint32_t h, VkFormat fmt, VkImageUsageFlags usage, VmaMemoryUsage mem,
                    VkImage2d* out) {
    return vk_image2d_viewed_new(c, w, h, fmt, fmt, usage, mem, out);
}

bool vk_image2d_viewed_new(const VkCtx* c, uint32_t w, uint32_t h, VkFormat fmt, VkFormat view_fmt,
                           VkImageUsageFlags usage, VmaMemoryUsage mem, VkImage2d* out) {
    // This array and the list that points to it are read through pNext during vmaCreateImage, so
    // both have to live until that call returns.
    const VkFormat both[2] = {fmt, view_fmt};
    VkImageFormatListCreateInfo list{};
    list.sType = VK_STRUCTURE_TYPE_IMAGE_FORMAT_LIST_CREATE_INFO;
    list.viewFormatCount = 2;
    list.pViewFormats = both;
    VkImageCreateInfo ii{};
    ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    // A view in another format needs MUTABLE_FORMAT. EXTENDED_USAGE lets usage hold bits that fmt
    // itself lacks, and the list tells the driver that only these two formats will be used.
    if (view_fmt != fmt) {
        ii.pNext = &list;
        ii.flags = VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT | VK_IMAGE_CREATE_EXTENDED_USAGE_BIT;
    }
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = fmt;
    ii.extent = {w, h, 1};
    ii.mipLevels = 1;
    ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    ii.usage = usage;
    VmaAllocationCreateInfo ai{};
    ai.usage = mem;
    *out = VkImage2d{};
    if (vmaCreateImage(c->vma, &ii, &ai, &out->img, &out->alloc, nullptr) != VK_SUCCESS) {
        *out = VkImage2d{};
        return false;
    }
    // The image and its memory exist by now, so a failed view has to give them back before *out is
    // cleared, or their handles would be lost.
    if (vk_view_2d_new(c->device, out->img, view_fmt, &out->view) != VK_SUCCESS) {
        vmaDestroyImage(c->vma, out->img, out->alloc);
        *out = VkImage2d{};
        return false;
    }
    return true;
}

void vk_image2d_free(const VkCtx* c, VkImage2d* im) {
    // The view refers to the image and goes first. As the record is cleared at the end, a second
    // call finds nulls and does nothing.
    if (im->view) vkDestroyImageView(c->device, im->view, nullptr);
    if (im->img) vmaDestroyImage(c->vma, im->img, im->alloc);
    *im = VkImage2d{};
}

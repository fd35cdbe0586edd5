// Helpers of the GPU memory tests: they run in children on lavapipe with the validation layer
// (vkdev_util.h) and watch objects die through the allocator's live allocation count.
#pragma once

#include <cstdint>
#include <cstring>

#include "gpu/device/vk.h"
#include "gpu/device/vk_rec.h"
#include "gpu/mem/vk_alloc.h"
#include "vkdev_util.h"

inline constexpr uint64_t WAIT_FOREVER = ~0ull;

// Allocations the allocator holds, over every heap.
inline uint32_t live_allocs() {
    VmaBudget b[VK_MAX_MEMORY_HEAPS];
    vmaGetHeapBudgets(vk_ctx()->vma, b);
    uint32_t n = 0;
    for (uint32_t h = 0; h < vk_ctx()->mem_props.memoryHeapCount; h++) n += b[h].statistics.allocationCount;
    return n;
}

// A device buffer usable as copy source and destination, in device memory of its own when dedicated.
inline VkBuffer device_buffer(VkDeviceSize size, VmaAllocation* alloc, int dedicated = 0) {
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = size;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VmaAllocationCreateInfo ci{};
    ci.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    ci.flags = dedicated ? VMA_ALLOCATION_CREATE_DEDICATED_MEMORY_BIT : 0;
    VkBuffer b = VK_NULL_HANDLE;
    CHILD_CHECK(vmaCreateBuffer(vk_ctx()->vma, &bi, &ci, &b, alloc, nullptr) == VK_SUCCESS);
    return b;
}

// A 4x4 RGBA8 image for transfers, with its allocation.
inline VkImage small_image(VmaAllocation* alloc) {
    VkImageCreateInfo ii{};
    ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = VK_FORMAT_R8G8B8A8_UNORM;
    ii.extent = {4, 4, 1};
    ii.mipLevels = 1;
    ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    ii.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    VmaAllocationCreateInfo ci{};
    ci.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    VkImage img = VK_NULL_HANDLE;
    CHILD_CHECK(vmaCreateImage(vk_ctx()->vma, &ii, &ci, &img, alloc, nullptr) == VK_SUCCESS);
    return img;
}

// A full barrier between transfers; with an image, also its move from UNDEFINED to GENERAL.
inline void transfer_barrier(VkCommandBuffer cb, VkImage img = VK_NULL_HANDLE) {
    VkMemoryBarrier2 mb{};
    mb.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2;
    mb.srcStageMask = mb.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    mb.srcAccessMask = mb.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    VkImageMemoryBarrier2 ib{};
    ib.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
    ib.srcStageMask = ib.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    ib.srcAccessMask = ib.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    ib.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    ib.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    ib.srcQueueFamilyIndex = ib.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    ib.image = img;
    ib.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkDependencyInfo di{};
    di.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    di.memoryBarrierCount = 1;
    di.pMemoryBarriers = &mb;
    di.imageMemoryBarrierCount = img ? 1 : 0;
    di.pImageMemoryBarriers = &ib;
    rc_vkCmdPipelineBarrier2(cb, &di);
}

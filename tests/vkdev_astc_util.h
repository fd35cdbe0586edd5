// Helpers of the GPU ASTC tests, used inside a child with the device up (vkdev_util.h): host
// buffers, images in the GENERAL layout, one recording of vk_astc_record in an upload batch,
// and images read back.
#pragma once

#include <cstring>
#include <vector>

#include "gpu/device/vk.h"
#include "gpu/tex/vk_astc.h"
#include "gpu/mem/vk_mem_upload.h"
#include "gpu/mem/vk_alloc.h"
#include "vkdev_util.h"

namespace astc_gpu {

// Carries ASTC blocks through a decode and back to host memory. A mapped host buffer supplies the
// blocks, record turns them into texels or BC3 blocks in an image, and read_image copies that
// image into another host buffer and returns its bytes. read_image names GENERAL as the current
// layout, so the image must have gone through record or to_general first. The structs hold bare
// handles with no destructor, so the caller passes each one to drop once the GPU is done with it.
struct HostBuf {
    VkBuffer buf = VK_NULL_HANDLE;
    VmaAllocation alloc = nullptr;
    uint8_t* p = nullptr;
    VkDeviceSize size = 0;
};

inline HostBuf host_buffer(VkDeviceSize size, const void* data = nullptr) {
    const VkCtx* c = vk_ctx();
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    // Vulkan forbids a buffer of size zero, so an empty request gets 16 bytes, while b.size still
    // reports 0.
    bi.size = size ? size : 16;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
    // Random access suits a buffer the host reads as well as writes. The mapping lasts as long as
    // the allocation, so p needs no map or unmap.
    ai.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;
    HostBuf b;
    VmaAllocationInfo info{};
    CHILD_CHECK(vmaCreateBuffer(c->vma, &bi, &ai, &b.buf, &b.alloc, &info) == VK_SUCCESS);
    b.p = (uint8_t*)info.pMappedData;
    b.size = size;
    if (data && size) {
        memcpy(b.p, data, size);
        // The memory may not be host-coherent, and without the flush the GPU could then read stale
        // bytes.
        vmaFlushAllocation(c->vma, b.alloc, 0, VK_WHOLE_SIZE);
    }
    return b;
}

// Resetting the struct makes a second drop do nothing, but other copies of it keep the dead
// handles.
inline void drop(HostBuf& b) {
    if (b.buf) vmaDestroyBuffer(vk_ctx()->vma, b.buf, b.alloc);
    b = HostBuf{};
}

// Invalidates first so that GPU writes show in non-coherent memory. The result is a copy that
// outlives the buffer; n must not exceed the buffer's size.
inline std::vector<uint8_t> read(const HostBuf& b, VkDeviceSize n) {
    vmaInvalidateAllocation(vk_ctx()->vma, b.alloc, 0, VK_WHOLE_SIZE);
    return std::vector<uint8_t>(b.p, b.p + n);
}

struct Image {
    VkImage img = VK_NULL_HANDLE;
    VmaAllocation alloc = nullptr;
    VkFormat format = VK_FORMAT_UNDEFINED;
    uint32_t w = 0, h = 0, layers = 0;
};

// The zeroed create info leaves the initial layout UNDEFINED, so a barrier must move the image to
// GENERAL before use. Format and extent are kept because layer_bytes and read_image size their
// copies from them.
inline Image image(VkFormat f, uint32_t w, uint32_t h, uint32_t layers,
                   VkImageUsageFlags usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                                             VK_IMAGE_USAGE_SAMPLED_BIT) {
    VkImageCreateInfo ii{};
    ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = f;
    ii.extent = {w, h, 1};
    ii.mipLevels = 1;
    ii.arrayLayers = layers;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    ii.usage = usage;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    Image im;
    CHILD_CHECK(vmaCreateImage(vk_ctx()->vma, &ii, &ai, &im.img, &im.alloc, nullptr) == VK_SUCCESS);
    im.format = f, im.w = w, im.h = h, im.layers = layers;
    return im;
}

inline void drop(Image& im) {
    if (im.img) vmaDestroyImage(vk_ctx()->vma, im.img, im.alloc);
    im = Image{};
}

// The whole image from UNDEFINED (or after the previous commands) into GENERAL, ready for copies.
inline void to_general(VkCommandBuffer cb, const Image& im, VkImageLayout from) {
    VkImageMemoryBarrier2 b{};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
    b.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    b.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
    b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    b.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    // UNDEFINED lets the driver discard the old texels; passing the real current layout keeps
    // them.
    b.oldLayout = from;
    b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = im.img;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, im.layers};
    VkDependencyInfo di{};
    di.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    di.imageMemoryBarrierCount = 1;
    di.pImageMemoryBarriers = &b;
    vkCmdPipelineBarrier2(cb, &di);
}

// One vk_astc_record in an upload batch, the image first made GENERAL; waits for the GPU.
// Returns what vk_astc_record returned.
inline int record(const HostBuf& src, const std::vector<VkAstcRegion>& rg, uint32_t bw, uint32_t bh, bool srgb,
                  bool bc, const Image& img, VkBuffer readback) {
    VkCommandBuffer cb = vk_upload_begin();
    // Starting from UNDEFINED, each call may lose what an earlier one wrote to the image, so all
    // regions of a picture belong in one call.
    to_general(cb, img, VK_IMAGE_LAYOUT_UNDEFINED);
    const int ok = vk_astc_record(cb, src.buf, src.size, rg.data(), (int)rg.size(), bw, bh, srgb, bc, img.img,
                                  VK_IMAGE_ASPECT_COLOR_BIT, readback);
    vk_upload_end();
    vk_upload_flush(1);
    return ok;
}

// Bytes a layer of the image takes as it is copied out: 4 a texel, or 16 a 4 x 4 block for BC3.
inline VkDeviceSize layer_bytes(const Image& im) {
    const bool bc = im.format == VK_FORMAT_BC3_UNORM_BLOCK || im.format == VK_FORMAT_BC3_SRGB_BLOCK;
    // Partial blocks count whole: a 62 x 58 BC3 layer is 16 x 15 blocks, 3840 bytes.
    return bc ? (VkDeviceSize)((im.w + 3) / 4) * ((im.h + 3) / 4) * 16 : (VkDeviceSize)im.w * im.h * 4;
}

// The image's layers, tightly packed one after the other.
inline std::vector<uint8_t> read_image(const Image& im) {
    const VkDeviceSize per = layer_bytes(im);
    HostBuf out = host_buffer(per * im.layers);
    VkCommandBuffer cb = vk_upload_begin();
    VkMemoryBarrier2 mb{};
    mb.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2;
    // Makes earlier writes to the image visible to the copy; the layout stays GENERAL, so a global
    // barrier is enough.
    mb.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    mb.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
    mb.dstStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
    mb.dstAccessMask = VK_ACCESS_2_TRANSFER_READ_BIT;
    VkDependencyInfo di{};
    di.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    di.memoryBarrierCount = 1;
    di.pMemoryBarriers = &mb;
    vkCmdPipelineBarrier2(cb, &di);
    std::vector<VkBufferImageCopy> r(im.layers);
    for (uint32_t l = 0; l < im.layers; l++) {
        r[l] = {};
        // Row length and image height stay 0, which means tightly packed, so layer l starts
        // exactly at per * l.
        r[l].bufferOffset = per * l;
        r[l].imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, l, 1};
        // The extent is in texels for BC3 too; a size that is not a multiple of 4 is allowed
        // because it reaches the image's edge.
        r[l].imageExtent = {im.w, im.h, 1};
    }
    vkCmdCopyImageToBuffer(cb, im.img, VK_IMAGE_LAYOUT_GENERAL, out.buf, im.layers, r.data());
    // di still points at mb, so changing mb is enough for the second barrier. It makes the copy's
    // writes available to the host, which waiting for the GPU alone does not do.
    mb.srcStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
    mb.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    mb.dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT;
    mb.dstAccessMask = VK_ACCESS_2_HOST_READ_BIT;
    vkCmdPipelineBarrier2(cb, &di);
    vk_upload_end();
    vk_upload_flush(1);
    // The bytes must be copied out before drop unmaps and frees the buffer.
    std::vector<uint8_t> bytes = read(out, per * im.layers);
    drop(out);
    return bytes;
}

// A region of w x h texels whose blocks start at src, landing at layer.
inline VkAstcRegion region(VkDeviceSize src, uint32_t w, uint32_t h, uint32_t layer = 0, int32_t x = 0,
                           int32_t y = 0) {
    VkAstcRegion r{};
    // One slice at depth 0; the defaults place the region at the origin of layer 0.
    r.src = src, r.w = w, r.h = h, r.slices = 1, r.layer = layer, r.offset = {x, y, 0};
    return r;
}

}  // namespace astc_gpu

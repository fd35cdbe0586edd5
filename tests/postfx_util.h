// Helpers of the presenter's pass tests, inside a device child (vkdev_util.h): source pictures
// uploaded into GENERAL images, one pass recorded in an upload batch, images read back as floats.
#pragma once

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "vkdev_astc_util.h"

namespace postfx {

using astc_gpu::HostBuf;
using astc_gpu::Image;

// RGBA floats, row by row.
struct Pic {
    uint32_t w = 0, h = 0;
    std::vector<float> px;
    float* at(uint32_t x, uint32_t y) { return &px[((size_t)y * w + x) * 4]; }
    const float* at(uint32_t x, uint32_t y) const { return &px[((size_t)y * w + x) * 4]; }
};

inline Pic pic(uint32_t w, uint32_t h, const std::function<void(uint32_t, uint32_t, float*)>& f) {
    Pic p{w, h, std::vector<float>((size_t)w * h * 4)};
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) f(x, y, p.at(x, y));
    return p;
}

inline float half_to_float(uint16_t h) {
    const int e = (h >> 10) & 31, m = h & 1023;
    const float s = (h & 0x8000) ? -1.0f : 1.0f;
    if (e == 0) return s * std::ldexp((float)m, -24);
    if (e == 31) return m ? NAN : s * INFINITY;
    return s * std::ldexp((float)(m | 1024), e - 25);
}

inline void barrier_all(VkCommandBuffer cb, VkPipelineStageFlags2 dst, VkAccessFlags2 dst_access) {
    VkMemoryBarrier2 mb{};
    mb.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2;
    mb.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    mb.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
    mb.dstStageMask = dst;
    mb.dstAccessMask = dst_access;
    VkDependencyInfo di{};
    di.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    di.memoryBarrierCount = 1;
    di.pMemoryBarriers = &mb;
    vkCmdPipelineBarrier2(cb, &di);
}

// The picture in an image of format f (R8G8B8A8_UNORM or _SRGB, or R32G32B32A32_SFLOAT, whose
// texels are the floats as they are), left in GENERAL.
inline Image upload(const Pic& p, VkFormat f) {
    const bool wide = f == VK_FORMAT_R32G32B32A32_SFLOAT;
    std::vector<uint8_t> bytes;
    if (wide) {
        bytes.resize(p.px.size() * 4);
        memcpy(bytes.data(), p.px.data(), bytes.size());
    } else {
        const bool srgb = f == VK_FORMAT_R8G8B8A8_SRGB;
        for (size_t i = 0; i < p.px.size(); i++) {
            float v = std::fmin(std::fmax(p.px[i], 0.0f), 1.0f);
            if (srgb && i % 4 != 3) v = v <= 0.0031308f ? v * 12.92f : 1.055f * std::pow(v, 1 / 2.4f) - 0.055f;
            bytes.push_back((uint8_t)std::lround(v * 255));
        }
    }
    HostBuf b = astc_gpu::host_buffer(bytes.size(), bytes.data());
    Image im = astc_gpu::image(f, p.w, p.h, 1,
                               VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                                   VK_IMAGE_USAGE_SAMPLED_BIT);
    VkCommandBuffer cb = vk_upload_begin();
    astc_gpu::to_general(cb, im, VK_IMAGE_LAYOUT_UNDEFINED);
    VkBufferImageCopy r{};
    r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    r.imageExtent = {p.w, p.h, 1};
    vkCmdCopyBufferToImage(cb, b.buf, im.img, VK_IMAGE_LAYOUT_GENERAL, 1, &r);
    barrier_all(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_READ_BIT);
    vk_upload_end();
    vk_upload_flush(1);
    astc_gpu::drop(b);
    return im;
}

// Records body on an upload batch's command buffer and waits for the GPU.
inline void run(const std::function<void(VkCommandBuffer)>& body) {
    VkCommandBuffer cb = vk_upload_begin();
    body(cb);
    vk_upload_end();
    vk_upload_flush(1);
}

// A w x h image in GENERAL read back: bpt bytes a texel, R16G16B16A16_SFLOAT (8) or RGBA8 (4,
// unorm, srgb decoded when srgb).
inline Pic read_back(VkImage img, uint32_t w, uint32_t h, uint32_t bpt, bool srgb = false) {
    HostBuf out = astc_gpu::host_buffer((VkDeviceSize)w * h * bpt);
    run([&](VkCommandBuffer cb) {
        barrier_all(cb, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
        VkBufferImageCopy r{};
        r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        r.imageExtent = {w, h, 1};
        vkCmdCopyImageToBuffer(cb, img, VK_IMAGE_LAYOUT_GENERAL, out.buf, 1, &r);
        barrier_all(cb, VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
    });
    const std::vector<uint8_t> b = astc_gpu::read(out, (VkDeviceSize)w * h * bpt);
    astc_gpu::drop(out);
    Pic p{w, h, std::vector<float>((size_t)w * h * 4)};
    for (size_t i = 0; i < p.px.size(); i++) {
        if (bpt == 8) {
            uint16_t v;
            memcpy(&v, &b[i * 2], 2);
            p.px[i] = half_to_float(v);
        } else {
            float v = b[i] / 255.0f;
            if (srgb && i % 4 != 3) v = v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f);
            p.px[i] = v;
        }
    }
    return p;
}

// A repeatable pseudo-random value in [0, 1).
inline float rnd(uint32_t x, uint32_t y, uint32_t c) {
    uint32_t h = x * 0x9E3779B1u ^ y * 0x85EBCA77u ^ c * 0xC2B2AE3Du;
    h ^= h >> 15, h *= 0x2C1B3C6Du, h ^= h >> 12, h *= 0x297A2D39u, h ^= h >> 15;
    return (float)(h >> 8) / 16777216.0f;
}

}  // namespace postfx

// SMAA on lavapipe (Mesa's software device, so the figures are CPU costs): per row one picture's
// passes recorded, submitted and waited for, in milliseconds a picture (smaa_ms) after a warm-up,
// for each preset at 640x360 and 1280x720, on a picture of slanted stripes and disks (edges
// everywhere, in every direction). The anchor of each row, from the same run: a nearest-filter
// vkCmdBlitImage of the same size (blit_ms). A preset that records nothing stops the bench with
// exit code 1.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cfg.h"
#include "vk.h"
#include "vk_bench_device.h"
#include "vk_device.h"
#include "vk_mem_upload.h"
#include "vk_smaa.h"

namespace {

struct Img {
    VkImage img = VK_NULL_HANDLE;
    VmaAllocation alloc = nullptr;
};

void die(const char* what) {
    fprintf(stderr, "vk_smaa_bench: %s\n", what);
    exit(1);
}

Img image(uint32_t w, uint32_t h) {
    VkImageCreateInfo ii{};
    ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = VK_FORMAT_B8G8R8A8_SRGB;  // as a swapchain image
    ii.extent = {w, h, 1};
    ii.mipLevels = 1;
    ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    ii.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    Img im;
    if (vmaCreateImage(vk_ctx()->vma, &ii, &ai, &im.img, &im.alloc, nullptr) != VK_SUCCESS) die("no image");
    return im;
}

void layout(VkCommandBuffer cb, VkImage img, VkImageLayout from, VkImageLayout to) {
    VkImageMemoryBarrier2 b{};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
    b.srcStageMask = b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    b.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
    b.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    b.oldLayout = from;
    b.newLayout = to;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = img;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkDependencyInfo di{};
    di.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    di.imageMemoryBarrierCount = 1;
    di.pImageMemoryBarriers = &b;
    vkCmdPipelineBarrier2(cb, &di);
}

// The picture: stripes at a slant of 1 in 3 and a grid of disks, in four colours.
void fill(const Img& im, uint32_t w, uint32_t h) {
    std::vector<uint8_t> px((size_t)w * h * 4);
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) {
            const int dx = (int)(x % 48) - 24, dy = (int)(y % 48) - 24;
            const int k = (dx * dx + dy * dy < 300 ? 2 : 0) + (int)((x + 3 * y) / 40 % 2);
            static const uint8_t colours[4][4] = {
                {20, 20, 20, 255}, {230, 230, 230, 255}, {40, 90, 200, 255}, {220, 160, 30, 255}};
            memcpy(&px[((size_t)y * w + x) * 4], colours[k], 4);
        }
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = px.size();
    bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO;
    ai.flags = VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT | VMA_ALLOCATION_CREATE_MAPPED_BIT;
    VkBuffer buf;
    VmaAllocation alloc;
    VmaAllocationInfo info{};
    if (vmaCreateBuffer(vk_ctx()->vma, &bi, &ai, &buf, &alloc, &info) != VK_SUCCESS || !info.pMappedData)
        die("no staging buffer");
    memcpy(info.pMappedData, px.data(), px.size());
    vmaFlushAllocation(vk_ctx()->vma, alloc, 0, VK_WHOLE_SIZE);
    VkCommandBuffer cb = vk_upload_begin();
    layout(cb, im.img, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkBufferImageCopy r{};
    r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    r.imageExtent = {w, h, 1};
    vkCmdCopyBufferToImage(cb, buf, im.img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &r);
    vk_upload_end();
    vk_upload_flush(1);
    vmaDestroyBuffer(vk_ctx()->vma, buf, alloc);
}

// One picture: SMAA (or the anchor blit) on an upload batch, submitted, waited for. 0 when SMAA
// recorded nothing.
int picture(bool anchor, const Img& dst, const Img& other, int w, int h) {
    VkCommandBuffer cb = vk_upload_begin();
    const int rect[4] = {0, 0, w, h};
    int ok = 1;
    if (anchor) {
        VkImageBlit b{};
        b.srcSubresource = b.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        b.srcOffsets[1] = b.dstOffsets[1] = {w, h, 1};
        layout(cb, other.img, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        layout(cb, dst.img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        vkCmdBlitImage(cb, dst.img, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, other.img,
                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &b, VK_FILTER_NEAREST);
        layout(cb, dst.img, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    } else {
        ok = vk_smaa_record(cb, dst.img, VK_FORMAT_B8G8R8A8_SRGB, rect);
    }
    vk_upload_end();
    vk_upload_flush(1);
    return ok;
}

void BM_Smaa(benchmark::State& st, const char* preset, int w, int h) {
    bench_vk_device("vk_smaa_bench");
    cfg_set("KEZ_SMAA", preset);
    const Img dst = image((uint32_t)w, (uint32_t)h), other = image((uint32_t)w, (uint32_t)h);
    fill(dst, (uint32_t)w, (uint32_t)h);
    for (int i = 0; i < 3; i++)  // warm-up: pipelines, targets, the lookup upload
        if (!picture(false, dst, other, w, h) || !picture(true, dst, other, w, h)) die("SMAA recorded nothing");
    double smaa_ms = 0, blit_ms = 0;
    int64_t n = 0;
    for (auto _ : st) {
        const auto t0 = std::chrono::steady_clock::now();
        const int ok = picture(false, dst, other, w, h);
        const auto t1 = std::chrono::steady_clock::now();
        picture(true, dst, other, w, h);
        const auto t2 = std::chrono::steady_clock::now();
        if (!ok) die("SMAA recorded nothing");
        smaa_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
        blit_ms += std::chrono::duration<double, std::milli>(t2 - t1).count();
        n++;
    }
    if (n == 0 || smaa_ms <= 0) die("nothing timed");
    st.counters["smaa_ms"] = smaa_ms / (double)n;
    st.counters["blit_ms"] = blit_ms / (double)n;
    vk_smaa_release();
    vmaDestroyImage(vk_ctx()->vma, dst.img, dst.alloc);
    vmaDestroyImage(vk_ctx()->vma, other.img, other.alloc);
}

const int registered = [] {
    static const char* const presets[3] = {"low", "medium", "high"};
    for (const char* p : presets)
        for (int big = 0; big < 2; big++) {
            static std::vector<std::string> names;
            names.push_back(std::string("BM_Smaa/") + p + (big ? "/1280x720" : "/640x360"));
            benchmark::RegisterBenchmark(names.back().c_str(), BM_Smaa, p, big ? 1280 : 640, big ? 720 : 360)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
    return 0;
}();

}  // namespace

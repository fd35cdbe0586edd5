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
#include <string>
#include <vector>

#include "base/cfg.h"
#include "gpu/device/vk.h"
#include "vk_bench_device.h"
#include "vk_bench_passes.h"
#include "gpu/device/vk_device.h"
#include "gpu/mem/vk_mem_upload.h"
#include "gpu/mem/vk_alloc.h"
#include "present/vk_smaa.h"
#include "bench_smoke.h"

KEZ_BENCH_POINT("smaa_ms");

namespace {

using Img = BenchImg;

void die(const char* what) { bench_die("vk_smaa_bench", what); }

Img image(uint32_t w, uint32_t h) {
    return bench_image("vk_smaa_bench", VK_FORMAT_B8G8R8A8_SRGB, w, h);  // as a swapchain image
}

void layout(VkCommandBuffer cb, VkImage img, VkImageLayout from, VkImageLayout to) { bench_layout(cb, img, from, to); }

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
    if (!anchor) vk_smaa_submitted(1);  // the lookup tables are copied in once
    return ok;
}

void BM_Smaa(benchmark::State& st, const char* preset, int w, int h) {
    bench_vk_device("vk_smaa_bench");
    cfg_set("KEZ_SMAA", preset);
    const Img dst = image((uint32_t)w, (uint32_t)h), other = image((uint32_t)w, (uint32_t)h);
    fill(dst, (uint32_t)w, (uint32_t)h);
    for (int i = 0; i < 3; i++)  // warm-up: pipelines, targets, the lookup upload
        if (!picture(false, dst, other, w, h) || !picture(true, dst, other, w, h)) die("SMAA recorded nothing");
    bench_time_steps(st, "vk_smaa_bench",
                     {{"smaa_ms", [&] { return picture(false, dst, other, w, h) != 0; }, "SMAA recorded nothing"},
                      {"blit_ms", [&] { return picture(true, dst, other, w, h) != 0; }, "the blit recorded nothing"}});
    vk_smaa_release();
    bench_image_free(dst);
    bench_image_free(other);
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

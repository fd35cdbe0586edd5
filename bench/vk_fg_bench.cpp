// Frame generation on lavapipe (Mesa's software device, so the figures are CPU costs): per row
// vk_fg_record of a 1280x720 game frame after the previous one (the two alternate, so that every
// recording searches motion: a scene of noise and gradients moved by (6, 3) pixels) with 1 and
// with 3 made pictures, recorded, submitted and waited for,
// in milliseconds a game frame (record_ms) after a warm-up. The anchors of each row, from the same
// run: the same recording with no picture made, i.e. the copy and the luma pyramid alone
// (luma_ms), and a 1280x720 linear-filter vkCmdBlitImage (blit_ms). A recording that makes fewer
// pictures than asked stops the bench with exit code 1.
// Run: build-bench/bin/vk_fg_bench (one core: taskset -c N).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "nvn/gfx.h"
#include "gpu/device/vk.h"
#include "vk_bench_device.h"
#include "vk_bench_passes.h"
#include "present/vk_fg.h"
#include "gpu/mem/vk_mem_upload.h"
#include "gpu/device/vk_device.h"
#include "bench_smoke.h"

KEZ_BENCH_POINT("record_ms");

namespace {

constexpr int W = 1280, H = 720;

using Img = BenchImg;

Img image() { return bench_image("vk_fg_bench", VK_FORMAT_R8G8B8A8_UNORM, W, H); }

// A picture of the bench's scene: smooth shapes over 8 x 8 cells of noise, the whole seen moved by
// (dx, dy) pixels, so that the search finds motion to follow and the made pictures have detail.
uint32_t texel(int x, int y, int dx, int dy) {
    x -= dx, y -= dy;
    const uint32_t cell = (uint32_t)((x >> 3) * 73856093) ^ (uint32_t)((y >> 3) * 19349663);
    const uint32_t n = (cell * 2654435761u) >> 24;
    const uint32_t r = (uint32_t)(x * 255 / W) & 255, g = (uint32_t)(y * 255 / H) & 255;
    return (r / 2 + n / 2) | ((g / 2 + n / 2) << 8) | (n << 16) | 0xff000000u;
}

// Both images to GENERAL, the previous frame's scene in a and the same moved by (6, 3) in b.
void prepare(const Img& a, const Img& b) {
    VkCommandBuffer cb = vk_upload_begin();
    for (const Img* im : {&a, &b}) {
        VkImageMemoryBarrier2 br{};
        br.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
        br.srcStageMask = br.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        br.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
        br.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        br.newLayout = VK_IMAGE_LAYOUT_GENERAL;
        br.srcQueueFamilyIndex = br.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        br.image = im->img;
        br.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        VkDependencyInfo di{};
        di.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
        di.imageMemoryBarrierCount = 1;
        di.pImageMemoryBarriers = &br;
        vkCmdPipelineBarrier2(cb, &di);
        VkBuffer buf;
        auto* px = (uint32_t*)vk_staging((VkDeviceSize)W * H * 4, &buf, nullptr);
        if (!px) bench_die("vk_fg_bench", "no staging buffer");
        const int d = im == &a ? 0 : 1;
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) px[y * W + x] = texel(x, y, 6 * d, 3 * d);
        VkBufferImageCopy r{};
        r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        r.imageExtent = {W, H, 1};
        vkCmdCopyBufferToImage(cb, buf, im->img, VK_IMAGE_LAYOUT_GENERAL, 1, &r);
        di.imageMemoryBarrierCount = 0;
        VkMemoryBarrier2 mb{};
        mb.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2;
        mb.srcStageMask = mb.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        mb.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
        mb.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT;
        di.memoryBarrierCount = 1;
        di.pMemoryBarriers = &mb;
        vkCmdPipelineBarrier2(cb, &di);
    }
    vk_upload_end();
    vk_upload_flush(1);
}

// One game frame's recording with made pictures on an upload batch, submitted and waited for;
// the pictures it recorded.
int record(const Img& src, int made) {
    VkCommandBuffer cb = vk_upload_begin();
    VkImage out[10];
    VkFormat fmt = VK_FORMAT_UNDEFINED;
    int w = 0, h = 0;
    const int n = vk_fg_record(cb, src.img, VK_FORMAT_R8G8B8A8_UNORM, W, H, nullptr, made, out, &fmt, &w, &h);
    vk_upload_end();
    vk_upload_flush(1);
    return n;
}

void blit(const Img& src, const Img& dst) {
    VkCommandBuffer cb = vk_upload_begin();
    VkImageBlit b{};
    b.srcSubresource = b.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    b.srcOffsets[1] = b.dstOffsets[1] = {W, H, 1};
    vkCmdBlitImage(cb, src.img, VK_IMAGE_LAYOUT_GENERAL, dst.img, VK_IMAGE_LAYOUT_GENERAL, 1, &b, VK_FILTER_LINEAR);
    vk_upload_end();
    vk_upload_flush(1);
}

void BM_Record(benchmark::State& st, int made) {
    bench_vk_device("vk_fg_bench");
    const Img a = image(), b = image();
    prepare(a, b);
    int flip = 0;
    // Warm-up: the passes, the images, a previous frame.
    for (int i = 0; i < 3; i++)
        if (record(flip++ & 1 ? b : a, made) < (i ? made + 1 : 1)) {
            fprintf(stderr, "vk_fg_bench: the recording made fewer pictures than asked\n");
            exit(1);
        }
    bench_time_steps(st, "vk_fg_bench",
                     {{"record_ms", [&] { return record(flip++ & 1 ? b : a, made) == made + 1; },
                       "the recording made fewer pictures than asked"},
                      {"luma_ms", [&] { return record(flip++ & 1 ? b : a, 0) == 1; },
                       "the recording asked for no made pictures gave other than one"},
                      {"blit_ms",
                       [&] {
                           blit(a, b);
                           return true;
                       },
                       ""}});
    vk_queue_lock();
    vkDeviceWaitIdle(vk_ctx()->device);
    vk_queue_unlock();
    vk_fg_release();
    bench_image_free(a);
    bench_image_free(b);
}

const int registered = [] {
    benchmark::RegisterBenchmark("BM_FgRecord/1280x720_1_made", BM_Record, 1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("BM_FgRecord/1280x720_3_made", BM_Record, 3)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    return 0;
}();

}  // namespace

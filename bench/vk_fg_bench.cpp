// Frame generation on lavapipe (Mesa's software device, so the figures are CPU costs): per row
// vk_fg_record of a 1280x720 game frame after the previous one (the two alternate, so that every
// recording searches motion) with 1 and with 3 made pictures, recorded, submitted and waited for,
// in milliseconds a game frame (record_ms) after a warm-up. The anchors of each row, from the same
// run: the same recording with no picture made, i.e. the copy and the luma pyramid alone
// (luma_ms), and a 1280x720 linear-filter vkCmdBlitImage (blit_ms). A recording that makes fewer
// pictures than asked stops the bench with exit code 1.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "gfx.h"
#include "vk.h"
#include "vk_bench_device.h"
#include "vk_fg.h"
#include "vk_mem_upload.h"

namespace {

constexpr int W = 1280, H = 720;

struct Img {
    VkImage img = VK_NULL_HANDLE;
    VmaAllocation alloc = nullptr;
};

Img image() {
    VkImageCreateInfo ii{};
    ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = VK_FORMAT_R8G8B8A8_UNORM;
    ii.extent = {W, H, 1};
    ii.mipLevels = 1;
    ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    ii.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    Img im;
    if (vmaCreateImage(vk_ctx()->vma, &ii, &ai, &im.img, &im.alloc, nullptr) != VK_SUCCESS) {
        fprintf(stderr, "vk_fg_bench: no image\n");
        exit(1);
    }
    return im;
}

// Both images to GENERAL, each cleared to a colour of its own, so that the search has work.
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
        const float v = im == &a ? 0.2f : 0.7f;
        const VkClearColorValue c = {{v, 1 - v, v * 0.5f, 1}};
        vkCmdClearColorImage(cb, im->img, VK_IMAGE_LAYOUT_GENERAL, &c, 1, &br.subresourceRange);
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
    int w = 0, h = 0;
    const int n = vk_fg_record(cb, src.img, W, H, nullptr, made, out, &w, &h);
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

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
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
    double record_ms = 0, luma_ms = 0, blit_ms = 0;
    int64_t n = 0;
    for (auto _ : st) {
        auto t0 = std::chrono::steady_clock::now();
        const int got = record(flip++ & 1 ? b : a, made);
        record_ms += ms_since(t0);
        t0 = std::chrono::steady_clock::now();
        const int luma = record(flip++ & 1 ? b : a, 0);
        luma_ms += ms_since(t0);
        t0 = std::chrono::steady_clock::now();
        blit(a, b);
        blit_ms += ms_since(t0);
        if (got != made + 1 || luma != 1) {
            fprintf(stderr, "vk_fg_bench: the recording made %d pictures, not %d\n", got, made + 1);
            exit(1);
        }
        n++;
    }
    if (n == 0 || record_ms <= 0) {
        fprintf(stderr, "vk_fg_bench: nothing timed\n");
        exit(1);
    }
    st.counters["record_ms"] = record_ms / (double)n;
    st.counters["luma_ms"] = luma_ms / (double)n;
    st.counters["blit_ms"] = blit_ms / (double)n;
    vk_queue_lock();
    vkDeviceWaitIdle(vk_ctx()->device);
    vk_queue_unlock();
    vk_fg_release();
    vmaDestroyImage(vk_ctx()->vma, a.img, a.alloc);
    vmaDestroyImage(vk_ctx()->vma, b.img, b.alloc);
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

// The presenter on lavapipe (Mesa's software device, so the figures are CPU costs) in a 1920x1080
// game window on the X server named by DISPLAY, immediate present mode, bilinear scaling: 300
// pictures of a 1280x720 image, each recorded (letterbox bars and a scaling blit), submitted and
// flipped, after 10 to warm up. Reported per picture: the CPU time of the calling thread inside
// the recording (vk_present_blit) and inside the flip, and the process's CPU time (the driver's
// threads and the X server's copy included). The anchor, from the same run: the same scaling blit into a plain
// 1920x1080 image, recorded, submitted and waited for, per blit.
#include <benchmark/benchmark.h>

#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "bench_settings.h"
#include "gfx.h"
#include "platform/platform.h"
#include "vk.h"
#include "vk_bench_device.h"
#include "vk_device.h"
#include "vk_present.h"
#include "vk_swapchain.h"

namespace {

constexpr int PICTURES = 300;
constexpr int WARM = 10;

std::atomic<int> g_flips;

VkResult counting_present(VkQueue q, const VkPresentInfoKHR* info) {
    const VkResult r = vkQueuePresentKHR(q, info);
    if (r >= 0) g_flips++;
    return r;
}

uint64_t thread_cpu() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (uint64_t)t.tv_sec * 1000000000ull + (uint64_t)t.tv_nsec;
}

uint64_t process_cpu() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return (uint64_t)t.tv_sec * 1000000000ull + (uint64_t)t.tv_nsec;
}

struct Image {
    VkImage image;
    VmaAllocation alloc;
};

Image image(uint32_t w, uint32_t h) {
    VkImageCreateInfo ii{};
    ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = VK_FORMAT_R8G8B8A8_UNORM;
    ii.extent = {w, h, 1};
    ii.mipLevels = ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    Image im{};
    vmaCreateImage(vk_ctx()->vma, &ii, &ai, &im.image, &im.alloc, nullptr);
    return im;
}

// Records cb around body, submits it with fence and waits.
template <class F>
void run_once(VkCommandBuffer cb, VkFence fence, F body) {
    VkCtx* c = vk_ctx();
    VkCommandBufferBeginInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cb, &bi);
    body(cb);
    vkEndCommandBuffer(cb);
    VkSubmitInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cb;
    vk_queue_lock();
    vkQueueSubmit(c->gfx_queue, 1, &si, fence);
    vk_queue_unlock();
    vkWaitForFences(c->device, 1, &fence, VK_TRUE, UINT64_MAX);
    vkResetFences(c->device, 1, &fence);
}

void BM_PresenterPictures(benchmark::State& state) {
    if (!getenv("DISPLAY")) {
        fprintf(stderr, "vk_swapchain_bench: no X server (DISPLAY)\n");
        exit(1);
    }
    // Through the settings store: the program read its environment before main.
    bench_settings({{"KEZ_WINDOW_SIZE", "1920x1080"},
                    {"KEZ_VK_PRESENT", "immediate"},
                    {"KEZ_BACKGROUND_WINDOW", "1"},
                    {"KEZ_UPSCALER", "bilinear"}});
    bench_vk_device("vk_swapchain_bench");
    const VkSwapchainSeams seams{nullptr, nullptr, counting_present, nullptr, nullptr};
    vk_swapchain_seams(&seams);
    VkCtx* c = vk_ctx();
    const Image src = image(1280, 720), dst = image(1920, 1080);
    VkCommandPool pool;
    VkCommandBuffer cb;
    if (vk_command_pool_new(&pool) != VK_SUCCESS || vk_command_buffer_new(pool, &cb) != VK_SUCCESS) {
        state.SkipWithError("no command buffer");
        return;
    }
    VkFenceCreateInfo fi{};
    fi.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    VkFence fence;
    vkCreateFence(c->device, &fi, nullptr, &fence);
    // The source in the general layout, as the present thread hands it over.
    run_once(cb, fence, [&](VkCommandBuffer b) {
        sync_barrier(b, src.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_NONE, 0,
                     VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_READ_BIT);
        sync_barrier(b, dst.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                     VK_PIPELINE_STAGE_2_NONE, 0, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
    });
    const auto bare_blit = [&](VkCommandBuffer b) {
        VkImageBlit r{};
        r.srcSubresource = r.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        r.srcOffsets[1] = {1280, 720, 1};
        r.dstOffsets[1] = {1920, 1080, 1};
        vkCmdBlitImage(b, src.image, VK_IMAGE_LAYOUT_GENERAL, dst.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &r,
                       VK_FILTER_LINEAR);
    };
    for (auto _ : state) {
        for (int i = 0; i < WARM; i++) {
            vk_present_blit(src.image, VK_IMAGE_LAYOUT_GENERAL, VK_FORMAT_R8G8B8A8_UNORM, 1280, 720, nullptr);
            vk_present_flip();
            run_once(cb, fence, bare_blit);
        }
        const int flips0 = g_flips;
        uint64_t rec = 0, flip = 0;
        const uint64_t p0 = process_cpu();
        for (int i = 0; i < PICTURES; i++) {
            const uint64_t t0 = thread_cpu();
            vk_present_blit(src.image, VK_IMAGE_LAYOUT_GENERAL, VK_FORMAT_R8G8B8A8_UNORM, 1280, 720, nullptr);
            const uint64_t t1 = thread_cpu();
            vk_present_flip();
            rec += t1 - t0;
            flip += thread_cpu() - t1;
        }
        const uint64_t pictures_cpu = process_cpu() - p0;
        const int flips = g_flips - flips0;
        const uint64_t b0 = process_cpu(), bt0 = thread_cpu();
        for (int i = 0; i < PICTURES; i++) run_once(cb, fence, bare_blit);
        const uint64_t bare_cpu = process_cpu() - b0, bare_thread = thread_cpu() - bt0;
        state.counters["flips"] = flips;
        bench_settings_ran_with("vk_swapchain_bench",
                                {"KEZ_WINDOW_SIZE", "KEZ_VK_PRESENT", "KEZ_BACKGROUND_WINDOW", "KEZ_UPSCALER"});
        state.counters["record_ms"] = (double)rec / PICTURES / 1e6;
        state.counters["flip_ms"] = (double)flip / PICTURES / 1e6;
        state.counters["picture_cpu_ms"] = (double)pictures_cpu / PICTURES / 1e6;
        state.counters["anchor_blit_thread_ms"] = (double)bare_thread / PICTURES / 1e6;
        state.counters["anchor_blit_cpu_ms"] = (double)bare_cpu / PICTURES / 1e6;
        if (flips == 0) {
            fprintf(stderr, "vk_swapchain_bench: no picture was flipped\n");
            exit(1);
        }
    }
    vkDestroyFence(c->device, fence, nullptr);
    vkDestroyCommandPool(c->device, pool, nullptr);
}
BENCHMARK(BM_PresenterPictures)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

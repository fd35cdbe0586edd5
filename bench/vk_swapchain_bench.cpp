// The presenter on lavapipe (Mesa's software device, so the figures are CPU costs) in a 1920x1080
// game window on the X server named by DISPLAY, immediate present mode, bilinear scaling, the
// post-passes off (theirs are vk_postfx_bench's and vk_smaa_bench's rows): pictures of a 1280x720
// image, each recorded (the scaling blit), submitted and flipped, after 10 to warm up, in 3 rounds
// of 100 taken in turn with the anchor's, so that a change of the machine's load falls on both.
// - BM_PresenterPictures: per picture, the CPU time of the calling thread inside the recording
//   (vk_present_blit) and inside the flip, and the process's CPU time (the driver's threads
//   included) beside the anchor: a bare acquire, blit and present on a swapchain of the same
//   window, format and present mode (the presenter released meanwhile).
// - BM_MenuPictures: the same pictures with the menu open on its first tab and nothing changing,
//   the process's CPU and the wall time per picture, beside the same pictures with the menu
//   closed; and how often the menu's layer was drawn (once: then it is only laid on).
// Each prints the settings it ran with; a counter that is its point reading 0 ends it with exit
// code 1.
#include <benchmark/benchmark.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "bench_settings.h"
#include "bench_smoke.h"
#include "nvn/gfx.h"
#include "present/gfx_window.h"
#include "platform/platform.h"
#include "ui/menu.h"
#include "ui/menu_render.h"
#include "gpu/device/vk.h"
#include "vk_bench_device.h"
#include "gpu/device/vk_device.h"
#include "gpu/mem/vk_alloc.h"
#include "present/vk_present.h"
#include "present/vk_swapchain.h"

KEZ_BENCH_POINT("flips");

namespace {

// A smoke run: one round of 5 after 2.
const int ROUNDS = bench_smoke() ? 1 : 3;
const int PICTURES = bench_smoke() ? 5 : 100;  // a round
const int WARM = bench_smoke() ? 2 : 10;
constexpr uint32_t W = 1280, H = 720;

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

uint64_t wall() { return (uint64_t)std::chrono::steady_clock::now().time_since_epoch().count(); }

void fail(const char* what) {
    fprintf(stderr, "vk_swapchain_bench: %s\n", what);
    exit(1);
}

struct Image {
    VkImage image;
    VmaAllocation alloc;
};

// The game's picture, in the general layout as the present thread hands it over.
Image source() {
    VkImageCreateInfo ii{};
    ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = VK_FORMAT_R8G8B8A8_UNORM;
    ii.extent = {W, H, 1};
    ii.mipLevels = ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    Image im{};
    if (vmaCreateImage(vk_ctx()->vma, &ii, &ai, &im.image, &im.alloc, nullptr) != VK_SUCCESS) fail("no image");
    VkCommandPool pool;
    VkCommandBuffer cb;
    if (vk_command_pool_new(&pool) != VK_SUCCESS || vk_command_buffer_new(pool, &cb) != VK_SUCCESS)
        fail("no command buffer");
    VkCommandBufferBeginInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    vkBeginCommandBuffer(cb, &bi);
    vk_kit_barrier(cb, im.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_NONE, 0,
                   VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_READ_BIT);
    const VkClearColorValue grey = {{0.5f, 0.4f, 0.3f, 1.0f}};
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdClearColorImage(cb, im.image, VK_IMAGE_LAYOUT_GENERAL, &grey, 1, &range);
    vkEndCommandBuffer(cb);
    VkSubmitInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cb;
    vk_queue_lock();
    vkQueueSubmit(vk_ctx()->gfx_queue, 1, &si, VK_NULL_HANDLE);
    vkQueueWaitIdle(vk_ctx()->gfx_queue);
    vk_queue_unlock();
    vkDestroyCommandPool(vk_ctx()->device, pool, nullptr);
    return im;
}

// One picture of the presenter, flipped at once.
void picture(const Image& src) {
    vk_present_blit(src.image, VK_IMAGE_LAYOUT_GENERAL, VK_FORMAT_R8G8B8A8_UNORM, (int)W, (int)H, nullptr);
    vk_present_flip();
}

// The anchor: a swapchain of its own on the window's surface (the presenter's format choice and
// present mode, 8 images), ten frame slots as the presenter has, and per picture the wait for the
// slot's fence, an acquire, the scaling blit between two barriers, a submit and a present.
struct Bare {
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    VkSwapchainKHR sc = VK_NULL_HANDLE;
    VkImage img[16]{};
    uint32_t n = 0;
    VkSemaphore done[16]{};
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer cb[10]{};
    VkFence fence[10]{};
    VkSemaphore acquired[10]{};
    VkExtent2D ext{};
    uint32_t frame = 0;

    Bare() {
        VkCtx* c = vk_ctx();
        gfx_window_release_vk();  // the window stays open; the presenter starts again later
        surface = wsys_surface(c->instance);
        if (!surface) fail("no surface for the anchor");
        VkSurfaceCapabilitiesKHR caps;
        vkGetPhysicalDeviceSurfaceCapabilitiesKHR(c->phys, surface, &caps);
        ext = caps.currentExtent;
        if (ext.width == 0xFFFFFFFFu) {
            int w = 0, h = 0;
            wsys_client_size(&w, &h);
            ext = {(uint32_t)w, (uint32_t)h};
        }
        VkSurfaceFormatKHR formats[64];
        uint32_t nf = 64;
        vkGetPhysicalDeviceSurfaceFormatsKHR(c->phys, surface, &nf, formats);
        VkSurfaceFormatKHR choice = formats[0];
        for (VkFormat want : {VK_FORMAT_B8G8R8A8_SRGB, VK_FORMAT_R8G8B8A8_SRGB}) {
            bool found = false;
            for (uint32_t i = 0; i < nf && !found; i++)
                if (formats[i].format == want && formats[i].colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR) {
                    choice = formats[i];
                    found = true;
                }
            if (found) break;
        }
        VkSwapchainCreateInfoKHR ci{};
        ci.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
        ci.surface = surface;
        ci.minImageCount = caps.maxImageCount && caps.maxImageCount < 8 ? caps.maxImageCount : 8;
        ci.imageFormat = choice.format;
        ci.imageColorSpace = choice.colorSpace;
        ci.imageExtent = ext;
        ci.imageArrayLayers = 1;
        ci.imageUsage = VK_IMAGE_USAGE_TRANSFER_DST_BIT;
        ci.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
        ci.preTransform = caps.currentTransform;
        ci.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
        ci.presentMode = VK_PRESENT_MODE_IMMEDIATE_KHR;
        ci.clipped = VK_TRUE;
        if (vkCreateSwapchainKHR(c->device, &ci, nullptr, &sc) != VK_SUCCESS) fail("no swapchain for the anchor");
        n = 16;
        vkGetSwapchainImagesKHR(c->device, sc, &n, img);
        VkSemaphoreCreateInfo si{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, nullptr, 0};
        VkFenceCreateInfo fi{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr, VK_FENCE_CREATE_SIGNALED_BIT};
        for (uint32_t i = 0; i < n; i++) vkCreateSemaphore(c->device, &si, nullptr, &done[i]);
        if (vk_command_pool_new(&pool) != VK_SUCCESS) fail("no command pool");
        for (int i = 0; i < 10; i++) {
            if (vk_command_buffer_new(pool, &cb[i]) != VK_SUCCESS) fail("no command buffer");
            vkCreateFence(c->device, &fi, nullptr, &fence[i]);
            vkCreateSemaphore(c->device, &si, nullptr, &acquired[i]);
        }
    }
    ~Bare() {
        VkCtx* c = vk_ctx();
        vk_queue_lock();
        vkDeviceWaitIdle(c->device);
        vk_queue_unlock();
        for (uint32_t i = 0; i < n; i++) vkDestroySemaphore(c->device, done[i], nullptr);
        for (int i = 0; i < 10; i++) {
            vkDestroyFence(c->device, fence[i], nullptr);
            vkDestroySemaphore(c->device, acquired[i], nullptr);
        }
        vkDestroyCommandPool(c->device, pool, nullptr);
        vkDestroySwapchainKHR(c->device, sc, nullptr);
        vkDestroySurfaceKHR(c->instance, surface, nullptr);
    }

    void picture(const Image& src) {
        VkCtx* c = vk_ctx();
        const uint32_t s = frame++ % 10;
        vkWaitForFences(c->device, 1, &fence[s], VK_TRUE, UINT64_MAX);
        uint32_t index = 0;
        if (vkAcquireNextImageKHR(c->device, sc, UINT64_MAX, acquired[s], VK_NULL_HANDLE, &index) < 0)
            fail("the anchor's acquire failed");
        vkResetFences(c->device, 1, &fence[s]);
        VkCommandBufferBeginInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        vkResetCommandBuffer(cb[s], 0);
        vkBeginCommandBuffer(cb[s], &bi);
        const VkPipelineStageFlags2 XFER = VK_PIPELINE_STAGE_2_TRANSFER_BIT;
        vk_kit_barrier(cb[s], img[index], VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, XFER, 0,
                       XFER, VK_ACCESS_2_TRANSFER_WRITE_BIT);
        VkImageBlit r{};
        r.srcSubresource = r.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        r.srcOffsets[1] = {(int32_t)W, (int32_t)H, 1};
        r.dstOffsets[1] = {(int32_t)ext.width, (int32_t)ext.height, 1};
        vkCmdBlitImage(cb[s], src.image, VK_IMAGE_LAYOUT_GENERAL, img[index], VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                       &r, VK_FILTER_LINEAR);
        vk_kit_barrier(cb[s], img[index], VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, XFER,
                       VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_NONE, 0);
        vkEndCommandBuffer(cb[s]);
        VkSemaphoreSubmitInfo wait{};
        wait.sType = VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO;
        wait.semaphore = acquired[s];
        wait.stageMask = XFER;
        VkSemaphoreSubmitInfo signal{};
        signal.sType = VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO;
        signal.semaphore = done[index];
        signal.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        VkCommandBufferSubmitInfo cbi{};
        cbi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO;
        cbi.commandBuffer = cb[s];
        VkSubmitInfo2 si{};
        si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2;
        si.waitSemaphoreInfoCount = 1;
        si.pWaitSemaphoreInfos = &wait;
        si.commandBufferInfoCount = 1;
        si.pCommandBufferInfos = &cbi;
        si.signalSemaphoreInfoCount = 1;
        si.pSignalSemaphoreInfos = &signal;
        VkPresentInfoKHR pi{};
        pi.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
        pi.waitSemaphoreCount = 1;
        pi.pWaitSemaphores = &done[index];
        pi.swapchainCount = 1;
        pi.pSwapchains = &sc;
        pi.pImageIndices = &index;
        vk_queue_lock();
        vkQueueSubmit2(c->gfx_queue, 1, &si, fence[s]);
        const VkResult r2 = vkQueuePresentKHR(c->gfx_queue, &pi);
        vk_queue_unlock();
        if (r2 < 0) fail("the anchor's present failed");
    }
};

const char* const k_keys[] = {"KEZ_WINDOW_SIZE", "KEZ_VK_PRESENT", "KEZ_BACKGROUND_WINDOW", "KEZ_UPSCALER",
                              "KEZ_SMAA",        "KEZ_FRAMEGEN",   "KEZ_HDR"};

void set_up(const char* bench) {
    if (!getenv("DISPLAY")) {
        fprintf(stderr, "%s: no X server (DISPLAY)\n", bench);
        exit(1);
    }
    // Through the settings store: the program read its environment before main.
    bench_settings({{"KEZ_WINDOW_SIZE", "1920x1080"},
                    {"KEZ_VK_PRESENT", "immediate"},
                    {"KEZ_BACKGROUND_WINDOW", "1"},
                    {"KEZ_UPSCALER", "bilinear"},
                    {"KEZ_SMAA", "off"},
                    {"KEZ_FRAMEGEN", "off"},
                    {"KEZ_HDR", "0"}});
    bench_vk_device(bench);
    static const VkSwapchainSeams seams{nullptr, nullptr, counting_present, nullptr, nullptr};
    vk_swapchain_seams(&seams);
}

void ran_with(const char* bench) {
    bench_settings_ran_with(bench, {k_keys[0], k_keys[1], k_keys[2], k_keys[3], k_keys[4], k_keys[5], k_keys[6]});
}

void BM_PresenterPictures(benchmark::State& state) {
    set_up("vk_swapchain_bench");
    const Image src = source();
    for (auto _ : state) {
        uint64_t rec = 0, flip = 0, pictures_cpu = 0, bare_cpu = 0, bare_thread = 0;
        int flips = 0;
        for (int round = 0; round < ROUNDS; round++) {
            for (int i = 0; i < WARM; i++) picture(src);
            if (round == 0) ran_with("vk_swapchain_bench");
            const int flips0 = g_flips;
            const uint64_t p0 = process_cpu();
            for (int i = 0; i < PICTURES; i++) {
                const uint64_t t0 = thread_cpu();
                vk_present_blit(src.image, VK_IMAGE_LAYOUT_GENERAL, VK_FORMAT_R8G8B8A8_UNORM, (int)W, (int)H, nullptr);
                const uint64_t t1 = thread_cpu();
                vk_present_flip();
                rec += t1 - t0;
                flip += thread_cpu() - t1;
            }
            pictures_cpu += process_cpu() - p0;
            flips += g_flips - flips0;
            Bare bare;
            for (int i = 0; i < WARM; i++) bare.picture(src);
            const uint64_t b0 = process_cpu(), bt0 = thread_cpu();
            for (int i = 0; i < PICTURES; i++) bare.picture(src);
            bare_cpu += process_cpu() - b0;
            bare_thread += thread_cpu() - bt0;
        }
        const double n = (double)ROUNDS * PICTURES;
        state.counters["flips"] = flips;
        state.counters["record_ms"] = (double)rec / n / 1e6;
        state.counters["flip_ms"] = (double)flip / n / 1e6;
        state.counters["picture_cpu_ms"] = (double)pictures_cpu / n / 1e6;
        state.counters["anchor_thread_ms"] = (double)bare_thread / n / 1e6;
        state.counters["anchor_cpu_ms"] = (double)bare_cpu / n / 1e6;
        state.counters["ratio"] = bare_cpu ? (double)pictures_cpu / (double)bare_cpu : 0;
        if (flips == 0) fail("no picture was flipped");
    }
    vmaDestroyImage(vk_ctx()->vma, src.image, src.alloc);
}
BENCHMARK(BM_PresenterPictures)->Iterations(1)->Unit(benchmark::kMillisecond);

// Pictures with the menu open (or closed): process CPU and wall time.
struct Timed {
    uint64_t cpu = 0, wall = 0;
};
Timed menu_pictures(const Image& src, int open) {
    menu_set_open(open);
    for (int i = 0; i < WARM; i++) picture(src);
    Timed t;
    const uint64_t c0 = process_cpu(), w0 = wall();
    for (int i = 0; i < PICTURES; i++) picture(src);
    t.cpu = process_cpu() - c0;
    t.wall = wall() - w0;
    return t;
}

void BM_MenuPictures(benchmark::State& state) {
    set_up("vk_swapchain_bench");
    const Image src = source();
    for (auto _ : state) {
        Timed open, closed;
        const uint64_t drawn0 = menu_render_layer_draws(), overs0 = menu_render_overs();
        const int flips0 = g_flips;
        int stayed_open = 1;
        for (int round = 0; round < ROUNDS; round++) {
            const Timed o = menu_pictures(src, 1);
            stayed_open &= menu_is_open();
            const Timed c = menu_pictures(src, 0);
            open.cpu += o.cpu, open.wall += o.wall, closed.cpu += c.cpu, closed.wall += c.wall;
            if (round == 0) ran_with("vk_swapchain_bench");
        }
        const double n = (double)ROUNDS * PICTURES;
        const int flips = g_flips - flips0;
        state.counters["flips"] = flips;
        state.counters["open_cpu_ms"] = (double)open.cpu / n / 1e6;
        state.counters["open_wall_ms"] = (double)open.wall / n / 1e6;
        state.counters["closed_cpu_ms"] = (double)closed.cpu / n / 1e6;
        state.counters["closed_wall_ms"] = (double)closed.wall / n / 1e6;
        state.counters["ratio_cpu"] = closed.cpu ? (double)open.cpu / (double)closed.cpu : 0;
        state.counters["layer_draws"] = (double)(menu_render_layer_draws() - drawn0);
        state.counters["one_pass"] = (double)(menu_render_overs() - overs0);
        if (flips == 0) fail("no picture was flipped");
        if (!stayed_open) fail("the menu did not stay open");
    }
    menu_set_open(0);
    vmaDestroyImage(vk_ctx()->vma, src.image, src.alloc);
}
BENCHMARK(BM_MenuPictures)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

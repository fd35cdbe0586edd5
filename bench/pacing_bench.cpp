// The emulated display's and the presenter's pacing in real time, in one run on the X server named
// by DISPLAY (lavapipe, Mesa's software device):
// - the "vsync" thread at 60 Hz for 10 s: each tick's wake-up minus its due time (median, 99th
//   percentile, maximum) and the drift of the last tick from base + n x 10^9 / 60;
// - 600 frames handed to the present thread with targets at the 60 Hz cap, recorded onto the
//   window's swapchain and flipped (immediate mode): the flip-to-flip interval's deviation from
//   the period (median, 99th percentile, maximum), from the times of perf_flip;
// each beside the anchor from the same run: clock_nanosleep's own wake-up error for 600 absolute
// deadlines 16.67 ms apart on this thread. The bench fails when no tick or no flip was seen.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_smoke.h"
#include "bench_settings.h"
#include "nvn/gfx.h"
#include "nvn/gfx_vsync.h"
#include "platform/platform.h"
#include "gpu/device/vk.h"
#include "vk_bench_device.h"
#include "gpu/device/vk_device.h"
#include "gpu/mem/vk_alloc.h"
#include "present/vk_present.h"
#include "present/vk_swapchain.h"

KEZ_BENCH_POINT("flips,ticks");

namespace {

constexpr uint64_t PERIOD = 1000000000ull / 60;
const int FRAMES = bench_smoke() ? 30 : 600;  // 30 in a smoke run

PlatMutex g_lock;
std::vector<uint64_t> g_ticks;  // wake-up times of the vsync thread's ticks
std::vector<uint64_t> g_flips;  // times of perf_flip
PlatEvent g_flipped;
uint64_t g_value;

void note_tick(uint64_t) {
    const uint64_t t = plat_now_ns();
    plat_mutex_lock(&g_lock);
    g_ticks.push_back(t);
    plat_mutex_unlock(&g_lock);
}

uint64_t counter_submit() { return ++g_value; }

double at_rank(std::vector<int64_t> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return (double)v[(size_t)(q * (double)(v.size() - 1))];
}

// Wake-up error of clock_nanosleep for FRAMES absolute deadlines a period apart.
std::vector<int64_t> nanosleep_late() {
    std::vector<int64_t> late;
    const uint64_t base = plat_now_ns() + PERIOD;
    for (int i = 0; i < FRAMES; i++) {
        const uint64_t t = base + (uint64_t)i * PERIOD;
        timespec ts{(time_t)(t / 1000000000), (long)(t % 1000000000)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {}
        late.push_back((int64_t)(plat_now_ns() - t));
    }
    return late;
}

void put(benchmark::State& state, const char* what, const std::vector<int64_t>& v) {
    std::vector<int64_t> a(v.size());
    for (size_t i = 0; i < v.size(); i++) a[i] = v[i] < 0 ? -v[i] : v[i];
    state.counters[std::string(what) + "_p50_us"] = at_rank(a, 0.5) / 1e3;
    state.counters[std::string(what) + "_p99_us"] = at_rank(a, 0.99) / 1e3;
    state.counters[std::string(what) + "_max_us"] = at_rank(a, 1.0) / 1e3;
}

}  // namespace

// The statistics' per-flip call, wrapped at link time: its time is the flip's.
extern "C" void __real__Z9perf_flipv();
extern "C" void __wrap__Z9perf_flipv() {
    const uint64_t t = plat_now_ns();
    plat_mutex_lock(&g_lock);
    g_flips.push_back(t);
    plat_mutex_unlock(&g_lock);
    plat_event_set(&g_flipped);
    __real__Z9perf_flipv();
}

static void BM_VsyncTicks(benchmark::State& state) {
    const GfxVsyncSeams s{nullptr, nullptr, note_tick, nullptr, nullptr};
    gfx_vsync_seams(&s);
    for (auto _ : state) {
        gfx_vsync_bind(0x1000);  // starts the thread; the seam only notes each tick
        plat_sleep_ms(bench_smoke() ? 500 : 10000);  // half a second in a smoke run
        plat_mutex_lock(&g_lock);
        const std::vector<uint64_t> ticks = g_ticks;
        plat_mutex_unlock(&g_lock);
        if (ticks.empty()) {
            fprintf(stderr, "pacing_bench: the vsync thread never ticked\n");
            exit(1);
        }
        // Measured against the base as it stands at the end: a rebase would show as drift.
        const uint64_t base = gfx_vsync_base_ns();
        std::vector<int64_t> late;
        for (size_t n = 0; n < ticks.size(); n++)
            late.push_back((int64_t)(ticks[n] - (base + (n + 1) * 1000000000ull / 60)));
        state.counters["ticks"] = (double)ticks.size();
        put(state, "tick_late", late);
        state.counters["drift_us"] = (double)late.back() / 1e3;
        put(state, "anchor_nanosleep_late", nanosleep_late());
    }
}
BENCHMARK(BM_VsyncTicks)->Iterations(1)->Unit(benchmark::kMillisecond);

static void BM_PacedPresents(benchmark::State& state) {
    if (!getenv("DISPLAY")) {
        fprintf(stderr, "pacing_bench: no X server (DISPLAY)\n");
        exit(1);
    }
    // Through the settings store: the program read its environment before main.
    bench_settings({{"KEZ_WINDOW_SIZE", "640x360"}, {"KEZ_VK_PRESENT", "immediate"}, {"KEZ_BACKGROUND_WINDOW", "1"}});
    bench_vk_device("pacing_bench");
    const VkPresentSeams ps{nullptr, nullptr, nullptr, counter_submit};
    vk_present_seams(&ps);
    VkCtx* c = vk_ctx();
    VkImageCreateInfo ii{};
    ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = VK_FORMAT_R8G8B8A8_UNORM;
    ii.extent = {640, 360, 1};
    ii.mipLevels = ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    VkImage img;
    VmaAllocation alloc;
    VkCommandPool pool;
    VkCommandBuffer cb;
    if (vmaCreateImage(c->vma, &ii, &ai, &img, &alloc, nullptr) != VK_SUCCESS ||
        vk_command_pool_new(&pool) != VK_SUCCESS || vk_command_buffer_new(pool, &cb) != VK_SUCCESS) {
        state.SkipWithError("no image");
        return;
    }
    // The image in the general layout, as the back end hands it over.
    VkCommandBufferBeginInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    vkBeginCommandBuffer(cb, &bi);
    vk_kit_barrier(cb, img, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_NONE, 0,
                   VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_READ_BIT);
    vkEndCommandBuffer(cb);
    VkSubmitInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cb;
    vk_queue_lock();
    vkQueueSubmit(c->gfx_queue, 1, &si, VK_NULL_HANDLE);
    vkQueueWaitIdle(c->gfx_queue);
    vk_queue_unlock();
    for (auto _ : state) {
        // Warm-up: the window, the swapchain and the blit come up with the first pictures.
        const auto present = [&](uint64_t at, uint64_t frame) {
            PresentJob j{};
            j.image = img;
            j.format = VK_FORMAT_R8G8B8A8_UNORM;
            j.w = 640;
            j.h = 360;
            j.frame = frame;
            j.at = at;
            j.queued = plat_now_ns();
            vk_present_hand(&j);
        };
        for (int i = 0; i < 10; i++) present(0, (uint64_t)i + 1);
        vk_present_drain();
        plat_mutex_lock(&g_lock);
        g_flips.clear();
        plat_mutex_unlock(&g_lock);
        const uint64_t cap = 1000000000ull / 60;
        const uint64_t start = plat_now_ns() + cap;
        for (int i = 0; i < FRAMES; i++) present(start + (uint64_t)i * cap, (uint64_t)i + 11);
        vk_present_drain();
        while (true) {
            plat_mutex_lock(&g_lock);
            const size_t n = g_flips.size();
            plat_mutex_unlock(&g_lock);
            if (n >= (size_t)FRAMES) break;
            plat_event_wait_ns(&g_flipped, 1000000000ull);
            if (plat_now_ns() > start + (uint64_t)(FRAMES + 600) * cap) break;
        }
        plat_mutex_lock(&g_lock);
        const std::vector<uint64_t> flips = g_flips;
        plat_mutex_unlock(&g_lock);
        if (flips.size() < 2) {
            fprintf(stderr, "pacing_bench: no picture was flipped\n");
            exit(1);
        }
        std::vector<int64_t> jitter;
        for (size_t i = 1; i < flips.size(); i++) jitter.push_back((int64_t)(flips[i] - flips[i - 1]) - (int64_t)cap);
        state.counters["flips"] = (double)flips.size();
        bench_settings_ran_with("pacing_bench", {"KEZ_WINDOW_SIZE", "KEZ_VK_PRESENT", "KEZ_BACKGROUND_WINDOW", "KEZ_UPSCALER"});
        put(state, "flip_jitter", jitter);
        put(state, "anchor_nanosleep_late", nanosleep_late());
    }
}
BENCHMARK(BM_PacedPresents)->Iterations(1)->Unit(benchmark::kMillisecond);

// What the benches of the presenter's passes share: a colour image to draw from and into, a
// whole-image layout change that waits for everything before it, and the timing loop of a row:
// its steps run in turn every iteration, each one's milliseconds summed into a counter of its own
// and given a picture. The first step is the row's point: a row that timed nothing of it stops
// the bench, as does a step that did not do its work.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "gpu/device/vk.h"
#include "gpu/device/vk_device.h"
#include "gpu/mem/vk_alloc.h"

[[noreturn]] inline void bench_die(const char* bench, const char* why) {
    fprintf(stderr, "%s: %s\n", bench, why);
    exit(1);
}

struct BenchImg {
    VkImage img = VK_NULL_HANDLE;
    VmaAllocation alloc = nullptr;
};

// A w x h image in f to copy, blit and sample, in device memory; the bench stops without one.
inline BenchImg bench_image(const char* bench, VkFormat f, uint32_t w, uint32_t h) {
    VkImageCreateInfo ii{};
    ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = f;
    ii.extent = {w, h, 1};
    ii.mipLevels = 1;
    ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    ii.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    BenchImg im;
    if (vmaCreateImage(vk_ctx()->vma, &ii, &ai, &im.img, &im.alloc, nullptr) != VK_SUCCESS) bench_die(bench, "no image");
    return im;
}

inline void bench_image_free(const BenchImg& im) { vmaDestroyImage(vk_ctx()->vma, im.img, im.alloc); }

// img from one layout to another, after every write of every stage.
inline void bench_layout(VkCommandBuffer cb, VkImage img, VkImageLayout from, VkImageLayout to) {
    vk_image_barrier(cb, img, from, to, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT,
                     VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
}

// One timed step of a row: its counter's name, the work (false: it did not do it) and what the
// bench says then.
struct BenchStep {
    const char* counter;
    std::function<bool()> run;
    const char* failed;
};

// The process's processor time in milliseconds, every thread's (the driver's workers too).
inline double bench_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

// Besides each step's milliseconds, its processor time in a counter named with "_cpu" before the
// "_ms": on a loaded machine the wall time waits for cores, the processor time much less so.
inline void bench_time_steps(benchmark::State& st, const char* bench, std::initializer_list<BenchStep> steps) {
    std::vector<double> ms(steps.size()), cpu(steps.size());
    int64_t n = 0;
    for (auto _ : st) {
        size_t i = 0;
        for (const BenchStep& s : steps) {
            const double c0 = bench_cpu_ms();
            const auto t0 = std::chrono::steady_clock::now();
            const bool ok = s.run();
            ms[i] += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            cpu[i++] += bench_cpu_ms() - c0;
            if (!ok) bench_die(bench, s.failed);
        }
        n++;
    }
    if (n == 0 || ms[0] <= 0) bench_die(bench, "nothing timed");
    size_t i = 0;
    for (const BenchStep& s : steps) {
        std::string cpu_name = s.counter;
        const size_t at = cpu_name.rfind("_ms");
        cpu_name.insert(at == std::string::npos ? cpu_name.size() : at, "_cpu");
        st.counters[cpu_name] = cpu[i] / (double)n;
        st.counters[s.counter] = ms[i++] / (double)n;
    }
}

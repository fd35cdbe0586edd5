// Present pacing: 600 flips paced to targets 16.67 ms apart by the present thread (its sleep to
// 1 ms before each target, then yields; the flip only notes its time, the submission is a stand-in
// counter), reporting the median and 99th percentile of flip time minus target and the present
// thread's CPU time per frame; beside them clock_nanosleep's own lateness for the same absolute
// targets, which is what a plain sleep to each target would give.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <vector>

#include "bench_smoke.h"
#include "platform/platform.h"
#include "present/vk_present.h"

KEZ_BENCH_POINT("present_cpu_per_frame_us");

namespace {

const int FLIPS = bench_smoke() ? 30 : 600;  // 30 in a smoke run
constexpr uint64_t PERIOD = 16666667;

std::vector<int64_t> g_late;  // flip time minus target, ns
uint64_t g_target;
uint32_t g_tid;
PlatEvent g_flipped;
uint64_t g_value;

uint64_t counter_submit() { return ++g_value; }

double at_rank(std::vector<int64_t> v, double q) {
    std::sort(v.begin(), v.end());
    return (double)v[(size_t)(q * (double)(v.size() - 1))];
}

}  // namespace

// The presenter's calls, wrapped at link time.
extern "C" int __wrap__Z15vk_present_flipv() {
    g_late.push_back((int64_t)(plat_now_ns() - g_target));
    g_tid = plat_thread_id();
    plat_event_set(&g_flipped);
    return 1;
}
extern "C" void __wrap__Z15vk_present_blitP9VkImage_T13VkImageLayout8VkFormatiiPKi(VkImage, VkImageLayout, VkFormat,
                                                                                    int, int, const int*) {}

static void BM_PacedFlips(benchmark::State& state) {
    const VkPresentSeams s{nullptr, nullptr, nullptr, counter_submit};
    vk_present_seams(&s);
    for (auto _ : state) {
        g_late.clear();
        // One job at a time, so that g_target belongs to the flip that reads it.
        uint64_t cpu0 = 0;
        const uint64_t start = plat_now_ns() + PERIOD;
        for (int i = 0; i < FLIPS; i++) {
            PresentJob j{};
            j.frame = (uint64_t)i + 1;
            j.at = g_target = start + (uint64_t)i * PERIOD;
            j.queued = plat_now_ns();
            vk_present_hand(&j);
            plat_event_wait(&g_flipped);
            if (i == 0) cpu0 = plat_thread_cpu_ns(g_tid);
        }
        const uint64_t cpu = plat_thread_cpu_ns(g_tid) - cpu0;
        std::vector<int64_t> sleep_late;
        const uint64_t base = plat_now_ns() + PERIOD;
        for (int i = 0; i < FLIPS; i++) {
            const uint64_t t = base + (uint64_t)i * PERIOD;
            timespec ts{(time_t)(t / 1000000000), (long)(t % 1000000000)};
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
            sleep_late.push_back((int64_t)(plat_now_ns() - t));
        }
        state.counters["flip_late_median_us"] = at_rank(g_late, 0.5) / 1e3;
        state.counters["flip_late_p99_us"] = at_rank(g_late, 0.99) / 1e3;
        state.counters["present_cpu_per_frame_us"] = (double)cpu / (FLIPS - 1) / 1e3;
        state.counters["nanosleep_late_median_us"] = at_rank(sleep_late, 0.5) / 1e3;
        state.counters["nanosleep_late_p99_us"] = at_rank(sleep_late, 0.99) / 1e3;
    }
}
BENCHMARK(BM_PacedFlips)->Iterations(1)->Unit(benchmark::kMillisecond);

// Pipelines on lavapipe (Mesa's software device: the figures are the CPU cost of the module and of
// the driver's compiler). In one run:
// - 200 distinct graphics states built on one thread through vk_pipeline_graphics_async, beside
//   vkCreateGraphicsPipelines called directly with the same create infos: the link-time wrap of
//   vkCreateGraphicsPipelines makes the module's call and then the same call again without a
//   pipeline cache, timing each, so the module's figure is its whole lookup and build less the
//   direct calls (its cache lock included);
// - the cache lock that every creation takes, alone, from 1 and 4 threads (what it adds to a
//   creation that takes milliseconds);
// - dynamic state recorded as a delta for an unchanged state and for a one-field change, beside
//   full recording, into the command log that only counts (no Vulkan call).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cmdlog.h"
#include "gpu/pipe/gfx_shader.h"
#include "pipe_bench_states.h"
#include "gpu/device/vk.h"
#include "vk_bench_device.h"
#include "gpu/pipe/vk_pipeline.h"
#include "gpu/pipe/vk_pipeline_rec.h"
#include "bench_smoke.h"

KEZ_BENCH_POINT("module_pipelines_per_s");

namespace {

using pipe_bench_states::state;

using Clock = std::chrono::steady_clock;

void up() {
    static const bool ok = [] {
        bench_vk_device("pipe_bench");
        return true;
    }();
    (void)ok;
}

void BM_Build200ThroughTheModule(benchmark::State& st) {
    up();
    uint32_t base = 0;
    for (auto _ : st) {
        pipe_bench_states::direct_s = 0;
        pipe_bench_states::direct_n = 0;
        const Clock::time_point t0 = Clock::now();
        int built = 0;
        for (uint32_t i = 0; i < 200; i++) {
            const VkPipeState s = state(base + i);
            built += vk_pipeline_graphics_async(&s, nullptr, nullptr, 0) != VK_NULL_HANDLE;
        }
        const double all = std::chrono::duration<double>(Clock::now() - t0).count();
        base += 200;
        if (built != 200 || pipe_bench_states::direct_n != 200) st.SkipWithError("not every state built");
        st.counters["module_pipelines_per_s"] = 200 / (all - pipe_bench_states::direct_s);
        st.counters["direct_pipelines_per_s"] = 200 / pipe_bench_states::direct_s;
    }
}
// 256 distinct keys: one iteration of 200.
BENCHMARK(BM_Build200ThroughTheModule)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_CacheLock(benchmark::State& st) {
    up();
    vk_pipeline_vertex_input_dynamic();  // the module up, its locks made
    for (auto _ : st) {
        plat_mutex_lock(&P.cache_lock);
        benchmark::ClobberMemory();
        plat_mutex_unlock(&P.cache_lock);
    }
}
BENCHMARK(BM_CacheLock)->Threads(1)->Threads(4);

void BM_DynamicFull(benchmark::State& st) {
    up();
    const VkPipeState s = state(3);
    const VkCommandBuffer cb = (VkCommandBuffer)(uintptr_t)0x1000;
    cmdlog_start(0);
    for (auto _ : st) benchmark::DoNotOptimize(vk_pipeline_set_dynamic(cb, &s));
    cmdlog_stop();
}
BENCHMARK(BM_DynamicFull);

void BM_DynamicDeltaUnchanged(benchmark::State& st) {
    up();
    const VkPipeState s = state(3);
    const VkCommandBuffer cb = (VkCommandBuffer)(uintptr_t)0x1000;
    cmdlog_start(0);
    vk_pipeline_set_dynamic_delta(cb, &s, 0, nullptr);
    int cmds = 0;
    for (auto _ : st) benchmark::DoNotOptimize(vk_pipeline_set_dynamic_delta(cb, &s, 1, &cmds));
    cmdlog_stop();
    if (cmds) st.SkipWithError("an unchanged state recorded commands");
}
BENCHMARK(BM_DynamicDeltaUnchanged);

void BM_DynamicDeltaOneField(benchmark::State& st) {
    up();
    VkPipeState s[2] = {state(3), state(3)};
    s[1].poly ^= 2u;  // the cull mode alone
    const VkCommandBuffer cb = (VkCommandBuffer)(uintptr_t)0x1000;
    cmdlog_start(0);
    vk_pipeline_set_dynamic_delta(cb, &s[0], 0, nullptr);
    int i = 0, cmds = 0;
    for (auto _ : st) benchmark::DoNotOptimize(vk_pipeline_set_dynamic_delta(cb, &s[++i & 1], 1, &cmds));
    cmdlog_stop();
    if (cmds != 1) st.SkipWithError("a one-field change did not record one command");
}
BENCHMARK(BM_DynamicDeltaOneField);

}  // namespace

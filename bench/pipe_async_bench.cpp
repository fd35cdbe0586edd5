// Pipelines built on the workers, on lavapipe (Mesa's software device: the figures are the CPU
// cost of the module and of the driver's compiler). In one run:
// - 200 distinct graphics states asked for at once and built by 1, 2, 4 and 8 workers: pipelines
//   per second and the wall time until the last one is ready; beside them the same states built
//   through the module on the drawing thread, and vkCreateGraphicsPipelines called directly with
//   the same create infos on that thread (the link-time wrap repeats each of the module's calls
//   without the module, timing only the repeat). Each figure comes from a child process of its own
//   (the device and the workers live for their process), without a pipeline cache, so that no
//   build is a cache hit;
// - the lookup of a finished entry through vk_pipeline_graphics_async (key, hash, lock, find),
//   beside the key's hash alone.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/wait.h>
#include <unistd.h>

#include "gpu/pipe/gfx_shader.h"
#include "pipe_bench_states.h"
#include "gpu/device/vk.h"
#include "gpu/pipe/vk_pipeline.h"
#include "gpu/pipe/vk_pipeline_rec.h"
#include "platform/platform.h"
#include "bench_smoke.h"

KEZ_BENCH_POINT("pipelines_per_s");

namespace {

using pipe_bench_states::state;

using Clock = std::chrono::steady_clock;

void device_env() {
    setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 0);
    plat_setenv("KEZ_VK_PIPE_CACHE", "0");
}

struct Run {
    double wall_s;    // first ask to the last pipeline ready
    double direct_s;  // the direct calls' time (the drawing-thread run only)
    int built, direct_n;
};

int g_workers;  // of the child: how many may start

int only_some(int i) { return i < g_workers; }

// In a child: the 200 states built by `workers` workers, or on the drawing thread for 0.
Run build200(int workers) {
    device_env();
    plat_setenv("KEZ_PIPE_SYNC", workers ? "0" : "1");
    Run r{};
    if (!vk_init()) return r;
    vk_pipeline_async_enable();
    g_workers = workers;
    VkPipeSeam seam{};
    seam.cpus = 16;  // room for 8; may_start stops at the count wanted
    seam.may_start = only_some;
    vk_pipeline_seam(&seam);
    vk_pipeline_vertex_input_dynamic();  // the module up before the clock starts
    VkPipeState s[200];
    for (uint32_t i = 0; i < 200; i++) s[i] = state(i);
    pipe_bench_states::direct_on = workers == 0;
    const Clock::time_point t0 = Clock::now();
    for (uint32_t i = 0; i < 200; i++) vk_pipeline_graphics_async(&s[i], nullptr, nullptr, 0);
    for (uint32_t i = 0; i < 200; i++) r.built += vk_pipeline_graphics_async(&s[i], nullptr, nullptr, 600000) != VK_NULL_HANDLE;
    r.wall_s = std::chrono::duration<double>(Clock::now() - t0).count() - pipe_bench_states::direct_s;
    r.direct_s = pipe_bench_states::direct_s;
    r.direct_n = pipe_bench_states::direct_n;
    return r;
}

Run in_child(int workers) { return pipe_bench_states::child_result<Run>([&] { return build200(workers); }); }

// Arg 0: the drawing thread, through the module and directly; else that many workers.
void BM_Build200(benchmark::State& st) {
    const int workers = (int)st.range(0);
    for (auto _ : st) {
        const Run r = in_child(workers);
        if (r.built != 200 || (!workers && r.direct_n != 200)) {
            st.SkipWithError("not every state built");
            return;
        }
        st.counters["pipelines_per_s"] = 200 / r.wall_s;
        st.counters["wall_ms_to_last"] = r.wall_s * 1000;
        if (!workers) st.counters["direct_pipelines_per_s"] = 200 / r.direct_s;
    }
}
BENCHMARK(BM_Build200)->Arg(0)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond);

// From here on the device is up in this process (after the children above).
void up() {
    static const bool ok = [] {
        device_env();
        if (!vk_init()) {
            fprintf(stderr, "pipe_async_bench: no Vulkan device\n");
            exit(1);
        }
        return true;
    }();
    (void)ok;
}

void BM_LookupFinished(benchmark::State& st) {
    up();
    const VkPipeState s = state(5);
    if (!vk_pipeline_graphics_async(&s, nullptr, nullptr, 0)) {
        st.SkipWithError("the state did not build");
        return;
    }
    for (auto _ : st) benchmark::DoNotOptimize(vk_pipeline_graphics_async(&s, nullptr, nullptr, 0));
}
BENCHMARK(BM_LookupFinished);

void BM_KeyHashAlone(benchmark::State& st) {
    up();
    const VkPipeState s = state(5);
    GKey k;
    gkey_fill(&s, &k);
    for (auto _ : st) {
        benchmark::DoNotOptimize(&k);
        benchmark::DoNotOptimize(key_hash(&k, sizeof k));
    }
}
BENCHMARK(BM_KeyHashAlone);

}  // namespace

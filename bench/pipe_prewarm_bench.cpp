// The boot prewarm on lavapipe, in one run: 200 recorded states, each run a child process of its
// own on one folder (the pipeline files beside it).
// - cold: empty files; the boot's prewarm finds nothing, the 200 states are asked for at once and
//   then waited for one by one, as the first frames would;
// - warm: the files the cold run left; the prewarm builds the 200 before the lookups;
// - direct: vkCreateGraphicsPipelines called with the same create infos on one thread, without a
//   cache (the link-time wrap repeats each of the module's calls of a run with synchronous builds).
// For each: the time from the prewarm's start until all 200 are usable, and the lookups' total wait.
// Lavapipe writes only the header into its cache file, so the warm gain is the prewarm's (with
// whatever Mesa's own shader cache adds); the bench prints the file's size beside its figures.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "pipe_bench_states.h"
#include "platform/platform.h"
#include "gpu/device/vk.h"
#include "gpu/pipe/vk_pipeline.h"
#include "gpu/pipe/vk_pipeline_rec.h"
#include "bench_smoke.h"

KEZ_BENCH_POINT("cold_usable_ms,warm_usable_ms");

namespace {

using pipe_bench_states::state;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr uint32_t STATES = 200;

struct Run {
    double usable_s;  // from the prewarm's start until the last state is usable
    double wait_s;    // spent inside the lookups that waited
    double direct_s;  // the direct calls (the direct run only)
    int usable, direct_n;
};

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// In a child: the boot's prewarm, then the 200 lookups of the first frames, then the exit's save.
Run frames(int direct) {
    setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 0);
    if (direct) {
        plat_setenv("KEZ_PIPE_SYNC", "1");
        plat_setenv("KEZ_VK_PIPE_CACHE", "0");
    }
    pipe_bench_states::direct_on = direct;
    Run r{};
    const Clock::time_point t0 = Clock::now();
    vk_pipeline_async_enable();
    vk_pipeline_prewarm();
    vk_pipeline_vertex_input_dynamic();  // the module up (already, after a prewarm)
    if (!vk_ctx()) return r;
    VkPipeState s[STATES];
    for (uint32_t i = 0; i < STATES; i++) s[i] = state(i);
    for (uint32_t i = 0; i < STATES; i++) vk_pipeline_graphics_async(&s[i], nullptr, nullptr, 0);
    for (uint32_t i = 0; i < STATES; i++) {
        const Clock::time_point w = Clock::now();
        r.usable += vk_pipeline_graphics_async(&s[i], nullptr, nullptr, 600000) != VK_NULL_HANDLE;
        r.wait_s += since(w);
    }
    r.usable_s = since(t0) - pipe_bench_states::direct_s;
    r.direct_s = pipe_bench_states::direct_s;
    r.direct_n = pipe_bench_states::direct_n;
    vk_pipeline_wait_idle();
    vk_pipeline_save();
    return r;
}

Run in_child(const std::string& cache, int direct) {
    return pipe_bench_states::child_result<Run>([&] {
        plat_setenv("KEZ_PIPELINE_CACHE", cache.c_str());  // the settings read the runtime's environment
        return frames(direct);
    });
}

void BM_ColdWarm200(benchmark::State& st) {
    const fs::path dir = fs::temp_directory_path() / ("kez-prewarm-bench-" + std::to_string(plat_process_id()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::create_directories(dir / "direct");
    const std::string cache = (dir / "pipeline-cache.bin").string();
    for (auto _ : st) {
        const Run cold = in_child(cache, 0);
        const uint64_t cache_size = fs::exists(cache) ? fs::file_size(cache) : 0;
        const Run warm = in_child(cache, 0);
        const Run direct = in_child((dir / "direct" / "pipeline-cache.bin").string(), 1);
        if (cold.usable != (int)STATES || warm.usable != (int)STATES || direct.direct_n != (int)STATES) {
            st.SkipWithError("not every state became usable");
            break;
        }
        st.counters["cold_usable_ms"] = cold.usable_s * 1000;
        st.counters["cold_wait_ms"] = cold.wait_s * 1000;
        st.counters["warm_usable_ms"] = warm.usable_s * 1000;
        st.counters["warm_wait_ms"] = warm.wait_s * 1000;
        st.counters["direct_one_thread_ms"] = direct.direct_s * 1000;
        st.counters["cache_file_bytes"] = (double)cache_size;
        if (cache_size <= 32)
            fprintf(stderr, "pipe_prewarm_bench: the Vulkan cache file holds only its header (%llu bytes): the warm "
                            "gain is the prewarm's (with whatever Mesa's own shader cache adds)\n",
                    (unsigned long long)cache_size);
    }
    fs::remove_all(dir);
}
BENCHMARK(BM_ColdWarm200)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

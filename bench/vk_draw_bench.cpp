// The draw path in one run, in two halves.
// Draws: 10,000 triangle draws replayed on lavapipe into the no-op command log (the figures are the
// CPU's: the walk, draw preparation and the recorder's wrappers, no Vulkan command), with one state
// for all draws and with two states alternating draw by draw (the cull mode), in ns and Vulkan
// commands per draw, wall and the replaying thread's CPU time; beside them, recorded directly into
// a lavapipe command buffer the same number of times (recorded only, never submitted), vkCmdDraw
// and the commands the replay emits for one draw of the alternating run (taken from the command
// log of one replay, and checked against what the anchor records).
// Indices: the draw code's CPU index conversions: 10M byte indices widened to 16 bits and 10M
// 16-bit quad indices expanded to triangle lists, in GB/s of the bytes written, beside memcpy of
// the same output size.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "gpu/device/vk.h"
#include "vk_bench_draws.h"
#include "gpu/device/vk_device.h"
#include "gpu/replay/vk_exec_draw_int.h"
#include "bench_smoke.h"

KEZ_BENCH_POINT("ns_per_draw,bytes_per_second");

namespace {

// ---- draws ----

constexpr int DRAWS = 10'000;

BenchDraws* draw_setup() {
    static BenchDraws* s = [] {
        BenchDraws* s = new BenchDraws(DRAWS);
        s->setup("vk_draw_bench");
        return s;
    }();
    return s;
}

// Each iteration replays one submission of DRAWS draws into the no-op command log.
void replay_draws(benchmark::State& state, bool alternate) {
    BenchDraws* s = draw_setup();
    const uint64_t h = alternate ? s->h_two : s->h_one;
    const uint64_t draws0 = vk_exec_frame.draws;
    const uint32_t me = plat_thread_id();
    cmdlog_start(0);
    const uint64_t c0 = plat_thread_cpu_ns(me);
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const uint64_t f = gfx_vulkan_backend.submit(&h, 1);
        gfx_vulkan_backend.fence_wait(f, ~0ull);
    }
    const double ns =
        (double)std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = (double)(plat_thread_cpu_ns(me) - c0);
    const double cmds = (double)cmdlog_count();
    cmdlog_stop();
    const double draws = (double)state.iterations() * DRAWS;
    if (vk_exec_frame.draws - draws0 != (uint64_t)draws) state.SkipWithError("draws were skipped");
    state.counters["ns_per_draw"] = ns / draws;
    state.counters["cpu_ns_per_draw"] = cpu / draws;
    state.counters["cmds_per_draw"] = cmds / draws;
}

void BM_DrawsOneState(benchmark::State& state) { replay_draws(state, false); }
BENCHMARK(BM_DrawsOneState)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DrawsTwoStates(benchmark::State& state) { replay_draws(state, true); }
BENCHMARK(BM_DrawsTwoStates)->Unit(benchmark::kMillisecond)->UseRealTime();

// DRAWS draws recorded directly into a lavapipe command buffer (recorded only), each as record()
// makes it: ns and CPU ns a draw.
template <typename F>
void direct_draws(benchmark::State& state, F record) {
    draw_setup();
    VkCtx* c = vk_ctx();
    VkCommandPool pool;
    VkCommandBuffer cb;
    if (vk_command_pool_new(&pool) != VK_SUCCESS || vk_command_buffer_new(pool, &cb) != VK_SUCCESS) {
        state.SkipWithError("no command buffer");
        return;
    }
    VkCommandBufferBeginInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    const uint32_t me = plat_thread_id();
    double ns = 0, cpu = 0;
    for (auto _ : state) {
        vkBeginCommandBuffer(cb, &bi);
        const uint64_t c0 = plat_thread_cpu_ns(me);
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < DRAWS; i++) record(cb, i);
        ns += (double)std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0)
                  .count();
        cpu += (double)(plat_thread_cpu_ns(me) - c0);
        vkEndCommandBuffer(cb);
        vkResetCommandBuffer(cb, 0);
    }
    vkDestroyCommandPool(c->device, pool, nullptr);
    const double draws = (double)state.iterations() * DRAWS;
    state.counters["ns_per_draw"] = ns / draws;
    state.counters["cpu_ns_per_draw"] = cpu / draws;
}

void BM_DirectVkCmdDraw(benchmark::State& state) {
    direct_draws(state, [](VkCommandBuffer cb, int) { vkCmdDraw(cb, 3, 1, 0, 0); });
    state.counters["cmds_per_draw"] = 1;
}
BENCHMARK(BM_DirectVkCmdDraw)->Unit(benchmark::kMillisecond)->UseRealTime();

// The anchor of the alternating run: what the replay records for each of its draws, the cull mode
// and the draw.
void BM_DirectCullAndDraw(benchmark::State& state) {
    if (draw_setup()->two_cmds != bench_draws_two_cmds()) {
        state.SkipWithError(("the replay records other commands a draw: " + draw_setup()->two_cmds).c_str());
        return;
    }
    direct_draws(state, bench_draws_cull_and_draw);
    state.counters["cmds_per_draw"] = 2;
}
BENCHMARK(BM_DirectCullAndDraw)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- indices ----

constexpr uint64_t N = 10000000;

void BM_WidenBytes(benchmark::State& st) {
    std::vector<uint8_t> src(N);
    for (uint64_t i = 0; i < N; i++) src[i] = (uint8_t)(i * 7);
    std::vector<uint16_t> out(N);
    for (auto _ : st) {
        vk_draw_widen_bytes(src.data(), out.data(), N, 1);
        benchmark::DoNotOptimize(out.data());
    }
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)(2 * N));
}
BENCHMARK(BM_WidenBytes)->Unit(benchmark::kMillisecond);

void BM_ExpandQuads(benchmark::State& st) {
    std::vector<uint16_t> src(N);
    for (uint64_t i = 0; i < N; i++) src[i] = (uint16_t)i;
    std::vector<uint32_t> out(N / 4 * 6);
    for (auto _ : st) {
        vk_draw_expand_quads((const uint8_t*)src.data(), 1, (uint32_t)(N / 4), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)(out.size() * 4));
}
BENCHMARK(BM_ExpandQuads)->Unit(benchmark::kMillisecond);

void BM_MemcpySameOutput(benchmark::State& st) {
    std::vector<uint8_t> src(2 * N), out(2 * N);
    for (auto _ : st) {
        memcpy(out.data(), src.data(), out.size());
        benchmark::DoNotOptimize(out.data());
    }
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)(2 * N));
}
BENCHMARK(BM_MemcpySameOutput)->Unit(benchmark::kMillisecond);

}  // namespace

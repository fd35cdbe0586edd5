// The menu's cost per presented picture: the closed frame with nothing due beside its floor (an
// atomic load and the settings counter), and ImGui's demo window laid out in the headless harness
// (the anchor of the menu's tabs).
#include <benchmark/benchmark.h>

#include <imgui.h>

#include <atomic>

#include "../tests/menu_harness.h"
#include "cfg.h"

namespace {

void BM_ClosedFrame(benchmark::State& state) {
    menu_set_open(0);
    MenuTarget t{};
    t.format = VK_FORMAT_B8G8R8A8_UNORM;
    t.width = 1920;
    t.height = 1080;
    uint64_t frames = 0;
    for (int i = 0; i < 1000; i++) menu_overlay_frame((uint64_t)i, &t, nullptr);  // warm-up
    for (auto _ : state) {
        benchmark::DoNotOptimize(menu_overlay_frame(frames, &t, nullptr));
        frames++;
    }
    if (frames == 0) state.SkipWithError("no frame");
    state.counters["frames"] = (double)frames;
}
BENCHMARK(BM_ClosedFrame);

// The anchor: what the closed frame cannot go below.
void BM_AtomicLoadAndCfgVersion(benchmark::State& state) {
    std::atomic<int> word{0};
    uint64_t sum = 0;
    for (auto _ : state) {
        sum += (uint64_t)word.load(std::memory_order_acquire) + cfg_version() + 1;
        benchmark::DoNotOptimize(sum);
    }
    if (sum == 0) state.SkipWithError("nothing read");
}
BENCHMARK(BM_AtomicLoadAndCfgVersion);

void BM_DemoWindowFrame(benchmark::State& state) {
    MenuHarness h;
    const auto layout = [] { ImGui::ShowDemoWindow(); };
    h.frames(10, layout);  // warm-up: the window sizes itself
    uint64_t vertices = 0;
    for (auto _ : state) vertices += (uint64_t)h.frame(layout)->TotalVtxCount;
    if (vertices == 0) state.SkipWithError("nothing drawn");
    state.counters["vertices_per_frame"] =
        benchmark::Counter((double)vertices, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_DemoWindowFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

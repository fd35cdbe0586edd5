// The anchor of the menu's benches: ImGui's demo window laid out and turned into draw data in the
// menu's headless harness, the same work the menu's own frames are measured beside.
#pragma once

#include <benchmark/benchmark.h>

#include <imgui.h>

#include "../tests/menu_harness.h"

inline void BM_DemoWindowFrame(benchmark::State& state) {
    MenuHarness h;
    const auto layout = [] { ImGui::ShowDemoWindow(); };
    h.frames(10, layout);
    uint64_t vertices = 0;
    for (auto _ : state) vertices += (uint64_t)h.frame(layout)->TotalVtxCount;
    if (vertices == 0) state.SkipWithError("nothing drawn");
    state.counters["vertices_per_frame"] = benchmark::Counter((double)vertices, benchmark::Counter::kAvgIterations);
}

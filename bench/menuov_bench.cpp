// The overlays' cost on a closed-menu frame: the frame-rate line and the full performance panel
// laid out in the menu's headless harness (CPU font atlas, no device) beside ImGui's demo window
// in the same harness, the anchor of the menu's frames.
#include <benchmark/benchmark.h>

#include <imgui.h>

#include "../tests/menu_harness.h"
#include "menu_bench_anchor.h"
#include "base/cfg.h"
#include "ui/menu.h"
#include "ui/menu_overlay.h"
#include "bench_smoke.h"

KEZ_BENCH_POINT("vertices_per_frame");

namespace {

VkOverlayTarget target() {
    VkOverlayTarget t{};
    t.format = VK_FORMAT_B8G8R8A8_UNORM;
    t.width = 1920;
    t.height = 1080;
    t.image_w = 1920;
    t.image_h = 1080;
    return t;
}

// mode: "fps" or "full"; each frame 16.7 ms after the last, as a 60 Hz game presents.
void overlay_frames(benchmark::State& state, const char* mode) {
    MenuHarness h;
    menu_set_open(0);
    menu_ov_reset();
    cfg_set("KEZ_PERF_OVERLAY", mode);
    const VkOverlayTarget t = target();
    uint64_t now = 1'000'000'000;
    const auto layout = [&] {
        now += 16'666'667;
        perf_tick(now, &t);
        perf_draw(&t, 1.0f);
        update_toast_draw(&t, 1.0f);
        mp_toast_draw(&t, 1.0f);
    };
    h.frames(60, layout);  // warm-up: a second of frames gives the line its text and the panel its size
    uint64_t vertices = 0;
    for (auto _ : state) vertices += (uint64_t)h.frame(layout)->TotalVtxCount;
    if (vertices == 0) state.SkipWithError("nothing drawn");
    state.counters["vertices_per_frame"] = benchmark::Counter((double)vertices, benchmark::Counter::kAvgIterations);
    cfg_set("KEZ_PERF_OVERLAY", "off");
    perf_tick(now, &t);  // stops the telemetry's sampling
}

void BM_ClosedFrameFpsLine(benchmark::State& state) { overlay_frames(state, "fps"); }
BENCHMARK(BM_ClosedFrameFpsLine)->Unit(benchmark::kMicrosecond);

void BM_ClosedFrameFullPanel(benchmark::State& state) { overlay_frames(state, "full"); }
BENCHMARK(BM_ClosedFrameFullPanel)->Unit(benchmark::kMicrosecond);

// The anchor (menu_bench_anchor.h).
BENCHMARK(BM_DemoWindowFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

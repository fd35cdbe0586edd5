// The settings menu's layout per open frame: each of the nine tabs laid out and turned into draw
// data in the headless harness (1920 x 1080), beside ImGui's demo window in the same harness (the
// anchor). The save profiles and cheats read a profile folder of the bench's own.
#include <benchmark/benchmark.h>

#include <imgui.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "../tests/menu_harness.h"
#include "menu_bench_anchor.h"
#include "start.h"
#include "ui/menu_layout.h"
#include "bench_smoke.h"

KEZ_BENCH_POINT("vertices_per_frame");

namespace {

// The storage and settings of a run of the bench's own, in a temporary folder.
void configure_once() {
    static bool done = [] {
        static std::string dir = "/tmp/menulayout-bench-" + std::to_string(getpid());
        char a0[] = "kez-vantor", a1[] = "--profile";
        char* argv[] = {a0, a1, (char*)dir.c_str(), nullptr};
        RtMode mode;
        return rt_configure(3, argv, &mode) != 0;
    }();
    if (!done) {
        fprintf(stderr, "menulayout_bench: no profile folder\n");
        exit(1);
    }
}

void BM_TabFrame(benchmark::State& state) {
    configure_once();
    MenuHarness h;
    menu_set_open(1);
    const int tab = (int)state.range(0);
    const auto layout = [] { layout_menu(1920, 1080, 1.0f); };
    menu_tabs()->tab_request = tab;
    h.frames(10, layout);  // warm-up: the windows size themselves
    uint64_t vertices = 0, frames = 0;
    for (auto _ : state) {
        vertices += (uint64_t)h.frame(layout)->TotalVtxCount;
        frames++;
    }
    if (vertices == 0 || menu_tabs()->tab != tab) state.SkipWithError("the tab drew nothing");
    state.counters["vertices_per_frame"] = benchmark::Counter((double)vertices, benchmark::Counter::kAvgIterations);
    menu_set_open(0);
    h.frame();
}
BENCHMARK(BM_TabFrame)->DenseRange(0, 8)->ArgName("tab")->Iterations(1000)->Unit(benchmark::kMicrosecond);

// The anchor (menu_bench_anchor.h).
BENCHMARK(BM_DemoWindowFrame)->Iterations(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

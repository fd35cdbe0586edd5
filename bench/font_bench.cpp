// The button prompts' redraw on a device change: ov_font_tick over every prompt character tracked
// at 118 px (a coverage bitmap and a distance field each, the atlas patcher's stand-in finding
// nothing) at the tick that sees the change, and at each of the three ticks after it that only
// try the patch again; the same drawing for 64 glyphs, and beside it stb_truetype's own distance
// fields of 64 glyphs of that size. A frame's 16.7 ms is printed as the budget.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include <stb_truetype.h>

#include "base/cfg.h"
#include "core/cpu.h"
#include "core/game_host.h"
#include "core/hostfn.h"
#include "services/font_roboto.h"
#include "services/input.h"
#include "core/mem.h"
#include "services/ov_font_engine.h"
#include "bench_smoke.h"

KEZ_BENCH_POINT("glyphs");

namespace {

constexpr double FRAME_MS = 16.7;

// Every prompt character acquired once at 118 px, drawn for an Xbox pad.
int track_all() {
    static int tracked = [] {
        game_host_load();
        mem_init();
        cfg_set("BUTTON_ICONS", "xbox");
        ov_font_set_px(118);
        const GuestFn acquire = hostfn_observer("_ZN2nn6fontll18ScalableFontEngine15AcquireGlyphmapEjt");
        for (uint32_t cp = 0xE0A0; cp <= 0xE0F2; ++cp) {
            int32_t kind, arg;
            if (!map_pua(cp, &kind, &arg)) continue;
            alignas(64) Cpu c{};
            c.x[1] = cp;
            acquire(&c);
        }
        FontTracked t[GLYPH_SYNTH_MAX];
        return ov_font_tracked(t, GLYPH_SYNTH_MAX);
    }();
    return tracked;
}

// The devices a change goes to in turn: never the one the glyphs were drawn for (the stand-in
// patcher fails, so they stay Xbox glyphs) nor the one whose bitmaps the last change kept.
const char* const NEXT[] = {"keyboard", "playstation", "nintendo"};

void BM_ov_font_tick_device_change(benchmark::State& state) {
    const int n = track_all();
    int turn = 0;
    for (auto _ : state) {
        state.PauseTiming();
        cfg_set("BUTTON_ICONS", NEXT[turn++ % 3]);
        state.ResumeTiming();
        ov_font_tick();
    }
    state.counters["glyphs"] = n;
    state.counters["frame_budget_ms"] = FRAME_MS;
}
BENCHMARK(BM_ov_font_tick_device_change)->Unit(benchmark::kMillisecond);

// A tick after the change while the patch still fails: the kept bitmaps are patched again.
void BM_ov_font_tick_retry(benchmark::State& state) {
    const int n = track_all();
    int turn = 0;
    for (auto _ : state) {
        state.PauseTiming();
        cfg_set("BUTTON_ICONS", NEXT[turn++ % 3]);
        ov_font_tick();
        state.ResumeTiming();
        ov_font_tick();
    }
    state.counters["glyphs"] = n;
    state.counters["frame_budget_ms"] = FRAME_MS;
}
// Each iteration first draws a change (untimed): a fixed count keeps the run short.
BENCHMARK(BM_ov_font_tick_retry)->Iterations(12)->Unit(benchmark::kMicrosecond);

// What the tick does for each glyph, 64 times: coverage and distance field of 128 x 118.
void BM_render_64_glyphs_118px(benchmark::State& state) {
    std::vector<uint8_t> px(128 * 118), sdf(128 * 118);
    for (auto _ : state)
        for (int i = 0; i < 64; ++i)
            render_button_bytes(INPUT_DEV_KEYBOARD, PK_BTN, i % 12, 128, 118, px.data(), sdf.data());
    state.counters["frame_budget_ms"] = FRAME_MS;
}
BENCHMARK(BM_render_64_glyphs_118px)->Unit(benchmark::kMillisecond);

void BM_stb_sdf_64_glyphs_118px(benchmark::State& state) {
    stbtt_fontinfo font;
    stbtt_InitFont(&font, font_roboto_ttf(), stbtt_GetFontOffsetForIndex(font_roboto_ttf(), 0));
    const float scale = stbtt_ScaleForPixelHeight(&font, 118);
    const char* letters = "ABXYLRZQEKJIUCabxylrzqekjiuc0123456789+-?WMHNOSTVGDFPabcdefghijk";
    for (auto _ : state)
        for (int i = 0; i < 64; ++i) {
            int w, h, xo, yo;
            unsigned char* sdf = stbtt_GetCodepointSDF(&font, scale, letters[i], 6, 196, 30.0f, &w, &h, &xo, &yo);
            benchmark::DoNotOptimize(sdf);
            stbtt_FreeSDF(sdf, nullptr);
        }
    state.counters["frame_budget_ms"] = FRAME_MS;
}
BENCHMARK(BM_stb_sdf_64_glyphs_118px)->Unit(benchmark::kMillisecond);

}  // namespace

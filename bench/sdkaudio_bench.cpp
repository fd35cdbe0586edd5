// The in-process renderer's update: 32 render periods (7,680 frames) of a 6-channel capture sink
// drained through the override after the game's update (four reads of 1,920 frames from the fake
// SDK of tests/sdkrender_fake.h), converted to stereo with the game's downmix and written into the
// output ring (no device: consumed as written). Beside it, the anchor: a plain loop of the same
// 16-bit samples into floats. Counter: frames into the ring per update; a run where it reads 0
// fails.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "audio/audio_output.h"
#include "core/host.h"
#include "core/hostfn.h"
#include "platform/platform.h"

#include "../tests/sdkrender_fake.h"
#include "bench_smoke.h"

KEZ_BENCH_POINT("items_per_second");

namespace {

constexpr uint64_t FRAMES = 32 * 240;
constexpr int CHANNELS = 6;

const int g_env = plat_setenv("KEZ_AUDIO", "none");

template <typename T>
uint64_t p(T* ptr) {
    return (uint64_t)(uintptr_t)ptr;
}

uint64_t ov(Cpu* c, int fn, std::initializer_list<uint64_t> args) {
    int i = 0;
    for (uint64_t a : args) c->x[i++] = a;
    hostfn_override(AUDIO_RENDER_SDK_SYMBOLS[fn])(c);
    return c->x[0];
}

void fail_if_zero(const char* what, double v) {
    if (v > 0) return;
    fprintf(stderr, "sdkaudio_bench: %s moved nothing\n", what);
    exit(1);
}

void BM_Int16ToFloat(benchmark::State& st) {
    std::vector<int16_t> in(FRAMES * CHANNELS);
    for (size_t i = 0; i < in.size(); ++i) in[i] = (int16_t)(i * 37);
    std::vector<float> out(in.size());
    for (auto _ : st) {
        benchmark::DoNotOptimize(in.data());
        for (size_t i = 0; i < in.size(); ++i) out[i] = (float)in[i] * (1.0f / 32768.0f);
        benchmark::ClobberMemory();
    }
    st.SetItemsProcessed((int64_t)(st.iterations() * FRAMES));
}
BENCHMARK(BM_Int16ToFloat)->MinWarmUpTime(0.1);

void BM_UpdateDrains32Periods6To2(benchmark::State& st) {
    alignas(64) static Cpu c;
    static uint8_t param[64];
    const int32_t fields[][2] = {{PARAM_RATE, 48000}, {PARAM_SAMPLES, 240}, {PARAM_MIX_BUFFERS, 6},
                                 {PARAM_VOICES, 1},   {PARAM_SINKS, 1},     {PARAM_MODE, 1}};
    for (const auto& f : fields) memcpy(param + f[0], &f[1], 4);
    static uint64_t handle[2], config[8];
    static uint8_t final_mix[64], device_sink[64];
    static int8_t inputs[6] = {0, 1, 2, 3, 4, 5};
    static float downmix[4] = {1.0f, 0.707f, 0.251f, 0.707f};
    if (!handle[0]) {
        ov(&c, SDK_OPEN, {p(handle), 0, p(param), 0, 4096});
        ov(&c, SDK_CONFIG_INIT, {p(config), p(param), 0, 4096});
        ov(&c, SDK_ADD_DEVICE_SINK, {p(config), p(device_sink), p(final_mix), p(inputs), CHANNELS, 0});
        ov(&c, SDK_SET_DOWNMIX, {p(device_sink), p(downmix)});
    }
    Mixer* out = audio_render_capture().out;
    if (!out) fail_if_zero("the output", 0);
    const uint64_t wr0 = out->wr;
    for (auto _ : st) {
        fake_sdk::render_into(p(config), FRAMES);
        ov(&c, SDK_UPDATE, {handle[0], handle[1], p(config)});
    }
    const double per = (double)(out->wr - wr0) / (double)st.iterations();
    st.counters["frames/update"] = per;
    st.SetItemsProcessed((int64_t)(st.iterations() * FRAMES));
    fail_if_zero("the drain", per);
}
BENCHMARK(BM_UpdateDrains32Periods6To2)->MinWarmUpTime(0.1);

}  // namespace

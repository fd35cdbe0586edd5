// The sound output's copies: a 1,024-frame stereo block written into a Mixer's ring and pulled out
// again by the callback's ring pull (the Mixer plays a device the bench stands in for), and one
// 4,096-byte step of an AudioOut's callback at volume 0.5, which copies the game's samples and
// scales each. Beside them, memcpy of the same bytes (8 KiB and 4 KiB), the anchors. Counters:
// frames through the ring, and bytes through the AudioOut, per iteration; a run where either
// reads 0 fails. The AudioOut has no device (SDL_AUDIODRIVER names none) and the pacer thread is
// held back at link time, so the bench is its only reader. Its object, buffer records and samples
// lie in the game's memory, as the AudioOut takes them: a block of the bench's own that the memory
// module's seam answers for (tests/guest_mem.h).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "audio/audio_output.h"
#include "core/hostfn.h"
#include "audio/ov_audio_out.h"
#include "platform/platform.h"

#include "../sample/audio_out_scenario.h"
#include "../tests/guest_mem.h"
#include "bench_smoke.h"

KEZ_BENCH_POINT("bytes_per_second");

extern "C" int __real__Z17plat_thread_spawnPFvPvES_PKcm(PlatThreadFn fn, void* arg, const char* name, size_t stack);
extern "C" int __wrap__Z17plat_thread_spawnPFvPvES_PKcm(PlatThreadFn fn, void* arg, const char* name, size_t stack) {
    if (strcmp(name, "audio pacer") == 0) return 1;
    return __real__Z17plat_thread_spawnPFvPvES_PKcm(fn, arg, name, stack);
}

namespace {

constexpr int FRAMES = 1024;

void fail_if_zero(const char* what, double v) {
    if (v > 0) return;
    fprintf(stderr, "sndout_bench: %s moved nothing\n", what);
    exit(1);
}

void BM_memcpy(benchmark::State& st) {
    const size_t n = (size_t)st.range(0);
    std::vector<uint8_t> a(n, 1), b(n);
    for (auto _ : st) {
        benchmark::DoNotOptimize(a.data());
        memcpy(b.data(), a.data(), n);
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed((int64_t)(st.iterations() * n));
}
BENCHMARK(BM_memcpy)->Arg(FRAMES * 2 * sizeof(float))->Arg(AUDIO_OUT_STEP)->MinWarmUpTime(0.1);

void BM_RingWriteAndPull(benchmark::State& st) {
    Mixer* m = (Mixer*)calloc(1, sizeof(Mixer));
    m->frame = 240;
    m->rate = 48000;
    m->channels = 2;
    m->prefill = 0;
    m->playing = 1;
    output_set_period(m, 512);
    m->device_ok = 1;
    std::vector<float> in(FRAMES * 2), out(FRAMES * 2);
    for (int i = 0; i < FRAMES * 2; ++i) in[i] = 0.001f * (float)(i + 1);
    for (auto _ : st) {
        audio_output_write(m, in.data(), FRAMES);
        ring_pull(m, out.data(), FRAMES);
        benchmark::DoNotOptimize(out.data());
    }
    const double per = (double)m->rd / (double)st.iterations();
    st.counters["frames/iter"] = per;
    st.SetBytesProcessed((int64_t)(st.iterations() * FRAMES * 2 * sizeof(float)));
    fail_if_zero("the ring", per * (out[0] != 0.0f));
    free(m);
}
BENCHMARK(BM_RingWriteAndPull)->MinWarmUpTime(0.1);

// One output with two buffers of 64 steps in turn; a played one is taken back and queued again
// with the timer stopped (the append checks the samples' memory).
void BM_AudioOutPullHalfVolume(benchmark::State& st) {
    plat_setenv("SDL_AUDIODRIVER", "none");
    constexpr int STEPS = 64;
    struct Game {
        alignas(64) uint8_t object[64];
        uint32_t param[2];
        AudioOutGuestBuffer buf[2];
        int16_t samples[2][STEPS * AUDIO_OUT_STEP / 2];
    };
    static Game* const g = [] {
        guest::stand_in_only(1ull << 20);
        Game* at = (Game*)(uintptr_t)guest::alloc(sizeof(Game), 64);
        if (!at) {
            fprintf(stderr, "sndout_bench: no guest memory\n");
            exit(1);
        }
        return at;
    }();
    GuestFn fns[AO_IMPORT_COUNT];
    for (uint32_t i = 0; i < AO_IMPORT_COUNT; ++i) fns[i] = hostfn_override_by_name(AO_IMPORT_NAMES[i], nullptr);
    const auto call = [&](uint32_t which, std::initializer_list<uint64_t> args, float s0 = 0) {
        alignas(64) Cpu c{};
        int i = 0;
        for (uint64_t a : args) c.x[i++] = a;
        memcpy(&c.v[0].s[0], &s0, 4);
        fns[which](&c);
        return c.x[0];
    };
    const uint64_t obj = (uint64_t)(uintptr_t)g->object;
    call(AO_INIT_PARAM, {(uint64_t)(uintptr_t)g->param});
    call(AO_OPEN, {obj, 0, 0, (uint64_t)(uintptr_t)g->param});
    call(AO_VOLUME, {obj}, 0.5f);
    for (int b = 0; b < 2; ++b) {
        for (int k = 0; k < STEPS * AUDIO_OUT_STEP / 2; ++k) g->samples[b][k] = (int16_t)(k % 2048 * 7 - 9000);
        call(AO_SET_BUFFER, {(uint64_t)(uintptr_t)&g->buf[b], (uint64_t)(uintptr_t)g->samples[b],
                             sizeof g->samples[b], sizeof g->samples[b]});
        call(AO_APPEND, {obj, (uint64_t)(uintptr_t)&g->buf[b]});
    }
    call(AO_START, {obj});
    std::vector<uint8_t> out(AUDIO_OUT_STEP);
    uint64_t played = 0;
    int step = 0;
    for (auto _ : st) {
        audio_out_pull(obj, out.data(), AUDIO_OUT_STEP);
        benchmark::DoNotOptimize(out.data());
        played += out[0] != 0 ? AUDIO_OUT_STEP : 0;  // silence: nothing was queued
        if (++step < STEPS) continue;
        st.PauseTiming();
        step = 0;
        call(AO_APPEND, {obj, call(AO_RELEASED, {obj})});
        st.ResumeTiming();
    }
    int16_t first;
    memcpy(&first, out.data(), 2);
    call(AO_STOP, {obj});
    call(AO_CLOSE, {obj});
    const double per = (double)played / (double)st.iterations();
    st.counters["bytes/iter"] = per;
    st.SetBytesProcessed((int64_t)played);
    fail_if_zero("the AudioOut", per * (first == -4500));
}
BENCHMARK(BM_AudioOutPullHalfVolume)->MinWarmUpTime(0.1);

}  // namespace

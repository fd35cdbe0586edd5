// One render period of large service renderers, each row a kind of voice at 32 kHz into 48 kHz
// (so every voice resamples), every voice looping a buffer of its own, no device (KEZ_AUDIO_OFF;
// the renderers stay stopped, so their threads render nothing while the bench renders by hand):
// - Period: 1,024 voices, half 16-bit mono and half DSP-ADPCM looping from their start, into a
//   final mix of 2 buffers and a stereo device sink;
// - Mono, MonoTwoFilters: 16-bit mono voices into 2 buffers, the second with both voice filters;
// - StereoSixBuffers: 16-bit stereo voices, each channel into all 6 buffers of a 5.1 mix and sink;
// - LoopingAdpcm: DSP-ADPCM voices of 2 s buffers looping over their last half second (a start
//   context each), each voice at its own place in the loop; beside it LoopingPcm, 16-bit voices
//   looping the same way.
// Timed: the whole period (preparation, rendering and mixing, the output, the advance). Counters:
// its share of the 5 ms a period lasts, and the voices one core mixes in real time at that cost
// (voices x 5 ms / the period's processor time). The anchors, from the same run: memcpy of the
// source samples a period of each row reads (MemcpySamples/<bytes per frame>), and a plain loop
// summing 1,024 voices' periods of 16-bit samples as floats into one buffer. A row whose voices'
// played counts did not move fails. The samples, tables and contexts lie in the game's memory as
// the renderer takes them: a block of the bench's own that the memory module's seam answers for
// (tests/guest_mem.h), so a period pays for holding the mappings as the game's does.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "audio/audren.h"
#include "audio/audren_encode.h"
#include "platform/platform.h"

#include "../tests/audren_util.h"
#include "../tests/guest_mem.h"
#include "bench_smoke.h"

KEZ_BENCH_POINT("voices played,bytes_per_second");

namespace {

constexpr int FRAMES = 240, SOURCE = 8000;  // source frames a buffer
// The looping rows' buffers: 2 s, looping over their last half second.
constexpr int LONG = 64000, LOOP_FROM = 48000;
constexpr int16_t TABLE[16] = {0, 0, 2048, 0, 4096, -2048, 3584, -1536, 3072, -1024, 3900, -1900, 1024, 0, 3968, -1984};

enum Kind { MIXED, MONO, MONO_FILTERS, STEREO_SIX, LOOP_ADPCM, LOOP_PCM };

// n bytes of the game's memory; the bench stops without them.
void* guest_block(size_t n) {
    static const bool once = (guest::stand_in_only(1ull << 30), true);
    (void)once;
    void* p = (void*)(uintptr_t)guest::alloc(n, 64);
    if (!p) {
        fprintf(stderr, "sndmix_bench: no guest memory for %zu bytes\n", n);
        exit(1);
    }
    return p;
}

struct Rig {
    AudioRenderer* r = nullptr;
    AudrenParameter p{};
    int voices;
    int16_t* pcm = nullptr;
    size_t npcm = 0;
    uint8_t* adpcm = nullptr;
    size_t nadpcm = 0;
    int16_t* table;
    int16_t* context;
    Rig(Kind kind, int n) : voices(n) {
        plat_setenv("KEZ_AUDIO_OFF", "1");
        const int cc = kind == STEREO_SIX ? 2 : 1, nb = kind == STEREO_SIX ? 6 : 2;
        const bool looping = kind == LOOP_ADPCM || kind == LOOP_PCM;
        const int frames = looping ? LONG : SOURCE;
        p = au::params(voices, 0, 1, 0, 0, 0, 15);
        p.mix_buffer_count = nb;
        r = audren_open(&p, 0x3000000, AUDREN_WORK_BUFFER_SIZE);
        table = (int16_t*)guest_block(sizeof TABLE);
        memcpy(table, TABLE, sizeof TABLE);
        context = (int16_t*)guest_block(6);
        context[1] = 100;
        context[2] = -50;
        const size_t adpcm_bytes = (size_t)(frames / 14 + 1) * 8;
        if (kind != LOOP_ADPCM) {
            npcm = (size_t)frames * cc * voices;
            pcm = (int16_t*)guest_block(2 * npcm);
        }
        for (size_t i = 0; i < npcm; i++) pcm[i] = (int16_t)(8000 * std::sin(0.05 * (double)i));
        if (kind == MIXED || kind == LOOP_ADPCM) {
            nadpcm = adpcm_bytes * voices;
            adpcm = (uint8_t*)guest_block(nadpcm);
        }
        for (size_t i = 0; i < nadpcm; i++) adpcm[i] = (uint8_t)(i % 8 == 0 ? 0x13 + (i / 8 % 4) * 0x10 : i * 37);
        au::Update u;
        u.revision = 15;
        u.pools.resize(4 * (size_t)voices);
        for (int v = 0; v < voices; v++) {
            AudrenVoiceIn in{};
            in.id = (uint32_t)v;
            in.is_new = 1;
            in.in_use = 1;
            in.play_state = PLAY_STARTED;
            in.sample_rate = 32000;
            in.channel_count = (uint32_t)cc;
            in.pitch = 1.0f;
            in.volume = 1.0f / voices;
            in.splitter_id = ~0u;
            for (int k = 0; k < 6; k++) in.channel_ids[k] = k < cc ? 6 * v + k : -1;
            AudrenWaveBuffer& w = in.wave_buffers[0];
            const bool is_adpcm = kind == LOOP_ADPCM || (kind == MIXED && v % 2);
            if (is_adpcm) {
                in.sample_format = FMT_ADPCM;
                in.extra_address = (uint64_t)(uintptr_t)table;
                in.extra_size = sizeof TABLE;
                w.address = (uint64_t)(uintptr_t)(adpcm + (size_t)v * adpcm_bytes);
                w.size = adpcm_bytes;
                if (kind == LOOP_ADPCM) {
                    w.context_address = (uint64_t)(uintptr_t)context;
                    w.context_size = 6;
                }
            } else {
                in.sample_format = FMT_PCM16;
                w.address = (uint64_t)(uintptr_t)(pcm + (size_t)v * frames * cc);
                w.size = (uint64_t)frames * 2 * cc;
            }
            w.end = frames;
            w.loop = 1;
            w.loop_count = -1;
            if (looping) w.loop_start = LOOP_FROM;
            for (int b = 1; b < 4; b++) in.wave_buffers[b].sent = 1;
            u.voices.push_back(in);
            std::array<AudrenBiquadFloat, 2> f{};
            if (kind == MONO_FILTERS)
                for (int k = 0; k < 2; k++) {
                    f[k].enable = 1;
                    f[k].numerator[0] = 0.2f;
                    f[k].numerator[1] = 0.4f;
                    f[k].numerator[2] = 0.2f;
                    f[k].denominator[0] = 0.6f;
                    f[k].denominator[1] = -0.2f;
                }
            u.filters.push_back(f);
            for (int k = 0; k < cc; k++) {
                AudrenChannelIn c{};
                c.id = (uint32_t)(6 * v + k);
                c.in_use = 1;
                for (int b = 0; b < nb; b++) c.mix[b] = 0.5f / (float)(b + 1 + k);
                u.channels.push_back(c);
            }
        }
        u.set_mixes({au::mix(0, nb, 1.0f)});
        AudrenSinkIn k{};
        k.type = SINK_DEVICE;
        k.in_use = 1;
        k.input_count = (uint32_t)nb;
        for (int b = 0; b < nb; b++) k.inputs[b] = (int8_t)b;
        u.sinks.push_back(k);
        const std::vector<uint8_t> in = u.bytes();
        std::vector<uint8_t> out(1 << 20);
        audren_update(r, in.data(), in.size(), out.data(), out.size(), 0);
        // The buffers taken, then each voice at a place of its own (in its loop when it loops).
        period();
        for (int v = 0; v < voices; v++)
            r->voices[v].offset = looping ? LOOP_FROM + (uint64_t)(v * 131) % (LONG - LOOP_FROM) : (uint64_t)(v * 97) % (SOURCE / 2);
        period();
    }
    void period() {
        plat_mutex_lock(&r->lock);
        audren_render_period(r);
        plat_mutex_unlock(&r->lock);
    }
};

// The thread's processor time per iteration since start, in nanoseconds.
double per_iteration(const benchmark::State& st, uint64_t start) {
    return (double)(plat_thread_cpu_ns(plat_thread_id()) - start) / (double)std::max<int64_t>(st.iterations(), 1);
}

void BM_MemcpySamples(benchmark::State& st) {
    // A period reads 160 source frames of each of 1,024 voices.
    const size_t n = (size_t)1024 * 160 * (size_t)st.range(0);
    std::vector<uint8_t> a(n, 1), b(n);
    for (auto _ : st) {
        benchmark::DoNotOptimize(a.data());
        memcpy(b.data(), a.data(), n);
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed((int64_t)(st.iterations() * n));
}
BENCHMARK(BM_MemcpySamples)->Arg(2)->Arg(4)->MinWarmUpTime(0.1);

// The plain loop: 1,024 voices' periods of 16-bit samples summed as floats into one buffer.
void BM_PlainSum(benchmark::State& st) {
    static const Rig& b = *new Rig(MONO, 1024);
    float sum[FRAMES];
    const uint64_t start = plat_thread_cpu_ns(plat_thread_id());
    for (auto _ : st) {
        memset(sum, 0, sizeof sum);
        for (int v = 0; v < 1024; v++) {
            const int16_t* s = b.pcm + (size_t)v * SOURCE + (size_t)(v % 7) * FRAMES;
            for (int t = 0; t < FRAMES; t++) sum[t] += (float)s[t] * (1.0f / 32768.0f);
        }
        benchmark::DoNotOptimize(sum);
        benchmark::ClobberMemory();
    }
    st.counters["share of 5 ms %"] = 100.0 * per_iteration(st, start) / 5e6;
}
BENCHMARK(BM_PlainSum)->MinWarmUpTime(0.1);

void run_rows(benchmark::State& st, Kind kind, const char* name) {
    static std::unique_ptr<Rig> rigs[6];
    if (!rigs[kind]) rigs[kind] = std::make_unique<Rig>(kind, 1024);
    Rig& b = *rigs[kind];
    std::vector<uint64_t> before(b.voices);
    for (int v = 0; v < b.voices; v++) before[v] = b.r->voices[v].played + b.r->voices[v].consumed;
    const uint64_t start = plat_thread_cpu_ns(plat_thread_id());
    for (auto _ : st) b.period();
    const double ns = per_iteration(st, start);
    double moved = 0;
    for (int v = 0; v < b.voices; v++) moved += b.r->voices[v].played + b.r->voices[v].consumed != before[v];
    st.counters["voices played"] = moved;
    st.counters["share of 5 ms %"] = 100.0 * ns / 5e6;
    st.counters["voices a core"] = (double)b.voices * 5e6 / ns;
    if (moved == 0) {
        fprintf(stderr, "sndmix_bench: %s: no voice played\n", name);
        exit(1);
    }
}

void BM_Period(benchmark::State& st) { run_rows(st, MIXED, "Period"); }
void BM_Mono(benchmark::State& st) { run_rows(st, MONO, "Mono"); }
void BM_MonoTwoFilters(benchmark::State& st) { run_rows(st, MONO_FILTERS, "MonoTwoFilters"); }
void BM_StereoSixBuffers(benchmark::State& st) { run_rows(st, STEREO_SIX, "StereoSixBuffers"); }
void BM_LoopingAdpcm(benchmark::State& st) { run_rows(st, LOOP_ADPCM, "LoopingAdpcm"); }
void BM_LoopingPcm(benchmark::State& st) { run_rows(st, LOOP_PCM, "LoopingPcm"); }
BENCHMARK(BM_Period)->MinWarmUpTime(0.1);
BENCHMARK(BM_Mono)->MinWarmUpTime(0.1);
BENCHMARK(BM_MonoTwoFilters)->MinWarmUpTime(0.1);
BENCHMARK(BM_StereoSixBuffers)->MinWarmUpTime(0.1);
BENCHMARK(BM_LoopingAdpcm)->MinWarmUpTime(0.1);
BENCHMARK(BM_LoopingPcm)->MinWarmUpTime(0.1);

}  // namespace

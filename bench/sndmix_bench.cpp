// One render period of a large service renderer: 1,024 voices, half of them 16-bit mono at 32 kHz
// and half DSP-ADPCM, each looping a buffer of its own, into a final mix of 2 buffers and a
// stereo device sink (so the period at 48 kHz resamples every voice). Timed: the whole period
// (preparation, rendering and mixing, the output, the advance), with its share of the 5 ms a
// period lasts; beside it a plain loop that sums the same count of 16-bit samples as floats into
// one buffer, and memcpy of those bytes, the anchor. Counter: voices whose played count moved;
// a run where it reads 0 fails. The renderer has no device (KEZ_AUDIO_OFF) and stays stopped, so
// its thread renders nothing while the bench renders by hand.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "audren.h"
#include "audren_encode.h"
#include "platform/platform.h"

#include "../tests/audren_util.h"

namespace {

constexpr int VOICES = 1024, FRAMES = 240, SOURCE = 8000;  // source frames a buffer

struct Big {
    AudioRenderer* r;
    AudrenParameter p;
    std::vector<int16_t> pcm;
    std::vector<uint8_t> adpcm;
    int16_t table[16] = {0, 0, 2048, 0, 4096, -2048, 3584, -1536, 3072, -1024, 3900, -1900, 1024, 0, 3968, -1984};
    Big() {
        plat_setenv("KEZ_AUDIO_OFF", "1");
        p = au::params(VOICES, 0, 1, 0, 0, 0, 1);
        p.mix_buffer_count = 2;
        r = audren_open(&p, 0x3000000, AUDREN_WORK_BUFFER_SIZE);
        pcm.resize((size_t)SOURCE * VOICES / 2);
        for (size_t i = 0; i < pcm.size(); i++) pcm[i] = (int16_t)(8000 * std::sin(0.05 * (double)i));
        adpcm.resize((size_t)(SOURCE / 14 + 1) * 8 * VOICES / 2);
        for (size_t i = 0; i < adpcm.size(); i++) adpcm[i] = (uint8_t)(i % 8 == 0 ? 0x13 + (i / 8 % 4) * 0x10 : i * 37);
        au::Update u;
        u.pools.resize(4 * VOICES);
        for (int v = 0; v < VOICES; v++) {
            AudrenVoiceIn in{};
            in.id = (uint32_t)v;
            in.is_new = 1;
            in.in_use = 1;
            in.play_state = PLAY_STARTED;
            in.sample_rate = 32000;
            in.channel_count = 1;
            in.pitch = 1.0f;
            in.volume = 1.0f / VOICES;
            in.splitter_id = ~0u;
            in.channel_ids[0] = 6 * v;
            for (int k = 1; k < 6; k++) in.channel_ids[k] = -1;
            AudrenWaveBuffer& w = in.wave_buffers[0];
            const int half = v / 2;
            if (v % 2) {
                in.sample_format = FMT_ADPCM;
                in.extra_address = (uint64_t)(uintptr_t)table;
                in.extra_size = sizeof table;
                w.address = (uint64_t)(uintptr_t)(adpcm.data() + (size_t)half * (SOURCE / 14 + 1) * 8);
                w.size = (SOURCE / 14 + 1) * 8;
            } else {
                in.sample_format = FMT_PCM16;
                w.address = (uint64_t)(uintptr_t)(pcm.data() + (size_t)half * SOURCE);
                w.size = SOURCE * 2;
            }
            w.end = SOURCE;
            w.loop = 1;
            w.loop_count = -1;
            for (int b = 1; b < 4; b++) in.wave_buffers[b].sent = 1;
            u.voices.push_back(in);
            AudrenChannelIn c{};
            c.id = (uint32_t)(6 * v);
            c.in_use = 1;
            c.mix[0] = 0.5f;
            c.mix[1] = 0.25f;
            u.channels.push_back(c);
        }
        u.set_mixes({au::mix(0, 2, 1.0f)});
        AudrenSinkIn k{};
        k.type = SINK_DEVICE;
        k.in_use = 1;
        k.input_count = 2;
        k.inputs[1] = 1;
        u.sinks.push_back(k);
        const std::vector<uint8_t> in = u.bytes();
        std::vector<uint8_t> out(1 << 20);
        audren_update(r, in.data(), in.size(), out.data(), out.size(), 0);
    }
};

Big& big() {
    static Big b;
    return b;
}

// The thread's processor time per iteration since start, as a share of a 5 ms period in percent.
double share(const benchmark::State& st, uint64_t start) {
    const double per = (double)(plat_thread_cpu_ns(plat_thread_id()) - start) / (double)std::max<int64_t>(st.iterations(), 1);
    return 100.0 * per / 5e6;
}

void BM_memcpy_samples(benchmark::State& st) {
    const size_t n = (size_t)VOICES * FRAMES * 2;
    std::vector<uint8_t> a(n, 1), b(n);
    for (auto _ : st) {
        benchmark::DoNotOptimize(a.data());
        memcpy(b.data(), a.data(), n);
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed((int64_t)(st.iterations() * n));
}
BENCHMARK(BM_memcpy_samples)->MinWarmUpTime(0.1);

// The plain loop: every voice's period of 16-bit samples summed as floats into one buffer.
void BM_PlainSum(benchmark::State& st) {
    const Big& b = big();
    float sum[FRAMES];
    const uint64_t start = plat_thread_cpu_ns(plat_thread_id());
    for (auto _ : st) {
        memset(sum, 0, sizeof sum);
        for (int v = 0; v < VOICES; v++) {
            const int16_t* s = b.pcm.data() + (size_t)(v / 2) * SOURCE + (size_t)(v % 2) * FRAMES;
            for (int t = 0; t < FRAMES; t++) sum[t] += (float)s[t] * (1.0f / 32768.0f);
        }
        benchmark::DoNotOptimize(sum);
        benchmark::ClobberMemory();
    }
    st.counters["share of 5 ms %"] = share(st, start);
}
BENCHMARK(BM_PlainSum)->MinWarmUpTime(0.1);

void BM_Period(benchmark::State& st) {
    Big& b = big();
    std::vector<uint64_t> before(VOICES);
    for (int v = 0; v < VOICES; v++) before[v] = b.r->voices[v].played;
    const uint64_t start = plat_thread_cpu_ns(plat_thread_id());
    for (auto _ : st) {
        plat_mutex_lock(&b.r->lock);
        audren_render_period(b.r);
        plat_mutex_unlock(&b.r->lock);
    }
    double moved = 0;
    for (int v = 0; v < VOICES; v++) moved += b.r->voices[v].played != before[v];
    st.counters["voices played"] = moved;
    st.counters["share of 5 ms %"] = share(st, start);
    if (moved == 0) {
        fprintf(stderr, "sndmix_bench: no voice played\n");
        exit(1);
    }
}
BENCHMARK(BM_Period)->MinWarmUpTime(0.1);

}  // namespace

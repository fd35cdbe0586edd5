// The renderer's effects, each on 6 channels over one 240-frame period of a final mix of 12
// buffers (inputs 0 to 5, outputs 6 to 11): the buffer mix, the auxiliary send and return and the
// capture (rings of 14,400 samples in the bench's memory), the biquad filter and the limiter
// (delay 48 frames), the delay (50 ms), the reverb, the compressor and the I3DL2 reverb. Timed: the mix's effects run once (mix_effects under the renderer's lock);
// beside them a plain multiply-add of the 6 input buffers into the 6 outputs, the anchor.
// Counter: output samples that are not 0 after the run (for the capture, the ring's samples);
// a run where it reads 0 fails. The renderer has no device (KEZ_AUDIO_OFF) and stays stopped.
// The rings lie in the game's memory, as the renderer takes them: a block of the bench's own that
// the memory module's seam answers for (tests/guest_mem.h).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "audio/audio_mixer_effects.h"
#include "audio/audio_output.h"
#include "audio/audren.h"
#include "audio/audren_encode.h"
#include "platform/platform.h"

#include "../tests/audren_util.h"
#include "../tests/guest_mem.h"
#include "bench_smoke.h"

KEZ_BENCH_POINT("nonzero");

namespace {

constexpr int FRAMES = 240, CH = 6;
constexpr uint32_t RING = 14400;

// A ring in the game's memory: 32 header words, then the samples; zeroed.
uint32_t* guest_ring() {
    static const bool once = (guest::stand_in_only(256ull << 20), true);
    (void)once;
    uint32_t* p = (uint32_t*)(uintptr_t)guest::alloc(4ull * (32 + RING), 64);
    if (!p) {
        fprintf(stderr, "sndfx_bench: no guest memory for a ring\n");
        exit(1);
    }
    return p;
}

struct Rig {
    AudioRenderer* r;
    uint32_t *send, *ret;
    explicit Rig(const AudrenEffectIn& e) : send(guest_ring()), ret(guest_ring()) {
        plat_setenv("KEZ_AUDIO_OFF", "1");
        AudrenParameter p = au::params(1, 1, 1, 0, 0, 0, 15);
        p.mix_buffer_count = 12;
        r = audren_open(&p, 0x3000000, AUDREN_WORK_BUFFER_SIZE);
        for (uint32_t i = 0; i < RING; i++) ret[32 + i] = (uint32_t)(int32_t)(8000 * std::sin(0.01 * i));
        AudrenEffectIn fx = e;
        if (fx.type == EFFECT_AUX || fx.type == EFFECT_CAPTURE) {
            AudrenAuxParam a;
            memcpy(&a, fx.specific, sizeof a);
            a.send_info = (uint64_t)(uintptr_t)send;
            a.return_info = fx.type == EFFECT_AUX ? (uint64_t)(uintptr_t)ret : 0;
            memcpy(fx.specific, &a, sizeof a);
        }
        au::Update u;
        u.revision = 15;
        u.pools.resize(5);
        AudrenVoiceIn v{};
        v.splitter_id = ~0u;
        u.voices.push_back(v);
        u.effects.push_back(fx);
        u.set_mixes({au::mix(0, 12, 1.0f)});
        u.sinks.push_back(AudrenSinkIn{});
        const std::vector<uint8_t> in = u.bytes();
        std::vector<uint8_t> out(4096);
        audren_update(r, in.data(), in.size(), out.data(), out.size(), 0);
        for (int c = 0; c < CH; c++)
            for (int t = 0; t < FRAMES; t++) buf(c)[t] = (float)(0.6 * std::sin(0.02 * (t + 37 * c)));
    }
    ~Rig() { audren_close(r); }
    float* buf(int b) { return r->mixer->buf + (size_t)b * (size_t)r->mixer->frame; }
    double nonzero() {
        double n = 0;
        for (int c = CH; c < 2 * CH; c++)
            for (int t = 0; t < FRAMES; t++) n += buf(c)[t] != 0.0f;
        if (n) return n;
        for (uint32_t i = 0; i < RING; i++) n += send[32 + i] != 0;  // the capture's ring
        return n;
    }
};

template <typename T>
AudrenEffectIn effect(uint8_t type, const T& param) {
    AudrenEffectIn e{};
    e.type = type;
    e.enabled = 1;
    memcpy(e.specific, &param, sizeof param);
    return e;
}

AudrenEffectIn make(int which) {
    switch (which) {
    case 0: {
        AudrenBufferMixParam b{};
        b.count = CH;
        for (int c = 0; c < CH; c++) b.input[c] = (uint8_t)c, b.output[c] = (uint8_t)(CH + c), b.volume[c] = 0.5f;
        return effect(EFFECT_BUFFER_MIX, b);
    }
    case 1:
    case 2: {
        AudrenAuxParam a{};
        a.channels = CH;
        a.capacity = RING;
        a.sample_rate = 48000;
        for (int c = 0; c < CH; c++) a.input[c] = (uint8_t)c, a.output[c] = (uint8_t)(CH + c);
        return effect(which == 1 ? EFFECT_AUX : EFFECT_CAPTURE, a);
    }
    case 3: {
        AudrenBiquadEffectV2 b{};
        for (int c = 0; c < CH; c++) b.input[c] = (uint8_t)c, b.output[c] = (uint8_t)(CH + c);
        const float n[3] = {0.02f, 0.04f, 0.02f}, d[2] = {1.56f, -0.64f};
        memcpy(b.numerator, n, sizeof n);
        memcpy(b.denominator, d, sizeof d);
        b.channels = CH;
        b.status = 1;
        return effect(EFFECT_BIQUAD, b);
    }
    case 4: {
        AudrenLimiterParam l{};
        for (int c = 0; c < CH; c++) l.input[c] = (uint8_t)c, l.output[c] = (uint8_t)(CH + c);
        l.channels = l.channel_max = CH;
        l.sample_rate = 48000;
        l.attack = 0.1f;
        l.release = 0.01f;
        l.threshold = 0.3f;
        l.input_gain = l.output_gain = 1.0f;
        l.delay_min = 48;
        l.delay_max = 96;
        l.status = 1;
        l.statistics_enabled = 1;
        return effect(EFFECT_LIMITER, l);
    }
    case 5: {
        AudrenDelayParam d{};
        for (int c = 0; c < CH; c++) d.input[c] = (uint8_t)c, d.output[c] = (uint8_t)(CH + c);
        d.channels = d.channel_max = CH;
        d.sample_rate = 48000u * 16384u;
        d.delay_max = d.delay = 50;
        d.in_gain = d.out_gain = d.dry_gain = 16384;
        d.feedback = 8192;
        d.spread = 4096;
        d.lowpass = 2048;
        d.status = 1;
        return effect(EFFECT_DELAY, d);
    }
    case 6: {
        AudrenReverbParam r{};
        for (int c = 0; c < CH; c++) r.input[c] = (uint8_t)c, r.output[c] = (uint8_t)(CH + c);
        r.channels = r.channel_max = CH;
        r.sample_rate = 48 << 14;
        r.early_mode = r.late_mode = 1;
        r.early_gain = r.late_gain = r.reverb_gain = r.out_gain = r.dry_gain = 12000;
        r.decay = 24576;
        r.hf_decay = 9000;
        r.coloration = 4000;
        r.status = 1;
        return effect(EFFECT_REVERB, r);
    }
    case 7: {
        AudrenCompressorParam c{};
        for (int k = 0; k < CH; k++) c.input[k] = (uint8_t)k, c.output[k] = (uint8_t)(CH + k);
        c.channels = c.channel_max = CH;
        c.threshold = -20;
        c.ratio = 4;
        c.input_gain = 0.1f;
        c.attack = 0.2f;
        c.release = 0.05f;
        c.makeup = 1;
        c.status = 1;
        return effect(EFFECT_COMPRESSOR, c);
    }
    default: {
        Reverb3dParam r{};
        for (int c = 0; c < CH; c++) r.input[c] = (uint8_t)c, r.output[c] = (uint8_t)(CH + c);
        r.channels = r.channel_max = CH;
        r.sample_rate = 48000;
        r.room_hf = -300;
        r.hf_reference = 5000;
        r.decay_time = 1.5f;
        r.hf_decay_ratio = 0.8f;
        r.room_gain = -200;
        r.diffusion = r.density = 100;
        r.reflection_delay = 0.01f;
        r.reverb_delay = 0.02f;
        r.dry_gain = 1;
        return effect(EFFECT_I3DL2, r);
    }
    }
}

// The anchor: out += in x 0.5 over the same 6 pairs of buffers.
void BM_PlainMultiplyAdd(benchmark::State& st) {
    static std::vector<float> in(CH * FRAMES), out(CH * FRAMES);
    for (size_t i = 0; i < in.size(); i++) in[i] = (float)std::sin(0.02 * (double)i);
    for (auto _ : st) {
        for (int c = 0; c < CH; c++) {
            const float* x = &in[(size_t)c * FRAMES];
            float* y = &out[(size_t)c * FRAMES];
            for (int t = 0; t < FRAMES; t++) y[t] += x[t] * 0.5f;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    double n = 0;
    for (float v : out) n += v != 0.0f;
    st.counters["nonzero"] = n;
}
BENCHMARK(BM_PlainMultiplyAdd)->MinWarmUpTime(0.1);

void BM_Effect(benchmark::State& st) {
    static const char* names[] = {"buffer mix", "auxiliary", "capture", "biquad", "limiter",
                                  "delay",      "reverb",    "compressor", "I3DL2 reverb"};
    st.SetLabel(names[st.range(0)]);
    Rig rig(make((int)st.range(0)));
    for (auto _ : st) {
        plat_mutex_lock(&rig.r->lock);
        mix_effects(rig.r, 0);
        plat_mutex_unlock(&rig.r->lock);
        benchmark::ClobberMemory();
    }
    const double n = rig.nonzero();
    st.counters["nonzero"] = n;
    if (n == 0) {
        fprintf(stderr, "sndfx_bench: the %s effect wrote nothing\n", names[st.range(0)]);
        exit(1);
    }
}
BENCHMARK(BM_Effect)->DenseRange(0, 8)->MinWarmUpTime(0.1);

}  // namespace

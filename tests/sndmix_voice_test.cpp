// A voice of the service renderer, alone: its wave buffer queue walked with loops, empty buffers
// and the end of the stream, the sample formats, DSP-ADPCM decoding, the resampler and the voice
// filters; the preparation and advance of voices around a period. Each voice plays from the
// test's own memory on a renderer record built by hand (no device, no thread).
//
// The values compared with are the test's own: a walk of single steps written out here, a plain
// linear interpolation, a sine fit and a DFT, a brute-force DSP-ADPCM encoder, the analytic
// response of a filter (with its denominators added, as the renderer's filters do).
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "audio/audio_mixer.h"
#include "audio/audio_output.h"
#include "audio/audio_voice.h"
#include "sndmix_util.h"

namespace {

using sm::Rig;

std::vector<int16_t> sine16(size_t n, double cycles_per_sample, double amp, double phase = 0) {
    std::vector<int16_t> s(n);
    for (size_t i = 0; i < n; i++) s[i] = (int16_t)std::lround(amp * 32767 * std::sin(2 * M_PI * cycles_per_sample * (double)i + phase));
    return s;
}

uint32_t bits(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

// The walk of single steps, one output frame at a time, from the voice as it stands: every channel
// interleaved. The look-ahead is a copy of the walk made after the walk's own samples (so that it
// decodes on from where the walk's decoder stands), stepped once; the interpolation one fused
// multiply-add in double.
std::vector<float> literal_walk(const AudioRenderer& r, const ServerVoice& v, size_t frames) {
    const int cc = (int)v.in.channel_count;
    const double step = audio_voice_step(&r, &v);
    VoiceWalk w = audio_walk_start(&v);
    audio_walk_skip_empty(&w);
    double phase = v.fraction;
    std::vector<float> out;
    for (size_t t = 0; t < frames; t++) {
        float s0[6];
        for (int c = 0; c < cc; c++) s0[c] = audio_sample_at(&w, c);
        VoiceWalk ahead = w;
        audio_walk_step(&ahead);
        for (int c = 0; c < cc; c++) {
            const float s1 = audio_sample_at(&ahead, c);
            out.push_back((float)std::fma((double)s1 - (double)s0[c], phase, (double)s0[c]));
        }
        phase += step;
        while (phase >= 1) {
            phase -= 1;
            audio_walk_step(&w);
        }
    }
    return out;
}

// ---- the queue ----

TEST(SndmixVoice, QueueEdgeCases) {
    // 16-bit stereo frames numbered by their value: frame k holds k + 1 and -(k + 1).
    std::vector<int16_t> st(200);
    for (int k = 0; k < 100; k++) st[2 * k] = (int16_t)(k + 1), st[2 * k + 1] = (int16_t)-(k + 1);
    std::vector<int16_t> mono(100);
    for (int k = 0; k < 100; k++) mono[k] = (int16_t)(1000 + k);
    const auto value = [](float f) { return (int)std::lround(f * 32768); };

    {  // start 10, end 100: 90 frames; with 300 bytes, frames from 75 on are silent
        for (uint64_t size : {400ull, 300ull}) {
            for (int fast : {0, 1}) {
                Rig g;
                g.v.in.channel_count = 2;
                g.v.in.sample_format = FMT_PCM16;
                g.buffer(0, st.data(), size, 10, 100);
                g.v.buffers[0].end_of_stream = 1;
                const auto out = g.play(1, fast);
                for (int t = 0; t < 95; t++) {
                    const int k = 10 + t;
                    const int want = t < 90 && (size == 400 || k < 75) ? k + 1 : 0;
                    ASSERT_EQ(want, value(out[0][t])) << "size " << size << " frame " << t << " fast " << fast;
                    ASSERT_EQ(-want, value(out[1][t])) << "size " << size << " frame " << t;
                }
            }
        }
    }
    {  // loop_count 2 from 40: 100 + 60 + 60 frames, then the next slot
        for (int fast : {0, 1}) {
            Rig g;
            g.v.in.sample_format = FMT_PCM16;
            g.buffer(0, mono.data(), 200, 0, 100);
            g.v.buffers[0].loop = 1;
            g.v.buffers[0].loop_count = 2;
            g.v.buffers[0].loop_start = 40;
            static const int16_t next[2] = {7, 8};
            g.buffer(1, next, 4, 0, 2);
            const auto out = g.play(1, fast);
            std::vector<int> want;
            for (int k = 0; k < 100; k++) want.push_back(1000 + k);
            for (int l = 0; l < 2; l++)
                for (int k = 40; k < 100; k++) want.push_back(1000 + k);
            want.push_back(7);
            want.push_back(8);
            for (size_t t = 0; t < want.size(); t++) ASSERT_EQ(want[t], value(out[0][t])) << "frame " << t;
            EXPECT_EQ(2u, g.v.consumed) << "both buffers were given back";
        }
    }
    {  // an empty end-of-stream buffer at the current slot: silence, the walk ended at once
        Rig g;
        g.v.in.sample_format = FMT_PCM16;
        g.buffer(0, mono.data(), 0, 0, 100);
        g.v.buffers[0].end_of_stream = 1;
        g.buffer(1, mono.data(), 200, 0, 100);
        VoiceWalk w = audio_walk_start(&g.v);
        audio_walk_skip_empty(&w);
        EXPECT_EQ(1, w.ended);
        const auto out = g.play(1);
        for (float s : out[0]) ASSERT_EQ(0.0f, s);
    }
    {  // interpolation reads ahead into the next buffer's first frame, and 0 after the stream
        Rig g(32000);
        g.v.in.sample_format = FMT_PCM16;
        g.v.in.pitch = 0.5f;
        static const int16_t a[2] = {100, 200}, b[1] = {300};
        g.buffer(0, a, 4, 0, 2);
        g.buffer(1, b, 2, 0, 1);
        g.v.buffers[1].end_of_stream = 1;
        const auto out = g.play(1, 0);
        const int want[] = {100, 150, 200, 250, 300, 150, 0};
        for (int t = 0; t < 7; t++) EXPECT_EQ(want[t], value(out[0][t])) << "frame " << t;
    }
    {  // pitch 0 and below play as 1; equal rates at pitch 1 give the source exactly
        for (float pitch : {1.0f, 0.0f, -2.0f}) {
            Rig g;
            g.v.in.sample_format = FMT_PCM16;
            g.v.in.pitch = pitch;
            const std::vector<int16_t> s = sine16(2000, 0.013, 0.9);
            g.buffer(0, s.data(), s.size() * 2, 0, 2000);
            const auto out = g.play(8);
            for (int t = 0; t < 1920; t++) ASSERT_EQ(bits((float)s[t] / 32768.0f), bits(out[0][t])) << pitch << " " << t;
            EXPECT_EQ(0.0, g.v.fraction);
        }
    }
}

// Every format's sample values, and a channel or format it cannot give.
TEST(SndmixVoice, SampleFormats) {
    const uint8_t pcm8[] = {0x80, 0x7F, 0x40};
    const int16_t pcm16[] = {-32768, 32767, 16384};
    const uint8_t pcm24[] = {0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x40};
    const int32_t pcm32[] = {INT32_MIN, INT32_MAX, 1 << 30};
    const float f32[] = {-1.5f, 0.25f, 2.0f};
    struct Case {
        uint8_t format;
        const void* data;
        uint64_t size;
        float want[3];
    } cases[] = {
        {FMT_PCM8, pcm8, 3, {-1.0f, 127 / 128.0f, 0.5f}},
        {FMT_PCM16, pcm16, 6, {-1.0f, 32767 / 32768.0f, 0.5f}},
        {FMT_PCM24, pcm24, 9, {-1.0f, 8388607 / 8388608.0f, 0.5f}},
        {FMT_PCM32, pcm32, 12, {-1.0f, (float)INT32_MAX / 2147483648.0f, 0.5f}},
        {FMT_PCMF32, f32, 12, {-1.5f, 0.25f, 2.0f}},
        {FMT_INVALID, pcm16, 6, {0, 0, 0}},
        {9, pcm16, 6, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        Rig g;
        g.v.in.sample_format = c.format;
        g.buffer(0, c.data, c.size, 0, 3);
        VoiceWalk w = audio_walk_start(&g.v);
        for (int k = 0; k < 3; k++, audio_walk_step(&w)) {
            EXPECT_EQ(c.want[k], audio_sample_at(&w, 0)) << "format " << (int)c.format << " sample " << k;
            EXPECT_EQ(0.0f, audio_sample_at(&w, 1)) << "a channel beyond the count";
        }
    }
}

// ---- the fast path against the walk ----

struct RandomVoice {
    std::vector<std::vector<uint8_t>> data;  // per slot
    std::vector<int16_t> table, context;
};

// A random voice: format, rate, pitch, one to four buffers with loops, empty ones, short sizes
// and odd starts; the last one ends the stream.
void random_voice(std::mt19937& rng, Rig& g, RandomVoice& keep) {
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    const uint8_t formats[] = {FMT_PCM8, FMT_PCM16, FMT_PCM24, FMT_PCM32, FMT_PCMF32, FMT_ADPCM, FMT_PCM16, FMT_ADPCM};
    ServerVoice& v = g.v;
    v.in.sample_format = formats[pick(0, 7)];
    v.in.channel_count = v.in.sample_format == FMT_ADPCM ? 1 : (uint32_t)pick(1, 3);
    v.in.sample_rate = (uint32_t)pick(8000, 192000);
    v.in.pitch = std::uniform_real_distribution<float>(0.25f, 8.0f)(rng);
    v.fraction = std::uniform_real_distribution<double>(0, 1)(rng);
    keep.table.resize(16);
    for (auto& c : keep.table) c = (int16_t)pick(-2048, 4096);
    keep.context = {0, (int16_t)pick(-3000, 3000), (int16_t)pick(-3000, 3000)};
    v.in.extra_address = (uint64_t)(uintptr_t)keep.table.data();
    v.in.extra_size = 32;
    const int nbuf = pick(1, 4);
    const int bps = v.in.sample_format == FMT_PCM8 ? 1 : v.in.sample_format == FMT_PCM24 ? 3
                    : v.in.sample_format == FMT_PCM16 ? 2 : 4;
    keep.data.resize(4);
    for (int s = 0; s < nbuf; s++) {
        const int frames = pick(1, 900);
        auto& d = keep.data[s];
        if (v.in.sample_format == FMT_ADPCM) {
            d.resize((size_t)(frames + 13) / 14 * 8);
        } else {
            d.resize((size_t)frames * bps * v.in.channel_count);
        }
        for (auto& b : d) b = (uint8_t)pick(0, 255);
        if (v.in.sample_format == FMT_PCMF32)
            for (size_t k = 0; k + 4 <= d.size(); k += 4) {
                const float f = std::uniform_real_distribution<float>(-1, 1)(rng);
                memcpy(&d[k], &f, 4);
            }
        uint64_t size = d.size();
        if (pick(0, 5) == 0) size = size * 3 / 4;  // the end lies beyond the bytes
        int32_t start = pick(0, 3) == 0 ? pick(0, frames - 1) : 0;
        int32_t end = frames;
        if (pick(0, 7) == 0) size = 0;            // empty
        if (pick(0, 9) == 0) start = end;         // empty too
        g.buffer(s, d.data(), size, start, end);
        AudrenWaveBuffer& b = v.buffers[s];
        if (pick(0, 2) == 0) {
            b.loop = 1;
            b.loop_count = pick(-1, 3);
            b.loop_start = pick(0, 2) ? pick(start, end) : 0;
        }
        if (pick(0, 1)) {
            b.context_address = (uint64_t)(uintptr_t)keep.context.data();
            b.context_size = 6;
        }
        b.end_of_stream = s == nbuf - 1;
    }
    if (pick(0, 4) == 0) v.buffers[0].loop_count = -1, v.buffers[0].loop = 1;
}

TEST(SndmixVoice, FastPathIsTheWalkBitForBit) {
    std::mt19937 rng(114);
    int sounding = 0;
    for (int trial = 0; trial < 200; trial++) {
        Rig g(trial % 2 ? 48000 : 32000, trial % 3 ? 240 : 160);
        RandomVoice keep;
        random_voice(rng, g, keep);
        const int n = g.r.param.sample_count, cc = (int)g.v.in.channel_count;
        audio_voices_prepare(&g.r);  // as before every period: empty buffers at the slot given back
        const std::vector<float> whole = literal_walk(g.r, g.v, (size_t)n * 12);
        for (int p = 0; p < 12; p++) {
            ServerVoice ref = g.v;
            static float a[6][1024], b[6][1024];
            audio_voice_render(&g.r, &g.v, a, n, 1);
            audio_voice_render(&g.r, &ref, b, n, 0);
            ASSERT_EQ(0, memcmp(&ref.adpcm, &g.v.adpcm, sizeof ref.adpcm)) << "trial " << trial << " period " << p;
            for (int c = 0; c < cc; c++)
                for (int t = 0; t < n; t++) {
                    ASSERT_EQ(bits(b[c][t]), bits(a[c][t])) << "trial " << trial << " period " << p << " frame " << t;
                    ASSERT_EQ(bits(whole[((size_t)p * n + t) * cc + c]), bits(a[c][t]))
                        << "one continuous walk: trial " << trial << " period " << p << " frame " << t;
                    sounding += a[c][t] != 0;
                }
            audio_voices_advance(&g.r);
        }
    }
    EXPECT_GT(sounding, 50000) << "the voices played";
}

// The packed resampling of 16-bit and float samples against the walk, bit for bit, at steps
// below, at and above one frame and beyond what a window of samples holds, on one to six
// channels, with buffers whose bytes end before their last frame (the windows near the end must
// not read past them), a float sample that is not finite (read as 0) and a huge one (bounded).
TEST(SndmixVoice, PackedResamplingIsTheWalk) {
    std::mt19937 rng(5);
    for (uint8_t format : {FMT_PCM16, FMT_PCMF32})
        for (uint32_t cc : {1u, 2u, 3u, 6u})
            for (double step : {0.25, 2.0 / 3.0, 1.0, 1.37, 2.5, 7.0})
                for (bool short_size : {false, true}) {
                    Rig g(48000, 240);
                    const int bps = format == FMT_PCM16 ? 2 : 4, frames = 1500;
                    std::vector<uint8_t> data((size_t)frames * cc * bps);
                    if (format == FMT_PCM16) {
                        for (auto& b : data) b = (uint8_t)rng();
                    } else {
                        for (size_t k = 0; k + 4 <= data.size(); k += 4) {
                            const float f = std::uniform_real_distribution<float>(-1, 1)(rng);
                            memcpy(&data[k], &f, 4);
                        }
                        const float nan = std::numeric_limits<float>::quiet_NaN(), huge = -3e38f;
                        memcpy(&data[4 * (100 * cc + 1 % cc)], &nan, 4);
                        memcpy(&data[4 * (130 * cc)], &huge, 4);
                    }
                    g.v.in.sample_format = format;
                    g.v.in.channel_count = cc;
                    g.v.in.sample_rate = (uint32_t)std::lround(48000 * step);
                    g.v.in.pitch = (float)(step * 48000 / g.v.in.sample_rate);
                    g.buffer(0, data.data(), short_size ? data.size() - (size_t)bps * cc * 3 - 1 : data.size(), 0, frames);
                    g.v.buffers[0].loop = 1;
                    g.v.buffers[0].loop_count = -1;
                    g.v.buffers[0].loop_start = 300;
                    const std::vector<float> want = literal_walk(g.r, g.v, 240 * 6);
                    const auto got = g.play(6);
                    for (size_t t = 0; t < 240 * 6; t++)
                        for (uint32_t c = 0; c < cc; c++)
                            ASSERT_EQ(bits(want[t * cc + c]), bits(got[c][t]))
                                << (format == FMT_PCM16 ? "16-bit" : "float") << ", " << cc << " channels, step " << step
                                << (short_size ? ", short" : "") << ": frame " << t << " channel " << c;
                }
}

// A walk of k steps at once ends where k single steps do.
TEST(SndmixVoice, SkipIsStepsAtOnce) {
    std::mt19937 rng(7);
    for (int trial = 0; trial < 400; trial++) {
        Rig g;
        RandomVoice keep;
        random_voice(rng, g, keep);
        for (uint64_t k : {1ull, 2ull, 13ull, 250ull, 999ull, 5000ull}) {
            VoiceWalk a = audio_walk_start(&g.v), b = a;
            audio_walk_skip(&a, k);
            for (uint64_t i = 0; i < k; i++) audio_walk_step(&b);
            ASSERT_TRUE(a.index == b.index && a.offset == b.offset && a.loops == b.loops && a.ended == b.ended &&
                        memcmp(a.valid, b.valid, 4) == 0)
                << "trial " << trial << " k " << k;
        }
    }
}

// A one-frame buffer looping forever at a step of 65,536 frames: 150 periods (past the count of
// rounds an int32 holds), its one sample
// throughout.
TEST(SndmixVoice, HugeStepOnAOneFrameLoop) {
    Rig g;
    static const int16_t one[1] = {12345};
    g.v.in.sample_format = FMT_PCM16;
    g.v.in.sample_rate = 65536u * 48000u;
    g.buffer(0, one, 2, 0, 1);
    g.v.buffers[0].loop = 1;
    g.v.buffers[0].loop_count = -1;
    ASSERT_EQ(65536.0, audio_voice_step(&g.r, &g.v));
    const auto out = g.play(150);
    for (float s : out[0]) ASSERT_EQ(12345 / 32768.0f, s);
    EXPECT_EQ(INT32_MAX, g.v.loops_done) << "the count of rounds stops at its largest";
    EXPECT_EQ(1, g.v.valid[0]);
}

// ---- resampling ----

TEST(SndmixVoice, SineFrom32kHzAt48kHz) {
    Rig g;
    const std::vector<int16_t> s = sine16(32000, 1000.0 / 32000, 0.8);
    g.v.in.sample_format = FMT_PCM16;
    g.v.in.sample_rate = 32000;
    g.buffer(0, s.data(), s.size() * 2, 0, 32000);
    const std::vector<float> out = g.play(40)[0];  // 200 ms
    const double f = sm::peak_frequency(out, 990.0 / 48000, 1010.0 / 48000, 0.1 / 48000) * 48000;
    EXPECT_NEAR(1000.0, f, 1.0);
    const sm::SineFit fit = sm::fit_sine(out, 1000.0 / 48000);
    const double thdn = 20 * std::log10(fit.residual_rms / (fit.amplitude / std::sqrt(2.0)));
    printf("1 kHz from 32 kHz at 48 kHz: %.3f Hz, amplitude %.4f, THD+N %.1f dB\n", f, fit.amplitude, thdn);
    EXPECT_LT(thdn, -50.0);
    EXPECT_NEAR(0.8, fit.amplitude, 0.01);

    // The same positions by a plain linear interpolation.
    for (size_t t = 0; t < out.size(); t++) {
        const double pos = (double)t * 32000 / 48000;
        const size_t i = (size_t)pos;
        const double frac = pos - (double)i;
        const double want = (s[i] + (s[i + 1] - s[i]) * frac) / 32768.0;
        ASSERT_NEAR(want, out[t], 1e-6) << t;
    }
}

// ---- DSP-ADPCM ----

struct AdpcmFrame {
    uint8_t bytes[8];
};
AdpcmFrame frame(int pred, int scale, const std::vector<int>& nibbles) {
    AdpcmFrame f{};
    f.bytes[0] = (uint8_t)(pred << 4 | scale);
    for (size_t j = 0; j < nibbles.size(); j++) f.bytes[1 + j / 2] |= (uint8_t)((nibbles[j] & 15) << (j % 2 ? 0 : 4));
    return f;
}

TEST(SndmixVoice, AdpcmKnownAnswers) {
    const int16_t table[16] = {0, 0, 2048, 0, 4096, -2048, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    struct Case {
        const char* what;
        AdpcmFrame f;
        int16_t h1, h2;  // the start context
        std::vector<int> want;
    } cases[] = {
        {"(0,0) scale 4", frame(0, 4, {3, -8, 7, 0}), 500, 400, {48, -128, 112, 0}},
        {"(2048,0) adds the last", frame(1, 0, {1, 1, 1, -1}), 0, 0, {1, 2, 3, 2}},
        {"(4096,-2048) extrapolates", frame(2, 0, {0, 0, 0}), 100, 50, {150, 200, 250}},
        {"the clamp", frame(2, 15, {7, 7, -8, -8}), 0, 0, {32767, 32767, -32768, -32768}},
    };
    for (const Case& c : cases) {
        Rig g;
        g.v.in.sample_format = FMT_ADPCM;
        g.v.in.extra_address = (uint64_t)(uintptr_t)table;
        g.v.in.extra_size = 32;
        const int16_t ctx[3] = {0, c.h1, c.h2};
        g.buffer(0, c.f.bytes, 8, 0, 14);
        g.v.buffers[0].context_address = (uint64_t)(uintptr_t)ctx;
        g.v.buffers[0].context_size = 6;
        g.v.adpcm.buffer = 3;  // another slot's state: the context applies
        VoiceWalk w = audio_walk_start(&g.v);
        for (size_t k = 0; k < c.want.size(); k++, audio_walk_step(&w))
            EXPECT_EQ(c.want[k], (int)std::lround(audio_sample_at(&w, 0) * 32768)) << c.what << " sample " << k;
    }

    // No context and a start of 20: decoding restarts at 14 with the history it had, so sample
    // 20 comes after six leading samples.
    AdpcmFrame two[2] = {frame(1, 0, std::vector<int>(14, 5)), frame(1, 0, {1, 1, 1, 1, 1, 1, 1, 1})};
    Rig g;
    g.v.in.sample_format = FMT_ADPCM;
    g.v.in.extra_address = (uint64_t)(uintptr_t)table;
    g.v.in.extra_size = 32;
    g.buffer(0, two, 16, 20, 28);
    g.v.adpcm.history[0] = 10;
    g.v.adpcm.buffer = 2;
    VoiceWalk w = audio_walk_start(&g.v);
    EXPECT_EQ(17, (int)std::lround(audio_sample_at(&w, 0) * 32768)) << "10 plus seven 1s";
    // Without the table, or with one shorter than 32 bytes, a DSP-ADPCM voice is silent.
    g.v.in.extra_size = 30;
    w = audio_walk_start(&g.v);
    EXPECT_EQ(0.0f, audio_sample_at(&w, 0));
}

// ---- DSP-ADPCM loops ----

// A looping buffer's samples at pitch 1 decoded the plain way: every loop back starts again at
// the buffer's start from its context (ctx), or without one at its start's frame from the history
// it has; the decoder restarts at the first sample too (it belongs to another slot).
std::vector<int16_t> adpcm_plain(const uint8_t* data, const int16_t* coef, const int16_t* ctx, int32_t start,
                                 int32_t end, int32_t loop_start, size_t frames) {
    std::vector<int16_t> out;
    int h1 = 0, h2 = 0;
    int64_t at = -1, pos = start;
    for (size_t t = 0; t < frames; t++) {
        if (at < 0 || pos + 1 < at) {
            if (ctx) {
                h1 = ctx[1], h2 = ctx[2];
                at = start;
            } else {
                at = start / 14 * 14;
            }
        }
        for (; at <= pos; at++) {
            const uint8_t* f = data + at / 14 * 8;
            const int j = (int)(at % 14), pred = f[0] >> 4 & 7, scale = f[0] & 15;
            int nib = j % 2 ? f[1 + j / 2] & 15 : f[1 + j / 2] >> 4;
            if (nib >= 8) nib -= 16;
            const long long v = ((long long)nib * (1 << scale) * 2048 + coef[2 * pred] * h1 + coef[2 * pred + 1] * h2 + 1024) >> 11;
            h2 = h1;
            h1 = (int)std::clamp(v, -32768ll, 32767ll);
        }
        out.push_back((int16_t)h1);
        if (++pos == end) pos = loop_start;
    }
    return out;
}

// A buffer of four pages looping forever from the start of its third, with and without a start
// context: its samples are the plain decoding's, bit for bit, yet once a run from the same origin
// and history has been at the loop start (with a context the first round; without one, the round
// after the first loop back) no loop back decodes a sample before it. A child makes the first two
// pages unreadable then and plays three rounds more.
TEST(SndmixVoice, AdpcmLoopsResumeAtTheirLoopStart) {
    const int16_t table[16] = {0, 0, 1024, 0, 1536, -512, 1800, -900, 512, 256, 1200, -300, 800, 100, 1900, -950};
    constexpr size_t PAGE = 4096, SAMPLES = 4 * PAGE / 8 * 14;
    constexpr int32_t LOOP = (int32_t)(SAMPLES / 2);
    uint8_t* data = (uint8_t*)mmap(nullptr, 4 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(MAP_FAILED, (void*)data);
    std::mt19937 rng(31);
    for (size_t f = 0; f < 4 * PAGE / 8; f++) {
        data[8 * f] = (uint8_t)((rng() % 8) << 4 | rng() % 10);
        for (int k = 1; k < 8; k++) data[8 * f + k] = (uint8_t)rng();
    }
    data[8 * 5] = 0x04;  // predictor (0, 0): the state after this frame is the same from any history
    const int16_t context[3] = {0, 1234, -567};
    const size_t rounds = SAMPLES + 7 * (SAMPLES - LOOP) / 2, protect_after = SAMPLES + (SAMPLES - LOOP) + 1000;
    for (const bool with_context : {true, false}) {
        const std::vector<int16_t> want =
            adpcm_plain(data, table, with_context ? context : nullptr, 0, (int32_t)SAMPLES, LOOP, rounds);
        const auto rig = [&](Rig& g) {
            g.v.in.sample_format = FMT_ADPCM;
            g.v.in.extra_address = (uint64_t)(uintptr_t)table;
            g.v.in.extra_size = 32;
            g.buffer(0, data, 4 * PAGE, 0, (int32_t)SAMPLES);
            AudrenWaveBuffer& b = g.v.buffers[0];
            b.loop = 1;
            b.loop_count = -1;
            b.loop_start = LOOP;
            if (with_context) {
                b.context_address = (uint64_t)(uintptr_t)context;
                b.context_size = 6;
            }
            g.v.adpcm.buffer = 3;
        };
        const auto expect_plain = [&](const std::vector<float>& got, size_t from) {
            for (size_t t = 0; t < got.size(); t++)
                ASSERT_EQ((float)want[from + t] / 32768.0f, got[t])
                    << (with_context ? "with" : "without") << " a context, frame " << from + t;
        };
        for (int fast : {1, 0}) {
            Rig g;
            rig(g);
            expect_plain(g.play((int)(rounds / 240), fast)[0], 0);
        }
        EXPECT_EXIT(
            {
                Rig g;
                rig(g);
                const int first = (int)(protect_after / 240 + 1);
                g.play(first);
                mprotect(data, 2 * PAGE, PROT_NONE);
                expect_plain(g.play((int)(rounds / 240) - first)[0], (size_t)first * 240);
                exit(::testing::Test::HasFailure() ? 1 : 0);
            },
            ::testing::ExitedWithCode(0), "")
            << (with_context ? "with" : "without") << " a context";
    }
    munmap(data, 4 * PAGE);
}

// The brute-force encoder: per 14-sample frame every predictor and scale, each sample's best nibble.
std::vector<uint8_t> adpcm_encode(const std::vector<int16_t>& x, const int16_t* coef) {
    std::vector<uint8_t> out;
    int h1 = 0, h2 = 0;
    for (size_t f0 = 0; f0 < x.size(); f0 += 14) {
        double best = 1e300;
        uint8_t best_bytes[8] = {};
        int best_h1 = 0, best_h2 = 0;
        for (int pred = 0; pred < 8; pred++)
            for (int scale = 0; scale < 12; scale++) {
                uint8_t b[8] = {(uint8_t)(pred << 4 | scale)};
                int a1 = h1, a2 = h2;
                double err = 0;
                for (int j = 0; j < 14; j++) {
                    const int target = f0 + j < x.size() ? x[f0 + j] : 0;
                    int pick = 0, value = 0, pick_err = INT32_MAX;
                    for (int nib = -8; nib < 8; nib++) {
                        long long s = ((long long)nib * (1 << scale) * 2048 + coef[2 * pred] * a1 + coef[2 * pred + 1] * a2 + 1024) >> 11;
                        s = std::clamp(s, -32768ll, 32767ll);
                        if (std::abs((int)s - target) < pick_err) pick = nib, value = (int)s, pick_err = std::abs((int)s - target);
                    }
                    err += (double)pick_err * pick_err;
                    b[1 + j / 2] |= (uint8_t)((pick & 15) << (j % 2 ? 0 : 4));
                    a2 = a1;
                    a1 = value;
                }
                if (err < best) best = err, memcpy(best_bytes, b, 8), best_h1 = a1, best_h2 = a2;
            }
        out.insert(out.end(), best_bytes, best_bytes + 8);
        h1 = best_h1;
        h2 = best_h2;
    }
    return out;
}

TEST(SndmixVoice, AdpcmEncodedSineDecodes) {
    const int16_t table[16] = {0, 0, 2048, 0, 4096, -2048, 3584, -1536, 3072, -1024, 3900, -1900, 1024, 0, 3968, -1984};
    const std::vector<int16_t> s = sine16(14 * 400, 1000.0 / 32000, 0.5);
    const std::vector<uint8_t> enc = adpcm_encode(s, table);
    Rig g(32000);
    g.v.in.sample_format = FMT_ADPCM;
    g.v.in.sample_rate = 32000;
    g.v.in.extra_address = (uint64_t)(uintptr_t)table;
    g.v.in.extra_size = 32;
    g.buffer(0, enc.data(), enc.size(), 0, (int32_t)s.size());
    const std::vector<float> out = g.play(20)[0];
    double sig = 0, noise = 0;
    for (size_t t = 0; t < out.size(); t++) {
        const double want = s[t] / 32768.0;
        sig += want * want;
        noise += (out[t] - want) * (out[t] - want);
    }
    const double snr = 10 * std::log10(sig / noise);
    printf("DSP-ADPCM sine: SNR %.1f dB\n", snr);
    EXPECT_GT(snr, 30.0);
}

// ---- filters ----

// A biquad lowpass with its denominators in the renderer's sign (added).
AudrenBiquadFloat lowpass(double fc, double fs) {
    const double w0 = 2 * M_PI * fc / fs, alpha = std::sin(w0) / (2 * 0.7071), c = std::cos(w0), a0 = 1 + alpha;
    AudrenBiquadFloat f{};
    f.enable = 1;
    f.numerator[0] = (float)((1 - c) / 2 / a0);
    f.numerator[1] = (float)((1 - c) / a0);
    f.numerator[2] = (float)((1 - c) / 2 / a0);
    f.denominator[0] = (float)(2 * c / a0);
    f.denominator[1] = (float)(-(1 - alpha) / a0);
    return f;
}
AudrenBiquadFloat highpass(double fc, double fs) {
    const double w0 = 2 * M_PI * fc / fs, alpha = std::sin(w0) / (2 * 0.7071), c = std::cos(w0), a0 = 1 + alpha;
    AudrenBiquadFloat f{};
    f.enable = 1;
    f.numerator[0] = (float)((1 + c) / 2 / a0);
    f.numerator[1] = (float)(-(1 + c) / a0);
    f.numerator[2] = (float)((1 + c) / 2 / a0);
    f.denominator[0] = (float)(2 * c / a0);
    f.denominator[1] = (float)(-(1 - alpha) / a0);
    return f;
}

double response_db(const AudrenBiquadFloat& f, double freq, double fs) {
    const std::complex<double> z1 = std::polar(1.0, -2 * M_PI * freq / fs), z2 = z1 * z1;
    const std::complex<double> h = ((double)f.numerator[0] + (double)f.numerator[1] * z1 + (double)f.numerator[2] * z2) /
                                   (1.0 - (double)f.denominator[0] * z1 - (double)f.denominator[1] * z2);
    return 20 * std::log10(std::abs(h));
}

AudrenBiquad q14(const AudrenBiquadFloat& f) {
    AudrenBiquad q{};
    q.enable = 1;
    for (int i = 0; i < 3; i++) q.numerator[i] = (int16_t)std::lround(f.numerator[i] * 16384);
    for (int i = 0; i < 2; i++) q.denominator[i] = (int16_t)std::lround(f.denominator[i] * 16384);
    return q;
}
AudrenBiquadFloat from_q14(const AudrenBiquad& q) {
    AudrenBiquadFloat f{};
    f.enable = 1;
    for (int i = 0; i < 3; i++) f.numerator[i] = q.numerator[i] / 16384.0f;
    for (int i = 0; i < 2; i++) f.denominator[i] = q.denominator[i] / 16384.0f;
    return f;
}

// The voice filters run packed, up to four channels a vector and the second filter a sample
// behind the first: the same steps, bit for bit, as one filter over one channel at a time, with
// the states they leave; periods of 1, 7 and 240 frames, one or two filters, one to six channels.
TEST(SndmixVoice, PackedFiltersAreOneAtATime) {
    std::mt19937 rng(17);
    auto pick = [&](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); };
    for (int n : {1, 7, 240})
        for (int nf : {1, 2})
            for (int cc = 1; cc <= 6; cc++) {
                AudrenBiquadFloat q[2]{};
                for (auto& f : q) {
                    f.enable = 1;
                    for (float& b : f.numerator) b = pick(-1, 1);
                    f.denominator[0] = pick(-0.9f, 0.9f);
                    f.denominator[1] = pick(-0.5f, 0.0f);
                }
                static float x[6][1024], y[6][1024];
                float st[2][6][2], one[2][6][2];
                for (int f = 0; f < 2; f++)
                    for (int c = 0; c < 6; c++) st[f][c][0] = one[f][c][0] = pick(-1, 1), st[f][c][1] = one[f][c][1] = pick(-1, 1);
                for (int c = 0; c < 6; c++)
                    for (int t = 0; t < 1024; t++) x[c][t] = y[c][t] = pick(-1, 1);
                float (*state[2])[2] = {st[0], st[1]};
                audio_biquads_run(q, state, nf, x, cc, n);
                for (int f = 0; f < nf; f++)
                    for (int c = 0; c < cc; c++) audio_biquad_run(&q[f], one[f][c], y[c], n);
                const std::string what = std::to_string(n) + " frames, " + std::to_string(nf) + " filters, " +
                                         std::to_string(cc) + " channels";
                for (int c = 0; c < 6; c++)
                    for (int t = 0; t < 1024; t++) ASSERT_EQ(bits(y[c][t]), bits(x[c][t])) << what << ": channel " << c << " frame " << t;
                for (int f = 0; f < 2; f++)
                    for (int c = 0; c < 6; c++)
                        for (int k = 0; k < 2; k++) ASSERT_EQ(bits(one[f][c][k]), bits(st[f][c][k])) << what << ": state";
            }
}

TEST(SndmixVoice, FiltersFollowTheAnalyticResponse) {
    const double fs = 48000;
    const AudrenBiquadFloat lp = lowpass(2000, fs), hp = highpass(300, fs);
    enum Where { VOICE_FLOAT, VOICE_FIXED, SPLITTER };
    for (Where where : {VOICE_FLOAT, VOICE_FIXED, SPLITTER}) {
        for (double freq : {150.0, 1000.0, 2000.0, 6000.0}) {
            std::vector<float> x(9600);
            for (size_t i = 0; i < x.size(); i++) x[i] = (float)(0.5 * std::sin(2 * M_PI * freq / fs * (double)i));
            std::vector<float> y;
            double want = 0;
            if (where == SPLITTER) {
                auto m = std::make_unique<Mixer>();
                SplitDest d{};
                d.biquads[0] = lp;
                d.biquads[1] = hp;
                for (size_t at = 0; at < x.size(); at += 240) {
                    const float* o = splitter_filter(m.get(), &d, &x[at], 240);
                    y.insert(y.end(), o, o + 240);
                }
                want = response_db(lp, freq, fs) + response_db(hp, freq, fs);
            } else {
                Rig g;
                g.v.in.sample_format = FMT_PCMF32;
                g.buffer(0, x.data(), x.size() * 4, 0, (int32_t)x.size());
                if (where == VOICE_FLOAT) {
                    g.v.use_float_biquads = 1;
                    g.v.float_biquads[1] = lp;
                    g.v.in.biquads[1].enable = 1;
                    want = response_db(lp, freq, fs);
                } else {
                    g.v.in.biquads[0] = q14(lp);
                    g.v.in.biquads[1] = q14(hp);
                    want = response_db(from_q14(g.v.in.biquads[0]), freq, fs) + response_db(from_q14(g.v.in.biquads[1]), freq, fs);
                }
                y = g.play(39)[0];
            }
            const double got = 20 * std::log10(sm::fit_sine(y, freq / fs, 4800).amplitude / 0.5);
            EXPECT_NEAR(want, got, 0.1) << "where " << where << " at " << freq << " Hz";
        }
    }
    // A destination without an enabled filter hands its input on as it is.
    auto m = std::make_unique<Mixer>();
    SplitDest d{};
    const float in[4] = {1, 2, 3, 4};
    EXPECT_EQ(in, splitter_filter(m.get(), &d, in, 4));
}

// ---- preparation and advance ----

TEST(SndmixVoice, PrepareGivesBuffersBack) {
    static const int16_t pcm[64] = {1};
    struct Case {
        const char* what;
        std::function<void(Rig&)> set;
        uint32_t consumed, index;
        uint64_t played;
        uint64_t flushed, stopped, empty;
        uint8_t valid[4];
    };
    const auto four = [](Rig& g) {
        for (int s = 0; s < 4; s++) g.buffer(s, pcm, 128, 0, 64);
    };
    const Case cases[] = {
        {"flush 2 from slot 3: slots 3 and 0",
         [&](Rig& g) {
             four(g);
             g.v.flush = 2;
             g.v.flush_from = 3;
             g.v.offset = 9;
         },
         2, 2, 0, 2, 0, 0, {0, 1, 1, 0}},
        {"a stopping voice gives back every buffer",
         [&](Rig& g) {
             four(g);
             g.v.valid[1] = 0;
             g.v.state = SV_STOPPING;
             g.v.played = 500;
             g.v.offset = 7;
         },
         3, 3, 0, 0, 3, 0, {0, 0, 0, 0}},
        {"taken buffers play; empty ones at the slot are skipped up to an end of stream",
         [&](Rig& g) {
             g.v.played = 77;
             g.v.buffers[0] = AudrenWaveBuffer{};
             g.v.pending[0] = 1;
             g.v.buffers[1] = AudrenWaveBuffer{};
             g.v.buffers[1].end_of_stream = 1;
             g.v.pending[1] = 1;
             g.buffer(2, pcm, 128, 0, 64);
             g.v.valid[2] = 0;
             g.v.pending[2] = 1;
         },
         2, 2, 0, 0, 0, 2, {0, 0, 1, 0}},
        {"a paused voice keeps everything",
         [&](Rig& g) {
             four(g);
             g.v.state = SV_PAUSED;
             g.v.pending[0] = 1;
             g.v.played = 5;
         },
         0, 0, 5, 0, 0, 0, {1, 1, 1, 1}},
    };
    for (const Case& c : cases) {
        Rig g;
        c.set(g);
        audio_voices_prepare(&g.r);
        EXPECT_EQ(c.consumed, g.v.consumed) << c.what;
        EXPECT_EQ(c.index, g.v.index) << c.what;
        EXPECT_EQ(c.played, g.v.played) << c.what;
        EXPECT_EQ(c.flushed, g.r.flushed) << c.what;
        EXPECT_EQ(c.stopped, g.r.stop_released) << c.what;
        EXPECT_EQ(c.empty, g.r.empty_played) << c.what;
        EXPECT_EQ(0, memcmp(c.valid, g.v.valid, 4)) << c.what;
    }
}

TEST(SndmixVoice, AdvanceCountsPlayedAndGivesBack) {
    static const int16_t pcm[300] = {};
    Rig g;
    g.v.in.sample_format = FMT_PCM16;
    g.buffer(0, pcm, 600, 0, 300);
    g.buffer(1, pcm, 600, 0, 100);
    g.v.buffers[1].loop = 1;
    g.v.buffers[1].loop_count = 1;
    g.v.buffers[1].end_of_stream = 1;
    audio_voices_advance(&g.r);
    EXPECT_EQ(240u, g.v.played);
    EXPECT_EQ(0u, g.v.consumed);
    audio_voices_advance(&g.r);
    EXPECT_EQ(480u, g.v.played);
    EXPECT_EQ(1u, g.v.consumed);
    EXPECT_EQ(1u, g.v.index);
    EXPECT_EQ(80u, g.v.offset);
    EXPECT_EQ(1, g.v.loops_done) << "in its second round";
    audio_voices_advance(&g.r);
    EXPECT_EQ(0u, g.v.played) << "the end of the stream";
    EXPECT_EQ(2u, g.v.consumed);
    EXPECT_EQ(0, g.v.valid[1]);
    // A voice at half pitch at 32 kHz from 48 kHz consumes a third of its frames.
    Rig h;
    h.v.in.sample_rate = 48000;
    h.v.in.pitch = 0.5f;
    h.r.param.sample_rate = 32000;
    h.buffer(0, pcm, 600, 0, 300);
    EXPECT_EQ(180u, audio_voice_consumed(&h.r, &h.v, 240));
    EXPECT_EQ(0.0, h.v.fraction);
}

}  // namespace

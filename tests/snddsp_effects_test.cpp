// The delay, reverb, compressor and I3DL2 reverb objects, made directly (no renderer): each is
// compared sample by sample with a plain reference written here, beside physical checks (echo
// times and levels, the compressor's static curve) and the refusals of their parameters.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "audio_effects.h"
#include "audio_reverb.h"
#include "audren.h"

namespace {

using Bufs = std::vector<std::vector<float>>;

Bufs noise(int channels, int frames, unsigned seed) {
    std::mt19937 g(seed);
    std::uniform_real_distribution<float> u(-0.5f, 0.5f);
    Bufs b(channels, std::vector<float>(frames));
    for (auto& c : b)
        for (float& v : c) v = u(g);
    return b;
}

Bufs impulse(int channels, int frames, int on = -1) {
    Bufs b(channels, std::vector<float>(frames));
    for (int c = 0; c < channels; c++)
        if (on < 0 || on == c) b[c][0] = 1.0f;
    return b;
}

// Runs in periods of 240 frames, as the mixer does.
template <class F>
Bufs run(F process, const Bufs& in) {
    Bufs out(in.size(), std::vector<float>(in[0].size()));
    const int n = (int)in[0].size();
    for (int at = 0; at < n; at += 240) {
        float* i[6] = {};
        float* o[6] = {};
        for (size_t c = 0; c < in.size(); c++) {
            i[c] = const_cast<float*>(in[c].data()) + at;
            o[c] = out[c].data() + at;
        }
        process(i, o, std::min(240, n - at));
    }
    return out;
}

void expect_close(const Bufs& got, const Bufs& want, const std::string& what) {
    for (size_t c = 0; c < want.size(); c++)
        for (size_t i = 0; i < want[c].size(); i++)
            if (std::fabs(got[c][i] - want[c][i]) > 1e-5f * std::max(1.0f, std::fabs(want[c][i]))) {
                ADD_FAILURE() << what << ": channel " << c << " frame " << i << " got " << got[c][i] << " want "
                              << want[c][i];
                return;
            }
}

// ---- delay ----

AudrenDelayParam delay_record(int channels, uint32_t delay_ms, double fb, double spread, double lowpass) {
    AudrenDelayParam p{};
    p.channels = (uint16_t)channels;
    p.channel_max = 6;
    p.sample_rate = 48000u * 16384u;
    p.delay_max = 20;
    p.delay = delay_ms;
    p.in_gain = 16384;
    p.feedback = (uint32_t)std::lround(fb * 16384);
    p.out_gain = 16384;
    p.dry_gain = 8192;
    p.spread = (uint32_t)std::lround(spread * 16384);
    p.lowpass = (uint32_t)std::lround(lowpass * 16384);
    p.status = 1;
    return p;
}

// The delay written out plainly: one ring per channel, the read one count behind the write.
Bufs reference_delay(const AudrenDelayParam& p, const Bufs& in) {
    const int cc = p.channels, n = (int)in[0].size();
    const int len = (int)std::max<uint32_t>(p.delay * (p.sample_rate / 16384000u), 1);
    std::vector<std::vector<float>> ring(cc, std::vector<float>(len));
    std::vector<float> hist(cc);
    const float fb = p.feedback / 16384.0f, s = p.spread / 16384.0f, lp = p.lowpass / 16384.0f * 0.95f;
    const int partners4[4][2] = {{1, 2}, {0, 3}, {0, 3}, {1, 2}};
    const int partners6[6][2] = {{2, 4}, {2, 5}, {0, 1}, {0, 0}, {0, 5}, {1, 4}};
    Bufs out(cc, std::vector<float>(n));
    for (int i = 0; i < n; i++) {
        const int slot = i % len;
        std::vector<float> y(cc);
        for (int c = 0; c < cc; c++) y[c] = ring[c][slot];
        for (int c = 0; c < cc; c++) {
            float f;
            if (cc == 1 || (cc == 6 && c == 3))
                f = fb * y[c];
            else if (cc == 2)
                f = (1 - s) * fb * 0.98f * y[c] + s * fb * 0.98f * y[1 - c];
            else {
                const int* w = cc == 4 ? partners4[c] : partners6[c];
                f = (1 - s) * fb * 0.98f * y[c] + s * fb * 0.98f / 2 * (y[w[0]] + y[w[1]]);
            }
            const float x = in[c][i] * 64;
            hist[c] = hist[c] * lp + (p.in_gain / 16384.0f * x + f) * (1 - lp);
            ring[c][slot] = hist[c];
            out[c][i] = (x * (p.dry_gain / 16384.0f) + y[c] * (p.out_gain / 16384.0f)) / 64;
        }
    }
    return out;
}

Bufs run_delay(const AudrenDelayParam& p, const Bufs& in) {
    EffectDsp* d = audio_effect_create(EFFECT_DELAY, (const uint8_t*)&p, 11);
    Bufs out = run([&](float** i, float** o, int n) { audio_effect_process(d, i, o, n); }, in);
    audio_effect_free(d);
    return out;
}

TEST(SnddspDelay, EqualsTheReference) {
    for (int cc : {1, 2, 4, 6}) {
        const AudrenDelayParam p = delay_record(cc, 3, 0.6, 0.4, 0.3);
        for (const Bufs& in : {impulse(cc, 1200), noise(cc, 1200, 7u + cc)})
            expect_close(run_delay(p, in), reference_delay(p, in), std::to_string(cc) + " channels");
    }
}

// Echoes at round(delay x k) frames, each the feedback times the one before; a delay of 0 is one
// frame; full feedback with 1 channel and on channel 3 of 6 (no cross-feed), 0.98 elsewhere.
TEST(SnddspDelay, EchoesAndFeedback) {
    struct Case {
        int channels, on;
        uint32_t ms;
        double spread;
        float per_echo;
    } cases[] = {{1, 0, 5, 0, 0.5f}, {1, 0, 0, 0, 0.5f}, {6, 3, 2, 1, 0.5f}, {6, 0, 2, 0, 0.5f * 0.98f}};
    for (const Case& c : cases) {
        AudrenDelayParam p = delay_record(c.channels, c.ms, 0.5, c.spread, 0);
        p.dry_gain = 0;
        const Bufs out = run_delay(p, impulse(c.channels, 1000, c.on));
        const int d = std::max(1u, c.ms * 48);
        float want = 1;
        for (int i = 0; i < 1000; i++) {
            const float w = i > 0 && i % d == 0 ? (i == d ? 1.0f : (want *= c.per_echo)) : 0.0f;
            ASSERT_NEAR(w, out[c.on][i], 1e-6f) << c.channels << " ch, " << c.ms << " ms, frame " << i;
        }
        for (int k = 0; k < c.channels; k++)
            if (k != c.on && c.spread == 1) {
                for (float v : out[k]) ASSERT_EQ(0.0f, v) << "channel 3 of 6 feeds no other channel";
            }
    }
}

// ---- compressor ----

AudrenCompressorParam compressor_record(int channels, float threshold, float ratio, bool makeup) {
    AudrenCompressorParam p{};
    p.channels = (uint16_t)channels;
    p.channel_max = 6;
    p.threshold = threshold;
    p.ratio = ratio;
    p.input_gain = 0.1f;
    p.attack = 0.2f;
    p.release = 0.05f;
    p.output_gain = 1.5f;
    p.makeup = makeup;
    p.status = 1;
    return p;
}

Bufs reference_compressor(const AudrenCompressorParam& p, const Bufs& in) {
    const int cc = p.channels, n = (int)in[0].size();
    const float T = p.threshold, R = p.ratio;
    const double mk = p.makeup ? (1.0 / R - 1.0) * T * 0.5 - 3.0 : 0.0;
    const float og = (float)std::pow(10.0, (p.output_gain + mk) / 20.0);
    float mean = 0, gain = 1, target = 1, alpha = p.attack;
    Bufs out(cc, std::vector<float>(n));
    for (int i = 0; i < n; i++) {
        float m = 0;
        for (int c = 0; c < cc; c++) m += in[c][i] * in[c][i];
        m /= (float)cc;
        mean += (m - mean) * p.input_gain;
        const float L = 10 * std::log10(std::max(mean, 1e-10f));
        float t = 1;
        if (L >= T + 1.5f)
            t = std::pow(10.0f, (L - T) * (1 / R - 1) / 20);
        else if (L >= T - 1.5f)
            t = std::pow(10.0f, (L - T + 1.5f) * (L - T + 1.5f) * (1 - 1 / R) / -6 / 20);
        if (target - t > 0.08f)
            alpha = p.attack, target = t;
        else if (target - t < -0.08f)
            alpha = p.release, target = t;
        else if (std::fabs(gain - t) < 0.001f)
            target = t;
        gain += (t - gain) * alpha;
        for (int c = 0; c < cc; c++) out[c][i] = gain * in[c][i] * og;
    }
    return out;
}

Bufs run_compressor(const AudrenCompressorParam& p, const Bufs& in, EffectDsp** keep = nullptr) {
    EffectDsp* d = audio_effect_create(EFFECT_COMPRESSOR, (const uint8_t*)&p, 11);
    Bufs out = run([&](float** i, float** o, int n) { audio_effect_process(d, i, o, n); }, in);
    if (keep)
        *keep = d;
    else
        audio_effect_free(d);
    return out;
}

// A step from quiet to loud and back (attack and release), and noise, with and without make-up.
TEST(SnddspCompressor, EqualsTheReference) {
    for (int cc : {1, 2, 4, 6})
        for (bool makeup : {false, true}) {
            const AudrenCompressorParam p = compressor_record(cc, -20, 4, makeup);
            Bufs step(cc, std::vector<float>(1440, 0.01f));
            for (auto& ch : step)
                for (int i = 480; i < 960; i++) ch[i] = 0.8f;
            for (const Bufs& in : {step, noise(cc, 960, 3u + cc)})
                expect_close(run_compressor(p, in), reference_compressor(p, in),
                             std::to_string(cc) + " channels, make-up " + std::to_string(makeup));
        }
}

// Constant inputs settle on the static curve: flat below the knee, the 3 dB knee at both edges,
// the ratio line above.
TEST(SnddspCompressor, SettlesOnTheStaticCurve) {
    const float T = -20, R = 4;
    for (double level : {-30.0, -21.5, -20.0, -18.5, -6.0}) {
        AudrenCompressorParam p = compressor_record(1, T, R, false);
        p.output_gain = 0;
        const float a = (float)std::pow(10.0, level / 20);
        const Bufs out = run_compressor(p, Bufs(1, std::vector<float>(4800, a)));
        const double L = 10 * std::log10((double)a * a);
        double db = 0;
        if (L >= T + 1.5)
            db = (L - T) * (1 / R - 1);
        else if (L >= T - 1.5)
            db = (L - T + 1.5) * (L - T + 1.5) * (1 - 1 / R) / -6;
        EXPECT_NEAR(std::pow(10.0, db / 20), out[0].back() / a, 1e-3) << level << " dB";
    }
}

TEST(SnddspCompressor, Statistics) {
    AudrenCompressorParam p = compressor_record(2, -20, 4, false);
    Bufs in(2, std::vector<float>(480, 0.5f));
    in[1].back() = -0.25f;
    EffectDsp* d = nullptr;
    run_compressor(p, in, &d);
    uint8_t raw[40];
    memset(raw, 0xEE, sizeof raw);
    audio_effect_statistics(d, raw, 31);
    for (uint8_t b : raw) ASSERT_EQ(0xEE, b) << "31 bytes write nothing";
    audio_effect_statistics(d, raw, 40);
    float s[8];
    memcpy(s, raw, sizeof s);
    EXPECT_FLOAT_EQ(0.25f, s[0]) << "largest mean square";
    EXPECT_LT(s[1], 1.0f) << "smallest applied gain";
    EXPECT_EQ(0.5f, s[2]);
    EXPECT_EQ(0.25f, s[3]);
    EXPECT_EQ(0xEE, raw[32]);
    // A reset clears them at the next period's start.
    p.reset_statistics = 1;
    p.status = 2;
    audio_effect_update(d, (const uint8_t*)&p);
    float z[1] = {0};
    float* io[6] = {z, z};
    audio_effect_process(d, io, io, 0);
    audio_effect_statistics(d, raw, 32);
    memcpy(s, raw, sizeof s);
    EXPECT_EQ(0.0f, s[0]);
    EXPECT_EQ(1.0f, s[1]);
    EXPECT_EQ(0.0f, s[2]);
    audio_effect_free(d);
    // A delay writes none.
    const AudrenDelayParam dp = delay_record(1, 1, 0, 0, 0);
    d = audio_effect_create(EFFECT_DELAY, (const uint8_t*)&dp, 11);
    memset(raw, 0xEE, sizeof raw);
    audio_effect_statistics(d, raw, 40);
    EXPECT_EQ(0xEE, raw[0]);
    audio_effect_free(d);
}

// ---- I3DL2 reverb ----

Reverb3dParam i3dl2_record(int channels, float density) {
    Reverb3dParam p{};
    p.channels = (uint16_t)channels;
    p.channel_max = 6;
    p.sample_rate = 48000;
    p.room_hf = -300;
    p.hf_reference = 5000;
    p.decay_time = 1.2f;
    p.hf_decay_ratio = 0.8f;
    p.room_gain = -200;
    p.reflections_gain = -400;
    p.reverb_gain = -100;
    p.diffusion = 80;
    p.reflection_delay = 0.01f;
    p.reverb_delay = 0.02f;
    p.density = density;
    p.dry_gain = 0.5f;
    return p;
}

Bufs run_i3dl2(ReverbObject* o, const Bufs& in) {
    return run([&](float** i, float** out, int n) { audio_reverb_process(o, i, out, n); }, in);
}

// Gains at or above 0 mB are exactly 1; a 0.4 s pair of delays is taken; hf_reference of 0 or far
// above half the rate leaves the damping finite; room_hf at -10600 mB leaves only the dry signal.
TEST(SnddspI3dl2, EdgesAndMends) {
    Reverb3dParam p = i3dl2_record(2, 100);
    p.room_gain = 0;
    p.reflections_gain = 300;
    p.reverb_gain = 0;
    p.reflection_delay = 0.2f;
    p.reverb_delay = 0.2f;
    ReverbObject* o = audio_reverb_create(&p);
    EXPECT_EQ(1.0f, o->early_gain);
    EXPECT_EQ(1.0f, o->late_gain);
    for (float hf : {0.0f, 1e6f}) {
        p.hf_reference = hf;
        audio_reverb_update(o, &p);
        for (int i = 0; i < 4; i++)
            EXPECT_TRUE(std::isfinite(o->direct[i]) && std::isfinite(o->current[i]) && std::isfinite(o->output[i]))
                << "hf_reference " << hf;
        const Bufs out = run_i3dl2(o, noise(2, 480, 5));
        for (const auto& ch : out)
            for (float v : ch) ASSERT_TRUE(std::isfinite(v)) << "hf_reference " << hf;
    }
    audio_reverb_free(o);
    p = i3dl2_record(2, 50);
    o = audio_reverb_create(&p);
    p.room_hf = -10600;
    audio_reverb_update(o, &p);
    const Bufs in = noise(2, 48000 / 2, 9);
    const Bufs out = run_i3dl2(o, in);
    for (int c = 0; c < 2; c++)
        for (size_t i = 0; i < in[c].size(); i++) ASSERT_EQ(0.5f * in[c][i], out[c][i]) << c << " " << i;
    audio_reverb_free(o);
}

TEST(SnddspDeathTest, Refusals) {
    struct Case {
        const char* what;
        std::function<void()> f;
        const char* message;
    };
    auto delay = [](auto edit) {
        return [=] {
            AudrenDelayParam p = delay_record(2, 5, 0.5, 0, 0);
            edit(p);
            audio_effect_create(EFFECT_DELAY, (const uint8_t*)&p, 11);
        };
    };
    auto reverb = [](auto edit) {
        return [=] {
            AudrenReverbParam p{};
            p.channels = 2;
            p.channel_max = 6;
            p.sample_rate = 48 << 14;
            p.decay = p.hf_decay = 16384;
            edit(p);
            audio_effect_create(EFFECT_REVERB, (const uint8_t*)&p, 11);
        };
    };
    auto comp = [](auto edit) {
        return [=] {
            AudrenCompressorParam p = compressor_record(2, -20, 4, false);
            edit(p);
            audio_effect_create(EFFECT_COMPRESSOR, (const uint8_t*)&p, 11);
        };
    };
    auto i3dl2 = [](auto edit) {
        return [=] {
            Reverb3dParam p = i3dl2_record(2, 50);
            edit(p);
            audio_reverb_create(&p);
        };
    };
    auto reset = [](uint32_t type, auto a, auto b) {
        return [=] {
            EffectDsp* d = audio_effect_create(type, (const uint8_t*)&a, 11);
            audio_effect_update(d, (const uint8_t*)&b);
        };
    };
    const float inf = INFINITY, nan = NAN;
    AudrenReverbParam rv{};
    rv.channels = 2, rv.channel_max = 6, rv.sample_rate = 48 << 14, rv.decay = rv.hf_decay = 16384;
    AudrenReverbParam rv4 = rv;
    rv4.channels = 4;
    const Case cases[] = {
        {"type 6", [] { uint8_t w[160] = {}; audio_effect_create(6, w, 11); }, "audio effect DSP type"},
        {"delay of 3 channels", delay([](AudrenDelayParam& p) { p.channels = 3; }), "audio delay parameters"},
        {"delay above channel_max", delay([](AudrenDelayParam& p) { p.channel_max = 1; }), "audio delay parameters"},
        {"delay at 999 Hz", delay([](AudrenDelayParam& p) { p.sample_rate = 999u * 16384u; }), "audio delay parameters"},
        {"delay at 193 kHz", delay([](AudrenDelayParam& p) { p.sample_rate = 193000u * 16384u; }), "audio delay parameters"},
        {"delay_max 20001", delay([](AudrenDelayParam& p) { p.delay_max = 20001; }), "audio delay parameters"},
        {"delay above delay_max", delay([](AudrenDelayParam& p) { p.delay = 21; }), "audio delay parameters"},
        {"delay at a new rate", reset(EFFECT_DELAY, delay_record(1, 5, 0, 0, 0), [] {
             AudrenDelayParam p = delay_record(1, 5, 0, 0, 0);
             p.sample_rate = 32000u * 16384u;
             return p;
         }()), "audio delay requires reset"},
        {"reverb of 0 channels", reverb([](AudrenReverbParam& p) { p.channels = 0; }), "audio standard reverb parameters"},
        {"reverb at 193 kHz", reverb([](AudrenReverbParam& p) { p.sample_rate = 193 << 14; }), "audio standard reverb parameters"},
        {"reverb early mode 5", reverb([](AudrenReverbParam& p) { p.early_mode = 5; }), "audio standard reverb parameters"},
        {"reverb late mode -1", reverb([](AudrenReverbParam& p) { p.late_mode = -1; }), "audio standard reverb parameters"},
        {"reverb decay 0", reverb([](AudrenReverbParam& p) { p.decay = 0; }), "audio standard reverb parameters"},
        {"reverb pre-delay -1", reverb([](AudrenReverbParam& p) { p.pre_delay = -1; }), "audio standard reverb parameters"},
        {"reverb channels change", reset(EFFECT_REVERB, rv, rv4), "audio reverb requires reset"},
        {"compressor NaN threshold", comp([=](AudrenCompressorParam& p) { p.threshold = nan; }), "audio compressor parameters"},
        {"compressor ratio 0", comp([](AudrenCompressorParam& p) { p.ratio = 0; }), "audio compressor parameters"},
        {"compressor ratio inf", comp([=](AudrenCompressorParam& p) { p.ratio = inf; }), "audio compressor parameters"},
        {"compressor attack 1.5", comp([](AudrenCompressorParam& p) { p.attack = 1.5f; }), "audio compressor parameters"},
        {"compressor output inf", comp([=](AudrenCompressorParam& p) { p.output_gain = inf; }), "audio compressor parameters"},
        {"compressor channels change", reset(EFFECT_COMPRESSOR, compressor_record(1, 0, 2, false), compressor_record(2, 0, 2, false)),
         "audio compressor requires reset"},
        {"I3DL2 of 3 channels", i3dl2([](Reverb3dParam& p) { p.channels = 3; }), "invalid reverb3d parameters"},
        {"I3DL2 at 999 Hz", i3dl2([](Reverb3dParam& p) { p.sample_rate = 999; }), "invalid reverb3d parameters"},
        {"I3DL2 decay 0", i3dl2([](Reverb3dParam& p) { p.decay_time = 0; }), "invalid reverb3d parameters"},
        {"I3DL2 density 101", i3dl2([](Reverb3dParam& p) { p.density = 101; }), "invalid reverb3d parameters"},
        {"I3DL2 delays 0.40001 s", i3dl2([](Reverb3dParam& p) { p.reflection_delay = 0.2f, p.reverb_delay = 0.20001f; }),
         "invalid reverb3d parameters"},
        {"I3DL2 NaN room_hf", i3dl2([=](Reverb3dParam& p) { p.room_hf = nan; }), "invalid reverb3d parameters"},
        {"I3DL2 infinite dry gain", i3dl2([=](Reverb3dParam& p) { p.dry_gain = inf; }), "invalid reverb3d parameters"},
    };
    for (const Case& c : cases) EXPECT_DEATH(c.f(), std::string("FATAL: ") + c.message) << c.what;
}

}  // namespace

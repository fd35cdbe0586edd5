// The delay, reverb, compressor and I3DL2 reverb objects, made directly (no renderer): each is
// compared sample by sample with a plain reference written here, beside physical checks (echo
// times and levels, the compressor's static curve) and the refusals of their parameters.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "audio/audio_effects.h"
#include "audio/audio_reverb.h"
#include "audio/audren.h"
#include "snddsp_reference.h"

namespace {

using dsp_ref::Bufs;
using dsp_ref::reference_delay;
using dsp_ref::reference_i3dl2;

// One generator fills the channels in turn, so they carry different samples and a swapped channel
// shows up in a comparison. The seed is fixed by the caller, so a failing case can be run again on
// the same input.
Bufs noise(int channels, int frames, unsigned seed) {
    std::mt19937 g(seed);
    std::uniform_real_distribution<float> u(-0.5f, 0.5f);
    Bufs b(channels, std::vector<float>(frames));
    for (auto& c : b)
        for (float& v : c) v = u(g);
    return b;
}

// With `on` left at -1 each channel starts with a 1; otherwise only channel `on` does, which lets
// a test see what leaks into the others.
Bufs impulse(int channels, int frames, int on = -1) {
    Bufs b(channels, std::vector<float>(frames));
    for (int c = 0; c < channels; c++)
        if (on < 0 || on == c) b[c][0] = 1.0f;
    return b;
}

// Runs in periods of 240 frames, as the mixer does.
template <class F>
Bufs run(F process, const Bufs& in) {
    // The output starts at zero, which matters for a processor that adds to its buffer instead of
    // setting it, as the I3DL2 centre channel does.
    Bufs out(in.size(), std::vector<float>(in[0].size()));
    const int n = (int)in[0].size();
    for (int at = 0; at < n; at += 240) {
        // Six slots are the most the processors here are given; slots past the input's channel
        // count stay null, so `in` must not hold more than six channels.
        float* i[6] = {};
        float* o[6] = {};
        for (size_t c = 0; c < in.size(); c++) {
            // The cast only fits the processors' non-const signature. The same input is also
            // handed to the reference, so it has to come through a run unchanged.
            i[c] = const_cast<float*>(in[c].data()) + at;
            o[c] = out[c].data() + at;
        }
        // The last period may be short: 1000 frames run as four periods of 240 and one of 40.
        process(i, o, std::min(240, n - at));
    }
    return out;
}

// The tolerance is 1e-5 absolute for wanted values up to 1 in size and relative above that, so a
// wanted 20 allows 2e-4. The loops follow the shape of `want`, so `got` must be at least as large.
void expect_close(const Bufs& got, const Bufs& want, const std::string& what) {
    for (size_t c = 0; c < want.size(); c++)
        for (size_t i = 0; i < want[c].size(); i++)
            if (std::fabs(got[c][i] - want[c][i]) > 1e-5f * std::max(1.0f, std::fabs(want[c][i]))) {
                ADD_FAILURE() << what << ": channel " << c << " frame " << i << " got " << got[c][i] << " want "
                              << want[c][i];
                // Stopping at the first mismatch keeps one wrong coefficient from reporting
                // thousands of frames. The failure is not fatal, so the caller goes on to its next
                // case.
                return;
            }
}

// ---- delay ----

AudrenDelayParam delay_record(int channels, uint32_t delay_ms, double fb, double spread, double lowpass) {
    // Gains and the rate are fixed point with 14 fraction bits: 16384 is 1.0 and the dry gain of
    // 8192 is 0.5. The rate is in Hz here, and 48000 x 16384 = 786432000 still fits 32 bits.
    AudrenDelayParam p{};
    p.channels = (uint16_t)channels;
    p.channel_max = 6;
    p.sample_rate = 48000u * 16384u;
    // `delay` may not exceed this value: the refusals below edit `delay` to 21 and expect the
    // record to be turned down.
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

// A new object is made for each run, so no echo of an earlier input is left in its lines when the
// comparison starts.
Bufs run_delay(const AudrenDelayParam& p, const Bufs& in) {
    EffectDsp* d = audio_effect_create(EFFECT_DELAY, (const uint8_t*)&p, 11);
    Bufs out = run([&](float** i, float** o, int n) { audio_effect_process(d, i, o, n); }, in);
    audio_effect_free(d);
    return out;
}

TEST(SnddspDelay, EqualsTheReference) {
    for (int cc : {1, 2, 4, 6}) {
        // 3 ms is 144 frames at 48 kHz, so the 1200 frames hold eight passes round the line,
        // enough for errors in feedback, spread or low-pass to build up.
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
        // Without the dry signal, frame 0 must be silent and the echoes stand alone.
        p.dry_gain = 0;
        const Bufs out = run_delay(p, impulse(c.channels, 1000, c.on));
        // 5 ms gives 240 frames and 2 ms gives 96, while 0 ms becomes 1, so that case has an echo
        // in each frame from frame 1 on.
        const int d = std::max(1u, c.ms * 48);
        float want = 1;
        for (int i = 0; i < 1000; i++) {
            // The first echo has not yet been through the feedback, so it is 1, and `want` shrinks
            // only from the second on. With 240 frames and 0.5 the echoes are 1 at 240, 0.5 at
            // 480, 0.25 at 720 and 0.125 at 960.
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
    // Threshold and output gain are in dB. `input_gain`, `attack` and `release` are the fractions
    // of the remaining distance covered in each frame, as the reference below applies them.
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

// One gain is worked out per frame from the mean square over the channels and applied to them
// alike, so the balance between channels is kept. The level is smoothed first, then turned into a
// static gain, which is smoothed again by the attack or release rate.
Bufs reference_compressor(const AudrenCompressorParam& p, const Bufs& in) {
    const int cc = p.channels, n = (int)in[0].size();
    const float T = p.threshold, R = p.ratio;
    // For a threshold of -20 and a ratio of 4 this is (0.25 - 1) x -20 x 0.5 - 3 = 4.5 dB; with
    // the 1.5 dB output gain it makes 6 dB, a factor of about 2.
    const double mk = p.makeup ? (1.0 / R - 1.0) * T * 0.5 - 3.0 : 0.0;
    const float og = (float)std::pow(10.0, (p.output_gain + mk) / 20.0);
    float mean = 0, gain = 1, target = 1, alpha = p.attack;
    Bufs out(cc, std::vector<float>(n));
    for (int i = 0; i < n; i++) {
        float m = 0;
        for (int c = 0; c < cc; c++) m += in[c][i] * in[c][i];
        m /= (float)cc;
        mean += (m - mean) * p.input_gain;
        // The floor of 1e-10 puts silence at -100 dB instead of taking the logarithm of 0.
        const float L = 10 * std::log10(std::max(mean, 1e-10f));
        float t = 1;
        // The line and the knee meet at T + 1.5: with ratio 4 the line gives 1.5 x -0.75 = -1.125
        // dB and the knee gives 9 x 0.75 / -6 = -1.125 dB. At T - 1.5 the knee reaches 0 dB, so
        // the curve has no jump.
        if (L >= T + 1.5f)
            t = std::pow(10.0f, (L - T) * (1 / R - 1) / 20);
        else if (L >= T - 1.5f)
            t = std::pow(10.0f, (L - T + 1.5f) * (L - T + 1.5f) * (1 - 1 / R) / -6 / 20);
        // `target` is a remembered gain used only to choose the rate. A wanted gain more than 0.08
        // below it switches to attack, more than 0.08 above it to release; smaller moves keep the
        // rate in use. Once the gain has settled within 0.001, `target` is moved up to date
        // without touching the rate.
        if (target - t > 0.08f)
            alpha = p.attack, target = t;
        else if (target - t < -0.08f)
            alpha = p.release, target = t;
        else if (std::fabs(gain - t) < 0.001f)
            target = t;
        // The gain moves toward this frame's `t`, not toward `target`, so small changes are
        // followed too.
        gain += (t - gain) * alpha;
        for (int c = 0; c < cc; c++) out[c][i] = gain * in[c][i] * og;
    }
    return out;
}

// If `keep` is given, the object goes to the caller with its state after the run, and the caller
// must free it; otherwise it is freed here.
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
            // 0.01 is -40 dB and 0.8 is about -2 dB, so the step crosses the whole knee at -20 dB
            // in both directions, with 480 frames for each part.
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
        // With no output gain and no make-up, output over input is the compressor's own gain.
        p.output_gain = 0;
        const float a = (float)std::pow(10.0, level / 20);
        // Even the slower rate of 0.05 leaves nothing measurable of the starting gain after 4800
        // frames, so the last sample stands for the settled state.
        const Bufs out = run_compressor(p, Bufs(1, std::vector<float>(4800, a)));
        const double L = 10 * std::log10((double)a * a);
        double db = 0;
        // At -6 dB the line gives 14 x -0.75 = -10.5 dB, a gain of about 0.299; at the threshold
        // itself the knee gives -0.28 dB, about 0.968.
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
    // Only the last sample of channel 1 differs, in sign and size, so the 0.25 expected for it
    // below shows that the last magnitude is reported and not the peak, which would be 0.5.
    in[1].back() = -0.25f;
    EffectDsp* d = nullptr;
    run_compressor(p, in, &d);
    uint8_t raw[40];
    // The filler byte shows which bytes a call has written: none when 31 bytes are offered, and
    // exactly the eight floats, 32 bytes, when 40 are.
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
    // Input and output share one float, and the other channel pointers stay null. That is enough
    // because the call below has zero frames: it starts a period, which applies the reset, without
    // touching a sample.
    float* io[6] = {z, z};
    audio_effect_process(d, io, io, 0);
    audio_effect_statistics(d, raw, 32);
    memcpy(s, raw, sizeof s);
    EXPECT_EQ(0.0f, s[0]);
    // The smallest gain is cleared to 1, meaning no reduction; a cleared 0 could never be undercut
    // by a later gain.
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
    // Unlike the delay and the standard reverb, this record holds plain numbers: the rate in Hz,
    // the delays in seconds and the room, reflection and reverb gains in mB, hundredths of a dB.
    // The dry gain is a linear factor.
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

// The object belongs to the caller, so its lines and filters carry over from one run to the next.
Bufs run_i3dl2(ReverbObject* o, const Bufs& in) {
    return run([&](float** i, float** out, int n) { audio_reverb_process(o, i, out, n); }, in);
}

// Densities 0, 50 and 100 at each channel count, on an impulse and on noise.
TEST(SnddspI3dl2, EqualsTheReference) {
    for (int cc : {1, 2, 4, 6})
        for (float density : {0.0f, 50.0f, 100.0f}) {
            const Reverb3dParam p = i3dl2_record(cc, density);
            for (const Bufs& in : {impulse(cc, 4800), noise(cc, 2400, 21u + cc)}) {
                // Each input gets a new object, because the tail of the impulse would otherwise
                // sound into the noise while the reference starts from silence.
                ReverbObject* o = audio_reverb_create(&p);
                const Bufs got = run_i3dl2(o, in);
                audio_reverb_free(o);
                expect_close(got, reference_i3dl2(p, in), std::to_string(cc) + " ch, density " + std::to_string(density));
            }
        }
}

// Gains at or above 0 mB are exactly 1; a 0.4 s pair of delays is taken; hf_reference of 0 or far
// above half the rate leaves the damping finite; room_hf at -10600 mB leaves only the dry signal.
TEST(SnddspI3dl2, EdgesAndMends) {
    Reverb3dParam p = i3dl2_record(2, 100);
    p.room_gain = 0;
    // 300 mB would be a gain above 1, so it shows the upper limit; the other two gains sit on it.
    p.reflections_gain = 300;
    p.reverb_gain = 0;
    // The sum of 0.4 s is the longest that is taken: the refusals below turn down 0.2 + 0.20001.
    p.reflection_delay = 0.2f;
    p.reverb_delay = 0.2f;
    ReverbObject* o = audio_reverb_create(&p);
    EXPECT_EQ(1.0f, o->early_gain);
    EXPECT_EQ(1.0f, o->late_gain);
    for (float hf : {0.0f, 1e6f}) {
        p.hf_reference = hf;
        // The update works on the live object, so the second round runs with the new damping on
        // signal left in the lines by the first.
        audio_reverb_update(o, &p);
        for (int i = 0; i < 4; i++)
            EXPECT_TRUE(std::isfinite(o->direct[i]) && std::isfinite(o->current[i]) && std::isfinite(o->output[i]))
                << "hf_reference " << hf;
        // Finite coefficients alone do not show that the filters stay finite, so noise is run
        // through them as well.
        const Bufs out = run_i3dl2(o, noise(2, 480, 5));
        for (const auto& ch : out)
            for (float v : ch) ASSERT_TRUE(std::isfinite(v)) << "hf_reference " << hf;
    }
    audio_reverb_free(o);
    p = i3dl2_record(2, 50);
    // The object is made with an audible room and only then updated, so the test covers the change
    // of coefficients as well as their final value.
    o = audio_reverb_create(&p);
    p.room_hf = -10600;
    audio_reverb_update(o, &p);
    const Bufs in = noise(2, 48000 / 2, 9);
    const Bufs out = run_i3dl2(o, in);
    // The comparison is exact: any wet remainder, however small, would change some of these
    // products.
    for (int c = 0; c < 2; c++)
        for (size_t i = 0; i < in[c].size(); i++) ASSERT_EQ(0.5f * in[c][i], out[c][i]) << c << " " << i;
    audio_reverb_free(o);
}

// ---- reverb ----

AudrenReverbParam reverb_record(int channels, int early, int late) {
    // The rate is in kHz with 14 fraction bits, where the delay record has Hz, and the pre-delay
    // is in ms. Gains are again parts of 16384, so 12000 is about 0.73.
    AudrenReverbParam p{};
    p.channels = (uint16_t)channels;
    p.channel_max = 6;
    p.sample_rate = 48 << 14;
    p.early_mode = early;
    p.late_mode = late;
    p.early_gain = 12000;
    p.pre_delay = 20 << 14;
    p.late_gain = 13000;
    p.decay = 24576;  // 1.5 s
    p.hf_decay = 9000;
    p.coloration = 4000;
    p.reverb_gain = 10000;
    p.out_gain = 16384;
    p.dry_gain = 6000;
    p.status = 1;
    return p;
}

// The reverb written out plainly, its coefficients worked out here too.
Bufs reference_reverb(const AudrenReverbParam& p, uint32_t revision, const Bufs& in) {
    // Lengths in ms of the four main lines and, in `AP`, of the all-pass lines behind them, one
    // row per late mode. `TAP` and `TAPG` are the times and gains of the ten early taps, one row
    // per early mode.
    const double MAIN[4][4] = {{53.953247, 79.192566, 116.23877, 130.6153},
                               {53.953247, 79.192566, 116.23877, 170.6153},
                               {5, 10, 5, 10},
                               {47.03, 71, 103, 170}};
    const double AP[4][4] = {{7, 9, 13, 17}, {7, 9, 13, 17}, {1, 1, 1, 1}, {7, 7, 13, 9}};
    const double TAP[5][10] = {{0, 3.5, 2.8, 3.9, 2.7, 13.4, 7.9, 8.4, 9.9, 12.0},
                               {0, 11.8, 5.5, 11.2, 10.4, 38.1, 22.2, 29.6, 21.2, 24.8},
                               {0, 41.5, 20.5, 41.3, 0, 29.5, 33.8, 45.2, 46.8, 0},
                               {33.1, 43.3, 22.8, 37.9, 14.9, 35.3, 17.9, 34.2, 0, 43.3},
                               {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}};
    const double TAPG[5][10] = {{0.70, 0.68, 0.70, 0.68, 0.70, 0.68, 0.70, 0.68, 0.68, 0.68},
                                {0.70, 0.68, 0.70, 0.68, 0.70, 0.68, 0.70, 0.68, 0.68, 0.68},
                                {0.68, 0.68, 0.5, 0.70, 0.70, 0.68, 0.5, 0.68, 0.68, 0.70},
                                {0.68, 0, 0.93, 0.92, 0.87, 0.86, 0.94, 0.81, 0.80, 0.77},
                                {0.76, 0.65, 0, 0, 0, 0, 0, 0, 0, 0}};
    // Time in ms, one per early mode, at which the early line feeds the late network; the
    // pre-delay is added to it.
    const double LATE[5] = {12.5, 40, 50, 50, 0};
    // The output channel of each early tap, indexed by the channel count itself, so rows 0, 3 and
    // 5 are only placeholders. With 6 channels taps 4 and 5 go to the centre, channel 4.
    const int TO[7][10] = {{}, {0}, {0, 0, 1, 1, 0, 1, 0, 0, 1, 1}, {}, {0, 0, 1, 1, 0, 1, 2, 2, 3, 3}, {},
                           {0, 0, 1, 1, 4, 4, 2, 2, 3, 3}};
    const int cc = p.channels, n = (int)in[0].size(), e = p.early_mode, l = p.late_mode;
    // Frames per millisecond: 48 at 48 kHz. The lengths in ms are multiplied by it.
    const int k = p.sample_rate >> 14;
    const double pre = p.pre_delay / 16384.0;
    // At 48 kHz this is 7200 frames below revision 3 and 16800 from 3.
    const int N = (int)std::nearbyint((revision < 3 ? 150 : 350) * k);
    std::vector<float> early(N + 1), centre(5 * k);
    int w = 0, cw = 0;
    int et[10];
    float eg[10];
    for (int j = 0; j < 10; j++) {
        // The extra 1 is there because the taps are read before the frame's own mix is written: a
        // tap of 0 ms reads the frame before. With a 20 ms pre-delay, 11.8 ms becomes 1526 + 1
        // frames.
        et[j] = std::min((int)std::nearbyint((TAP[e][j] + pre) * k), N) + 1;
        eg[j] = (float)(TAPG[e][j] * p.early_gain / 16384.0);
        if (cc == 2 && (j == 4 || j == 5)) eg[j] *= 0.5f;
    }
    const int pt = std::min((int)std::nearbyint((LATE[e] + pre) * k), N);
    const float dr = (float)((1 - p.coloration / 16384.0) * 0.6);
    std::vector<float> main[4], ap[4];
    int mc[4], ac[4], mw[4] = {}, aw[4] = {};
    float direct[4], prev[4], hist[4] = {};
    const double c = std::cos(1280.0 / k * M_PI / 180), h = p.hf_decay / 16384.0;
    for (int i = 0; i < 4; i++) {
        mc[i] = (int)std::nearbyint(MAIN[l][i] * k);
        ac[i] = (int)std::nearbyint(AP[l][i] * k);
        main[i].assign(mc[i], 0);
        ap[i].assign(ac[i], 0);
        const double x = -3.0 * (mc[i] + ac[i]) / (p.decay / 16384.0 * k);
        double a = 0;
        if (h < 0.995) {
            // `pp` is the extra power loss per trip at the angle whose cosine is `c`, since high
            // frequencies decay in `h` times the decay time. From `h` of 0.995 up there is no
            // low-pass.
            const double y = x / 10 * (2 * (1 / h - 1) / 100);
            const double pp = y >= 0 ? 1 : y <= -5.3 ? 0 : std::pow(10, y), b = 1 - pp, q = 2 - 2 * pp * c;
            // `a` is the smaller root of b a^2 - q a + b = 0, which makes (1 - a)^2 / (1 - 2ac +
            // a^2) equal to `pp`. That root gives the stable pole. With `b` at 0 nothing is lost
            // and the division must be left out.
            if (b != 0) a = (q - std::sqrt(q * q - 4 * b * b)) / (2 * b);
        }
        const double g = x >= 0 ? 1 : x / 1000 <= -5.3 ? 0 : std::pow(10, x / 1000);
        // The factor 1 - a gives the low-pass unit gain at 0 Hz, so `g` alone sets the decay
        // there. The 0.7071 offsets the feedback mix below, whose orthogonal rows of two +-1 terms
        // raise the level by the square root of 2.
        direct[i] = (float)((1 - a) * g * 0.7071);
        prev[i] = (float)a;
    }
    Bufs out(cc, std::vector<float>(n));
    for (int f = 0; f < n; f++) {
        float E[6] = {}, x[6];
        // The factor 64 is divided out again at the output. Since the network is linear, it
        // changes no result beyond rounding.
        for (int ch = 0; ch < cc; ch++) x[ch] = in[ch][f] * 64;
        for (int j = 0; j < 10; j++) {
            const float v = early[((w - et[j]) % N + N) % N] * eg[j];
            E[TO[cc][j]] += v;
            // Channel 5 gathers the ten taps on top of their own channels and is then scaled to a
            // fifth.
            if (cc == 6) E[5] += v;
        }
        if (cc == 6) E[5] *= 0.2f;
        float sum = 0;
        for (int ch = 0; ch < cc; ch++) sum += x[ch] * (p.reverb_gain / 16384.0f);
        // The early line holds one mix of the input channels. It is written after the early taps
        // are read but before the late feed is, so the two reads count from different positions.
        early[w] = sum;
        w = (w + 1) % N;
        const int d = pt < N ? pt : N - 1;
        // `w` has already moved on, so a late time of 1560 frames reads the sample 1558 frames
        // older than the one just written.
        const float li = p.late_gain / 16384.0f * early[((w - d + 1) % N + N) % N];
        float r[4], o[4];
        for (int i = 0; i < 4; i++) {
            // The four line ends are damped before any is mixed, because each new line input below
            // takes two of them.
            r[i] = direct[i] * main[i][mw[i]] + hist[i] * prev[i];
            hist[i] = r[i];
        }
        const float u[4] = {r[1] + r[2] + li, -r[0] - r[3] + li, r[0] - r[3] + li, r[1] - r[2] + li};
        for (int i = 0; i < 4; i++) {
            // An all-pass: the stored value is the input less `dr` times the old one, and the
            // output adds `dr` times the stored value back. It thickens the echoes without
            // colouring the level of a steady tone.
            const float t = ap[i][aw[i]];
            const float v = u[i] - dr * t;
            ap[i][aw[i]] = v;
            aw[i] = (aw[i] + 1) % ac[i];
            o[i] = v * dr + t;
            // The slot just read is overwritten, so the value returns after exactly `mc[i]`
            // frames.
            main[i][mw[i]] = o[i];
            mw[i] = (mw[i] + 1) % mc[i];
        }
        if (cc == 1)
            E[0] += o[0] + o[1] + o[2] + o[3];
        else if (cc == 2)
            E[0] += o[0] + o[2], E[1] += o[1] + o[3];
        else
            for (int i = 0; i < 4; i++) E[i] += o[i];
        if (cc == 6) {
            E[4] += centre[cw];
            centre[cw] = (o[2] - o[3]) * 0.5f;
            cw = (cw + 1) % (5 * k);
            E[5] += o[3];
        }
        for (int ch = 0; ch < cc; ch++)
            out[ch][f] = (p.out_gain / 16384.0f * E[ch] + p.dry_gain / 16384.0f * x[ch]) / 64;
    }
    return out;
}

// The revision is passed on at creation because it decides how long the early line may be.
Bufs run_reverb(const AudrenReverbParam& p, uint32_t revision, const Bufs& in) {
    EffectDsp* d = audio_effect_create(EFFECT_REVERB, (const uint8_t*)&p, revision);
    Bufs out = run([&](float** i, float** o, int n) { audio_effect_process(d, i, o, n); }, in);
    audio_effect_free(d);
    return out;
}

// Every early and late mode at each channel count, for half a second: long enough that the late
// network's lines have gone round many times and fed back into each other; a long pre-delay
// clamps to the 150 ms early line below revision 3 and to 350 ms from 3.
TEST(SnddspReverb, EqualsTheReference) {
    for (int cc : {1, 2, 4, 6})
        for (int e = 0; e < 5; e++)
            for (int l = 0; l < 4; l++) {
                const AudrenReverbParam p = reverb_record(cc, e, l);
                // The parity of the two modes picks the input, so neighbouring modes alternate
                // between noise and an impulse.
                const Bufs in = (e + l) % 2 ? impulse(cc, 24000) : noise(cc, 24000, 11u + e + l);
                const std::string what = std::to_string(cc) + " ch, modes " + std::to_string(e) + "/" + std::to_string(l);
                const Bufs got = run_reverb(p, 11, in);
                expect_close(got, reference_reverb(p, 11, in), what);
                // The late network still sounds in the second half (after an impulse, alone).
                float tail = 0;
                for (int i = 12000; i < 24000; i++) tail = std::max(tail, std::fabs(got[0][i]));
                EXPECT_GT(tail, 1e-4f) << what;
            }
    for (uint32_t rev : {2u, 3u}) {
        AudrenReverbParam p = reverb_record(2, 2, 1);
        // 300 ms is twice what the line holds at revision 2. At revision 3 the longest tap, 346.8
        // ms, still fits, and the late feed at 350 ms lands on the limit itself.
        p.pre_delay = 300 << 14;
        const Bufs in = impulse(2, 48 * 400);
        expect_close(run_reverb(p, rev, in), reference_reverb(p, rev, in), "revision " + std::to_string(rev));
    }
}

// Early mode 4 taps 1 sample behind; an update with status 2 changes no coefficient or line.
TEST(SnddspReverb, TapsAndUnchangedUpdates) {
    AudrenReverbParam p = reverb_record(2, 4, 0);
    p.pre_delay = 0;
    EffectDsp* d = audio_effect_create(EFFECT_REVERB, (const uint8_t*)&p, 11);
    EXPECT_EQ(1u, d->early_time[0]);
    EXPECT_EQ(1u, d->early_time[9]);
    run([&](float** i, float** o, int n) { audio_effect_process(d, i, o, n); }, noise(2, 480, 1));
    // The copy is taken after a run, so the comparison is with an object in use. It is a byte copy
    // and only for reading; just `d` is freed.
    EffectDsp before;
    memcpy(&before, d, sizeof before);
    // Both modes differ from the first record, so the delay times would change if this record were
    // taken over.
    AudrenReverbParam q = reverb_record(2, 1, 3);
    q.status = 2;
    audio_effect_update(d, (const uint8_t*)&q);
    EXPECT_EQ(0, memcmp(before.line, d->line, sizeof d->line));
    EXPECT_EQ(0, memcmp(before.direct, d->direct, sizeof d->direct));
    EXPECT_EQ(0, memcmp(before.early_time, d->early_time, sizeof d->early_time));
    EXPECT_EQ(before.decay_rate, d->decay_rate);
    audio_effect_free(d);
}

// A decay so long that the low-pass pole comes out at 1 leaves the coefficients finite (in single
// precision its formula is 0/0 and the reverb turns to NaN for good).
TEST(SnddspReverb, LongDecayStaysFinite) {
    AudrenReverbParam p = reverb_record(2, 0, 1);
    p.decay = INT32_MAX;
    // 16000 / 16384 is 0.977, below the 0.995 at which the low-pass is left out, so the pole
    // formula is really used.
    p.hf_decay = 16000;
    EffectDsp* d = audio_effect_create(EFFECT_REVERB, (const uint8_t*)&p, 11);
    for (int i = 0; i < 4; i++) EXPECT_TRUE(std::isfinite(d->direct[i]) && std::isfinite(d->previous[i])) << i;
    const Bufs out = run([&](float** i, float** o, int n) { audio_effect_process(d, i, o, n); }, noise(2, 480, 2));
    for (const auto& ch : out)
        for (float v : ch) ASSERT_TRUE(std::isfinite(v));
    audio_effect_free(d);
}

// Decay time of an impulse response by Schroeder's backward integration: the -5 to -25 dB slope,
// extended to 60 dB.
double t60(const std::vector<float>& ir, double rate) {
    std::vector<double> e(ir.size() + 1);
    // `e[i]` becomes the energy from frame `i` to the end. Summed backward it can only fall as `i`
    // grows, so each level is crossed once even though the response itself swings.
    for (size_t i = ir.size(); i-- > 0;) e[i] = e[i + 1] + (double)ir[i] * ir[i];
    size_t a = 0, b = 0;
    for (size_t i = 0; i < ir.size(); i++) {
        const double db = 10 * std::log10(e[i] / e[0]);
        if (!a && db <= -5) a = i;
        if (db <= -25) {
            b = i;
            break;
        }
    }
    // The 20 dB between the two marks are a third of 60. A decay of 0.5 s at 48 kHz passes -5 dB
    // at frame 2000 and -25 dB at 10000, and 8000 / 48000 x 3 = 0.5. A response that never falls
    // to -25 dB gives 0.
    return b > a ? (double)(b - a) / rate * 3 : 0;
}

TEST(SnddspReverb, DecayTimes) {
    for (double decay : {0.5, 1.5}) {
        AudrenReverbParam p = reverb_record(1, 0, 1);
        p.decay = (int32_t)(decay * 16384);
        // A ratio of 1 takes the low-pass out, and the zero dry and early gains leave only the
        // late network, so one decay rate governs the whole response.
        p.hf_decay = 16384;
        p.dry_gain = 0;
        p.early_gain = 0;
        // The response is 1.6 times the decay time long, so cutting it off there hardly bends the
        // slope down to -25 dB.
        const Bufs out = run_reverb(p, 11, impulse(1, (int)(48000 * decay * 1.6)));
        EXPECT_NEAR(decay, t60(out[0], 48000), decay * 0.2) << "reverb";
        Reverb3dParam q = i3dl2_record(1, 100);
        q.decay_time = (float)decay;
        q.hf_decay_ratio = 1;
        q.dry_gain = 0;
        // The same isolation for the I3DL2 reverb: reflections at -100 dB, no dry signal and no
        // extra loss at high frequencies.
        q.reflections_gain = -10000;
        q.room_hf = 0;
        ReverbObject* o = audio_reverb_create(&q);
        const Bufs ir = run_i3dl2(o, impulse(1, (int)(48000 * decay * 1.6)));
        audio_reverb_free(o);
        EXPECT_NEAR(decay, t60(ir[0], 48000), decay * 0.2) << "I3DL2";
    }
}

// With 6 channels the centre channel 4 is added to what its output buffer holds; the others are set.
TEST(SnddspI3dl2, CentreAddsToItsBuffer) {
    Reverb3dParam p = i3dl2_record(6, 50);
    p.room_gain = -10600;  // no wet signal
    ReverbObject* o = audio_reverb_create(&p);
    // The outputs start at 1 so that adding and setting differ: the dry part is 0.2 x 0.5 = 0.1,
    // giving 1.1 in channel 4 and 0.1 elsewhere. `run` could not show this, as its buffers start
    // at 0.
    std::vector<float> in(6 * 240, 0.2f), out(6 * 240, 1.0f);
    float* i[6];
    float* q[6];
    for (int c = 0; c < 6; c++) i[c] = &in[c * 240], q[c] = &out[c * 240];
    audio_reverb_process(o, i, q, 240);
    audio_reverb_free(o);
    for (int c = 0; c < 6; c++)
        for (int f = 0; f < 240; f++) ASSERT_FLOAT_EQ(c == 4 ? 1.1f : 0.1f, q[c][f]) << c << " " << f;
}

TEST(SnddspDeathTest, Refusals) {
    struct Case {
        const char* what;
        std::function<void()> f;
        const char* message;
    };
    // Each of these helpers builds a record, applies one edit and returns the call still to be
    // made, so a refusal comes from the edited field. The edit is captured by value, since the
    // call runs later from the table.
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
    // The object is first made from `a`, and the update with `b` has to be what stops the program.
    // The message tells the two apart: an update that needs a reset is worded differently from bad
    // parameters.
    auto reset = [](uint32_t type, auto a, auto b) {
        return [=] {
            EffectDsp* d = audio_effect_create(type, (const uint8_t*)&a, 11);
            audio_effect_update(d, (const uint8_t*)&b);
        };
    };
    const float inf = INFINITY, nan = NAN;
    AudrenReverbParam rv{};
    // The zeroed record selects early and late mode 0 and no pre-delay; only the fields that may
    // not be 0 are filled in.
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
    // Each call runs in a child process that must end with this message on its error output, so
    // the test itself goes on to the next case and the objects made there need no freeing.
    for (const Case& c : cases) EXPECT_DEATH(c.f(), std::string("FATAL: ") + c.message) << c.what;
}

}  // namespace

// The reverb and delay heard, end to end: kez-vantor boots the sample game's audren scenario in
// its reverb and delay form on SDL's disk driver with the raw dump on. The test mixes the tone on
// its own through the voice's and splitter's volumes into the submix, runs the runtime's own I3DL2
// reverb over the submix's buffers, mixes them into the final mix, runs the runtime's own delay
// over that and applies the final mix's and device volumes; the dump equals it frame by frame.
// The delay is also checked against its plain form: each channel's echo is the sound one delay
// earlier plus the feedback's ratio (x 0.98 with two channels) of the echo before; and after the
// tone has ended the reverb's tail goes on.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "sndboot_util.h"

#include "../runtime/audio_effects.h"
#include "../runtime/audio_reverb.h"
#include "../sample/audren_scenario.h"

namespace fs = std::filesystem;

namespace {

Reverb3dParam reverb_param() {
    Reverb3dParam r{};
    r.input[1] = r.output[1] = 1;
    r.channel_max = r.channels = 2;
    r.sample_rate = 48000;
    r.room_hf = AUDREN_DSP_ROOM_HF;
    r.hf_reference = AUDREN_DSP_HF_REFERENCE;
    r.decay_time = AUDREN_DSP_DECAY;
    r.hf_decay_ratio = AUDREN_DSP_HF_RATIO;
    r.room_gain = AUDREN_DSP_ROOM;
    r.reflections_gain = AUDREN_DSP_REFLECTIONS;
    r.reverb_gain = AUDREN_DSP_REVERB;
    r.diffusion = AUDREN_DSP_DIFFUSION;
    r.reflection_delay = AUDREN_DSP_REFLECTION_DELAY;
    r.reverb_delay = AUDREN_DSP_REVERB_DELAY;
    r.density = AUDREN_DSP_DENSITY;
    r.dry_gain = AUDREN_DSP_DRY;
    return r;
}

AudrenDelayParam delay_param() {
    AudrenDelayParam d{};
    d.input[1] = d.output[1] = 1;
    d.channel_max = d.channels = 2;
    d.sample_rate = 48000u * AUDREN_DSP_UNITY;
    d.delay_max = AUDREN_DSP_DELAY_MAX_MS;
    d.delay = AUDREN_DSP_DELAY_MS;
    d.in_gain = d.out_gain = d.dry_gain = AUDREN_DSP_UNITY;
    d.feedback = AUDREN_DSP_FEEDBACK;
    return d;
}

TEST(SnddspBoot, TheReverbAndDelayAreHeard) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the program cannot boot under this sanitizer";
#endif
    const sndboot::Boot b = sndboot::boot("kez-snddsp-boot", SCN_AUDREN_DSP);
    const ProgramRun& run = b.run;
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.err.find("[host] audren: renderer open 48000 Hz x240, mix buffers 4, voices 1, effects 2, submixes 1, "
                           "sinks 1, splitters 1/1, REV9"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find(AUDREN_REPORT_PREFIX "pool attached"), std::string::npos) << run.err;

    const std::vector<float> d = sndboot::floats(b.dump);
    const uint64_t frames = d.size() / 2;
    const uint64_t tone_frames = (uint64_t)AUDREN_TONE_FRAMES * 48000 / AUDREN_TONE_RATE;
    const uint64_t lag = AUDREN_DSP_DELAY_MS * 48;
    ASSERT_GE(frames, tone_frames + AUDREN_TAIL_WAITS * 240) << "the whole tone and the periods after it were rendered";

    const Reverb3dParam rp = reverb_param();
    const AudrenDelayParam dp = delay_param();
    ReverbObject* reverb = audio_reverb_create(&rp);
    EffectDsp* delay = audio_effect_create(EFFECT_DELAY, (const uint8_t*)&dp, AUDREN_FX_REVISION);
    // The final mix before the delay and the delay's echo, written out plainly.
    std::vector<double> dry(2 * frames), echo(2 * frames);
    const double ratio = AUDREN_DSP_FEEDBACK / 16384.0 * 0.98;
    double echo_worst = 0, echo_peak = 0;
    uint64_t halved_from = 0;
    double worst = 0;
    for (uint64_t p0 = 0; p0 + 240 <= frames; p0 += 240) {
        float sub[2][240], fin[2][240];
        for (int k = 0; k < 240; k++) {
            const double v = audren_voice_at(p0 + k) * AUDREN_VOICE_VOLUME;
            for (int c = 0; c < 2; c++) sub[c][k] = (float)(v * AUDREN_SPLIT_VOLUME[c]);
        }
        float* s[6] = {sub[0], sub[1]};
        audio_reverb_process(reverb, s, s, 240);
        for (int k = 0; k < 240; k++)
            for (int c = 0; c < 2; c++)
                fin[c][k] = (sub[0][k] * AUDREN_SUBMIX_MATRIX[0][c] + sub[1][k] * AUDREN_SUBMIX_MATRIX[1][c]) *
                            AUDREN_SUBMIX_VOLUME;
        for (int k = 0; k < 240; k++)
            for (int c = 0; c < 2; c++) {
                const uint64_t t = p0 + k;
                dry[2 * t + c] = fin[c][k];
                if (t >= lag) echo[2 * t + c] = dry[2 * (t - lag) + c] + ratio * echo[2 * (t - lag) + c];
            }
        float* f[6] = {fin[0], fin[1]};
        audio_effect_process(delay, f, f, 240);
        for (int k = 0; k < 240; k++) {
            const uint64_t t = p0 + k;
            const double out[2] = {fin[0][k] * AUDREN_FINAL_VOLUME, fin[1][k] * AUDREN_FINAL_VOLUME};
            // The game halves the device volume half way, at a period's start (unless it woke only
            // after the tone).
            if (!halved_from && k == 0 && t && std::fabs(out[0]) > 1e-3 && std::fabs(d[2 * t] - 0.5 * out[0]) < 1e-5 &&
                std::fabs(d[2 * t + 1] - 0.5 * out[1]) < 1e-5 && std::fabs(d[2 * t] - out[0]) > 1e-4)
                halved_from = t;
            const double g = halved_from ? 0.5 : 1.0;
            for (int c = 0; c < 2; c++) {
                const double plain = dry[2 * t + c] + echo[2 * t + c];
                echo_worst = std::max(echo_worst, std::fabs(plain - fin[c][k]));
                echo_peak = std::max(echo_peak, std::fabs(echo[2 * t + c]));
                const double e = std::fabs(g * out[c] - d[2 * t + c]);
                worst = std::max(worst, e);
                ASSERT_LE(e, 1e-5) << (c ? "right" : "left") << " of frame " << t << (halved_from ? " (halved)" : "")
                                   << ": want " << g * out[c] << ", dump " << d[2 * t + c];
            }
        }
    }
    audio_reverb_free(reverb);
    audio_effect_free(delay);
    printf("dump: %llu frames, halved from frame %llu, largest difference %.3g; echo peak %.3g, off the plain "
           "delay by %.3g\n",
           (unsigned long long)frames, (unsigned long long)halved_from, worst, echo_peak, echo_worst);
    EXPECT_LT(echo_worst, 1e-5) << "the delay is its plain form";
    EXPECT_GT(echo_peak, 0.1) << "the echo is heard";

    // The tail: the dry tone and its first echo are over a delay after the tone's end, yet the
    // reverb still sounds.
    double tail = 0;
    for (uint64_t t = tone_frames + 2 * lag; t < std::min<uint64_t>(frames, tone_frames + 2 * lag + 2400); t++)
        tail = std::max(tail, (double)std::fabs(d[2 * t]));
    EXPECT_GT(tail, 1e-3) << "the reverb's tail goes on after the tone";
    fs::remove_all(b.dir);
}

}  // namespace

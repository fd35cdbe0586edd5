// The reverb and delay heard, end to end: kez-vantor boots the sample game's audren scenario in
// its reverb and delay form on SDL's disk driver with the raw dump on. The test works the mix out
// on its own: the tone through the voice's and splitter's volumes into the submix, the I3DL2
// reverb and the delay as written out plainly in snddsp_reference.h (no code of the runtime's),
// the submix's matrix and volume between them, and the final mix's and device volumes; the dump
// equals it frame by frame. The delay is also checked against its plain form: each channel's
// echo is the sound one delay earlier plus the feedback's ratio (x 0.98 with two channels) of the
// echo before; and after the tone has ended the reverb's tail goes on. Nothing clips: the device
// played the dump's samples themselves, in order, none missing (but those a stop drops at the end).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "sndboot_util.h"
#include "snddsp_reference.h"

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
    d.in_gain = AUDREN_DSP_UNITY;
    d.dry_gain = AUDREN_DSP_DRY_GAIN;
    d.out_gain = AUDREN_DSP_OUT_GAIN;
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

    // The submix's two buffers, through the reverb; the final mix's, through the delay.
    dsp_ref::Bufs sub(2, std::vector<float>(frames));
    for (uint64_t t = 0; t < frames; t++) {
        const double v = audren_voice_at(t) * AUDREN_VOICE_VOLUME;
        for (int c = 0; c < 2; c++) sub[c][t] = (float)(v * AUDREN_SPLIT_VOLUME[c]);
    }
    const dsp_ref::Bufs wet = dsp_ref::reference_i3dl2(reverb_param(), sub);
    dsp_ref::Bufs fin(2, std::vector<float>(frames));
    for (uint64_t t = 0; t < frames; t++)
        for (int c = 0; c < 2; c++)
            fin[c][t] = (wet[0][t] * AUDREN_SUBMIX_MATRIX[0][c] + wet[1][t] * AUDREN_SUBMIX_MATRIX[1][c]) * AUDREN_SUBMIX_VOLUME;
    const dsp_ref::Bufs delayed = dsp_ref::reference_delay(delay_param(), fin);
    // The delay's echo written out plainly.
    std::vector<double> echo(2 * frames);
    const double ratio = AUDREN_DSP_FEEDBACK / 16384.0 * 0.98;
    const double dry_gain = AUDREN_DSP_DRY_GAIN / 16384.0, out_gain = AUDREN_DSP_OUT_GAIN / 16384.0;
    double echo_worst = 0, echo_peak = 0, peak = 0;
    uint64_t halved_from = 0;
    double worst = 0;
    for (uint64_t t = 0; t < frames; t++) {
        const double out[2] = {delayed[0][t] * AUDREN_FINAL_VOLUME, delayed[1][t] * AUDREN_FINAL_VOLUME};
        // The game halves the device volume half way, at a period's start (unless it woke only
        // after the tone).
        if (!halved_from && t % 240 == 0 && t && std::fabs(out[0]) > 1e-3 && std::fabs(d[2 * t] - 0.5 * out[0]) < 1e-5 &&
            std::fabs(d[2 * t + 1] - 0.5 * out[1]) < 1e-5 && std::fabs(d[2 * t] - out[0]) > 1e-4)
            halved_from = t;
        const double g = halved_from ? 0.5 : 1.0;
        for (int c = 0; c < 2; c++) {
            if (t >= lag) echo[2 * t + c] = fin[c][t - lag] + ratio * echo[2 * (t - lag) + c];
            const double plain = dry_gain * fin[c][t] + out_gain * echo[2 * t + c];
            echo_worst = std::max(echo_worst, std::fabs(plain - delayed[c][t]));
            echo_peak = std::max(echo_peak, std::fabs(out_gain * echo[2 * t + c]));
            peak = std::max(peak, std::fabs(out[c]));
            const double e = std::fabs(g * out[c] - d[2 * t + c]);
            worst = std::max(worst, e);
            ASSERT_LE(e, 1e-5) << (c ? "right" : "left") << " of frame " << t << (halved_from ? " (halved)" : "")
                               << ": want " << g * out[c] << ", dump " << d[2 * t + c];
        }
    }
    printf("dump: %llu frames, halved from frame %llu, largest difference %.3g, peak %.3f; echo peak %.3g, off the "
           "plain delay by %.3g\n",
           (unsigned long long)frames, (unsigned long long)halved_from, worst, peak, echo_peak, echo_worst);
    EXPECT_LT(echo_worst, 1e-5) << "the delay is its plain form";
    EXPECT_GT(echo_peak, 0.1) << "the echo is heard";
    EXPECT_LT(peak, 0.95) << "the mix stays clear of full scale";
    EXPECT_GT(peak, 0.3) << "and is heard";

    // The device played the dump's frames in order (the silence before them, and any while the
    // ring ran dry, aside), none clamped, none skipped; a stop drops what was still queued then.
    const std::vector<float> cap = sndboot::floats(b.capture);
    std::vector<float> heard, written;
    for (size_t f = 0; 2 * f + 1 < cap.size(); f++)
        if (cap[2 * f] != 0.0f || cap[2 * f + 1] != 0.0f) heard.insert(heard.end(), {cap[2 * f], cap[2 * f + 1]});
    for (uint64_t f = 0; f < frames; f++)
        if (d[2 * f] != 0.0f || d[2 * f + 1] != 0.0f) written.insert(written.end(), {d[2 * f], d[2 * f + 1]});
    ASSERT_LE(heard.size(), written.size());
    for (size_t i = 0; i < heard.size(); i++) ASSERT_EQ(written[i], heard[i]) << "sounding device frame " << i / 2;
    EXPECT_GE(heard.size() / 2, tone_frames + 2 * lag) << "the tone and its first echoes reached the device";
    printf("device: %zu frames, %zu of them sounding (%zu written)\n", cap.size() / 2, heard.size() / 2,
           written.size() / 2);

    // The tail: the dry tone and its first echo are over a delay after the tone's end, yet the
    // reverb still sounds.
    double tail = 0;
    for (uint64_t t = tone_frames + 2 * lag; t < std::min<uint64_t>(frames, tone_frames + 2 * lag + 2400); t++)
        tail = std::max(tail, (double)std::fabs(d[2 * t]));
    EXPECT_GT(tail, 1e-3) << "the reverb's tail goes on after the tone";
    fs::remove_all(b.dir);
}

}  // namespace

// The service renderer heard, end to end: kez-vantor boots the sample game's audren scenario on
// SDL's disk driver with the raw dump on. The dump holds every rendered period's stereo output:
// the test computes the same mix on its own (the tone's stream interpolated from 32 to 48 kHz by
// a plain linear interpolation, times the volumes on the voice's way) and finds it frame by frame
// within 1e-6, at full device volume and then halved from one period on, then silence. After the
// prefill the capture the device played follows the dump; silences between (none expected, but a
// loaded machine may make some) are counted and printed, not failed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "sndboot_util.h"

#include "../sample/audren_scenario.h"

namespace fs = std::filesystem;

namespace {

// The stream's frame j: the first buffer, the second three times, then nothing.
double source(uint64_t j) {
    if (j < AUDREN_TONE_FIRST) return audren_tone((uint32_t)j) / 32768.0;
    if (j >= AUDREN_TONE_FRAMES) return 0;
    return audren_tone(AUDREN_TONE_FIRST + (uint32_t)((j - AUDREN_TONE_FIRST) % AUDREN_TONE_SECOND)) / 32768.0;
}

// Output frame t at full device volume: left and right.
void expected(uint64_t t, double* l, double* r) {
    const double pos = (double)t * AUDREN_TONE_RATE / 48000.0;
    const uint64_t i = (uint64_t)pos;
    const double x = source(i) + (source(i + 1) - source(i)) * (pos - (double)i);
    const double v = x * AUDREN_VOICE_VOLUME * AUDREN_SUBMIX_VOLUME * AUDREN_FINAL_VOLUME;
    const double b0 = v * AUDREN_SPLIT_VOLUME[0], b1 = v * AUDREN_SPLIT_VOLUME[1];
    *l = b0 * AUDREN_SUBMIX_MATRIX[0][0] + b1 * AUDREN_SUBMIX_MATRIX[1][0];
    *r = b0 * AUDREN_SUBMIX_MATRIX[0][1] + b1 * AUDREN_SUBMIX_MATRIX[1][1];
}

TEST(SndmixBoot, TheToneIsHeard) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the program cannot boot under this sanitizer";
#endif
    const sndboot::Boot b = sndboot::boot("kez-sndmix-boot", SCN_AUDREN);
    const ProgramRun& run = b.run;
    ASSERT_EQ(run.code, 0) << run.err;
    const char* said = "the device volume halved at frame ";
    const size_t at = run.err.find(said);
    ASSERT_NE(at, std::string::npos) << run.err;
    // 0: the game's thread woke only after the tone had ended (a loaded machine), so it never
    // halved the volume during it.
    const unsigned long long halved_at = strtoull(run.err.c_str() + at + strlen(said), nullptr, 10);
    EXPECT_NE(run.err.find("[host] audio: device sink has 2 inputs, output stereo"), std::string::npos) << run.err;

    // The dump: the tone at full volume, halved from one period on, then silence.
    const std::vector<float> d = sndboot::floats(b.dump);
    const uint64_t frames = d.size() / 2;
    const uint64_t tone_frames = (uint64_t)AUDREN_TONE_FRAMES * 48000 / AUDREN_TONE_RATE;
    ASSERT_GE(frames, tone_frames) << "the whole tone was rendered";
    uint64_t halved_from = 0;
    for (uint64_t t = 0; t < frames; t++) {
        double l, r;
        expected(t, &l, &r);
        if (!halved_from && t % 240 == 0 && t && std::fabs(l) > 1e-3 &&
            std::fabs(d[2 * t] - 0.5 * l) < 1e-6 && std::fabs(d[2 * t + 1] - 0.5 * r) < 1e-6)
            halved_from = t;
        const double g = halved_from ? 0.5 : 1.0;
        ASSERT_NEAR(g * l, d[2 * t], 1e-6) << "left of frame " << t << (halved_from ? " (halved)" : "");
        ASSERT_NEAR(g * r, d[2 * t + 1], 1e-6) << "right of frame " << t;
    }
    if (halved_at) {
        EXPECT_GT(halved_from, 0u) << "the device volume halved half way";
        EXPECT_LT(halved_from, tone_frames);
    } else {
        printf("the game saw the tone only after it ended: no halving to find\n");
        EXPECT_EQ(0u, halved_from);
    }

    // The capture: silence while the prefill fills, then the dump's frames in order.
    const std::vector<float> c = sndboot::floats(b.capture);
    const uint64_t cframes = c.size() / 2;
    uint64_t k = 0, gaps = 0, skips = 0, f = 0;
    while (f < cframes && c[2 * f] == 0 && c[2 * f + 1] == 0) f++;
    while (k < frames && d[2 * k] == 0 && d[2 * k + 1] == 0) k++;
    bool in_gap = false;
    for (; f < cframes && k < frames; f++) {
        const float l = c[2 * f], r = c[2 * f + 1];
        if (l == d[2 * k] && r == d[2 * k + 1]) {
            k++;
            in_gap = false;
            continue;
        }
        if (l == 0 && r == 0) {
            gaps += !in_gap;
            in_gap = true;
            continue;
        }
        // Frames the device dropped to catch up: find where the capture goes on.
        uint64_t at = k;
        while (at < frames && !(d[2 * at] == l && d[2 * at + 1] == r)) at++;
        ASSERT_LT(at, frames) << "capture frame " << f << " (" << l << ", " << r << ") is not in the dump after frame " << k;
        skips++;
        k = at + 1;
    }
    printf("dump: %llu frames, halved from frame %llu; capture: %llu frames, %llu of the dump followed, %llu gaps, %llu "
           "skips\n",
           (unsigned long long)frames, (unsigned long long)halved_from, (unsigned long long)cframes,
           (unsigned long long)k, (unsigned long long)gaps, (unsigned long long)skips);
    // How much of the tone the device played depends on the machine's load (a device starved
    // past its stall time leaves the renderer to its own clock): printed above, not failed.
    EXPECT_GT(k, 0u) << "the device played the tone";
    fs::remove_all(b.dir);
}

}  // namespace

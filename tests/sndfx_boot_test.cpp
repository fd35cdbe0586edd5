// The renderer's effects heard, end to end: kez-vantor boots the sample game's audren scenario in
// its effects' form on SDL's disk driver with the raw dump on. The test computes the mix on its
// own: the tone through the voice's and splitter's volumes into the submix, quantised by the
// auxiliary send, plus the second tone that the return ring holds, through the submix into the
// final mix, then a limiter written out plainly here, then the final mix's and device volumes;
// the dump equals it frame by frame within 1e-5. The game's own checks of the send ring and its
// reading of the limiter's result block are in its report line, compared with the reference.
// The normal run's form of it must sound the same whatever period the game's thread wakes in:
// its dump is the same mix with a silent return at full volume, then silence to the end.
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

// The limiter of one channel, one sample at a time.
struct Limiter {
    float det = 0, comp = 1, peak = 0, minimum = 1;
    float line[AUDREN_FX_DELAY_MIN] = {};
    int p = 0;
    float step(float in) {
        const float x = in * (1.0f + 1.0f / 32768.0f) * AUDREN_FX_INPUT_GAIN, a = std::fabs(x);
        det += (a - det) * (det < a ? AUDREN_FX_ATTACK : AUDREN_FX_RELEASE);
        const float target = AUDREN_FX_THRESHOLD < det ? AUDREN_FX_THRESHOLD / det : 1.0f;
        comp += (target - comp) * (target < comp ? AUDREN_FX_ATTACK : AUDREN_FX_RELEASE);
        const float y = comp * line[p] * AUDREN_FX_OUTPUT_GAIN * (1.0f - 1.0f / 32768.0f);
        line[p] = x;
        p = (p + 1) % AUDREN_FX_DELAY_MIN;
        peak = std::max(peak, a);
        minimum = std::min(minimum, comp);
        return y;
    }
};

// The send's truncation of v x 32,768: the value, and whether it lies so close to a step that the
// renderer's single-precision sum may have landed on the other side (one step either way).
double quantised(double v, bool* near_step) {
    const double x = v * 32768.0;
    *near_step |= std::fabs(x - std::round(x)) < 1e-2 && std::round(x) != 0;
    return std::trunc(x) / 32768.0;
}

// Boots the scenario (the effects' form, or the normal run's form when `game`) and checks its dump
// against the mix computed here.
void check_effects(uint32_t scenario, bool game) {
    const sndboot::Boot b = sndboot::boot(game ? "kez-sndfx-game-boot" : "kez-sndfx-boot", scenario);
    const ProgramRun& run = b.run;
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.err.find("[host] audren: renderer open 48000 Hz x240, mix buffers 6, voices 1, effects 2, submixes 1, "
                           "sinks 1, splitters 1/1, REV9"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("[host] audio: auxiliary effect in use, channels (2)"), std::string::npos) << run.err;
    const char* said = "; the send ring held the voice's samples in ";
    const size_t at = run.err.find(said);
    ASSERT_NE(at, std::string::npos) << run.err;
    unsigned checks = 0;
    float peak[2], gain[2];
    ASSERT_EQ(5, sscanf(run.err.c_str() + at + strlen(said), "%u checks, the limiter's peaks %f %f, smallest gains %f %f",
                        &checks, &peak[0], &peak[1], &gain[0], &gain[1]))
        << run.err;
    // 0: the game's thread woke only after the tone had ended (a loaded machine).
    if (!checks) printf("the game saw the send ring only after the tone ended: nothing to check\n");

    const std::vector<float> d = sndboot::floats(b.dump);
    const uint64_t frames = d.size() / 2;
    const uint64_t tone_frames = (uint64_t)AUDREN_TONE_FRAMES * 48000 / AUDREN_TONE_RATE;
    ASSERT_GE(frames, tone_frames) << "the whole tone was rendered";
    Limiter lim[2];
    std::vector<bool> near_step(frames);
    uint64_t halved_from = 0, loose = 0;
    double worst = 0;
    for (uint64_t t = 0; t < frames; t++) {
        const uint64_t period = t / 240, k = t % 240;
        const double v = audren_voice_at(t) * AUDREN_VOICE_VOLUME;
        bool ns = false;
        const double b0 = quantised(v * AUDREN_SPLIT_VOLUME[0], &ns), b1 = quantised(v * AUDREN_SPLIT_VOLUME[1], &ns);
        near_step[t] = ns;
        double back[2] = {};
        for (uint32_t j = 0; j < 2 && !game; j++)
            back[j] = audren_fx_return((uint32_t)((480 * period + 240 * j + k) % AUDREN_FX_RING)) / 32768.0 *
                      AUDREN_FX_RETURN_VOLUME;
        const double l = (b0 * AUDREN_SUBMIX_MATRIX[0][0] + b1 * AUDREN_SUBMIX_MATRIX[1][0] + back[0]) * AUDREN_SUBMIX_VOLUME;
        const double r = (b0 * AUDREN_SUBMIX_MATRIX[0][1] + b1 * AUDREN_SUBMIX_MATRIX[1][1] + back[1]) * AUDREN_SUBMIX_VOLUME;
        const double out[2] = {lim[0].step((float)l) * AUDREN_FINAL_VOLUME, lim[1].step((float)r) * AUDREN_FINAL_VOLUME};
        if (!game && !halved_from && k == 0 && t && std::fabs(out[0]) > 1e-3 && std::fabs(d[2 * t] - 0.5 * out[0]) < 1e-5 &&
            std::fabs(d[2 * t + 1] - 0.5 * out[1]) < 1e-5 && std::fabs(d[2 * t] - out[0]) > 1e-4)
            halved_from = t;
        const double g = halved_from ? 0.5 : 1.0;
        // A send sample on a step's edge reaches the output a delay later, as one step at most.
        const bool edge = t >= AUDREN_FX_DELAY_MIN && near_step[t - AUDREN_FX_DELAY_MIN];
        const double tol = edge ? 1e-5 + 1.0 / 32768.0 : 1e-5;
        for (int c = 0; c < 2; c++) {
            const double e = std::fabs(g * out[c] - d[2 * t + c]);
            if (!edge) worst = std::max(worst, e);
            loose += edge;
            ASSERT_LE(e, tol) << (c ? "right" : "left") << " of frame " << t << (halved_from ? " (halved)" : "")
                              << ": want " << g * out[c] << ", dump " << d[2 * t + c];
            // After the tone the game's form is digital silence, however many periods it lasts.
            if (game && out[c] == 0.0) {
                ASSERT_EQ(d[2 * t + c], 0.0f) << (c ? "right" : "left") << " of frame " << t;
            }
        }
    }
    printf("dump: %llu frames, halved from frame %llu, largest difference %.3g, %llu samples a step's edge away\n",
           (unsigned long long)frames, (unsigned long long)halved_from, worst, (unsigned long long)loose);
    for (int c = 0; c < 2; c++) {
        EXPECT_NEAR(lim[c].peak, peak[c], 1e-4) << "channel " << c;
        EXPECT_NEAR(lim[c].minimum, gain[c], 1e-4) << "channel " << c;
    }
    EXPECT_LT(lim[0].minimum, game ? 0.99f : 0.9f) << "the fixture compresses";
    EXPECT_GT(fs::file_size(b.capture), 0u) << "the device played";
    if (game) {
        EXPECT_NE(run.err.find(" buffers back, the device volume kept; "), std::string::npos) << run.err;
    }
    fs::remove_all(b.dir);
}

TEST(SndfxBoot, TheEffectsAreHeard) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the program cannot boot under this sanitizer";
#endif
    check_effects(SCN_AUDREN_FX, false);
}

TEST(SndfxBoot, TheNormalRunsFormSoundsTheSameInEveryPeriodTheGameWakesIn) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the program cannot boot under this sanitizer";
#endif
    check_effects(SCN_AUDREN_GAME, true);
}

}  // namespace

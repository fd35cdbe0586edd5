// The sample game's sound, end to end: kez-vantor boots the sample game's audio-out scenario, a
// second of a tone whose buffers the game takes back and queues again. On SDL's disk driver the
// capture holds exactly the game's samples, in order, at full volume and then at half from one
// point on; the silences between them (none expected, but a loaded machine may make some) are
// counted and printed, not failed. Without a device the pacer plays the buffers and the game ends
// all the same.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "run_util.h"

#include "../sample/audio_out_scenario.h"

namespace fs = std::filesystem;

namespace {

ProgramRun boot(const fs::path& dir, const std::string& env) {
    return run_program(bin_dir(), "--boot --profile '" + (dir / "profile").string() + "'",
                       env + " KEZ_SAMPLE_SCENARIO=" + std::to_string(SCN_AUDIO_OUT));
}

// The frames the game queued, from its report; 0 when it did not report.
uint64_t queued_frames(const std::string& err) {
    const size_t at = err.find(AO_REPORT_PREFIX);
    if (at == std::string::npos) return 0;
    unsigned buffers = 0, frames = 0;
    if (sscanf(err.c_str() + at + strlen(AO_REPORT_PREFIX), "%u buffers of %u frames queued, all back in order", &buffers,
               &frames) != 2)
        return 0;
    return (uint64_t)buffers * frames;
}

TEST(SndoutBoot, DiskCaptureHoldsTheGamesToneInOrder) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the program cannot boot under this sanitizer";
#endif
    const fs::path dir = own_temp_dir("kez-sndout-boot");
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path capture = dir / "capture.raw", dump = dir / "dump.raw";
    const ProgramRun r = boot(dir, "SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE='" + capture.string() + "' KEZ_AUDIO_DUMP='" +
                                       dump.string() + "'");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("[host] audio: AudioOut 2 channels -> output device 2 channels at 48000 Hz "
                         "(KEZ_AUDIO_CHANNELS=auto)\n[host] audio: OpenAudioOut 2 channels\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("boot: end nnMain done"), std::string::npos) << r.err;
    const uint64_t queued = queued_frames(r.err);
    ASSERT_GT(queued, 0u) << r.err;
    EXPECT_FALSE(fs::exists(dump)) << "the streams do not pass the output ring";

    const std::string bytes = slurp(capture);
    const size_t frames = bytes.size() / 4;
    EXPECT_LE(frames, 2u * AO_HZ) << "at most 2 s";
    std::vector<int16_t> s(frames * 2);
    memcpy(s.data(), bytes.data(), frames * 4);

    // The frames with sound, each the game's next one: whole, or halved from one point on.
    uint64_t k = 0, gaps = 0, halved_from = 0;
    bool halved = false, in_gap = false;
    for (size_t f = 0; f < frames; ++f) {
        const int16_t l = s[2 * f], rr = s[2 * f + 1];
        if (l == 0 && rr == 0) {
            in_gap = true;
            continue;
        }
        if (in_gap && k) gaps++;
        in_gap = false;
        int16_t t[2];
        ao_tone(k, t);
        if (!halved && l == ao_halved(t[0]) && rr == ao_halved(t[1])) {
            halved = true;
            halved_from = k;
        }
        const int16_t want_l = halved ? ao_halved(t[0]) : t[0], want_r = halved ? ao_halved(t[1]) : t[1];
        ASSERT_TRUE(l == want_l && rr == want_r)
            << "frame " << k << " of the tone is " << l << "/" << rr << ", not " << want_l << "/" << want_r
            << (halved ? " (halved)" : "");
        k++;
    }
    printf("capture: %zu frames, %llu of the tone (of %llu queued), halved from frame %llu, %llu gaps\n", frames,
           (unsigned long long)k, (unsigned long long)queued, (unsigned long long)halved_from,
           (unsigned long long)gaps);
    EXPECT_GT(k, (uint64_t)AO_BUFFERS * AO_FRAMES) << "more than the first four buffers";
    EXPECT_LE(k, queued);
    EXPECT_TRUE(halved) << "the volume was halved half way";
    EXPECT_GT(halved_from, 0u);
    fs::remove_all(dir);
}

TEST(SndoutBoot, WithoutADeviceThePacerPlaysTheBuffers) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the program cannot boot under this sanitizer";
#endif
    const fs::path dir = own_temp_dir("kez-sndout-boot");
    const ProgramRun r = boot(dir, "SDL_AUDIODRIVER=none");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("[host] audio: SDL audio init failed (Audio target 'none' not available): playing into a silent "
                         "sink\n"),
              std::string::npos)
        << r.err;
    EXPECT_GT(queued_frames(r.err), (uint64_t)AO_BUFFERS * AO_FRAMES) << r.err;
    EXPECT_NE(r.err.find("boot: end nnMain done"), std::string::npos) << r.err;
    fs::remove_all(dir);
}

}  // namespace

// The game's own renderer, end to end: kez-vantor runs the sample game, whose SDK renderer plays a
// chime (440 Hz, then 660 Hz, half a second each) through the overrides into the output ring. The
// raw dump holds what was written into the ring: after the silence rendered before the voice
// started, exactly the chime's samples / 32,768 (on six channels, the game's downmix of them),
// then silence. On SDL's disk driver the capture holds what the device played after its 100 ms
// prefill: the two notes in order, each about half a second, at the chime's level, and frame by
// frame the samples written into the ring, none missing; its gaps of silence (none expected, but
// a loaded machine may make some) are counted and printed, not failed. Without a device the game
// runs all the same. On six channels the game is busy for a quarter second between the notes
// while its render thread runs on: the dump still holds every period, none written over in the
// capture before the game's next update read it, and the device plays them all, late.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "run_util.h"

#include "../sample/audio_render_scenario.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t CHIME_FRAMES = 2 * CHIME_NOTE_FRAMES;

struct GameRun {
    fs::path dir;
    ProgramRun r;
    std::vector<float> dump, capture;  // stereo frames
};

std::vector<float> floats(const fs::path& p) {
    const std::string bytes = slurp(p);
    std::vector<float> v(bytes.size() / 4);
    memcpy(v.data(), bytes.data(), v.size() * 4);
    return v;
}

// The program in a folder of its own (a normal run writes its log beside it), on the sample game;
// a scenario when one is given, with the dump and, on the disk driver, the capture.
GameRun run(const std::string& name, uint32_t scenario, const std::string& env) {
    GameRun out;
    out.dir = own_temp_dir("kez-sdkaudio-" + name);
    fs::remove_all(out.dir);
    fs::create_directories(out.dir);
    fs::copy_file(bin_dir() / "kez-vantor", out.dir / "kez-vantor");
    fs::copy_file(bin_dir() / "kez-game.so", out.dir / "kez-game.so");
    const fs::path dump = out.dir / "dump.raw", capture = out.dir / "capture.raw";
    std::string args = "--exefs '" + (bin_dir() / "sample-game" / "exefs").string() + "' --romfs '" +
                       (bin_dir() / "sample-game" / "romfs").string() + "' --profile '" + (out.dir / "profile").string() +
                       "'";
    std::string vars = env + " KEZ_AUDIO_DUMP='" + dump.string() + "' SDL_DISKAUDIOFILE='" + capture.string() + "'";
    if (scenario) {
        args = "--boot " + args;
        vars += " KEZ_SAMPLE_SCENARIO=" + std::to_string(scenario);
    }
    out.r = run_program(out.dir, args, vars);
    out.dump = floats(dump);
    out.capture = floats(capture);
    return out;
}

// The frame where the chime starts in a stereo stream of exact samples: its first sound, less the
// chime's own first silent frames.
size_t chime_start(const std::vector<float>& s) {
    uint32_t k0 = 0;
    while (chime_sample(k0) == 0) k0++;
    for (size_t f = 0; 2 * f + 1 < s.size(); ++f)
        if (s[2 * f] != 0.0f || s[2 * f + 1] != 0.0f) return f >= k0 ? f - k0 : 0;
    return s.size();
}

// Where the exact chime starts in a stream holding other sound before it (the normal run's audio
// renderer service shares the dump): its first 64 sounding frames, matched exactly.
size_t exact_chime_start(const std::vector<float>& s) {
    uint32_t k0 = 0;
    while (chime_sample(k0) == 0) k0++;
    const size_t frames = s.size() / 2;
    for (size_t f = k0; f + 64 <= frames; ++f) {
        uint32_t k = 0;
        while (k < 64 && s[2 * (f + k)] == (float)chime_sample(k0 + k) / 32768.0f &&
               s[2 * (f + k) + 1] == (float)chime_sample(k0 + k) / 32768.0f)
            k++;
        if (k == 64) return f - k0;
    }
    return frames;
}

// The dump against the chime, frame by frame: silence (or, with sound_before, anything), each
// frame within tolerance of want(k), silence.
template <typename F>
void expect_dump_is_chime(const std::vector<float>& s, double tolerance, F want, bool sound_before = false) {
    const size_t frames = s.size() / 2, at = sound_before ? exact_chime_start(s) : chime_start(s);
    ASSERT_LE(at + CHIME_FRAMES, frames) << "the dump holds " << frames << " frames, the chime from " << at;
    if (!sound_before) {
        for (size_t f = 0; f < at; ++f) ASSERT_TRUE(s[2 * f] == 0.0f && s[2 * f + 1] == 0.0f) << "frame " << f;
    }
    for (uint32_t k = 0; k < CHIME_FRAMES; ++k) {
        double l, r;
        want(k, &l, &r);
        const float* f = &s[2 * (at + k)];
        if (tolerance == 0) {
            ASSERT_TRUE(f[0] == (float)l && f[1] == (float)r) << "chime frame " << k << ": " << f[0] << " " << f[1]
                                                              << ", not " << l << " " << r;
        } else {
            ASSERT_NEAR(f[0], l, tolerance) << "chime frame " << k;
            ASSERT_NEAR(f[1], r, tolerance) << "chime frame " << k;
        }
    }
    for (size_t f = at + CHIME_FRAMES; f < frames; ++f)
        ASSERT_TRUE(s[2 * f] == 0.0f && s[2 * f + 1] == 0.0f) << "frame " << f << " after the chime";
    printf("dump: %zu frames, the chime from frame %zu\n", frames, at);
}

void stereo_chime(uint32_t k, double* l, double* r) { *l = *r = (float)chime_sample(k) / 32768.0f; }

// The power of one frequency in a block of the left channel (Goertzel's recurrence).
double power_at(const float* s, size_t frames, double hz) {
    const double w = 2.0 * std::cos(2.0 * std::numbers::pi * hz / CHIME_RATE);
    double a = 0, b = 0;
    for (size_t i = 0; i < frames; ++i) {
        const double v = s[2 * i] + w * a - b;
        b = a;
        a = v;
    }
    return a * a + b * b - w * a * b;
}

double db(double rms) { return 20.0 * std::log10(rms); }

// The stereo frames with sound in them, in order.
std::vector<float> sounding(const std::vector<float>& s) {
    std::vector<float> out;
    for (size_t f = 0; 2 * f + 1 < s.size(); ++f)
        if (s[2 * f] != 0.0f || s[2 * f + 1] != 0.0f) out.insert(out.end(), {s[2 * f], s[2 * f + 1]});
    return out;
}

// What the device played (the capture) against what was written into the ring: its sounding
// frames are the written ones themselves, in order, none skipped or changed (silence where the
// ring ran dry aside), up to the end of the run, when at most the last 0.1 s may still have been
// queued.
void expect_device_played(const std::vector<float>& capture, const std::vector<float>& written) {
    const std::vector<float> heard = sounding(capture), want = sounding(written);
    ASSERT_LE(heard.size(), want.size()) << "the device played more than was written";
    for (size_t i = 0; i < heard.size(); ++i)
        ASSERT_EQ(want[i], heard[i]) << "sounding frame " << i / 2 << " of " << want.size() / 2 << " written";
    EXPECT_GE(heard.size() / 2 + CHIME_RATE / 10, want.size() / 2) << "the device played the sound to its end";
    printf("device: %zu sounding frames of %zu written\n", heard.size() / 2, want.size() / 2);
}

// ---- the normal run ----

TEST(SdkAudioBoot, TheNormalRunPlaysTheChime) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the program cannot boot under this sanitizer";
#endif
    const GameRun x = run("normal", 0, "KEZ_GPU=null SDL_AUDIODRIVER=disk KEZ_AUDIO_PREFILL_MS=100");
    ASSERT_EQ(x.r.code, 0) << x.r.err;
    for (const char* line :
         {"[host] audio: OpenAudioRenderer: rate 48000, 240 samples/frame, 2 mix buffers, 0 submixes, 1 voices, 1 sinks, 0 "
          "effects, 0 perf frames, 0 splitters; the game asks for device 0 (DSP), mode 0 (auto)\n",
          "[host] audio: SDL device '?' opened, 48000 Hz stereo float (device 2 channels), prefill 100 ms, device period ",
          "[host] audio: the device sink's 2 channels are captured through a ring of 30720 bytes (32 frames)\n",
          "[host] audio: render thread started (a frame every 5 ms)\n",
          RND_REPORT_PREFIX "automatic mode, 2 channels, 2 notes back after "})
        EXPECT_NE(x.r.err.find(line), std::string::npos) << line << "\n" << x.r.err;
    // After the frames of its window, and after the audio-out chime.
    EXPECT_LT(x.r.err.find("sample: window 130 presents"), x.r.err.find(RND_REPORT_PREFIX)) << x.r.err;
    EXPECT_LT(x.r.err.find("sample: chime: 4 notes"), x.r.err.find("audio: OpenAudioRenderer")) << x.r.err;
    // The dump holds the audio renderer service's tone, played before the movie, first.
    expect_dump_is_chime(x.dump, 0, stereo_chime, true);

    // What the device played: silence until the prefill, then the notes.
    const std::vector<float>& s = x.capture;
    const size_t frames = s.size() / 2;
    size_t first = 0, last = 0;
    bool any = false;
    double sum = 0;
    size_t sounding = 0, gaps = 0, quiet = 0;
    for (size_t f = 0; f < frames; ++f) {
        if (s[2 * f] == 0.0f && s[2 * f + 1] == 0.0f) {
            quiet++;
            continue;
        }
        // Runs of silence inside the notes longer than their own quiet frames at the fades.
        if (any && quiet > 16) gaps++;
        quiet = 0;
        if (!any) first = f;
        any = true;
        last = f;
        sum += (double)s[2 * f] * s[2 * f] + (double)s[2 * f + 1] * s[2 * f + 1];
        sounding++;
    }
    ASSERT_TRUE(any) << "the capture of " << frames << " frames is silent";
    double chime_sum = 0;
    for (uint32_t k = 0; k < CHIME_FRAMES; ++k) chime_sum += 2.0 * std::pow(chime_sample(k) / 32768.0, 2);
    const double level = db(std::sqrt(sum / (2.0 * sounding))), chime_level = db(std::sqrt(chime_sum / (2.0 * CHIME_FRAMES)));
    EXPECT_NEAR(level, chime_level, 0.5) << "dBFS";

    // The sound without its gaps (a loaded machine's device may have played silence inside a
    // note, which would lengthen it), in 50 ms blocks: which note each one holds, in order.
    std::vector<float> sound;
    for (size_t f = first, run = 0; f <= last; ++f) {
        if (s[2 * f] != 0.0f || s[2 * f + 1] != 0.0f) {
            run = 0;
        } else if (++run == 17) {
            sound.resize(sound.size() - 2 * 16);
            continue;
        } else if (run > 17) {
            continue;
        }
        sound.insert(sound.end(), &s[2 * f], &s[2 * f] + 2);
    }
    constexpr size_t BLOCK = CHIME_RATE / 20;
    size_t low = 0, high = 0, out_of_order = 0;
    for (size_t f = 0; 2 * (f + BLOCK) <= sound.size(); f += BLOCK) {
        const double p440 = power_at(&sound[2 * f], BLOCK, 440.0), p660 = power_at(&sound[2 * f], BLOCK, 660.0);
        if (p440 > 10 * p660) {
            low++;
            if (high) out_of_order++;
        } else if (p660 > 10 * p440) {
            high++;
        }
    }
    printf("capture: %zu frames, sound from %.3f s for %.3f s, 440 Hz %.2f s, 660 Hz %.2f s, %.2f dBFS (chime %.2f), "
           "%zu gaps\n",
           frames, (double)first / CHIME_RATE, (double)(last + 1 - first) / CHIME_RATE, low * 0.05, high * 0.05, level,
           chime_level, gaps);
    EXPECT_EQ(out_of_order, 0u) << "440 Hz before 660 Hz";
    EXPECT_NEAR(low * 0.05, 0.5, 0.1);
    EXPECT_NEAR(high * 0.05, 0.5, 0.1);
    // Frame by frame: the chime's own samples, none missing.
    std::vector<float> chime(2 * CHIME_FRAMES);
    for (uint32_t k = 0; k < CHIME_FRAMES; ++k) chime[2 * k] = chime[2 * k + 1] = (float)chime_sample(k) / 32768.0f;
    expect_device_played(s, chime);
    fs::remove_all(x.dir);
}

// ---- the scenarios ----

TEST(SdkAudioBoot, SixChannelsReachAStereoDeviceThroughTheGamesDownmix) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the program cannot boot under this sanitizer";
#endif
    const GameRun x = run("surround", SCN_AUDIO_RENDER_SURROUND, "KEZ_AUDIO_CHANNELS=stereo SDL_AUDIODRIVER=disk");
    ASSERT_EQ(x.r.code, 0) << x.r.err;
    for (const char* line : {"[host] audio: AddDeviceSink 'MainAudioOut', 6 channels (mix buffers 0 1 2 3 4 5) -> 0\n",
                             "[host] audio: the device sink's 6 channels are captured through a ring of 92160 bytes (32 "
                             "frames)\n",
                             "[host] audio: the game's downmix: 1.0000 0.7070 0.2510 0.7070\n",
                             RND_REPORT_PREFIX "automatic mode, 6 channels, 2 notes back after "})
        EXPECT_NE(x.r.err.find(line), std::string::npos) << line << "\n" << x.r.err;
    const float* d = RENDER_DOWNMIX;
    expect_dump_is_chime(x.dump, 1e-6, [&](uint32_t k, double* l, double* r) {
        double s[6];
        for (int ch = 0; ch < 6; ++ch) s[ch] = sdk_audio_pcm((float)chime_sample(k) * RENDER_SURROUND_VOLUMES[ch]);
        *l = (s[0] * d[0] + s[2] * d[1] + s[3] * d[2] + s[4] * d[3]) / 32768.0;
        *r = (s[1] * d[0] + s[2] * d[1] + s[3] * d[2] + s[5] * d[3]) / 32768.0;
    });
    // The game was busy for a quarter second between the notes while its render thread rendered
    // on: the backlog reached the device late but whole.
    expect_device_played(x.capture, x.dump);
    fs::remove_all(x.dir);
}

// The game renders itself; without a device the sound is mixed all the same, and the dump has it,
// whole across the quarter second the game is busy between the notes (its clock moves on, so it
// never renders more periods at once than the host's capture ring holds).
TEST(SdkAudioBoot, ManualModeWithoutADevice) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the program cannot boot under this sanitizer";
#endif
    const GameRun x = run("manual", SCN_AUDIO_RENDER_MANUAL, "SDL_AUDIODRIVER=none");
    ASSERT_EQ(x.r.code, 0) << x.r.err;
    const std::string none = "[host] audio: SDL audio init failed (Audio target 'none' not available): mixing without "
                             "sound\n";
    const size_t at = x.r.err.find(none);
    EXPECT_NE(at, std::string::npos) << x.r.err;
    EXPECT_EQ(x.r.err.find(none, at + 1), std::string::npos) << "once\n" << x.r.err;
    EXPECT_EQ(x.r.err.find("render thread started"), std::string::npos) << x.r.err;
    EXPECT_NE(x.r.err.find(RND_REPORT_PREFIX "manual mode, 2 channels, 2 notes back after "), std::string::npos)
        << x.r.err;
    EXPECT_TRUE(x.capture.empty());
    expect_dump_is_chime(x.dump, 0, stereo_chime);
    fs::remove_all(x.dir);
}

}  // namespace

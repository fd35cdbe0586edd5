// The sound output ring: its read and write rules on a Mixer whose device the test plays itself
// (prefill, trim, stop flush, underruns, full ring), the pace answers, the settings (prefill,
// volume, channels, no device), the level notes and the raw dump; a producer and the callback
// on a fake clock and on two real threads; and one device of SDL's dummy driver. The channel
// decision and the dump are made once per process: those cases run in child processes.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_output.h"
#include "base/cfg.h"
#include "core/kernel.h"
#include "platform/platform.h"
#include "run_util.h"
#include "start.h"

namespace fs = std::filesystem;

namespace {

struct MixerFree {
    void operator()(Mixer* m) const { free(m); }
};
using MixerPtr = std::unique_ptr<Mixer, MixerFree>;

// A Mixer at 48 kHz with render periods of 240 frames, as output_open leaves it when a device of
// `period` frames plays; the test is its device.
MixerPtr fake_device(int period = 480, int prefill = 6, int channels = 2) {
    Mixer* m = (Mixer*)calloc(1, sizeof(Mixer));
    m->frame = 240;
    m->rate = 48000;
    m->channels = channels;
    m->prefill = prefill;
    m->playing = 1;
    output_set_period(m, period);
    m->device_ok = 1;
    return MixerPtr(m);
}

// n stereo frames whose left samples count up from first (1, 2, 3, ... when first is 1).
std::vector<float> ramp(int n, float first, int channels = 2) {
    std::vector<float> v((size_t)n * channels);
    for (int i = 0; i < n; ++i)
        for (int c = 0; c < channels; ++c) v[(size_t)i * channels + c] = first + (float)i + 0.25f * (float)c;
    return v;
}

void write(Mixer* m, const std::vector<float>& v) { audio_output_write(m, v.data(), (int)(v.size() / m->channels)); }

std::vector<float> pull(Mixer* m, int n) {
    std::vector<float> b((size_t)n * m->channels, -1.0f);
    ring_pull(m, b.data(), n);
    return b;
}

int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(SndoutRing, DevicePeriodSetsTargetAndStallTime) {
    struct Case {
        int period, prefill;
        int32_t target;
        uint64_t stall_ns;
    };
    const Case cases[] = {
        {480, 6, 1440, 50000000},              // 6 render periods; 4 x 10 ms is below the floor
        {4096, 6, 8192, 4 * 85333333ull},       // two device buffers, and the ceiling
        {8192, 6, 8192, 4 * 170666666ull},
        {480, 0, 960, 50000000},                // no prefill: two device buffers
        {512, 6, 1440, 50000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.period);
        MixerPtr m = fake_device(c.period, c.prefill);
        EXPECT_EQ(m->period, c.period);
        EXPECT_EQ(m->target, c.target);
        EXPECT_EQ(m->stall_ns, c.stall_ns);
    }
}

TEST(SndoutRing, PrefillSilenceThenSoundAndAgainAfterAnUnderrun) {
    MixerPtr m = fake_device();  // prefill 1,440 frames
    write(m.get(), ramp(1000, 1));
    std::vector<float> b = pull(m.get(), 512);
    EXPECT_EQ(b, std::vector<float>(1024, 0.0f));
    EXPECT_EQ(m->rd, 0u) << "the ring waits for the prefill";
    write(m.get(), ramp(440, 1001));
    b = pull(m.get(), 512);
    EXPECT_EQ(b[0], 1.0f);
    EXPECT_EQ(b[1023], 512.25f);
    b = pull(m.get(), 512);
    EXPECT_EQ(b[0], 513.0f);
    // 416 frames left: the rest of the block is silence, counted.
    b = pull(m.get(), 512);
    EXPECT_EQ(b[2 * 415], 1440.0f);
    EXPECT_EQ(b[2 * 416], 0.0f);
    EXPECT_EQ(m->underruns, 1u);
    EXPECT_EQ(m->missing_frames, 96u);
    EXPECT_EQ(m->ready, 0);
    // Until the prefill is back, silence again.
    write(m.get(), ramp(1000, 2000));
    b = pull(m.get(), 512);
    EXPECT_EQ(b, std::vector<float>(1024, 0.0f));
    write(m.get(), ramp(440, 3000));
    EXPECT_EQ(pull(m.get(), 512)[0], 2000.0f);
    EXPECT_EQ(m->callback_frames, 6u * 512);
    EXPECT_EQ(m->callback_nonzero, 3u * 512 + 416);
}

// A prefill longer than the level the producer is held back at (500 ms: 24,000 frames against
// 8,192) starts playing at that level: waiting for the whole prefill would hold both sides still,
// the renderer paced and silent for good.
TEST(SndoutRing, APrefillAboveTheTargetStartsAtTheTarget) {
    MixerPtr m = fake_device(512, 100);
    ASSERT_EQ(m->target, 8192);
    const uint64_t now = 1000000000;
    m->pulled_ns = now;
    uint64_t written = 0;
    while (audio_output_pace_ns(m.get(), now) == 0) {
        write(m.get(), ramp(240, (float)written + 1));
        written += 240;
    }
    EXPECT_EQ(written, 8400u) << "the producer is held back at the target";
    const std::vector<float> b = pull(m.get(), 512);
    EXPECT_EQ(b[0], 1.0f);
    EXPECT_EQ(b[2 * 511], 512.0f);
    EXPECT_EQ(m->rd, 512u);
    EXPECT_EQ(audio_output_pace_ns(m.get(), now), 0) << "the producer renders again";
}

TEST(SndoutRing, TrimsOnlyMoreThan40MsAboveTheKeepLevel) {
    // keep = max(target 1,440, prefill 1,440) + the block's 512 frames.
    const int keep = 1952;
    struct Case {
        int above;
        uint64_t skipped;
    };
    const Case cases[] = {{1872, 0}, {1920, 0}, {1921, 1921}, {9600, 9600}};  // 39 ms, 40 ms, 40 ms + 1, 200 ms
    for (const Case& c : cases) {
        SCOPED_TRACE(c.above);
        MixerPtr m = fake_device();
        write(m.get(), ramp(keep + c.above, 1));
        const std::vector<float> b = pull(m.get(), 512);
        EXPECT_EQ(m->skipped_frames, c.skipped);
        EXPECT_EQ(b[0], 1.0f + (float)c.skipped) << "the block starts at the keep level";
        EXPECT_EQ(m->wr - m->rd, (uint64_t)(keep + c.above) - c.skipped - 512);
    }
}

TEST(SndoutRing, StopDropsWhatWasQueuedAndNotPlayingPlaysSilence) {
    MixerPtr m = fake_device();
    write(m.get(), ramp(2000, 1));
    EXPECT_EQ(pull(m.get(), 512)[0], 1.0f);
    // A stop and a start before the next callback: what was written before the stop is gone.
    __atomic_store_n(&m->playing, 0, __ATOMIC_RELEASE);
    m->flush_until = m->wr;
    __atomic_add_fetch(&m->stop_epoch, 1, __ATOMIC_RELEASE);
    __atomic_store_n(&m->playing, 1, __ATOMIC_RELEASE);
    write(m.get(), ramp(2000, 10000));
    std::vector<float> b = pull(m.get(), 512);
    EXPECT_EQ(b[0], 10000.0f);
    EXPECT_EQ(m->callback_epoch, 1u);
    // Not playing: silence, and everything queued is dropped.
    __atomic_store_n(&m->playing, 0, __ATOMIC_RELEASE);
    b = pull(m.get(), 512);
    EXPECT_EQ(b, std::vector<float>(1024, 0.0f));
    EXPECT_EQ(m->rd, m->wr);
    EXPECT_EQ(m->ready, 0);
}

TEST(SndoutRing, WriteCutsBlocksAndDropsOnlyThoseThatDoNotFit) {
    MixerPtr m = fake_device();
    // 1,500 frames of room: 1,024 fit, the next 1,024 do not, the last 452 do.
    m->wr = AUDIO_RING_FRAMES - 1500;
    write(m.get(), ramp(2500, 1));
    EXPECT_EQ(m->overruns, 1u);
    EXPECT_EQ(m->wr, (uint64_t)AUDIO_RING_FRAMES - 1500 + 1024 + 452);
    const size_t at = 2 * (size_t)(AUDIO_RING_FRAMES - 1500);
    EXPECT_EQ(m->ring[at], 1.0f);
    EXPECT_EQ(m->ring[at + 2 * 1023], 1024.0f);
    EXPECT_EQ(m->ring[at + 2 * 1024], 2049.0f) << "the third block follows the first";
    EXPECT_EQ(m->ring[(at + 2 * 1475) % (2 * AUDIO_RING_FRAMES)], 2500.0f);
    // Fewer than one frame does nothing.
    audio_output_write(m.get(), nullptr, 0);
    EXPECT_EQ(m->wr, (uint64_t)AUDIO_RING_FRAMES - 1500 + 1476);
}

TEST(SndoutRing, PaceAnswers) {
    MixerPtr m = fake_device(480);  // target 1,440 frames, stall 50 ms
    const uint64_t t = 1000000000;
    struct Case {
        const char* what;
        int device, playing;
        uint64_t pulled, now, queued;
        int64_t pace;
    };
    const Case cases[] = {
        {"no device", 0, 1, t, t, 0, -1},
        {"not playing", 1, 0, t, t, 0, -1},
        {"never pulled", 1, 1, 0, t, 0, -1},
        {"stalled", 1, 1, t, t + 50000001, 0, -1},
        {"at the stall time", 1, 1, t, t + 50000000, 0, 0},
        {"below the target", 1, 1, t, t, 1439, 0},
        {"at the target: at least 0.5 ms", 1, 1, t, t, 1440, 500000},
        {"100 ms above", 1, 1, t, t, 1440 + 4799, 100000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m->device_ok = c.device;
        m->playing = c.playing;
        m->pulled_ns = c.pulled;
        m->rd = 0;
        m->wr = c.queued;
        EXPECT_EQ(audio_output_pace_ns(m.get(), c.now), c.pace);
    }
    EXPECT_EQ(audio_output_pace_ns(nullptr, t), -1);
}

TEST(SndoutRing, PrefillSetting) {
    struct Case {
        const char* value;  // null: unset
        int blocks;
        bool logged;
    };
    // Decimal: "012" is 12 ms (C notation took it as octal, 10 ms); "0x10" is no decimal number.
    const Case cases[] = {{nullptr, 6, false}, {"", 6, false},    {"12", 3, false},  {"0", 0, false},
                          {"500", 100, false}, {"5", 1, false},   {"501", 6, true},  {"-1", 6, true},
                          {"12ms", 6, true},   {"x", 6, true},    {"012", 3, false}, {"0x10", 6, true},
                          {"0500", 100, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        if (c.value) plat_setenv("KEZ_AUDIO_PREFILL_MS", c.value);
        else plat_setenv("KEZ_AUDIO_PREFILL_MS", nullptr);
        int blocks = -1;
        const std::string err = stderr_of([&] { blocks = configured_prefill_blocks(); });
        EXPECT_EQ(blocks, c.blocks);
        EXPECT_EQ(err, c.logged ? "[host] audio: KEZ_AUDIO_PREFILL_MS=" + std::string(c.value) +
                                      " is not 0..500 ms: using 30\n"
                                : "");
    }
    plat_setenv("KEZ_AUDIO_PREFILL_MS", nullptr);
}

TEST(SndoutRing, HostVolumeFollowsTheSettingAtOnce) {
    plat_setenv("KEZ_VOLUME", nullptr);
    EXPECT_EQ(audio_output_volume(), 1.0f) << "default 100";
    struct Case {
        const char* value;
        float volume;
        const char* line;  // null: nothing said
    };
    // Past 0..100 the nearer bound (150 muted the game); a value that is no number plays at the
    // default. Each refused or brought value is named once with what is used.
    const Case cases[] = {{"150", 1.0f, "KEZ_VOLUME=150 is above 100; 100 is used"},
                          {"-5", 0.0f, "KEZ_VOLUME=-5 is below 0; 0 is used"},
                          {"37.5", 0.375f, nullptr},
                          {"100", 1.0f, nullptr},
                          {"0", 0.0f, nullptr},
                          {"nan", 1.0f, "KEZ_VOLUME=nan is not a number from 0 to 100; 100 is used"},
                          {"abc", 1.0f, "KEZ_VOLUME=abc is not a number from 0 to 100; 100 is used"},
                          {"1e9", 1.0f, "KEZ_VOLUME=1e9 is above 100; 100 is used"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        cfg_set("VOLUME", c.value);
        float got = -1;
        const std::string err = stderr_of([&] { got = audio_output_volume(); });
        EXPECT_EQ(got, c.volume);
        EXPECT_EQ(err, c.line ? "[host] cfg: " + std::string(c.line) + "\n" : "");
    }
    cfg_set("VOLUME", nullptr);
    EXPECT_EQ(audio_output_volume(), 1.0f);
}

TEST(SndoutRing, SwitchedOffMixesWithoutADevice) {
    for (const char* var : {"KEZ_AUDIO_OFF", "KEZ_AUDIO"}) {
        SCOPED_TRACE(var);
        plat_setenv(var, strcmp(var, "KEZ_AUDIO") == 0 ? "none" : "1");
        Mixer* m = nullptr;
        const std::string err = stderr_of([&] { m = audio_output_open(48000, 240); });
        plat_setenv(var, nullptr);
        ASSERT_NE(m, nullptr);
        // The line names the setting that keeps the device closed.
        const std::string why = strcmp(var, "KEZ_AUDIO") == 0 ? "KEZ_AUDIO=none" : "KEZ_AUDIO_OFF=1";
        EXPECT_NE(err.find("[host] audio: " + why + ": mixing without a device\n"), std::string::npos) << err;
        EXPECT_EQ(m->device_ok, 0);
        EXPECT_EQ(m->playing, 1);
        EXPECT_EQ(m->prefill, 6);
        EXPECT_EQ(audio_output_channels(m), 2);
        EXPECT_EQ(audio_output_pace_ns(m, kern_now_ns()), -1);
        write(m, ramp(3000, 1));
        EXPECT_EQ(m->wr, 3000u);
        EXPECT_EQ(m->rd, 3000u) << "consumed as written";
        EXPECT_EQ(m->overruns, 0u);
        free(m);
    }
}

TEST(SndoutRing, LevelNotesWithTheAudioTrace) {
    const uint32_t saved = rt_trace;
    rt_trace |= RT_TRACE_AUDIO;
    MixerPtr m = fake_device();
    m->device_ok = 0;
    const std::string err = stderr_of([&] {
        write(m.get(), std::vector<float>(2 * 480, 0.0f));
        write(m.get(), std::vector<float>(2 * (240000 - 480), 0.5f));
        write(m.get(), std::vector<float>(2 * 240, 0.5f));
    });
    rt_trace = saved;
    EXPECT_EQ(count_of(err, "audio: first nonzero output after 2 frames\n"), 1) << err;
    EXPECT_EQ(count_of(err, "[host] audio: level rms 0.4995 peak 0.5000 over 5.0 s; written 239072 frames, underruns 0, "
                            "overruns 0, missing frames 0, callback frames 0 (nonzero 0), queued 0.0 ms, skipped 0 frames\n"),
              1)
        << err;
    EXPECT_EQ(count_of(err, "audio: level"), 1) << err;
}

// Silent until the prefill is queued, then the producer's sine without a gap; a device that stops
// calling back for longer than the stall time makes the pace -1, and pacing comes back with it.
TEST(SndoutRing, ProducerOnAFakeClockPlaysWithoutAGap) {
    MixerPtr m = fake_device(512);  // target 1,440 frames, stall 50 ms
    const uint64_t MS = 1000000, block_ns = 512ull * 1000000000 / 48000;
    std::vector<float> played;
    uint64_t produced = 0, t = 0, next_cb = 20 * MS, next_prod = 0, last_pull = 0;
    int64_t first_minus = -1, minus_before_stall = 0, paced_after = 0;
    const uint64_t pause_at = 500 * MS, resume_at = 700 * MS, end = 800 * MS;
    float period[2 * 240];
    std::vector<float> block(2 * 512);
    while (t < end) {
        t = std::min(next_cb, next_prod);
        if (t == next_cb) {
            if (t < pause_at || t >= resume_at) {
                output_pull(m.get(), block.data(), 512, t);
                last_pull = t;
                if (t < pause_at)
                    for (int k = 0; k < 512; ++k) played.push_back(block[2 * k]);
            }
            next_cb += block_ns;
            continue;
        }
        const int64_t pace = audio_output_pace_ns(m.get(), t);
        if (t > pause_at && t < resume_at) {
            if (pace == -1 && first_minus < 0) first_minus = (int64_t)(t - last_pull);
            if (pace == -1 && t - last_pull <= m->stall_ns) minus_before_stall++;
        }
        if (t > resume_at && last_pull >= resume_at && pace >= 0) paced_after++;
        if (pace > 0) {
            next_prod = t + (uint64_t)pace;
            continue;
        }
        for (int k = 0; k < 240; ++k, ++produced)
            period[2 * k] = period[2 * k + 1] = 0.5f * (float)std::sin(2 * M_PI * ((double)(produced % 48) + 0.5) / 48);
        audio_output_write(m.get(), period, 240);
        next_prod = pace == 0 ? t + 1 : t + 5 * MS;  // -1: its own clock, a period every 5 ms
    }
    size_t k = 0;
    while (k < played.size() && played[k] == 0.0f) ++k;
    EXPECT_GE(k, 512u) << "the prefill is played as silence first";
    for (size_t i = k; i < played.size(); ++i) {
        const float want = 0.5f * (float)std::sin(2 * M_PI * ((double)((i - k) % 48) + 0.5) / 48);
        ASSERT_EQ(played[i], want) << "frame " << i - k << " of the sine";
    }
    EXPECT_GT(played.size() - k, 20000u);
    EXPECT_EQ(minus_before_stall, 0);
    EXPECT_GT(first_minus, (int64_t)m->stall_ns);
    EXPECT_GT(paced_after, 0) << "device pacing after the device came back";
}

// A producer that follows the pace is held for a quarter second (the in-process renderer waiting
// for a stalled game's update, rendering on until its capture holds 30 periods), then hands its
// backlog over at once and follows the pace again. The device plays every frame in order, late
// but whole: silence while the ring ran dry, nothing trimmed; the pace holds the producer back
// until the queue is down at its target, so the lateness is gone again by the end.
TEST(SndoutRing, AHeldProducersBacklogPlaysLateButWhole) {
    MixerPtr m = fake_device(512);  // target 1,440 frames
    const uint64_t MS = 1000000, block_ns = 512ull * 1000000000 / 48000;
    const uint64_t hold_at = 300 * MS, release_at = 550 * MS, end = 1200 * MS;
    std::vector<float> played, backlog, block(2 * 512), period(2 * 240);
    uint64_t produced = 0, t = 0, next_cb = 20 * MS, next_prod = 0;
    const auto render = [&] {
        for (int k = 0; k < 240; ++k, ++produced) {
            period[2 * k] = (float)(produced + 1);
            period[2 * k + 1] = (float)(produced + 1) + 0.25f;
        }
    };
    while (t < end) {
        t = std::min(next_cb, next_prod);
        if (t == next_cb) {
            output_pull(m.get(), block.data(), 512, t);
            for (int k = 0; k < 512; ++k) played.push_back(block[2 * k]);
            next_cb += block_ns;
            continue;
        }
        if (t >= hold_at && t < release_at) {
            if (backlog.size() < 2 * 240 * 30) {
                render();
                backlog.insert(backlog.end(), period.begin(), period.end());
            }
            next_prod = t + 5 * MS;
            continue;
        }
        if (!backlog.empty()) {
            audio_output_write(m.get(), backlog.data(), (int)(backlog.size() / 2));
            backlog.clear();
        }
        const int64_t pace = audio_output_pace_ns(m.get(), t);
        if (pace > 0) {
            next_prod = t + (uint64_t)pace;
            continue;
        }
        render();
        audio_output_write(m.get(), period.data(), 240);
        next_prod = pace == 0 ? t + 1 : t + 5 * MS;
    }
    float expect = 1.0f;
    size_t gaps = 0;
    for (size_t i = 0; i < played.size(); ++i) {
        if (played[i] == 0.0f) {
            gaps += i > 0 && played[i - 1] != 0.0f && expect > 1.0f;
            continue;
        }
        ASSERT_EQ(played[i], expect) << "device frame " << i;
        expect += 1.0f;
    }
    EXPECT_EQ(m->skipped_frames, 0u);
    EXPECT_EQ(m->overruns, 0u);
    EXPECT_GE(m->underruns, 1u) << "the ring ran dry while the producer was held";
    EXPECT_EQ(gaps, 1u) << "one silence, the hold's";
    EXPECT_EQ((uint64_t)expect - 1 + (m->wr - m->rd), produced) << "every frame played or still queued";
    EXPECT_LE(m->wr - m->rd, (uint64_t)m->target + 240) << "the queue back at its target";
}

// One producer and the callback on two threads: every frame written comes out once, in order. After
// its frames the producer renders silence, as a renderer does, so that the last ones (fewer than
// the prefill after an underrun) are played too.
TEST(SndoutRing, ProducerAndCallbackThreadsHandFramesOverInOrder) {
    MixerPtr m = fake_device(512);
    const uint64_t frames = 24000;
    uint64_t mismatches = 0, seen = 0;
    std::atomic<bool> done{false};
    const uint64_t deadline = plat_now_ns() + 120000000000ull;  // bounds a hang only
    std::thread callback([&] {
        std::vector<float> b(2 * 512);
        float expect = 1.0f;
        while (seen < frames && plat_now_ns() < deadline) {
            output_pull(m.get(), b.data(), 512, plat_now_ns());
            for (int k = 0; k < 512; ++k) {
                if (b[2 * k] == 0.0f) continue;
                if (b[2 * k] != expect || b[2 * k + 1] != expect + 0.25f) mismatches++;
                expect = b[2 * k] + 1.0f;
                seen++;
            }
            plat_yield();
        }
        done = true;
    });
    while (!__atomic_load_n(&m->pulled_ns, __ATOMIC_ACQUIRE)) plat_yield();
    const std::vector<float> silence(2 * 240, 0.0f);
    for (uint64_t written = 0; !done.load();) {
        if (audio_output_pace_ns(m.get(), plat_now_ns()) != 0) {
            plat_yield();
            continue;
        }
        const std::vector<float> v = written < frames ? ramp(240, 1.0f + (float)written) : silence;
        audio_output_write(m.get(), v.data(), 240);
        written += 240;
    }
    callback.join();
    EXPECT_EQ(seen, frames);
    EXPECT_EQ(mismatches, 0u);
    EXPECT_EQ(m->overruns, 0u);
    EXPECT_EQ(m->skipped_frames, 0u);
}

TEST(SndoutRing, OutputChannelDecision) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* channels;  // KEZ_AUDIO_CHANNELS
        const char* off;       // KEZ_AUDIO_OFF
        int want;
        const char* log;
    };
    const char* asked = "^\\[host\\] audio: KEZ_AUDIO_CHANNELS=auto: the default device has 0 channels, output stereo\n$";
    const Case cases[] = {
        {"5.1", nullptr, 6, "^$"}, {"stereo", nullptr, 2, "^$"}, {"auto", nullptr, 2, asked},
        // Another value is named and behaves as auto, the default.
        {"7.1", nullptr, 2,
         "^\\[host\\] cfg: KEZ_AUDIO_CHANNELS=7.1 is not one of auto, stereo, 5.1; auto is used\n"
         "\\[host\\] audio: KEZ_AUDIO_CHANNELS=auto: the default device has 0 channels, output stereo\n$"},
        {"5.1", "1", 2, "^$"},
        // A switch: "0" leaves the device on; a word it does not take is named and reads as on.
        {"5.1", "0", 6, "^$"},
        {"5.1", "yes", 2, "^\\[host\\] cfg: KEZ_AUDIO_OFF=yes is not one of 0, 1; 1 is used\n$"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channels);
        EXPECT_EXIT(
            {
                plat_setenv("SDL_AUDIODRIVER", "dummy");
                plat_setenv("KEZ_AUDIO_CHANNELS", c.channels);
                if (c.off) plat_setenv("KEZ_AUDIO_OFF", c.off);
                const int n = output_channels();
                plat_exit(n == output_channels() ? n : 99);
            },
            testing::ExitedWithCode(c.want), c.log);
    }
}

// The dump holds the first two channels of every block as raw floats, whatever way the process
// ends; a path that cannot be written says so once.
TEST(SndoutRing, RawDumpIsStereoAndWrittenAtOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const fs::path dir = own_temp_dir("kez-sndout-dump");
    fs::create_directories(dir);
    const fs::path path = dir / "dump.raw";
    const std::vector<float> six = ramp(1500, 1, 6);
    EXPECT_EXIT(
        {
            plat_setenv("KEZ_AUDIO_DUMP", path.c_str());
            MixerPtr m = fake_device(480, 6, 6);
            m->device_ok = 0;
            audio_output_write(m.get(), six.data(), 1500);
            plat_exit(0);  // no exit handlers, no stdio flush
        },
        testing::ExitedWithCode(0), "^$");
    const std::string bytes = slurp(path);
    ASSERT_EQ(bytes.size(), 1500u * 2 * sizeof(float));
    std::vector<float> got(3000);
    memcpy(got.data(), bytes.data(), bytes.size());
    for (int i = 0; i < 1500; ++i) {
        ASSERT_EQ(got[2 * i], six[6 * i]) << i;
        ASSERT_EQ(got[2 * i + 1], six[6 * i + 1]) << i;
    }

    EXPECT_EXIT(
        {
            plat_setenv("KEZ_AUDIO_DUMP", dir.c_str());  // a folder
            MixerPtr m = fake_device();
            m->device_ok = 0;
            const std::string err = stderr_of([&] {
                write(m.get(), ramp(100, 1));
                write(m.get(), ramp(100, 1));
                sink_dump(six.data(), 10);
            });
            plat_exit(count_of(err, "[host] audio: KEZ_AUDIO_DUMP=" + dir.string() +
                                        " cannot be written (it is a folder, not a regular file, and is left as it "
                                        "is): no raw dump this run\n"));
        },
        testing::ExitedWithCode(1), "");
    fs::remove_all(dir);
}

// Mend: on a full disk the dump wrote nothing, said nothing, and its statistics line still counted
// the blocks as dumped. The first write that fails says so once, with the cause, and nothing more
// is written or counted.
int no_space(int op, const char*, const char*, void*) { return op == PLAT_FSOP_FILE_WRITE ? -28 : PLAT_FS_OK; }
const PlatFsSeam k_no_space{no_space, nullptr, nullptr};

TEST(SndoutRing, RawDumpOnAFullDiskSaysSoOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const fs::path dir = own_temp_dir("kez-sndout-dump-full");
    fs::create_directories(dir);
    const fs::path path = dir / "dump.raw";
    const std::vector<float> two = ramp(1024, 1, 2);
    EXPECT_EXIT(
        {
            plat_setenv("KEZ_AUDIO_DUMP", path.c_str());
            const std::string err = stderr_of([&] {
                plat_fs_seam(&k_no_space);
                for (int i = 0; i < 3; i++) sink_dump(two.data(), 1024);
                // Room again: the dump stays off, its file does not go on with a hole in it.
                plat_fs_seam(nullptr);
                sink_dump(two.data(), 1024);
            });
            const int said = count_of(err, "[host] audio: dump: " + path.string() +
                                               " could not be written (No space left on device): no more raw dump "
                                               "this run\n");
            plat_exit(said == 1 && fs::file_size(path) == 0 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    fs::remove_all(dir);
}

// SDL's dummy driver: the device opens with the buffer asked for, its callback runs and the pace
// follows it; closing stops the subsystem again. A driver that does not exist leaves mixing
// without sound.
TEST(SndoutRing, DummyDeviceOpensPacesAndCloses) {
    plat_setenv("SDL_AUDIODRIVER", "dummy");
    MixerPtr m = fake_device();
    m->device_ok = 0;
    m->period = m->target = 0;
    std::string err = stderr_of([&] { output_open(m.get(), 48000); });
    EXPECT_EQ(err, "[host] audio: SDL device '?' opened, 48000 Hz stereo float (device 2 channels), prefill 30 ms, device "
                   "period 512 frames; the device paces rendering at 30.0 ms queued\n");
    ASSERT_EQ(m->device_ok, 1);
    EXPECT_EQ(m->target, 1440);
    const uint64_t deadline = plat_now_ns() + 30000000000ull;  // bounds a hang only
    uint64_t pulled;
    while (!(pulled = __atomic_load_n(&m->pulled_ns, __ATOMIC_ACQUIRE)) && plat_now_ns() < deadline) plat_yield();
    ASSERT_NE(pulled, 0u) << "the device's callback never ran";
    EXPECT_EQ(audio_output_pace_ns(m.get(), pulled), 0);
    output_close(m.get());
    EXPECT_EQ(m->stream, 0u);
    EXPECT_EQ(m->device_ok, 0);

    plat_setenv("SDL_AUDIODRIVER", "none");
    MixerPtr off = fake_device();
    off->device_ok = 0;
    err = stderr_of([&] { output_open(off.get(), 48000); });
    EXPECT_EQ(err, "[host] audio: SDL audio init failed (Audio target 'none' not available): mixing without sound\n");
    EXPECT_EQ(off->device_ok, 0);
    plat_setenv("SDL_AUDIODRIVER", "dummy");
}

// ALSA's own error lines ("ALSA lib pcm.c:...: Unknown PCM ...") stay off standard error once the
// audio library was started.
TEST(SndoutRing, AlsaErrorLinesAreSilenced) {
    plat_setenv("SDL_AUDIODRIVER", "dummy");
    ASSERT_TRUE(audio_sdl_start(nullptr, 0));
    audio_sdl_stop();
    void* lib = dlopen("libasound.so.2", RTLD_NOW);
    ASSERT_NE(lib, nullptr);
    auto open = (int (*)(void**, const char*, int, int))dlsym(lib, "snd_pcm_open");
    ASSERT_NE(open, nullptr);
    int r = 0;
    const std::string err = stderr_of([&] {
        void* pcm = nullptr;
        r = open(&pcm, "kez_no_such_device", 0, 0);
    });
    EXPECT_LT(r, 0);
    EXPECT_EQ(err, "");
}

}  // namespace

// The AudioOut overrides, called the way the game calls them, with its objects, buffers and samples
// in this process's memory. No output gets a device here (SDL_AUDIODRIVER names none), so the test
// plays the outputs itself: through their callback, and through the pacer's work on its own clock
// (the pacer thread is held back, and the release events' binding and signals are seen, by
// wrappers at link time). The once-per-process lines (the audio library's start) are checked in
// tests that are their process's first open: ctest runs each test in a process of its own.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/cfg.h"
#include "core/hostfn.h"
#include "audio/ov_audio_out.h"
#include "core/mem.h"
#include "guest_mem.h"
#include "override_util.h"
#include "platform/platform.h"
#include "run_util.h"

#include "../sample/audio_out_scenario.h"

namespace {

std::atomic<int> g_signals{0};
std::atomic<int> g_pacers_asked{0};
uint64_t g_bound_event = 0;
int g_bound_autoclear = -1;

}  // namespace

extern "C" void __wrap__Z22kern_bind_system_eventP3Cpumi(Cpu*, uint64_t ev, int autoclear) {
    g_bound_event = ev;
    g_bound_autoclear = autoclear;
}
extern "C" void __wrap__Z24kern_signal_system_eventm(uint64_t) { g_signals++; }
extern "C" int __real__Z17plat_thread_spawnPFvPvES_PKcm(PlatThreadFn fn, void* arg, const char* name, size_t stack);
extern "C" int __wrap__Z17plat_thread_spawnPFvPvES_PKcm(PlatThreadFn fn, void* arg, const char* name, size_t stack) {
    if (strcmp(name, "audio pacer") == 0) {
        g_pacers_asked++;
        return 1;
    }
    return __real__Z17plat_thread_spawnPFvPvES_PKcm(fn, arg, name, stack);
}

namespace {

constexpr uint64_t MS = 1000000;

template <typename T>
uint64_t p(T* ptr) {
    return (uint64_t)(uintptr_t)ptr;
}

GuestFn fn_of(uint32_t which) {
    const GuestFn f = hostfn_override_by_name(AO_IMPORT_NAMES[which], nullptr);
    EXPECT_NE(f, nullptr) << AO_IMPORT_NAMES[which];
    return f;
}

uint64_t ao(uint32_t which, std::initializer_list<uint64_t> args) { return call_host(fn_of(which), args); }

void set_volume(uint64_t object, float v) {
    alignas(64) Cpu c{};
    c.x[0] = object;
    memcpy(&c.v[0].s[0], &v, 4);
    fn_of(AO_VOLUME)(&c);
}

// The game's side of one output: the AudioOut object, its event, its parameter and 70 buffers of
// up to 2,048 samples.
struct Game {
    alignas(64) uint8_t object[64];
    alignas(64) uint8_t event[64];
    uint32_t param[2];
    AudioOutGuestBuffer buf[70];
    int16_t samples[70][2048];

    uint64_t obj() { return p(object); }
    uint64_t open(uint32_t rate = 0, uint16_t channels = 0, bool with_event = true) {
        plat_setenv("SDL_AUDIODRIVER", "none");
        ao(AO_INIT_PARAM, {p(param)});
        param[0] = rate;
        memcpy((uint8_t*)param + 4, &channels, 2);
        return ao(AO_OPEN, {obj(), with_event ? p(event) : 0, 0, p(param)});
    }
    // Buffer i holds n bytes of samples counting up from first, in a capacity of cap bytes.
    uint64_t fill(int i, uint64_t n, int16_t first, uint64_t cap = sizeof samples[0]) {
        for (size_t k = 0; k < 2048; ++k) samples[i][k] = (int16_t)(first + (int)k);
        ao(AO_SET_BUFFER, {p(&buf[i]), p(samples[i]), cap, n});
        return p(&buf[i]);
    }
    uint64_t append(int i) { return ao(AO_APPEND, {obj(), p(&buf[i])}); }
    uint64_t released() { return ao(AO_RELEASED, {obj()}); }
    std::vector<int16_t> pull(int bytes) {
        std::vector<int16_t> out((size_t)bytes / 2, (int16_t)0x7777);
        audio_out_pull(obj(), (uint8_t*)out.data(), bytes);
        return out;
    }
    void close() { ao(AO_CLOSE, {obj()}); }
};

// The newest game's memory is the guest's: the output takes nothing from outside it.
std::unique_ptr<Game> game() {
    auto g = std::make_unique<Game>();
    static RtRange space;
    space = RtRange{p(g.get()), sizeof(Game)};
    mem_guest_range_seam(&space);
    return g;
}

// Every AudioOut function binds by its qualified name, whatever its parameter list: the manglings
// of the sample game's SDK, the other event type of OpenAudioOut and a form without parameters.
TEST(SndoutAudioOut, EveryFunctionBindsByName) {
    struct Row {
        const char* key;
        uint32_t which;
        const char* signature;  // of the sample's mangling
    };
    const Row rows[] = {
        {"nn::audio::InitializeAudioOutParameter", AO_INIT_PARAM,
         "nn::audio::InitializeAudioOutParameter(nn::audio::AudioOutParameter*)"},
        {"nn::audio::ListAudioOuts", AO_LIST, "nn::audio::ListAudioOuts(nn::audio::AudioOutInfo*, int)"},
        {"nn::audio::OpenAudioOut", AO_OPEN,
         "nn::audio::OpenAudioOut(nn::audio::AudioOut*, nn::os::SystemEvent*, char const*, nn::audio::AudioOutParameter "
         "const&)"},
        {"nn::audio::StartAudioOut", AO_START, "nn::audio::StartAudioOut(nn::audio::AudioOut*)"},
        {"nn::audio::StopAudioOut", AO_STOP, "nn::audio::StopAudioOut(nn::audio::AudioOut*)"},
        {"nn::audio::CloseAudioOut", AO_CLOSE, "nn::audio::CloseAudioOut(nn::audio::AudioOut*)"},
        {"nn::audio::GetAudioOutSampleRate", AO_RATE, "nn::audio::GetAudioOutSampleRate(nn::audio::AudioOut const*)"},
        {"nn::audio::GetAudioOutChannelCount", AO_CHANNELS,
         "nn::audio::GetAudioOutChannelCount(nn::audio::AudioOut const*)"},
        {"nn::audio::GetAudioOutSampleFormat", AO_FORMAT,
         "nn::audio::GetAudioOutSampleFormat(nn::audio::AudioOut const*)"},
        {"nn::audio::SetAudioOutVolume", AO_VOLUME, "nn::audio::SetAudioOutVolume(nn::audio::AudioOut*, float)"},
        {"nn::audio::SetAudioOutBufferInfo", AO_SET_BUFFER,
         "nn::audio::SetAudioOutBufferInfo(nn::audio::AudioOutBuffer*, void*, unsigned long, unsigned long)"},
        {"nn::audio::GetAudioOutBufferDataPointer", AO_BUFFER_PTR,
         "nn::audio::GetAudioOutBufferDataPointer(nn::audio::AudioOutBuffer const*)"},
        {"nn::audio::GetAudioOutBufferDataSize", AO_BUFFER_SIZE,
         "nn::audio::GetAudioOutBufferDataSize(nn::audio::AudioOutBuffer const*)"},
        {"nn::audio::AppendAudioOutBuffer", AO_APPEND,
         "nn::audio::AppendAudioOutBuffer(nn::audio::AudioOut*, nn::audio::AudioOutBuffer*)"},
        {"nn::audio::GetReleasedAudioOutBuffer", AO_RELEASED,
         "nn::audio::GetReleasedAudioOutBuffer(nn::audio::AudioOut*)"},
        {"nn::audio::ListAudioOutputDeviceName", AO_DEVICE_NAMES,
         "nn::audio::ListAudioOutputDeviceName(nn::audio::AudioDeviceName*, int)"},
        {"nn::audio::SetDeviceOutputVolumeAutoTuneModeEnabled", AO_AUTO_TUNE,
         "nn::audio::SetDeviceOutputVolumeAutoTuneModeEnabled(bool)"},
    };
    static_assert(sizeof rows / sizeof rows[0] == AO_IMPORT_COUNT);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.key);
        int status = -1;
        char* d = abi::__cxa_demangle(AO_IMPORT_NAMES[r.which], nullptr, nullptr, &status);
        EXPECT_STREQ(d, r.signature);
        free(d);
        std::vector<std::string> forms = {AO_IMPORT_NAMES[r.which], mangle_nested(r.key, "v")};
        if (r.which == AO_OPEN)
            forms.push_back("_ZN2nn5audio12OpenAudioOutEPNS0_8AudioOutEPNS_2os15SystemEventTypeEPKcRKNS0_"
                            "17AudioOutParameterE");
        const GuestFn f = expect_by_name(r.key, {forms[0], forms[1]});
        if (forms.size() > 2) {
            EXPECT_EQ(expect_by_name(r.key, {forms[2]}), f);
        }
    }
    int rows_here = 0;
    for (int i = 0; i < hostfn_table_size(HOSTFN_BY_NAME); ++i)
        rows_here += strncmp(hostfn_table_name(HOSTFN_BY_NAME, i), "nn::audio::", 11) == 0 &&
                     strstr(hostfn_table_name(HOSTFN_BY_NAME, i), "AudioOut") != nullptr;
    EXPECT_EQ(rows_here, 16) << "and SetDeviceOutputVolumeAutoTuneModeEnabled";
}

// The first open of the process starts the audio library, which has no driver here: the output
// opens anyway, stopped, 2 channels at 48 kHz with the parameter InitializeAudioOutParameter makes.
TEST(SndoutAudioOut, OpensWithTheDefaultParameterWithoutADevice) {
    auto g = game();
    memset(g->param, 0xff, sizeof g->param);
    uint64_t r = ~0ull;
    std::string err = stderr_of([&] { r = g->open(); });
    EXPECT_EQ(r, 0u);
    EXPECT_EQ(err, "[host] audio: SDL audio init failed (Audio target 'none' not available): playing into a silent sink\n"
                   "[host] audio: OpenAudioOut 2 channels\n");
    EXPECT_EQ(g->param[0], 0u);
    EXPECT_EQ(g->param[1], 0u);
    EXPECT_EQ(g_bound_event, p(g->event));
    EXPECT_EQ(g_bound_autoclear, 1);
    EXPECT_EQ(g_pacers_asked.load(), 1);
    const uint32_t* info = (const uint32_t*)g->object;
    EXPECT_EQ(info[0], 48000u);
    EXPECT_EQ(info[1], 2u);
    EXPECT_EQ(info[2], 2u);
    EXPECT_EQ(info[3], 1u) << "stopped";
    EXPECT_EQ(ao(AO_RATE, {g->obj()}), 48000u);
    EXPECT_EQ(ao(AO_CHANNELS, {g->obj()}), 2u);
    EXPECT_EQ(ao(AO_FORMAT, {g->obj()}), 2u);
    EXPECT_EQ(ao(AO_START, {g->obj()}), 0u);
    EXPECT_EQ(info[3], 0u) << "started";

    // A second output, of six channels and without an event: the library is not asked again.
    auto h = game();
    err = stderr_of([&] { r = h->open(48000, 6, false); });
    EXPECT_EQ(err, "[host] audio: OpenAudioOut 6 channels (no release event)\n");
    EXPECT_EQ(ao(AO_CHANNELS, {h->obj()}), 6u);
    EXPECT_EQ(g_pacers_asked.load(), 1);
    h->close();
    g->close();
    EXPECT_EQ(info[3], 1u);
}

TEST(SndoutAudioOut, NamesOfOutputsAndDevices) {
    char name[260];
    memset(name, 'x', sizeof name);
    EXPECT_EQ(ao(AO_LIST, {p(name), 1}), 1u);
    EXPECT_STREQ(name, "DeviceOut");
    EXPECT_EQ(std::string(name, 256), std::string("DeviceOut") + std::string(247, '\0'));
    EXPECT_EQ(name[256], 'x');
    EXPECT_EQ(ao(AO_LIST, {p(name), 0}), 0u);
    EXPECT_EQ(ao(AO_LIST, {0, 4}), 0u);
    memset(name, 'x', sizeof name);
    EXPECT_EQ(ao(AO_DEVICE_NAMES, {p(name), 2}), 1u);
    EXPECT_STREQ(name, "AudioTvOutput");
    EXPECT_EQ(name[255], 0);
    EXPECT_EQ(ao(AO_DEVICE_NAMES, {p(name), 0}), 0u);
    ao(AO_AUTO_TUNE, {1});
}

// The operation mode is decided once per process: in a child of its own.
TEST(SndoutAudioOut, DeviceNameInHandheldMode) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            plat_setenv("KEZ_OPERATION_MODE", "handheld");
            char n[256];
            ao(AO_DEVICE_NAMES, {p(n), 1});
            plat_exit(strcmp(n, "AudioBuiltInSpeakerOutput") == 0 ? 3 : 4);
        },
        testing::ExitedWithCode(3), "");
}

TEST(SndoutAudioOut, BufferInfoReadsBack) {
    AudioOutGuestBuffer b{};
    int16_t s[4];
    ao(AO_SET_BUFFER, {p(&b), p(s), 8, 6});
    EXPECT_EQ(b.ptr, p(s));
    EXPECT_EQ(b.cap, 8u);
    EXPECT_EQ(b.size, 6u);
    EXPECT_EQ(ao(AO_BUFFER_PTR, {p(&b)}), p(s));
    EXPECT_EQ(ao(AO_BUFFER_SIZE, {p(&b)}), 6u);
}

// Buffers of 1,000 bytes and a callback asking for 4,096: four played whole and released with one
// signal, 96 bytes of the fifth, which the next step continues where it stopped.
TEST(SndoutAudioOut, PlaysBuffersInStepsAndReleasesThemInOrder) {
    auto g = game();
    ASSERT_EQ(g->open(), 0u);
    for (int i = 0; i < 6; ++i) {
        g->fill(i, 1000, (int16_t)(1000 * i));
        ASSERT_EQ(g->append(i), 1u);
    }
    ao(AO_START, {g->obj()});
    g_signals = 0;
    std::vector<int16_t> out = g->pull(4096);
    for (int k = 0; k < 2048; ++k) ASSERT_EQ(out[k], (int16_t)(1000 * (k / 500) + k % 500)) << k;
    EXPECT_EQ(g_signals.load(), 1);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(g->released(), p(&g->buf[i])) << i;
    EXPECT_EQ(g->released(), 0u);
    out = g->pull(8);
    EXPECT_EQ(out, (std::vector<int16_t>{4048, 4049, 4050, 4051}));
    EXPECT_EQ(g_signals.load(), 1);
    // The rest of the fifth and all of the sixth, then silence.
    out = g->pull(2000);
    EXPECT_EQ(out[0], 4052);
    EXPECT_EQ(out[447], 4499);
    EXPECT_EQ(out[448], 5000);
    EXPECT_EQ(out[947], 5499);
    EXPECT_EQ(out[948], 0);
    EXPECT_EQ(out[999], 0);
    EXPECT_EQ(g_signals.load(), 2);
    EXPECT_EQ(g->released(), p(&g->buf[4]));
    EXPECT_EQ(g->released(), p(&g->buf[5]));
    g->close();
}

TEST(SndoutAudioOut, StoppedPlaysSilenceAndStopReleasesEverythingQueued) {
    auto g = game();
    ASSERT_EQ(g->open(), 0u);
    for (int i = 0; i < 3; ++i) {
        g->fill(i, 400, (int16_t)(100 + i));
        ASSERT_EQ(g->append(i), 1u);
    }
    std::vector<int16_t> out = g->pull(1024);
    EXPECT_EQ(out, std::vector<int16_t>(512, 0)) << "not started";
    ao(AO_START, {g->obj()});
    out = g->pull(200);
    EXPECT_EQ(out[0], 100);
    g_signals = 0;
    ao(AO_STOP, {g->obj()});
    EXPECT_EQ(g_signals.load(), 1);
    EXPECT_EQ(((const uint32_t*)g->object)[3], 1u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(g->released(), p(&g->buf[i])) << i;
    EXPECT_EQ(g->released(), 0u);
    // A stopped output keeps what is queued after the stop; started again, it plays it from its start.
    g->fill(3, 8, 7);
    g->append(3);
    EXPECT_EQ(g->pull(8), std::vector<int16_t>(4, 0));
    ao(AO_START, {g->obj()});
    EXPECT_EQ(g->pull(8), (std::vector<int16_t>{7, 8, 9, 10}));
    g->close();
}

TEST(SndoutAudioOut, VolumeScalesEachSample) {
    struct Case {
        float volume;
        std::vector<int16_t> in, out;
    };
    const Case cases[] = {
        {1.0f, {1000, -1000, 32767, -32768}, {1000, -1000, 32767, -32768}},
        {-0.5f, {1000, -1000, 32767, -32768}, {0, 0, 0, 0}},
        {2.0f, {1000, -1000, 20000, -20000}, {2000, -2000, 32767, -32768}},
        {0.5f, {3, -3, 1, -32768}, {1, -1, 0, -16384}},  // toward zero
        {std::nanf(""), {1000, -1000, 5, -5}, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.volume);
        auto g = game();
        ASSERT_EQ(g->open(), 0u);
        set_volume(g->obj(), c.volume);
        memcpy(g->samples[0], c.in.data(), 8);
        ao(AO_SET_BUFFER, {p(&g->buf[0]), p(g->samples[0]), 8, 8});
        g->append(0);
        ao(AO_START, {g->obj()});
        EXPECT_EQ(g->pull(8), c.out);
        g->close();
    }
}

TEST(SndoutAudioOut, FatalLines) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    uint8_t stranger[64];
    EXPECT_EXIT(ao(AO_START, {p(stranger)}), testing::ExitedWithCode(70),
                "^FATAL: audio: AudioOut 0x[0-9a-f]+ was never opened\n");
    EXPECT_EXIT(game()->open(44100), testing::ExitedWithCode(70), "^FATAL: audio: AudioOut at 44100 Hz \\(48 kHz only\\)\n");
    EXPECT_EXIT(
        {
            std::vector<std::unique_ptr<Game>> games;
            for (int i = 0; i < 9; ++i) {
                games.push_back(game());
                games.back()->open();
            }
        },
        testing::ExitedWithCode(70), "FATAL: audio: more than 8 AudioOuts open\n");
}

// Mend: without a device nobody played the buffers, and a game waiting for them waited forever.
// The pacer plays such an output at 48 kHz on its clock: 10 ms take 480 frames, and a late wake-up
// plays at most 200 ms.
// Mend: KEZ_AUDIO_OFF=1 turned the mixers' device off but the AudioOut streams still opened
// theirs (the movie's chime played). The switch, and KEZ_AUDIO=none, keep every output off its
// device, where a device would open (SDL's dummy driver): the pacer plays them, and the audio library
// is not started.
TEST(SndoutAudioOut, TheSoundSwitchKeepsEveryOutputOffItsDevice) {
    for (const char* set : {"KEZ_AUDIO_OFF=1", "KEZ_AUDIO=none"}) {
        SCOPED_TRACE(set);
        const std::string name(set, strchr(set, '=')), value(strchr(set, '=') + 1);
        plat_setenv("SDL_AUDIODRIVER", "dummy");
        plat_setenv(name.c_str(), value.c_str());
        auto g = game();
        ao(AO_INIT_PARAM, {p(g->param)});
        const std::string err = stderr_of([&] { ao(AO_OPEN, {g->obj(), p(g->event), 0, p(g->param)}); });
        EXPECT_EQ(err, "[host] audio: " + std::string(set) +
                           ": AudioOut without a device, played into silence at its pace\n"
                           "[host] audio: OpenAudioOut 2 channels\n");
        EXPECT_EQ(g_pacers_asked.load(), 1);
        g->fill(0, 1000, 0);
        ASSERT_EQ(g->append(0), 1u);
        ao(AO_START, {g->obj()});
        audio_out_pace(1000 * MS);
        audio_out_pace(1010 * MS);  // 480 frames: the buffer's 250 played by the pacer
        EXPECT_EQ(g->released(), p(&g->buf[0]));
        g->close();
        plat_setenv(name.c_str(), nullptr);
    }
}

TEST(SndoutAudioOut, PacerPlaysOutputsWithoutADevice) {
    auto g = game();
    ASSERT_EQ(g->open(), 0u);
    for (int i = 0; i < 8; ++i) {
        g->fill(i, 1000, 0);  // 250 frames each
        ASSERT_EQ(g->append(i), 1u);
    }
    const uint64_t t0 = 5000 * MS;
    audio_out_pace(t0);
    EXPECT_EQ(g->released(), 0u) << "stopped";
    ao(AO_START, {g->obj()});
    g_signals = 0;
    audio_out_pace(t0 + 100 * MS);  // first seen started: the clock starts here
    EXPECT_EQ(g->released(), 0u);
    audio_out_pace(t0 + 110 * MS);  // 480 frames: one buffer and most of the next
    EXPECT_EQ(g->released(), p(&g->buf[0]));
    EXPECT_EQ(g->released(), 0u);
    EXPECT_EQ(g_signals.load(), 1);
    audio_out_pace(t0 + 110 * MS + 625000);  // 30 more frames finish the second
    EXPECT_EQ(g->released(), p(&g->buf[1]));
    audio_out_pace(t0 + 10000 * MS);  // a late wake-up: 200 ms (9,600 frames) at most
    for (int i = 2; i < 8; ++i) EXPECT_EQ(g->released(), p(&g->buf[i])) << i;
    // Stopped and started again, the clock starts anew: no catching up.
    ao(AO_STOP, {g->obj()});
    g->fill(0, 1000, 0);
    g->append(0);
    ao(AO_START, {g->obj()});
    audio_out_pace(t0 + 20000 * MS);
    audio_out_pace(t0 + 20000 * MS + 5 * MS);
    EXPECT_EQ(g->released(), 0u) << "240 frames of 250";
    g->close();
}

// Mend: the played length was neither bounded by the capacity nor whole frames, so an odd size
// shifted every later sample by a byte.
TEST(SndoutAudioOut, PlaysWholeFramesWithinTheCapacity) {
    struct Case {
        const char* what;
        uint16_t channels;
        uint64_t size, cap, played;
    };
    const Case cases[] = {
        {"odd size", 2, 1001, 4096, 1000},
        {"size over the capacity", 2, 4000, 2000, 2000},
        {"six channels", 6, 1000, 4096, 996},
        {"less than a frame", 2, 3, 4096, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto g = game();
        ASSERT_EQ(g->open(0, c.channels), 0u);
        g->fill(0, c.size, 1, c.cap);
        g->fill(1, 12, 30000);  // a whole frame in both layouts
        ASSERT_EQ(g->append(0), 1u);
        ASSERT_EQ(g->append(1), 1u);
        ao(AO_START, {g->obj()});
        const std::vector<int16_t> out = g->pull((int)c.played + 12);
        for (uint64_t k = 0; k < c.played / 2; ++k) ASSERT_EQ(out[k], (int16_t)(1 + k)) << k;
        EXPECT_EQ(out[c.played / 2], 30000) << "the next buffer starts on a whole sample";
        EXPECT_EQ(out[c.played / 2 + 1], 30001);
        EXPECT_EQ(g->released(), p(&g->buf[0]));
        EXPECT_EQ(g->released(), p(&g->buf[1]));
        g->close();
    }
}

// Mend: samples that are not readable memory stopped nowhere until the callback read them.
TEST(SndoutAudioOut, UnreadableBuffersStopAtTheAppend) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    EXPECT_EXIT(
        {
            auto g = game();
            g->open();
            ao(AO_SET_BUFFER, {p(&g->buf[0]), p(page), 4096, 4000});
            g->append(0);
        },
        testing::ExitedWithCode(70),
        "FATAL: audio: AppendAudioOutBuffer: 4000 bytes of samples at 0x[0-9a-f]+ are not readable guest memory\n");
    EXPECT_EXIT(
        {
            auto g = game();
            g->open();
            ao(AO_APPEND, {g->obj(), p(page)});
        },
        testing::ExitedWithCode(70),
        "FATAL: audio: AppendAudioOutBuffer: the buffer record at 0x[0-9a-f]+ is not readable guest memory\n");
    munmap(page, 4096);
}

// Mend: readable host memory passed for the game's: the output played (and later read) whatever a
// stray pointer named. Records and samples outside the guest's range stop at the append.
TEST(SndoutAudioOut, HostMemoryIsNotTheGuests) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    static AudioOutGuestBuffer host_record;
    static int16_t host_samples[2048];
    EXPECT_EXIT(
        {
            auto g = game();
            g->open();
            ao(AO_SET_BUFFER, {p(&g->buf[0]), p(host_samples), sizeof host_samples, 4000});
            g->append(0);
        },
        testing::ExitedWithCode(70),
        "FATAL: audio: AppendAudioOutBuffer: 4000 bytes of samples at 0x[0-9a-f]+ are not readable guest memory\n");
    EXPECT_EXIT(
        {
            auto g = game();
            g->open();
            ao(AO_SET_BUFFER, {p(&host_record), p(g->samples[0]), sizeof g->samples[0], 4000});
            ao(AO_APPEND, {g->obj(), p(&host_record)});
        },
        testing::ExitedWithCode(70),
        "FATAL: audio: AppendAudioOutBuffer: the buffer record at 0x[0-9a-f]+ is not readable guest memory\n");
}

// Mend: releases past 64 overwrote the oldest, and the game lost those buffers. Queued and
// released together stay within 64: an append answers 0 until the game takes one back.
TEST(SndoutAudioOut, QueuedAndReleasedStayWithin64) {
    auto g = game();
    ASSERT_EQ(g->open(), 0u);
    for (int i = 0; i < 64; ++i) {
        g->fill(i, 4, (int16_t)i);
        ASSERT_EQ(g->append(i), 1u) << i;
    }
    g->fill(64, 4, 64);
    EXPECT_EQ(g->append(64), 0u) << "a 65th before any was played";
    ao(AO_START, {g->obj()});
    g->pull(64 * 4);
    EXPECT_EQ(g->append(64), 0u) << "64 released, not taken back";
    EXPECT_EQ(g->released(), p(&g->buf[0]));
    EXPECT_EQ(g->append(64), 1u);
    for (int i = 1; i < 64; ++i) ASSERT_EQ(g->released(), p(&g->buf[i])) << i;
    g->pull(4);
    EXPECT_EQ(g->released(), p(&g->buf[64]));
    EXPECT_EQ(g->released(), 0u);
    g->close();
}

// The game's thread queues, takes back and changes the volume while the audio thread plays: every
// buffer comes back once, in the order it was queued.
TEST(SndoutAudioOut, GameAndAudioThreadsShareAnOutput) {
    auto g = game();
    ASSERT_EQ(g->open(), 0u);
    ao(AO_START, {g->obj()});
    std::atomic<bool> done{false};
    std::thread audio([&] {
        std::vector<uint8_t> block(2048);
        while (!done.load()) {
            audio_out_pull(g->obj(), block.data(), (int)block.size());
            plat_yield();
        }
    });
    const int rounds = 300, ring = 8;
    int queued = 0, back = 0, misordered = 0;
    for (int i = 0; i < ring; ++i) {
        g->fill(i, 600, (int16_t)i);
        g->append(i);
        queued++;
    }
    const uint64_t deadline = plat_now_ns() + 120000000000ull;  // bounds a hang only
    while (back < rounds && plat_now_ns() < deadline) {
        const uint64_t b = g->released();
        if (!b) {
            plat_yield();
            continue;
        }
        if (b != p(&g->buf[back % ring])) misordered++;
        back++;
        set_volume(g->obj(), (float)(back % 3) * 0.5f);
        const int i = (int)((b - p(&g->buf[0])) / sizeof g->buf[0]);
        ao(AO_SET_BUFFER, {b, p(g->samples[i]), sizeof g->samples[i], 600});
        if (g->append(i) == 1) queued++;
    }
    done = true;
    audio.join();
    EXPECT_EQ(back, rounds);
    EXPECT_EQ(misordered, 0);
    ao(AO_STOP, {g->obj()});
    int rest = 0;
    while (g->released()) rest++;
    EXPECT_EQ(back + rest, queued);
    g->close();
}

// Mend: the callback read a queued buffer's samples where the game's heap had shrunk away since
// the append, and the process died on the audio thread. It checks the queue again after such a
// change: a buffer whose samples went away is given back unplayed (a partly played one keeps what
// it played), with its line, and the next one plays. Last in the file: its process keeps the
// guest's layout, which answers in place of the other tests' seam.
TEST(SndoutAudioOut, SamplesThatGoAwayAreGivenBackUnplayed) {
    if (!guest::real()) GTEST_SKIP() << "the guest's layout cannot be reserved in this build";
    Game* g = (Game*)(uintptr_t)guest::alloc(sizeof(Game), 64);
    const uint64_t gone = guest::alloc(4096, 0x200000);
    ASSERT_TRUE(g && gone);
    ASSERT_EQ(g->open(), 0u);
    g->fill(0, 1000, 1);
    for (int k = 0; k < 500; ++k) ((int16_t*)(uintptr_t)gone)[k] = 3000;
    ao(AO_SET_BUFFER, {p(&g->buf[1]), gone, 1000, 1000});
    g->fill(2, 1000, 500);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(g->append(i), 1u) << i;
    ao(AO_START, {g->obj()});
    EXPECT_EQ(g->pull(1400)[600], 3000) << "buffer 0 and 400 bytes of buffer 1";

    guest::cut(gone);
    testing::internal::CaptureStderr();
    const std::vector<int16_t> out = g->pull(1000);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out[0], 500) << "buffer 2 at once";
    EXPECT_EQ(out[499], 999);
    char line[200];
    snprintf(line, sizeof line,
             "audio: AudioOut %#llx: the samples at %#llx+0x3e8 are no longer readable: the buffer is given back unplayed",
             (unsigned long long)g->obj(), (unsigned long long)gone);
    EXPECT_NE(err.find(line), std::string::npos) << err;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(g->released(), p(&g->buf[i])) << i;
    g->close();
}

}  // namespace

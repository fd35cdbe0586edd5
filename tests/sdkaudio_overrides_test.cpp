// The in-process renderer's overrides on the sample game's own SDK, loaded in this process and run
// on the kernel tests' guest main thread: every row and every SDK symbol against its signature, a
// missing SDK function, the parameter copy, the capture sink's refusals and reads, manual mode,
// the render threads and the close that ends them, and (no SDK needed) the conversion and the
// render thread's pacing on a fake clock. No sound device here (KEZ_AUDIO=none): the output ring
// is consumed as it is written and keeps what was written last. Loading happens once per process
// and the capture is the process's: ctest runs every test in a process of its own, and the
// death tests re-run theirs in a fresh one.
#include <gtest/gtest.h>

#include <cxxabi.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_output.h"
#include "exefs_sample.h"
#include "kern_util.h"
#include "audio/ov_audio_render.h"
#include "override_util.h"
#include "run_util.h"
#include "start.h"

#include "../sample/sdk_audio.h"

using namespace kt;

namespace {

const int g_sample = (plat_setenv("KEZ_AUDIO", "none"), g_sample_dispatch = 1, g_sample_load = 1);

constexpr uint64_t MS = 1000000;

template <typename T>
uint64_t p(T* ptr) {
    return (uint64_t)(uintptr_t)ptr;
}

// The runtime's override of an SDK function, called as the game calls it; x0 afterwards.
uint64_t ov(Cpu* c, uint32_t fn, std::initializer_list<uint64_t> args) {
    const GuestFn f = hostfn_override(SDK_AUDIO_NAMES[fn]);
    if (!f) {
        ADD_FAILURE() << "no override of " << SDK_AUDIO_NAMES[fn];
        return ~0ull;
    }
    int i = 0;
    for (uint64_t a : args) c->x[i++] = a;
    f(c);
    return c->x[0];
}

// The SDK's own function; x0 afterwards.
uint64_t sdk(Cpu* c, uint32_t fn, std::initializer_list<uint64_t> args) {
    uint64_t v[8] = {};
    int n = 0;
    for (uint64_t a : args) v[n++] = a;
    return rt_call_args(c, ldr_symbol(SDK_AUDIO_NAMES[fn]), n, v, n);
}

// The game's side of one renderer: its parameter, handle, configuration, final mix, device sink
// and a voice, with their buffers.
struct Game {
    SdkAudioParam param;
    uint64_t handle[2];
    uint64_t config[8];
    uint8_t final_mix[64];
    uint8_t device_sink[64];
    uint8_t voice[64];
    SdkWaveBuffer wave;
    int8_t inputs[8];
    char name[16] = "MainAudioOut";
    alignas(4096) uint8_t work[80 * 1024];
    alignas(4096) uint8_t config_work[8192];
    int16_t samples[8192];

    SdkRenderer& renderer() { return *(SdkRenderer*)work; }

    // Opens the renderer as the game asks (the DSP; manual or automatic mode) through the
    // overrides; its result.
    uint64_t open(Cpu* c, int samples_per_frame, int mode, int mix = 2) {
        param = SdkAudioParam{};
        param.rate = 48000;
        param.samples = samples_per_frame;
        param.mix_buffers = mix;
        param.voices = 1;
        param.sinks = 1;
        param.mode = mode;
        const uint64_t need = ov(c, SA_WORK_SIZE, {p(&param)});
        EXPECT_GT(need, 0u);
        EXPECT_LE(need, sizeof work);
        return ov(c, SA_OPEN, {p(handle), 0, p(&param), p(work), sizeof work});
    }
    // The configuration with its final mix of `mix` buffers; then a device sink of `channels`
    // on its first buffers; the sink's result.
    uint64_t sink(Cpu* c, int channels, int mix = 2) {
        EXPECT_LE(ov(c, SA_CONFIG_SIZE, {p(&param)}), sizeof config_work);
        EXPECT_EQ(ov(c, SA_CONFIG_INIT, {p(config), p(&param), p(config_work), sizeof config_work}), 0u);
        EXPECT_EQ(sdk(c, SA_FINAL_MIX, {p(config), p(final_mix), (uint64_t)mix}) & 1, 1u);
        for (int i = 0; i < 8; ++i) inputs[i] = (int8_t)(i % mix);
        return ov(c, SA_ADD_DEVICE_SINK, {p(config), p(device_sink), p(final_mix), p(inputs), (uint64_t)channels, p(name)});
    }
    // A voice playing n samples counting up from first into both of the final mix's buffers.
    void voice_of(Cpu* c, int n, int16_t first) {
        ASSERT_EQ(sdk(c, SA_VOICE_SLOT, {p(config), p(voice), 48000, 1, SDK_AUDIO_PCM16, 0, 0, 0}) & 1, 1u);
        for (int ch = 0; ch < 2; ++ch) {
            c->v[0] = CpuV128{};
            c->v[0].f[0] = 1.0f;
            sdk(c, SA_MIX_VOLUME, {p(voice), p(final_mix), 0, (uint64_t)ch});
        }
        for (int i = 0; i < n; ++i) samples[i] = (int16_t)(first + i);
        wave = SdkWaveBuffer{};
        wave.buffer = p(samples);
        wave.size = sizeof samples;
        wave.end = n;
        ASSERT_EQ(sdk(c, SA_APPEND_WAVE, {p(voice), p(&wave)}) & 1, 1u);
        sdk(c, SA_PLAY_STATE, {p(voice), SDK_VOICE_PLAY});
    }
    uint64_t update(Cpu* c) { return ov(c, SA_UPDATE, {handle[0], handle[1], p(config)}); }
    uint64_t close(Cpu* c) { return ov(c, SA_CLOSE, {handle[0], handle[1]}); }
    uint64_t periods() { return __atomic_load_n(&renderer().periods, __ATOMIC_ACQUIRE); }
};

// ---- rows ----

TEST(SdkAudioRows, EveryRowAndEverySdkSymbolDemanglesToItsSignature) {
    struct Row {
        int sdk;
        const char* signature;
        bool overridden;
    };
    const Row rows[] = {
        {SDK_WORK_SIZE, "nn::audio::GetAudioRendererWorkBufferSize(nn::audio::AudioRendererParameter const&)", true},
        {SDK_OPEN,
         "nn::audio::OpenAudioRenderer(nn::audio::AudioRendererHandle*, nn::os::SystemEvent*, "
         "nn::audio::AudioRendererParameter const&, void*, unsigned long)",
         true},
        {SDK_CONFIG_SIZE, "nn::audio::GetAudioRendererConfigWorkBufferSize(nn::audio::AudioRendererParameter const&)",
         true},
        {SDK_CONFIG_INIT,
         "nn::audio::InitializeAudioRendererConfig(nn::audio::AudioRendererConfig*, nn::audio::AudioRendererParameter "
         "const&, void*, unsigned long)",
         true},
        {SDK_ADD_DEVICE_SINK,
         "nn::audio::AddDeviceSink(nn::audio::AudioRendererConfig*, nn::audio::DeviceSinkType*, "
         "nn::audio::FinalMixType*, signed char const*, int, char const*)",
         true},
        {SDK_SET_DOWNMIX,
         "nn::audio::SetDownMixParameter(nn::audio::DeviceSinkType*, nn::audio::DeviceSinkType::DownMixParameter "
         "const*)",
         true},
        {SDK_UPDATE,
         "nn::audio::RequestUpdateAudioRenderer(nn::audio::AudioRendererHandle, nn::audio::AudioRendererConfig const*)",
         true},
        {SDK_READ_SINK,
         "nn::audio::ReadCircularBufferSink(nn::audio::CircularBufferSinkType*, void*, unsigned long, "
         "nn::audio::CircularBufferSinkType::InterleavingFormat)",
         false},
        {SDK_SINK_SIZE,
         "nn::audio::GetRequiredBufferSizeForCircularBufferSink(nn::audio::AudioRendererParameter const*, int, int, "
         "nn::audio::SampleFormat)",
         false},
        {SDK_ACQUIRE_POOL,
         "nn::audio::AcquireMemoryPool(nn::audio::AudioRendererConfig*, nn::audio::MemoryPoolType*, void*, unsigned "
         "long)",
         false},
        {SDK_ATTACH_POOL, "nn::audio::RequestAttachMemoryPool(nn::audio::MemoryPoolType*)", false},
        {SDK_ADD_CIRCULAR_SINK,
         "nn::audio::AddCircularBufferSink(nn::audio::AudioRendererConfig*, nn::audio::CircularBufferSinkType*, "
         "nn::audio::FinalMixType*, signed char const*, int, void*, unsigned long, nn::audio::SampleFormat)",
         false},
        {SDK_EXECUTE, "nn::audio::ExecuteAudioRendererRendering(nn::audio::AudioRendererHandle)", false},
        {SDK_CREATE_THREAD, "nn::os::CreateThread(nn::os::ThreadType*, void (*)(void*), void*, void*, unsigned long, int)",
         false},
        {SDK_SET_THREAD_NAME, "nn::os::SetThreadName(nn::os::ThreadType*, char const*)", false},
        {SDK_START_THREAD, "nn::os::StartThread(nn::os::ThreadType*)", false},
        {SDK_CLOSE, "nn::audio::CloseAudioRenderer(nn::audio::AudioRendererHandle)", true},
        {SDK_WAIT_THREAD, "nn::os::WaitThread(nn::os::ThreadType*)", false},
        {SDK_DESTROY_THREAD, "nn::os::DestroyThread(nn::os::ThreadType*)", false},
    };
    static_assert(sizeof rows / sizeof rows[0] == SDK_FUNCTION_COUNT - 2, "every symbol but the C library's");
    for (const Row& r : rows) {
        const char* sym = AUDIO_RENDER_SDK_SYMBOLS[r.sdk];
        if (r.overridden) {
            expect_override_row(sym, r.signature);
            continue;
        }
        int status = -1;
        char* d = abi::__cxa_demangle(sym, nullptr, nullptr, &status);
        EXPECT_EQ(status, 0) << sym;
        EXPECT_STREQ(d, r.signature) << sym;
        free(d);
        EXPECT_EQ(hostfn_override(sym), nullptr) << sym << " is the game's own";
    }
    EXPECT_STREQ(AUDIO_RENDER_SDK_SYMBOLS[SDK_ALIGNED_ALLOC], "aligned_alloc");
    EXPECT_STREQ(AUDIO_RENDER_SDK_SYMBOLS[SDK_FREE], "free");
    // The sample's SDK defines every one of them, under the same symbol the game imports.
    setup();
    for (int i = 0; i < SDK_FUNCTION_COUNT; ++i) EXPECT_NE(ldr_symbol(AUDIO_RENDER_SDK_SYMBOLS[i]), 0u) << i;
    for (uint32_t fn = 0; fn < SA_COUNT; ++fn) EXPECT_NE(ldr_symbol(SDK_AUDIO_NAMES[fn]), 0u) << SDK_AUDIO_NAMES[fn];
}

// The sample's ExeFS with an SDK that lacks aligned_alloc: the first render thread needs it.
TEST(SdkAudioDeathTest, AMissingSdkFunctionStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::filesystem::path dir = own_temp_dir("kez-sdkaudio-exefs");
    XModule sdk_module = sample_sdk_module();
    std::erase_if(sdk_module.syms, [](const XSym& s) { return s.name == "aligned_alloc"; });
    std::vector<SampleFile> files;
    std::string why;
    ASSERT_TRUE(sample_exefs_of(sample_main_module(), sdk_module, &files, &why)) << why;
    std::filesystem::create_directories(dir);
    for (const SampleFile& f : files)
        std::ofstream(dir / f.name, std::ios::binary).write((const char*)f.bytes.data(), (std::streamsize)f.bytes.size());
    static std::string exefs;
    exefs = dir.string();
    g_sample_exefs = exefs.c_str();
    ldr_use_digests(exefs_digests(exefs)->rows, 3);
    static Game g;
    EXPECT_EXIT(
        {
            on_main([&](Cpu* c) { g.open(c, 240, 0); });
            exit(0);
        },
        testing::ExitedWithCode(70), "FATAL: audio: the SDK does not define aligned_alloc\n");
    std::filesystem::remove_all(dir);
}

// ---- the parameter copy ----

TEST(SdkAudioCopy, TheCopyAsksForTheCpuInManualModeWithOneSinkMore) {
    static Game g;
    SdkAudioParam game{};
    game.rate = 48000;
    game.samples = 240;
    game.mix_buffers = 2;
    game.voices = 1;
    game.sinks = 1;
    game.effects = 0;
    game.splitters = 0;
    game.reserved[2] = 0x5eed;  // a field the copy does not touch
    const SdkAudioParam before = game;
    uint64_t main_block = 0;
    on_main([&](Cpu* c) {
        // The SDK refuses the game's own parameter; through the override it opens.
        EXPECT_EQ(sdk(c, SA_OPEN, {p(g.handle), 0, p(&game), p(g.work), sizeof g.work}), SDK_AUDIO_UNSUPPORTED);
        main_block = audio_render_param_copy(p(&game));
        EXPECT_EQ(audio_render_param_copy(p(&game)), main_block) << "one block a thread";
        const std::string log = stderr_of([&] {
            EXPECT_EQ(ov(c, SA_OPEN, {p(g.handle), 0, p(&game), p(g.work), sizeof g.work}), 0u);
        });
        EXPECT_NE(log.find("[host] audio: OpenAudioRenderer: rate 48000, 240 samples/frame, 2 mix buffers, 0 submixes, 1 "
                           "voices, 1 sinks, 0 effects, 0 perf frames, 0 splitters; the game asks for device 0 (DSP), "
                           "mode 0 (auto)\n[host] audio: OpenAudioRenderer (in-process CPU renderer) -> 0\n"),
                  std::string::npos)
            << log;
        // Automatic mode: the close ends its thread.
        EXPECT_EQ(g.close(c), 0u);
    });
    EXPECT_EQ(memcmp(&game, &before, sizeof game), 0) << "the game's record is untouched";
    SdkAudioParam want = game;
    want.device = 1;
    want.mode = 1;
    want.sinks = 2;
    EXPECT_EQ(memcmp(&g.renderer().param, &want, sizeof want), 0) << "what the SDK was given";
    EXPECT_EQ(memcmp((const void*)(uintptr_t)main_block, &want, sizeof want), 0);
    // Another thread copies into a block of its own.
    uint64_t other = 0;
    std::thread([&] { other = audio_render_param_copy(p(&game)); }).join();
    EXPECT_NE(other, 0u);
    EXPECT_NE(other, main_block);
}

// ---- the capture ----

// Each configuration with a device sink takes the capture over (the last one wins), unless it
// cannot be captured: the reads take whole periods up to 1,920 frames.
TEST(SdkAudioCapture, RefusalsAndTheReadSize) {
    struct Row {
        int samples, channels;
        const char* line;
        bool captured;
        uint64_t scratch_bytes;  // of the capture afterwards
    };
    const Row rows[] = {
        {240, 2, "[host] audio: the device sink's 2 channels are captured through a ring of 30720 bytes (32 frames)\n",
         true, 2 * 1920 * 2},
        {256, 2, "[host] audio: the device sink's 2 channels are captured through a ring of 32768 bytes (32 frames)\n",
         true, 2 * 1792 * 2},
        {240, 7, "[host] audio: a device sink of 7 channels cannot be captured\n", false, 2 * 1792 * 2},
        {2048, 2, "[host] audio: 2048 samples per frame cannot be captured\n", false, 2 * 1792 * 2},
        {240, 6, "[host] audio: the device sink's 6 channels are captured through a ring of 92160 bytes (32 frames)\n",
         true, 6 * 1920 * 2},
    };
    static Game games[sizeof rows / sizeof rows[0]];
    uint64_t captured = 0;
    int channels = 0;
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        const Row& r = rows[i];
        Game& g = games[i];
        std::string log;
        on_main([&](Cpu* c) {
            ASSERT_EQ(g.open(c, r.samples, 1, 8), 0u);
            log = stderr_of([&] { EXPECT_EQ(g.sink(c, r.channels, 8), 0u); });
        });
        EXPECT_NE(log.find(r.line), std::string::npos) << r.samples << " x " << r.channels << "\n" << log;
        if (r.captured) {
            captured = p(g.config);
            channels = r.channels;
        }
        const AudioCaptureView v = audio_render_capture();
        EXPECT_EQ(v.scratch_bytes, r.scratch_bytes) << r.samples << " x " << r.channels;
        EXPECT_EQ(v.config, captured) << r.samples << " x " << r.channels;
        EXPECT_EQ(v.channels, channels) << r.samples << " x " << r.channels;
        EXPECT_EQ(v.device_sink, p(g.device_sink)) << "the last device sink added, captured or not";
    }
    EXPECT_EQ(audio_render_threads(), 0) << "manual mode starts no thread";
}

// 20 periods rendered by the game before one update: the drain reads 1,920 frames twice (full
// reads read again) and the 960 left, all of them into the ring, each sample / 32,768.
TEST(SdkAudioCapture, AnUpdateDrainsEverythingRendered) {
    static Game g;
    on_main([&](Cpu* c) {
        ASSERT_EQ(g.open(c, 240, 1), 0u);
        ASSERT_EQ(g.sink(c, 2), 0u);
        g.voice_of(c, 6000, -3000);
        ASSERT_EQ(g.update(c), 0u);
        ASSERT_EQ(sdk(c, SA_START, {g.handle[0], g.handle[1]}), 0u);
    });
    Mixer* out = audio_render_capture().out;
    ASSERT_NE(out, nullptr);
    const uint64_t wr0 = out->wr;
    on_main([&](Cpu* c) {
        for (int i = 0; i < 20; ++i) ASSERT_EQ(sdk(c, SA_EXECUTE, {g.handle[0], g.handle[1]}), 0u);
        ASSERT_EQ(g.update(c), 0u);
    });
    ASSERT_EQ(out->wr - wr0, 4800u);
    for (uint64_t k = 0; k < 4800; ++k) {
        const float* f = out->ring + 2 * ((wr0 + k) % AUDIO_RING_FRAMES);
        const float want = (float)(int16_t)(-3000 + (int)k) / 32768.0f;
        ASSERT_TRUE(f[0] == want && f[1] == want) << "frame " << k << ": " << f[0] << " " << f[1] << ", not " << want;
    }
    // Nothing new: nothing read.
    on_main([&](Cpu* c) { ASSERT_EQ(g.update(c), 0u); });
    EXPECT_EQ(out->wr - wr0, 4800u);
}

// While audio is traced, every 240,000 frames drained give one line of each sink channel's level:
// a 2-channel sink's two channels ("ch"), then, once a 6-channel sink took the capture over, its
// six by name. The voice plays -3,000 .. 2,999 into the first two buffers and leaves the rest
// silent.
TEST(SdkAudioCapture, ChannelLevelsWhileTracingAudio) {
    rt_trace |= RT_TRACE_AUDIO;
    double sum = 0;
    for (int k = 0; k < 6000; ++k) sum += (double)(-3000 + k) * (-3000 + k);
    char sounding[64];
    snprintf(sounding, sizeof sounding, "rms %.4f peak %.4f;", std::sqrt(sum / 240000.0) / 32768.0, 3000.0 / 32768.0);
    const std::string silent = "rms 0.0000 peak 0.0000;";
    struct Row {
        int channels;
        std::string line;
    };
    const Row rows[] = {
        {2, std::string(" ch ") + sounding + " ch " + sounding},
        {6, std::string(" FL ") + sounding + " FR " + sounding + " C " + silent + " LFE " + silent + " RL " + silent +
                " RR " + silent},
    };
    static Game games[2];
    for (int i = 0; i < 2; ++i) {
        const Row& r = rows[i];
        Game& g = games[i];
        std::string log;
        on_main([&](Cpu* c) {
            ASSERT_EQ(g.open(c, 240, 1, r.channels), 0u);
            ASSERT_EQ(g.sink(c, r.channels, r.channels), 0u);
            g.voice_of(c, 6000, -3000);
            ASSERT_EQ(g.update(c), 0u);
            ASSERT_EQ(sdk(c, SA_START, {g.handle[0], g.handle[1]}), 0u);
            // 1,000 periods of 240 frames, drained every 20 (the ring holds 32).
            log = stderr_of([&] {
                for (int period = 1; period <= 1000; ++period) {
                    ASSERT_EQ(sdk(c, SA_EXECUTE, {g.handle[0], g.handle[1]}), 0u);
                    if (period % 20 == 0) {
                        ASSERT_EQ(g.update(c), 0u);
                    }
                }
            });
        });
        const std::string want = "[host] audio: game mix per channel:" + r.line + "\n";
        const size_t at = log.find(want);
        EXPECT_NE(at, std::string::npos) << want << log;
        EXPECT_EQ(log.find("game mix per channel", at + want.size()), std::string::npos) << "once\n" << log;
    }
    rt_trace &= ~(uint32_t)RT_TRACE_AUDIO;
}

// ---- conversion ----

TEST(SdkAudioConvert, Table) {
    static const float part[4] = {1.0f, 0.707f, 0.251f, 0.707f}, none[4] = {}, ones[4] = {1, 1, 1, 1};
    // The game's factors as the renderer takes volumes: 0 when not finite, bounded by 128.
    static const float odd[4] = {std::nanf(""), INFINITY, -INFINITY, 0.5f}, huge[4] = {3e38f, 0, 0, 0};
    struct Row {
        const char* what;
        int sink, out;
        std::vector<int16_t> in;  // two frames
        const float* downmix;
        float volume;
        std::vector<float> want;  // times 32,768
    };
    const float x = 1000 + 707 + 251 + 707;
    const Row rows[] = {
        {"5.1 on stereo", 6, 2, {1000, 1000, 1000, 1000, 1000, 1000, 0, 0, 0, 0, 0, 0}, part, 1.0f, {x, x, 0, 0}},
        {"5.1 on stereo, each channel its own", 6, 2, {100, 200, 300, 400, 500, 600, 1, 2, 3, 4, 5, 6}, part, 1.0f,
         {100 + 300 * 0.707f + 400 * 0.251f + 500 * 0.707f, 200 + 300 * 0.707f + 400 * 0.251f + 600 * 0.707f,
          1 + 3 * 0.707f + 4 * 0.251f + 5 * 0.707f, 2 + 3 * 0.707f + 4 * 0.251f + 6 * 0.707f}},
        {"5.1 on stereo before the downmix", 6, 2, {1000, 1000, 1000, 1000, 1000, 1000, 5, 5, 5, 5, 5, 5}, none, 1.0f,
         {0, 0, 0, 0}},
        {"stereo on 5.1", 2, 6, {1000, -2000, 3, 4}, none, 1.0f, {1000, -2000, 0, 0, 0, 0, 3, 4, 0, 0, 0, 0}},
        {"mono on stereo", 1, 2, {1234, -7}, none, 1.0f, {1234, 1234, -7, -7}},
        {"mono on 5.1", 1, 6, {1234, -7}, none, 1.0f, {1234, 1234, 0, 0, 0, 0, -7, -7, 0, 0, 0, 0}},
        {"5.1 on 5.1", 6, 6, {1, 2, 3, 4, 5, 6, -1, -2, -3, -4, -5, -6}, part, 1.0f,
         {1, 2, 3, 4, 5, 6, -1, -2, -3, -4, -5, -6}},
        {"4 on stereo", 4, 2, {1, 2, 3, 4, 5, 6, 7, 8}, part, 1.0f, {1, 2, 5, 6}},
        {"stereo at volume 0.37", 2, 2, {1000, -1000, 32767, -32768}, none, 0.37f,
         {1000 * 0.37f, -1000 * 0.37f, 32767 * 0.37f, -32768 * 0.37f}},
        {"5.1 at volume 0", 6, 2, {1000, 1000, 1000, 1000, 1000, 1000, 1, 1, 1, 1, 1, 1}, part, 0.0f, {0, 0, 0, 0}},
        {"5.1 on stereo, factors not finite", 6, 2, {1000, 1000, 1000, 1000, 1000, 2000, 0, 0, 0, 0, 0, 0}, odd, 1.0f,
         {500, 1000, 0, 0}},
        {"5.1 on stereo, a huge factor", 6, 2, {100, -100, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0}, huge, 1.0f,
         {12800, -12800, 128, 256}},
        {"clamped", 6, 2, {32767, 32767, 32767, 32767, 32767, 32767, -32768, -32768, -32768, -32768, -32768, -32768},
         ones, 1.0f, {32768, 32768, -32768, -32768}},
    };
    for (const Row& r : rows) {
        std::vector<float> out(2 * (size_t)r.out, 99.0f);
        audio_render_convert(r.in.data(), 2, r.sink, r.out, r.downmix, r.volume, out.data());
        for (size_t k = 0; k < out.size(); ++k) EXPECT_NEAR(out[k], r.want[k] / 32768.0f, 1e-6) << r.what << ", sample " << k;
    }
}

// ---- render threads ----

// Four renderers in automatic mode render on threads of their own; a fifth is one too many, but
// not once one of them was closed: its thread left its last rendering and ended first, so the
// SDK never renders a closed renderer (its stop, were it asked to), and its slot is free.
TEST(SdkAudioThreads, ManualModeStartsNoThreadAndACloseFreesItsSlot) {
    static Game manual, games[5];
    on_main([&](Cpu* c) {
        const uint64_t threads0 = kern_threads_created();
        ASSERT_EQ(manual.open(c, 240, 1), 0u);
        EXPECT_EQ(audio_render_threads(), 0);
        EXPECT_EQ(kern_threads_created(), threads0);
        for (int i = 0; i < 4; ++i) {
            ASSERT_EQ(games[i].open(c, 240, 0), 0u) << i;
            ASSERT_EQ(sdk(c, SA_START, {games[i].handle[0], games[i].handle[1]}), 0u);
        }
        EXPECT_EQ(audio_render_threads(), 4);
        EXPECT_EQ(kern_threads_created(), threads0 + 4);
        EXPECT_TRUE(guest_wait([&] {
            for (int i = 0; i < 4; ++i)
                if (games[i].periods() < 2) return false;
            return true;
        })) << "every thread renders";
        EXPECT_EQ(games[1].close(c), 0u);
        const uint64_t rendered = games[1].periods();
        EXPECT_EQ(audio_render_threads(), 3) << "its thread left its last rendering";
        ASSERT_EQ(games[4].open(c, 240, 0), 0u);
        EXPECT_EQ(audio_render_threads(), 4);
        EXPECT_EQ(games[1].periods(), rendered) << "no rendering after the close";
        for (int i : {0, 2, 3, 4}) EXPECT_EQ(games[i].close(c), 0u);
        EXPECT_EQ(audio_render_threads(), 0);
        EXPECT_EQ(manual.close(c), 0u);
    });
}

TEST(SdkAudioDeathTest, AFifthRendererStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    static Game games[5];
    EXPECT_EXIT(
        {
            on_main([&](Cpu* c) {
                for (Game& g : games) g.open(c, 240, 0);
            });
            exit(0);
        },
        testing::ExitedWithCode(70), "FATAL: audio: more than 4 audio renderers\n");
}

// ---- pacing ----

TEST(SdkAudioPace, StepTable) {
    const uint64_t T = 1000 * MS;
    struct Row {
        const char* what;
        int64_t pace;
        uint64_t now, last, next;
        AudioRenderStep want;
    };
    const Row rows[] = {
        {"the device says wait", 3 * MS, T, T - MS, T + 4 * MS, {0, 3 * MS, T - MS, T + 4 * MS}},
        {"the device wants sound, nothing rendered yet", 0, T, 0, T, {1, 0, T, T + 5 * MS}},
        {"the device wants sound 3 ms after a rendering", 0, T, T - 3 * MS, T + 2 * MS, {0, MS, T - 3 * MS, T + 2 * MS}},
        {"the device wants sound 4 ms after", 0, T, T - 4 * MS, T + MS, {1, 0, T, T + 5 * MS}},
        {"own clock, 2 ms early", -1, T, T - 3 * MS, T + 2 * MS, {0, 2 * MS, T - 3 * MS, T + 2 * MS}},
        {"own clock, due", -1, T, T - 5 * MS, T, {1, 0, T, T + 5 * MS}},
        {"own clock, 100 ms late", -1, T, T - 105 * MS, T - 100 * MS, {1, 0, T, T - 95 * MS}},
        {"own clock, over 100 ms late: again from now", -1, T, T - 106 * MS, T - 101 * MS, {1, 0, T, T}},
    };
    for (const Row& r : rows) {
        const AudioRenderStep s = audio_render_step(r.pace, r.now, r.last, r.next);
        EXPECT_EQ(s.render, r.want.render) << r.what;
        EXPECT_EQ(s.wait_ns, r.want.wait_ns) << r.what;
        EXPECT_EQ(s.last, r.want.last) << r.what;
        EXPECT_EQ(s.next, r.want.next) << r.what;
    }
}

// A render thread on a fake clock beside the ring's own device callback (prefill, trimming) that
// a device calls every buffer: one rendering every 5 ms within 10 % in every window while the
// device plays, while it stalls (on its own clock, once the stall is seen) and once it is back.
// A window is some device buffers long, so that it sees the renderings of whole buffers.
TEST(SdkAudioPace, OnePeriodEvery5MsWithTheDeviceAndWithout) {
    struct Row {
        int device_frames;
        uint64_t window_ms, stall_from_ms, stall_to_ms, end_ms;
    };
    const Row rows[] = {{480, 200, 1000, 1600, 2500}, {1024, 200, 800, 1400, 2500}, {4096, 1707, 3000, 6000, 9000}};
    static Mixer m;
    static float played[4096 * 2];
    for (const Row& r : rows) {
        memset(&m, 0, sizeof m);
        m.rate = 48000;
        m.frame = 240;
        m.prefill = 6;
        m.channels = 2;
        m.playing = 1;
        m.device_ok = 1;
        output_set_period(&m, r.device_frames);
        const uint64_t buffer_ns = (uint64_t)r.device_frames * 1000000000ull / 48000;
        const uint64_t t0 = 5000 * MS, end = t0 + r.end_ms * MS;
        const uint64_t stall_from = t0 + r.stall_from_ms * MS, stall_to = t0 + r.stall_to_ms * MS;
        uint64_t now = t0, last = 0, next = t0, called = t0;
        std::vector<uint64_t> renders;
        const auto device_until = [&](uint64_t t) {
            for (; called + buffer_ns <= t; called += buffer_ns) {
                const uint64_t at = called + buffer_ns;
                if (at >= stall_from && at < stall_to) continue;
                output_pull(&m, played, r.device_frames, at);
            }
        };
        std::vector<float> period(240 * 2, 0.25f);
        while (now < end) {
            device_until(now);
            const AudioRenderStep s = audio_render_step(audio_output_pace_ns(&m, now), now, last, next);
            if (!s.render) {
                now += s.wait_ns;
                continue;
            }
            last = s.last;
            next = s.next;
            renders.push_back(now);
            output_push(&m, period.data(), 240);
            now += 100000;  // the rendering takes 0.1 ms
        }
        // Windows clear of the start and of each change by the time the change takes to be seen.
        const uint64_t settle = m.stall_ns + 2 * buffer_ns + 100 * MS;
        const uint64_t window = r.window_ms * MS;
        int windows = 0;
        for (uint64_t w = t0; w + window <= end; w += 50 * MS) {
            bool near = false;
            for (uint64_t change : {t0, stall_from, stall_to}) near |= w + window > change && w < change + settle;
            if (near) continue;
            const double n = (double)std::count_if(renders.begin(), renders.end(),
                                                   [&](uint64_t t) { return t >= w && t < w + window; });
            const double want = (double)window / (double)AUDIO_RENDER_PERIOD_NS;
            EXPECT_NEAR(n, want, want / 10) << r.device_frames << " frames, window at " << (w - t0) / MS << " ms";
            windows++;
        }
        EXPECT_GE(windows, 6) << r.device_frames;
        EXPECT_GT(m.skipped_frames, 0u) << "the device trimmed what piled up in its stall";
    }
}

}  // namespace

// The game's own audio renderer (nn::audio in its SDK, run in-process), heard through the sound
// output ring. Eight overrides of the SDK's renderer functions reroute it: every renderer is
// opened on the CPU in manual mode with one sink more than the game asked for; a renderer the
// game opened in automatic mode gets a guest thread, "KezAudioRender", made through the game's
// own nn::os, that renders a period every 5 ms or at the output device's pace; beside the game's
// device sink a 16-bit circular-buffer sink is added, which every update of the game drains,
// converts to float with the host volume (and the game's downmix, for six channels on a stereo
// device) and writes into the output ring. A render thread whose game is late with its updates
// waits once the sink's ring is full, rather than write over sound not read yet. Closing a
// renderer ends its thread first, waits for it and destroys it through nn::os, and gives its
// stack and thread object back to the game's allocator. A capture's ring (with its memory pool,
// sink and input blocks) goes back once a later configuration took the capture over and every
// renderer updated with its configuration has closed.
#pragma once

#include <cstdint>

#include "core/cpu.h"

struct Mixer;

inline constexpr int AUDIO_RENDERERS = 4;       // renderers with a render thread at once
inline constexpr int AUDIO_CAPTURE_FRAMES = 1920;  // the most frames one read of the capture takes
inline constexpr int AUDIO_CAPTURE_PERIODS = 32;   // render periods the capture's ring holds
inline constexpr uint64_t AUDIO_RENDER_PERIOD_NS = 5000000;

// The SDK functions the overrides call, by the exact symbols the game's SDK defines them under.
#define AUDIO_RENDER_SDK(X)                                                                                              \
    X(SDK_WORK_SIZE, "_ZN2nn5audio30GetAudioRendererWorkBufferSizeERKNS0_22AudioRendererParameterE")                     \
    X(SDK_OPEN,                                                                                                          \
      "_ZN2nn5audio17OpenAudioRendererEPNS0_19AudioRendererHandleEPNS_2os11SystemEventERKNS0_22AudioRendererParameterEPvm") \
    X(SDK_CONFIG_SIZE, "_ZN2nn5audio36GetAudioRendererConfigWorkBufferSizeERKNS0_22AudioRendererParameterE")             \
    X(SDK_CONFIG_INIT,                                                                                                   \
      "_ZN2nn5audio29InitializeAudioRendererConfigEPNS0_19AudioRendererConfigERKNS0_22AudioRendererParameterEPvm")       \
    X(SDK_ADD_DEVICE_SINK,                                                                                               \
      "_ZN2nn5audio13AddDeviceSinkEPNS0_19AudioRendererConfigEPNS0_14DeviceSinkTypeEPNS0_12FinalMixTypeEPKaiPKc")       \
    X(SDK_SET_DOWNMIX, "_ZN2nn5audio19SetDownMixParameterEPNS0_14DeviceSinkTypeEPKNS1_16DownMixParameterE")             \
    X(SDK_UPDATE, "_ZN2nn5audio26RequestUpdateAudioRendererENS0_19AudioRendererHandleEPKNS0_19AudioRendererConfigE")    \
    X(SDK_READ_SINK, "_ZN2nn5audio22ReadCircularBufferSinkEPNS0_22CircularBufferSinkTypeEPvmNS1_18InterleavingFormatE") \
    X(SDK_SINK_SIZE,                                                                                                     \
      "_ZN2nn5audio42GetRequiredBufferSizeForCircularBufferSinkEPKNS0_22AudioRendererParameterEiiNS0_12SampleFormatE")  \
    X(SDK_ACQUIRE_POOL, "_ZN2nn5audio17AcquireMemoryPoolEPNS0_19AudioRendererConfigEPNS0_14MemoryPoolTypeEPvm")         \
    X(SDK_ATTACH_POOL, "_ZN2nn5audio23RequestAttachMemoryPoolEPNS0_14MemoryPoolTypeE")                                  \
    X(SDK_ADD_CIRCULAR_SINK,                                                                                             \
      "_ZN2nn5audio21AddCircularBufferSinkEPNS0_19AudioRendererConfigEPNS0_22CircularBufferSinkTypeEPNS0_"              \
      "12FinalMixTypeEPKaiPvmNS0_12SampleFormatE")                                                                       \
    X(SDK_EXECUTE, "_ZN2nn5audio29ExecuteAudioRendererRenderingENS0_19AudioRendererHandleE")                            \
    X(SDK_CREATE_THREAD, "_ZN2nn2os12CreateThreadEPNS0_10ThreadTypeEPFvPvES3_S3_mi")                                    \
    X(SDK_SET_THREAD_NAME, "_ZN2nn2os13SetThreadNameEPNS0_10ThreadTypeEPKc")                                            \
    X(SDK_START_THREAD, "_ZN2nn2os11StartThreadEPNS0_10ThreadTypeE")                                                    \
    X(SDK_ALIGNED_ALLOC, "aligned_alloc")                                                                               \
    X(SDK_CLOSE, "_ZN2nn5audio18CloseAudioRendererENS0_19AudioRendererHandleE")                                         \
    X(SDK_WAIT_THREAD, "_ZN2nn2os10WaitThreadEPNS0_10ThreadTypeE")                                                      \
    X(SDK_DESTROY_THREAD, "_ZN2nn2os13DestroyThreadEPNS0_10ThreadTypeE")                                                \
    X(SDK_FREE, "free")

#define AUDIO_RENDER_SDK_ID(id, sym) id,
enum AudioRenderSdk : int { AUDIO_RENDER_SDK(AUDIO_RENDER_SDK_ID) SDK_FUNCTION_COUNT };
#undef AUDIO_RENDER_SDK_ID
extern const char* const AUDIO_RENDER_SDK_SYMBOLS[SDK_FUNCTION_COUNT];

// The fields of the game's 64-byte nn::audio::AudioRendererParameter read or changed here, as
// 32-bit integers at these byte offsets.
enum : uint32_t {
    PARAM_RATE = 0,
    PARAM_SAMPLES = 4,       // samples per frame: the render period
    PARAM_MIX_BUFFERS = 8,
    PARAM_SUBMIXES = 12,
    PARAM_VOICES = 16,
    PARAM_SINKS = 20,
    PARAM_EFFECTS = 24,
    PARAM_PERF_FRAMES = 28,
    PARAM_SPLITTERS = 36,
    PARAM_DEVICE = 44,       // 0 the DSP, 1 the CPU
    PARAM_MODE = 48,         // 0 automatic, 1 manual
    PARAM_SIZE = 64,
};

// The calling thread's copy of the game's parameter at that guest address, asking for rendering
// on the CPU in manual mode and one sink more: a 64-byte block of guest kernel memory per thread,
// made at its first use and given back when the thread ends. Its guest address.
uint64_t audio_render_param_copy(uint64_t game_param);

// One frame-by-frame conversion of interleaved 16-bit sink samples into `out_channels`
// interleaved floats: six channels or more onto two through the downmix (front, centre,
// low-frequency, rear), a mono sink onto the first two, any other the channels both have; then
// scaled by volume / 32,768 and clamped to -1..1.
void audio_render_convert(const int16_t* in, int frames, int sink_channels, int out_channels, const float downmix[4],
                          float volume, float* out);

// What a render thread does next, from the output's pace answer (audio_output_pace_ns), the time,
// its last rendering (0: none yet) and the next one due on its own clock: wait wait_ns and ask
// again, or render now and carry last and next on.
struct AudioRenderStep {
    int render;
    uint64_t wait_ns;
    uint64_t last;
    uint64_t next;
};
AudioRenderStep audio_render_step(int64_t pace, uint64_t now, uint64_t last, uint64_t next);

// What the capture holds now (0 and null while it has none).
struct AudioCaptureView {
    Mixer* out;              // the output, made by the first renderer that opened
    uint64_t config;         // the configuration whose device sink is captured
    uint64_t device_sink;    // the last device sink the game added
    uint64_t sink;           // the circular-buffer sink added beside it
    uint64_t scratch_bytes;  // bytes asked per read
    int32_t channels;
    float downmix[4];
};
AudioCaptureView audio_render_capture();
// Render threads still running or not yet freed by a close.
int audio_render_threads();
// Render threads waiting for the game's update to take the sound they rendered (the capture's
// ring holds no more).
int audio_render_held();

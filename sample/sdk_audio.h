// The sample SDK's audio renderer: the least of the console SDK's in-process nn::audio renderer
// that a game (and the runtime's overrides) can use. It renders on the CPU in manual mode only
// and answers an error to any other parameter, so that a game's own parameter reaching it
// unchanged shows. Mono 16-bit voices at the renderer's rate play their wave buffers into a final
// mix; a circular-buffer sink keeps 16-bit frames of chosen final-mix buffers for the game to
// read; a device sink is only kept (there is no DSP to play it on). The game's update hands the
// voices and sinks to the renderer and learns what was played and rendered since the last one.
//
// Rendering (ExecuteAudioRendererRendering, on any thread) and the updates (on the game's thread)
// take the renderer's lock, a guest spin lock that yields the core while it is taken. A sink's
// reads run on the game's side alone, up to what the last update reported rendered.
//
// The sdk module also gives its C library's aligned_alloc (a heap in the module's BSS that is
// never given back: its free keeps no memory) and the nn::os thread functions: a thread enters the
// SDK's own thread entry, which calls the thread's function with its argument and ends the thread
// when it returns; WaitThread waits for that end and DestroyThread closes the thread's handle.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

#include "sample_game.h"

// Limits of this renderer.
inline constexpr uint32_t SDK_AUDIO_VOICES = 4;   // voices of one configuration
inline constexpr uint32_t SDK_AUDIO_WAVES = 4;    // wave buffers a voice holds queued or unreturned
inline constexpr uint32_t SDK_AUDIO_SINKS = 4;
inline constexpr uint32_t SDK_AUDIO_POOLS = 4;
inline constexpr uint32_t SDK_AUDIO_MIX = 24;     // final-mix buffers
inline constexpr uint32_t SDK_AUDIO_MAX_SAMPLES = 2048;  // samples per frame

// Results (module 153, the audio SDK's).
inline constexpr uint32_t SDK_AUDIO_UNSUPPORTED = (41u << 9) | 153;  // DSP rendering or automatic mode
inline constexpr uint32_t SDK_AUDIO_BAD_ARGUMENT = (42u << 9) | 153;
inline constexpr uint32_t SDK_AUDIO_SMALL_BUFFER = (43u << 9) | 153;
inline constexpr uint32_t SDK_AUDIO_NO_ROOM = (44u << 9) | 153;
inline constexpr uint32_t SDK_AUDIO_CLOSED = (45u << 9) | 153;

inline constexpr uint32_t SDK_AUDIO_PCM16 = 2;       // SampleFormat
inline constexpr uint32_t SDK_AUDIO_INTERLEAVED = 1;  // CircularBufferSinkType::InterleavingFormat
enum : uint32_t { SDK_VOICE_PLAY = 0, SDK_VOICE_STOP = 1, SDK_VOICE_PAUSE = 2 };
enum : uint32_t { SDK_SINK_NONE = 0, SDK_SINK_DEVICE = 1, SDK_SINK_CIRCULAR = 2 };

inline constexpr uint32_t SDK_RENDERER_MAGIC = 0x524e4452;  // "RDNR"
inline constexpr uint32_t SDK_CONFIG_MAGIC = 0x46434e52;    // "RNCF"

// nn::audio::AudioRendererParameter, 64 bytes.
struct SdkAudioParam {
    int32_t rate;
    int32_t samples;      // per frame
    int32_t mix_buffers;
    int32_t submixes;
    int32_t voices;
    int32_t sinks;
    int32_t effects;
    int32_t perf_frames;
    int32_t reserved32;
    int32_t splitters;
    int32_t reserved40;
    int32_t device;       // 0 the DSP, 1 the CPU
    int32_t mode;         // 0 automatic, 1 manual
    int32_t reserved[3];
};
static_assert(sizeof(SdkAudioParam) == 64);

// nn::audio::WaveBuffer, as the game fills it: samples [start, end) of the buffer play.
struct SdkWaveBuffer {
    uint64_t buffer;
    uint64_t size;
    int32_t start;
    int32_t end;
    uint8_t loop;
    uint8_t end_of_stream;
    uint8_t pad[6];
    uint64_t context;
    uint64_t context_size;
};
static_assert(sizeof(SdkWaveBuffer) == 48);

// The game's objects (FinalMixType, VoiceType, DeviceSinkType, CircularBufferSinkType,
// MemoryPoolType): what they name in their configuration's state.
struct SdkObject {
    uint64_t config;  // the configuration's state
    uint32_t index;
    uint32_t kind;    // 1 final mix, 2 voice, 3 sink, 4 memory pool
};

// The renderer's side of a voice: the wave buffers handed over and where it plays.
struct SdkDspVoice {
    uint32_t used;
    uint32_t state;
    float volume[SDK_AUDIO_MIX];
    uint64_t wave[SDK_AUDIO_WAVES];  // samples of each wave buffer handed over
    uint32_t count[SDK_AUDIO_WAVES];
    uint32_t handed;    // wave buffers handed over
    uint32_t played;    // wave buffers played to their end
    uint32_t offset;    // samples played of the one playing
    uint32_t pad;
};

// The renderer's side of a sink: its definition and, for a circular one, frames rendered.
struct SdkDspSink {
    uint32_t kind;
    int32_t channels;
    int8_t inputs[8];
    uint64_t buffer;
    uint64_t frames;   // its capacity in frames
    uint64_t written;  // frames ever rendered into it
};

// The renderer: its state at the start of the work buffer, its final-mix buffers after it.
struct SdkRenderer {
    uint32_t magic;
    uint32_t lock;
    uint32_t open;
    uint32_t started;
    SdkAudioParam param;  // as it was opened
    uint64_t periods;     // frames rendered
    uint64_t closed_renders;
    SdkDspVoice voice[SDK_AUDIO_VOICES];
    SdkDspSink sink[SDK_AUDIO_SINKS];
};

// The game's side, in the configuration's work buffer (the AudioRendererConfig object points at it).
struct SdkVoice {
    uint32_t used;
    uint32_t state;
    float volume[SDK_AUDIO_MIX];
    uint64_t record[SDK_AUDIO_WAVES];  // the game's WaveBuffer records, by append order
    uint64_t wave[SDK_AUDIO_WAVES];
    uint32_t count[SDK_AUDIO_WAVES];
    uint32_t appended;
    uint32_t handed;    // handed to the renderer
    uint32_t played;    // reported played by the last update
    uint32_t returned;  // given back by GetReleasedWaveBuffer
    uint32_t fresh;     // taken since the last update
};

struct SdkSink {
    uint32_t kind;
    int32_t channels;
    int8_t inputs[8];
    uint64_t buffer;
    uint64_t frames;
    uint64_t rendered;  // frames rendered, as of the last update
    uint64_t read;      // frames read
    float downmix[4];
    uint32_t downmix_set;
    uint32_t handed;
};

struct SdkPool {
    uint64_t addr;
    uint64_t size;
    uint32_t used;
    uint32_t attached;
};

struct SdkConfig {
    uint32_t magic;
    uint32_t final_mix;  // final-mix buffers, 0 before AcquireFinalMix
    SdkAudioParam param;
    SdkVoice voice[SDK_AUDIO_VOICES];
    SdkSink sink[SDK_AUDIO_SINKS];
    SdkPool pool[SDK_AUDIO_POOLS];
};

// What a voice's sample at a mix volume becomes in a 16-bit sink.
inline int16_t sdk_audio_pcm(float mixed) {
    const float v = std::clamp(mixed, -32768.0f, 32767.0f);
    return (int16_t)std::lround(v);
}

// The sample game's chime: two notes of half a second at 48 kHz, 440 Hz then 660 Hz, each faded in
// and out over 10 ms; frame k of the 48,000.
inline constexpr uint32_t CHIME_RATE = 48000;
inline constexpr uint32_t CHIME_NOTE_FRAMES = 24000;
inline constexpr double CHIME_NOTES_HZ[2] = {440.0, 660.0};
inline constexpr double CHIME_AMPLITUDE = 8000.0;
inline int16_t chime_sample(uint32_t k) {
    const uint32_t note = k / CHIME_NOTE_FRAMES, i = k % CHIME_NOTE_FRAMES;
    const double fade = std::min({1.0, (i + 1) / 480.0, (CHIME_NOTE_FRAMES - i) / 480.0});
    return (int16_t)std::lround(CHIME_AMPLITUDE * fade *
                                std::sin(2.0 * std::numbers::pi * CHIME_NOTES_HZ[note] * (i + 0.5) / CHIME_RATE));
}

// The SDK's C-library heap, in the sdk module's BSS.
inline constexpr uint64_t SDK_HEAP_BASE = SAMPLE_SDK_BASE + 0x80000;
inline constexpr uint64_t SDK_HEAP_END = SAMPLE_SDK_BASE + SAMPLE_SDK_SIZE;
// The heap's next free byte (u64), kept in the sdk module's BSS below the heap.
inline constexpr uint64_t SDK_HEAP_NEXT = SDK_HEAP_BASE - 0x40;

// nn::os::ThreadType as this SDK keeps it: the function, its argument, the kernel handle, the
// name.
struct SdkThread {
    uint64_t function;
    uint64_t argument;
    uint32_t handle;
    uint32_t state;  // 1 created, 2 started
    uint64_t name;
};

// The SDK's functions in the order of SAMPLE_SDK_AUDIO_FUNCTIONS, with their symbols and offsets.
enum SdkAudioFn : uint32_t {
    SA_WORK_SIZE,
    SA_OPEN,
    SA_CONFIG_SIZE,
    SA_CONFIG_INIT,
    SA_ADD_DEVICE_SINK,
    SA_SET_DOWNMIX,
    SA_UPDATE,
    SA_READ_SINK,
    SA_SINK_SIZE,
    SA_ACQUIRE_POOL,
    SA_ATTACH_POOL,
    SA_ADD_CIRCULAR_SINK,
    SA_EXECUTE,
    SA_CLOSE,
    SA_START,
    SA_FINAL_MIX,
    SA_VOICE_SLOT,
    SA_VOICE_DESTINATION,
    SA_MIX_VOLUME,
    SA_APPEND_WAVE,
    SA_PLAY_STATE,
    SA_RELEASED_WAVE,
    SA_CREATE_THREAD,
    SA_SET_THREAD_NAME,
    SA_START_THREAD,
    SA_THREAD_ENTRY,
    SA_ALIGNED_ALLOC,
    SA_WAIT_THREAD,
    SA_DESTROY_THREAD,
    SA_FREE,
    SA_COUNT,
};
#define SDK_AUDIO_NAME(off, fn, sym) sym,
#define SDK_AUDIO_OFF(off, fn, sym) off,
inline constexpr const char* SDK_AUDIO_NAMES[] = {SAMPLE_SDK_AUDIO_FUNCTIONS(SDK_AUDIO_NAME)};
inline constexpr uint64_t SDK_AUDIO_OFFS[] = {SAMPLE_SDK_AUDIO_FUNCTIONS(SDK_AUDIO_OFF)};
#undef SDK_AUDIO_NAME
#undef SDK_AUDIO_OFF
static_assert(sizeof SDK_AUDIO_NAMES / sizeof SDK_AUDIO_NAMES[0] == SA_COUNT);

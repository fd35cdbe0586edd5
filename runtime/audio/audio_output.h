// The sound output: every renderer's sound reaches the PC's sound device through a Mixer, an
// interleaved float ring of 16,384 frames that one producer fills a render period at a time and
// the audio library's callback drains. The ring has no lock: the producer alone writes `wr`, the
// callback alone writes `rd` (or, without a device, the producer does, at once), and each reads
// the other's count atomically. Without a device everything still runs, "mixing without sound".
//
// The device is an SDL2 callback device of 32-bit float samples, whose buffer the callback fills
// directly, without a queue. The AudioOut streams (ov_audio_out) share only the audio subsystem's
// start and stop and the device open and close below.
#pragma once

#include <cstdint>

#include "base/rows.h"

struct SplitInfo;
struct SplitDest;
struct EffectState;

inline constexpr int AUDIO_RING_FRAMES = 16384;  // a power of two: the ring index is the count's low 14 bits
inline constexpr int AUDIO_MAX_CHANNELS = 6;
// Most frames the producer's write and the callback move at a time.
inline constexpr int AUDIO_BLOCK_FRAMES = 1024;
// Frames the device is asked to hold: SDL2 picks 4,096 (85 ms, 170 ms queued) when asked for none.
inline constexpr int AUDIO_DEVICE_FRAMES = 512;

// One sound output ring with its device; for a service renderer also its mix tables. Allocated
// zeroed and freed by its owner. The fields that both threads touch (wr, rd, the counters,
// playing, stop_epoch, flush_until, pulled_ns, device_ok, target) are read and written with atomics.
struct Mixer {
    float* buf;             // mix buffers, nbuf x frame floats (none in the output-only Mixer)
    int32_t nbuf;
    int32_t frame;          // the render period in frames (240 at 48 kHz = 5 ms)
    int32_t* offset;
    SplitInfo* split;
    int32_t nsplit;
    SplitDest* dest;
    int32_t ndest;
    uint32_t stream;        // the SDL audio device, 0 = none
    int32_t device_ok;      // 1 once the device plays; 0 = mixing without sound
    int32_t rate;
    int32_t channels;       // 2 or 6
    float ring[AUDIO_RING_FRAMES * AUDIO_MAX_CHANNELS];  // frame k at channels x (k mod 16384)
    uint64_t wr;            // frames ever written
    uint64_t rd;            // frames ever consumed
    uint64_t underruns;     // callbacks that found fewer frames than they needed
    uint64_t overruns;      // write blocks dropped because the ring was full
    uint64_t missing_frames;
    uint64_t callback_frames;
    uint64_t callback_nonzero;
    uint64_t skipped_frames;  // dropped by trimming
    int32_t playing;        // 1 while the owning renderer runs
    int32_t ready;          // the callback's: 1 once the prefill was reached
    int32_t target;         // queued frames at which producers are held back
    int32_t period;         // the device's buffer in frames
    uint64_t stall_ns;      // callback silence after which the device counts as stalled
    uint64_t pulled_ns;     // last callback entry, 0 = never
    uint64_t flush_until;   // write count at the last stop
    uint32_t stop_epoch;    // raised at every stop
    uint32_t callback_epoch;  // the stop epoch the callback last handled
    EffectState* effect;
    int32_t* effect_order;
    uint32_t effect_reported;
    uint64_t* sink_address;
    uint32_t* sink_size;
    uint32_t* sink_offset;
    uint32_t* sink_old;
    uint32_t* sink_written;
    uint32_t reported;
    float voice_scratch[AUDIO_MAX_CHANNELS][AUDIO_BLOCK_FRAMES];
    float filter_scratch[AUDIO_BLOCK_FRAMES];
    float output_scratch[AUDIO_MAX_CHANNELS * AUDIO_BLOCK_FRAMES];
    double level_sum;       // squares of the output since the last level line
    double level_peak;
    uint64_t level_count;   // samples counted
    uint64_t level_frames;
    int32_t first_sound_logged;
    int32_t prefill;        // in render periods
    // 1 while the producer follows the device's pace (its last answer was not -1): it holds
    // itself back while the queue stands above `target`, so the callback plays a backlog it hands
    // over at once (a renderer held through a game's stall) late but whole. What a producer on its
    // own clock ran ahead by (a device that stalled, a game that renders itself) is trimmed.
    int32_t paced;
};

// The process's output channel count (2 or 6), decided on the first call.
int output_channels();
// KEZ_AUDIO_PREFILL_MS in render periods (5 ms each at the console's rate); 6 when unset or invalid.
int configured_prefill_blocks();

// The in-process renderer's output-only Mixer: playing from the start, its device opened.
Mixer* audio_output_open(int rate, int frame_samples);
// Opens and starts the device of a Mixer whose channels, frame and prefill are set; device_ok
// stays 0 when there is none.
void output_open(Mixer* m, int rate);
// The pace a device buffer of period frames gives a Mixer whose rate, frame and prefill are set:
// `period`, the `target` level (the prefill, at least two device buffers, at most 8,192 frames)
// and the stall time (four device buffers, at least 50 ms).
void output_set_period(Mixer* m, int period);
// Closes the Mixer's device (waiting for a running callback) and stops the audio subsystem it
// started; nothing without a device.
void output_close(Mixer* m);

int audio_output_channels(const Mixer* m);
// The host volume, 0..1 (KEZ_VOLUME in percent, read again when the settings change).
float audio_output_volume();

// When the producer renders next: -1 the device does not pace (keep your own clock), 0 now, else
// wait that many nanoseconds and ask again.
int64_t audio_output_pace_ns(Mixer* m, uint64_t now);

// Appends frames of `channels` interleaved floats: the dump's stereo copy, the level notes and the
// ring, in blocks of at most 1,024 frames. A block that does not fit a playing device's ring is
// dropped alone.
void audio_output_write(Mixer* m, const float* samples, int frames);
// One block into the ring; 0 when it was dropped.
int output_push(Mixer* m, const float* frames, int n);
// Appends frames stereo float frames to the raw dump (KEZ_AUDIO_DUMP); every write goes straight
// to the file, so nothing is left unwritten at any exit.
void sink_dump(const float* raw, int frames);
// The level statistics of one written block (trace channel audio only).
void level_note(Mixer* m, uint64_t elapsed, const float* out, int frames);

// The ring's side of the callback: n (at most 1,024) frames into block.
void ring_pull(Mixer* m, float* block, int n);
// The device callback's work at time now: frames into out in blocks of at most 1,024, each handed
// to the stream when it runs.
void output_pull(Mixer* m, float* out, int frames, uint64_t now);
// SDL2's callback of a Mixer's device: output_pull at the kernel clock.
void sdl_pull(void* user, uint8_t* stream, int len);

// The setting that keeps every sound device of the program closed, the mixers' and the AudioOut
// streams' ("KEZ_AUDIO=none", "KEZ_AUDIO_OFF=1"), or null.
const char* audio_device_off();

// The audio subsystem's start and stop, paired (SDL counts them), under the SDL lock; "ALSA lib"
// lines of a machine without a device are silenced before the first start. The start writes
// SDL's error text into err (when given) on failure and returns 0.
int audio_sdl_start(char* err, int cap);
void audio_sdl_stop();
// A callback device on the default playback device, paused: 32-bit float (is_float) or signed
// 16-bit samples, exactly the asked channels and rate (SDL converts for the hardware), the
// buffer size as the device likes it when samples_may_change. Its id, or 0 with SDL's error text
// in err. *samples gets the obtained buffer size. Opens and closes run one at a time.
uint32_t audio_sdl_open(int is_float, int channels, int rate, int samples_may_change, void (*cb)(void*, uint8_t*, int),
                        void* user, int* samples, char* err, int cap);
// Resumes the device; 1 when it plays.
int audio_sdl_resume(uint32_t dev);
// Closes the device; returns once its callback has ended for good.
void audio_sdl_close(uint32_t dev);
// The default playback device's name (into name) and channel count when the audio library knows
// them (SDL2 answers on PulseAudio and PipeWire only); 0 otherwise.
int audio_sdl_default_device(char* name, int cap, int* channels);

// A listener of the mixed sound (the browser stream), given by a layer above in a row. On the audio
// library's callback thread, with no lock of the output held: push must never wait on a peer.
// Taps are asked in their rows' order; push is called only while active answers 1.
struct AudioTap {
    int (*active)();
    void (*push)(const float* pcm, unsigned frames, int channels, int rate);
};
#define AUDIO_TAP(...) RT_ROW(kez_audio_tap, AudioTap) = __VA_ARGS__

// The stream's encoding: pictures from the present path become VP8 (or, where the GPU has one, a
// hardware encoder's H.264 or AV1) video messages; the sound output's blocks become Opus audio
// messages. The push functions, the target size and the codec information are declared in
// stream_host.h; this header holds the pieces the tests and benches reach directly.
//
// The present thread never waits for an encode: stream_host_push_video only copies the picture
// and hands it to the "stream video" thread, which encodes and sends it; a picture still waiting
// when the next comes gives way to it. Sound never waits on the network in the audio library's
// callback: stream_host_push_audio only converts into 20 ms blocks and hands them to a small ring,
// from which the "stream audio" thread encodes and sends; a full ring drops the newest block.
#pragma once

#include <cstddef>
#include <cstdint>

enum : int { STREAM_PRESET_PERFORMANCE = 0, STREAM_PRESET_BALANCED = 1, STREAM_PRESET_QUALITY = 2 };

struct StreamPreset {
    int w, h;
    int kbps;
    int kf;          // most frames between key frames
    int qmin, qmax;  // VP8 quantizer range
    int cpu;         // VP8 cpu-used
};
// The preset of KEZ_STREAM_QUALITY, read now ("performance", "quality", else balanced).
int stream_preset_index();
const StreamPreset& stream_preset(int index);

// Full-range BT.601 from BGRA rows `stride` bytes apart. Every chroma sample is written: an odd
// last column or row takes the chroma of the pixels it has.
void bgra_to_i420(const uint8_t* bgra, int stride, int w, int h, uint8_t* y, int ys, uint8_t* u, int us, uint8_t* v,
                  int vs);
// NV12: the Y plane (pitch w), then the interleaved U, V plane of (h + 1) / 2 rows whose pitch is
// w rounded up to even (w itself for the even sizes the stream uses).
void bgra_to_nv12(const uint8_t* bgra, int stride, int w, int h, uint8_t* nv12);
size_t stream_nv12_size(int w, int h);

// A float sample as the stream's int16: times 32767 toward zero, saturated; NaN gives 0.
int16_t stream_sample_s16(float s);

// Encodes one 20 ms block (960 stereo frames of int16) with the stream's Opus encoder, made on
// first use; the packet's length (at most cap), or 0 when nothing came out.
int stream_opus_encode(const int16_t* pcm, uint8_t* out, int cap);

// Where the encoded video goes: one packet at a time, in the encoder's order.
using StreamPacketFn = void (*)(void* user, int codec, int kf, int w, int h, const uint8_t* data, size_t n);
// Encodes one picture with VP8 for the preset (rebuilding the encoder when the size or preset
// changed); the capture time `now_ns` sets the picture's time stamp. 1 when the encoder took it.
int stream_vp8_encode(const uint8_t* bgra, int w, int h, int stride, int preset, uint64_t now_ns, int force_kf,
                      StreamPacketFn fn, void* user);

// The encoder's threads for a machine whose process may use `cpus` processors.
int stream_vp8_threads(int cpus);
// Test and bench seam: the VP8 encoder made next gets n threads; 0 (the default) follows the
// processors the process may use.
void stream_vp8_set_threads(int n);

// stream_host_push_video and stream_host_target_size without the server's test seams.
void stream_enc_push_video(const uint8_t* bgra, int w, int h, int stride);
int stream_enc_target_size(int* w, int* h);

// Called by the server: the encoders' threads at start, and everything released at stop.
void stream_enc_start();
void stream_enc_stop();

// 1 while the video thread runs, a browser is connected and no picture waits for an encoder busy
// with another: a picture handed over now would be encoded, not give way. A cheapened stream wants
// none within half its gap of the last one taken. Never waits.
int stream_enc_wants_video();

// Pictures handed to the video thread since the program started, those that gave way to a later
// one (or found no memory for their copy) and those encoded; and how the video keeps up now: the
// cost level of its pictures (0 the preset as chosen; 1 VP8's fastest speed; 2 also the
// performance preset's 960 x 540, rate and quantizers; 3 also key frames four times rarer), and
// 1 while its thread runs at the game's priority to keep its floor of 20 pictures a second. From
// level 1, and while raised, it takes at most 30 pictures a second.
struct StreamVideoCounts {
    uint64_t handed, dropped, encoded;
    int level, raised;
};
void stream_video_counts(StreamVideoCounts* out);
// Test seam: each picture's encode takes ns longer (0: as it takes).
void stream_video_test_slow(uint64_t ns);
// Waits up to ns until the video thread has no picture in hand or waiting; 1 when so.
int stream_video_wait_idle(uint64_t ns);

// Blocks the sound output handed over since the start, and those dropped for want of room.
struct StreamAudioCounts {
    uint64_t blocks, dropped, packets;
};
void stream_audio_counts(StreamAudioCounts* out);
// Waits up to ns until the audio thread has encoded or discarded every block handed over; 1 when so.
int stream_audio_wait_idle(uint64_t ns);

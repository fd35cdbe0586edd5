// The SDK's audio-out streams (nn::audio::OpenAudioOut and its sixteen companions), served on the
// host: each open output is a device of the audio library of its own, 16-bit samples at 48 kHz in
// the output's channels, whose callback plays the game's queued buffers at the output's volume,
// hands the played ones back on a released list and signals the output's event. An output that
// gets no device is played the same way by the "audio pacer" host thread at 48 kHz, into silence,
// so that a game waiting for its buffers keeps running.
#pragma once

#include <cstdint>

inline constexpr int AUDIO_OUT_MAX = 8;
inline constexpr int AUDIO_OUT_BUFFERS = 64;   // queued and released together, at most
inline constexpr int AUDIO_OUT_RATE = 48000;
inline constexpr int AUDIO_OUT_STEP = 4096;    // bytes the callback moves per step

// The game's nn::audio::AudioOutBuffer as the overrides read and write it.
struct AudioOutGuestBuffer {
    uint64_t ptr;   // guest address of the samples
    uint64_t cap;   // their capacity in bytes
    uint64_t size;  // bytes to play
};

// The callback of the output whose nn::audio::AudioOut object is at that guest address: len bytes
// of 16-bit samples into stream, as the audio library's thread asks (fatal for an object that is
// not open).
void audio_out_pull(uint64_t object, uint8_t* stream, int len);
// The pacer's work at time now (ns): every started output without a device is played for the
// time since the previous call (or since it was first seen started), at 48 kHz, at most 200 ms at
// once.
void audio_out_pace(uint64_t now);

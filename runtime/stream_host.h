// Browser streaming's remote players. The stream server is not part of this build: no browser
// player is ever connected.
#pragma once

#include <cstdint>

// 1 while the stream server runs; the present path and the sound output test it before they hand
// pictures and samples over. Always 0 here.
int stream_host_active();
// The sound output's blocks for the stream: interleaved float samples, frames of `channels`, at
// `rate` Hz. Takes nothing here.
void stream_host_push_audio(const float* pcm, unsigned frames, int channels, int rate);
// One picture for the stream: rows of w pixels, `stride` bytes apart. Takes nothing here.
void stream_host_push_video(const uint8_t* bgra, int w, int h, int stride);
// The size of the pictures the stream wants (each pointer may be null); returns the height. The
// present path sizes its read-back copy with it: 1280 x 720 here.
int stream_host_target_size(int* w, int* h);

// 1 when the browser slot of player index 1..3 has a connected client; always 0 here.
int stream_host_remote_connected(int player);
// Writes the browser player's buttons and sticks and returns 1 when connected; here it returns 0
// and leaves the outputs untouched.
int stream_host_remote_poll(int player, uint64_t* buttons, int32_t* lx, int32_t* ly, int32_t* rx, int32_t* ry);

// Takes the oldest browser-player notice (joined or left): 1 with the player and the joined flag
// (each pointer may be null), 0 when none waits. None ever waits here.
int stream_host_pop_toast(int* player, int* connected);

// Test seam (null fields keep the answers above): the running flag, the picture hand-over and the
// target size, so that the present path's stream copy can be seen at work.
struct StreamHostSeams {
    int (*active)();
    void (*push_video)(const uint8_t* bgra, int w, int h, int stride);
    int (*target_size)(int* w, int* h);
};
void stream_host_seams(const StreamHostSeams* s);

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

// 1 when the browser slot of player index 1..3 has a connected client; always 0 here.
int stream_host_remote_connected(int player);
// Writes the browser player's buttons and sticks and returns 1 when connected; here it returns 0
// and leaves the outputs untouched.
int stream_host_remote_poll(int player, uint64_t* buttons, int32_t* lx, int32_t* ly, int32_t* rx, int32_t* ry);

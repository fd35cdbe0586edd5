// Browser streaming's host side: the TCP server that hands out the client page and upgrades
// WebSocket requests that carry the access code, three browser slots (Players 2 to 4) with their
// client threads, send queues and senders (stream_sendq.h) and input, start and stop, the menu's
// status record and its join/leave notices.
// The encoders are stream_enc's. In WebRTC mode each slot also gets a peer (stream_webrtc.h) whose
// "media" channel carries the slot's media once open. The public tunnel's client is
// stream_tunnel.h's.
#pragma once

#include <cstddef>
#include <cstdint>

enum : int32_t { STREAM_MODE_LOCAL = 0, STREAM_MODE_CLOUDFLARE = 1, STREAM_MODE_WEBRTC = 2 };
enum : int32_t {
    STREAM_STATE_OFF = 0,
    STREAM_STATE_STARTING = 1,
    STREAM_STATE_LOCAL_ONLY = 2,
    STREAM_STATE_LIVE = 3,
    STREAM_STATE_ERROR = 4,
};

struct StreamHostInfo {
    int32_t state;
    int32_t clients;
    int32_t port;
    int32_t mode;
    int32_t use_cf;
    int32_t cf_installed;
    int32_t cf_installing;
    char code[16];
    char local_url[128];
    char public_url[256];
    char status_msg[160];
    char cf_install_msg[128];
    uint64_t frames_sent;
    uint64_t bytes_sent;
};

// Starts the server in `mode`: 1 when it runs afterwards (also when it already ran, unchanged).
// WebRTC asked for in a build without it runs the WebSocket's mode instead (the tunnel's when its
// client is there, else Local Host), with one line.
int stream_host_start_mode(int mode);
// Why WebRTC mode cannot run in this build, for the menu; null when it can.
const char* stream_host_webrtc_missing();
int stream_host_start();
// Stops the server and frees every slot; nothing when it is off and no error is shown.
void stream_host_stop();
void stream_host_info(StreamHostInfo* out);
// Starts downloading the tunnel client unless a download runs: 1 when one was started.
int stream_host_install_cloudflared();
// Puts the text on the desktop's clipboard through the game window: 1 when it is there; 0 for null
// or empty text, without a window or when the window thread fails.
int stream_copy_clipboard(const char* text);

// 1 while the stream server runs; the present path and the sound output test it before they hand
// pictures and samples over.
int stream_host_active();
// The sound output's blocks for the stream: interleaved float samples, frames of `channels`, at
// `rate` Hz; only 48 kHz is taken. Never waits: the "stream audio" thread encodes and sends.
void stream_host_push_audio(const float* pcm, unsigned frames, int channels, int rate);
// One picture for the stream: BGRA rows of w pixels, `stride` bytes apart; at most one each 10 ms
// is taken, and only while a browser is connected. Never waits for an encode: the picture is
// copied for the stream's video thread (stream_enc.h).
void stream_host_push_video(const uint8_t* bgra, int w, int h, int stride);
// The size of the pictures the stream wants (each pointer may be null); returns the height. The
// present path sizes its read-back copy with it: 960 x 540 for the performance preset, else
// 1280 x 720.
int stream_host_target_size(int* w, int* h);
// The hardware encoders present minus those that failed to open (mask: 2 H.264, 4 AV1), and the
// codec of the last picture sent (0 VP8, 1 H.264, 2 AV1); each pointer may be null.
void stream_host_codec_info(int* hw_mask, int* active_codec);

// 1 when the server runs and the browser slot of player index 1..3 is held.
int stream_host_remote_connected(int player);
// For player index 1..3 while the server runs: when the slot is held, its buttons and sticks (all
// zero once its last input is 500 ms old) and 1; the outputs are untouched otherwise.
int stream_host_remote_poll(int player, uint64_t* buttons, int32_t* lx, int32_t* ly, int32_t* rx, int32_t* ry);

// Takes the oldest browser-player notice (joined or left): 1 with the player (2..4) and the
// joined flag (each pointer may be null), 0 when none waits.
int stream_host_pop_toast(int* player, int* connected);

// Hands one binary message to every held slot without waiting: each browser's own sender writes
// it, or its queue drops it when the browser cannot take it in time (a video delta frame while its
// pictures pile up, every delta after it until a key frame, which that browser asks for once its
// queue has drained). 1 when a WebRTC media channel held back a video delta frame.
int ws_broadcast_bin(const uint8_t* payload, size_t len);

// For the encoders (stream_enc). The server's clock; key-frame requests of the held slots, taken
// (1 when any slot asked, each request cleared) or raised on every held slot; the held slots'
// decoders (returns how many are held, with `unknown` set when one has not said, `av1` and
// `h264` when all can); one more frame counted as sent.
uint64_t stream_host_now_ns();
int stream_host_take_keyframe();
void stream_host_want_keyframe();
int stream_host_slot_caps(int* unknown, int* av1, int* h264);
void stream_host_count_frame();

// Test seams (null or zero fields keep the real behaviour): the running flag, the picture
// hand-over and the target size for the present path's stream copy; the random source and the
// clock of the server (input times, request deadlines, wrong-code lock-outs); the time a browser's
// message may take to go out whole before the browser counts as behind (4000 ms; read at a join).
struct StreamHostSeams {
    int (*active)();
    void (*push_video)(const uint8_t* bgra, int w, int h, int stride);
    int (*target_size)(int* w, int* h);
    int (*random)(void* out, size_t n);
    uint64_t (*now_ns)();
    uint32_t send_deadline_ms;
};
void stream_host_seams(const StreamHostSeams* s);
// Waits up to ns until at most `most` browser connections still have a thread running; 1 when so.
int stream_host_wait_threads(int most, uint64_t ns);
// What the browser of player index 1..3 was sent so far: 1 while the slot is held.
struct StreamSlotCounts {
    uint64_t sent;              // messages written whole, the 101 answer and the hello among them
    uint64_t queued;
    uint64_t dropped_pictures;  // video frames its queue dropped
    uint64_t dropped_audio;
    uint64_t key_asks;          // key frames asked for once its queue drained after a drop
    uint64_t page_key_asks;     // key frames its page asked for ("kf" messages)
};
int stream_host_slot_counts(int player, StreamSlotCounts* out);
// Wrong access codes checked since the start (codes refused unchecked, past the budget of wrong
// codes or while their source is locked out, are not among them).
uint64_t stream_host_wrong_codes();

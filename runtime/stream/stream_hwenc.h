// The GPU's hardware video encoder for the stream (H.264 or AV1 beside the processor's VP8),
// reached through the system's encoder service (plat_venc_). Where the system has none no probe
// runs: the first call says so and answers 0, and opening fails, so every picture goes out as VP8.
// Tests put a fake encoder behind the same calls (stream_hwenc_seams).
//
// What a back end owes its caller, the stream's video path, which holds the present thread:
// - every wait for the encoder is bounded by one frame period (1/fps);
// - every packet the encoder hands out reaches the caller, in the encoder's order: a call to
//   stream_hwenc_encode returns the oldest pending packet and stream_hwenc_drain the ones after
//   it, none dropped.
#pragma once

#include <cstddef>
#include <cstdint>

enum : int { STREAM_CODEC_VP8 = 0, STREAM_CODEC_H264 = 1, STREAM_CODEC_AV1 = 2 };

// Codecs with a hardware encoder as a mask (2 H.264, 4 AV1); probed once per process.
int stream_hwenc_probe();
// Closes an open encoder, then opens one for codec 1 or 2; 1 on success.
int stream_hwenc_open(int codec, int w, int h, int fps, int kbps, int kf_dist);
// Feeds one NV12 picture of the open size (Y plane, then the interleaved U, V plane, both with a
// pitch of w). 1 with the oldest pending packet, valid until the next call or the close.
int stream_hwenc_encode(const uint8_t* nv12, int w, int h, int force_kf, const uint8_t** out_buf, size_t* out_len,
                        int* out_kf);
// The next pending packet after the one encode gave, in order; 0 when none is left.
int stream_hwenc_drain(const uint8_t** out_buf, size_t* out_len, int* out_kf);
void stream_hwenc_close();

// Test seam: a fake encoder behind the calls above (null restores the platform's).
struct StreamHwencSeams {
    int (*probe)();
    int (*open)(int codec, int w, int h, int fps, int kbps, int kf_dist);
    int (*encode)(const uint8_t* nv12, int w, int h, int force_kf, const uint8_t** out_buf, size_t* out_len,
                  int* out_kf);
    int (*drain)(const uint8_t** out_buf, size_t* out_len, int* out_kf);
    void (*close)();
};
void stream_hwenc_seams(const StreamHwencSeams* s);

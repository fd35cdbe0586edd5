// The hardware video encoder. No vendor encoder is reachable on this platform: the probe answers
// 0 and opening fails; the seam lets tests stand a fake encoder in its place.
#include "stream/stream_hwenc.h"

#include "base/log.h"

namespace {

StreamHwencSeams g_seams;
int g_probe_mask = -1;  // -1 until the first probe, then kept for the process's life

}  // namespace

int stream_hwenc_probe() {
    if (g_seams.probe) return g_seams.probe();
    if (__atomic_load_n(&g_probe_mask, __ATOMIC_ACQUIRE) >= 0) return g_probe_mask;
    int expect = -1;
    if (__atomic_compare_exchange_n(&g_probe_mask, &expect, 0, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        rt_log("stream: no GPU hardware encoder probe runs on this platform: pictures go out as VP8 in software");
    return 0;
}

int stream_hwenc_open(int codec, int w, int h, int fps, int kbps, int kf_dist) {
    if (g_seams.open) return g_seams.open(codec, w, h, fps, kbps, kf_dist);
    return 0;
}

int stream_hwenc_encode(const uint8_t* nv12, int w, int h, int force_kf, const uint8_t** out_buf, size_t* out_len,
                        int* out_kf) {
    if (g_seams.encode) return g_seams.encode(nv12, w, h, force_kf, out_buf, out_len, out_kf);
    return 0;
}

int stream_hwenc_drain(const uint8_t** out_buf, size_t* out_len, int* out_kf) {
    if (g_seams.drain) return g_seams.drain(out_buf, out_len, out_kf);
    return 0;
}

void stream_hwenc_close() {
    if (g_seams.close) g_seams.close();
}

void stream_hwenc_seams(const StreamHwencSeams* s) { g_seams = s ? *s : StreamHwencSeams{}; }

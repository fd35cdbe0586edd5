// The hardware video encoder: the system's encoder service through the platform layer
// (plat_venc_). Where the system has none the probe says so once and answers 0, and opening fails,
// so every picture goes out as VP8; the seam lets tests stand a fake encoder in its place.
#include "stream/stream_hwenc.h"

#include "base/log.h"
#include "platform/platform.h"

namespace {

StreamHwencSeams g_seams;
int g_probe_mask = -1;  // -1 until the first probe, then kept for the process's life

// The open encoder; used only under the caller's encoder lock.
struct Open {
    PlatVenc* enc;
    int w, h, fps;
};
Open g_open = {nullptr, 0, 0, 60};

int probe_once() {
    if (!plat_venc_service()) {
        rt_log("stream: no GPU hardware encoder probe runs on this platform: pictures go out as VP8 in software");
        return 0;
    }
    const int h264 = plat_venc_has(PLAT_VENC_H264), av1 = plat_venc_has(PLAT_VENC_AV1);
    rt_log("stream: GPU hardware encoders detected: H.264=%s, AV1=%s", h264 ? "yes" : "no", av1 ? "yes" : "no");
    return (h264 ? 2 : 0) | (av1 ? 4 : 0);
}

}  // namespace

int stream_hwenc_probe() {
    if (g_seams.probe) return g_seams.probe();
    // The menu and the stream may ask at once: one probes, the other waits for its answer.
    static PlatOnce once;
    plat_once(&once, [](void*) { __atomic_store_n(&g_probe_mask, probe_once(), __ATOMIC_RELEASE); }, nullptr);
    return __atomic_load_n(&g_probe_mask, __ATOMIC_ACQUIRE);
}

int stream_hwenc_open(int codec, int w, int h, int fps, int kbps, int kf_dist) {
    if (g_seams.open) return g_seams.open(codec, w, h, fps, kbps, kf_dist);
    stream_hwenc_close();
    if (codec != STREAM_CODEC_H264 && codec != STREAM_CODEC_AV1) return 0;
    PlatVencFail why{};
    PlatVenc* e = plat_venc_open(codec == STREAM_CODEC_AV1 ? PLAT_VENC_AV1 : PLAT_VENC_H264, w, h, fps, kbps, kf_dist, &why);
    if (!e) {
        if (why.step == PLAT_VENC_OUTPUT_TYPE)
            rt_log("stream: hwenc SetOutputType failed (%#lx) for codec=%d", (unsigned long)why.code, codec);
        else if (why.step == PLAT_VENC_INPUT_TYPE)
            rt_log("stream: hwenc SetInputType(NV12) failed (%#lx) for codec=%d", (unsigned long)why.code, codec);
        return 0;
    }
    g_open = Open{e, w, h, fps >= 1 ? fps : 60};
    rt_log("stream: GPU hardware encoder opened (%s, %dx%d @ %d kbps, async=%d)", codec == STREAM_CODEC_AV1 ? "AV1" : "H.264", w,
           h, kbps, plat_venc_async(e));
    return 1;
}

int stream_hwenc_encode(const uint8_t* nv12, int w, int h, int force_kf, const uint8_t** out_buf, size_t* out_len,
                        int* out_kf) {
    if (g_seams.encode) return g_seams.encode(nv12, w, h, force_kf, out_buf, out_len, out_kf);
    if (!nv12 || !g_open.enc || w != g_open.w || h != g_open.h) return 0;
    // Waits for the encoder end within one frame period.
    plat_venc_feed(g_open.enc, nv12, force_kf, (uint32_t)(1000 / g_open.fps));
    return plat_venc_packet(g_open.enc, out_buf, out_len, out_kf);
}

int stream_hwenc_drain(const uint8_t** out_buf, size_t* out_len, int* out_kf) {
    if (g_seams.drain) return g_seams.drain(out_buf, out_len, out_kf);
    return g_open.enc ? plat_venc_packet(g_open.enc, out_buf, out_len, out_kf) : 0;
}

void stream_hwenc_close() {
    if (g_seams.close) {
        g_seams.close();
        return;
    }
    plat_venc_close(g_open.enc);
    g_open.enc = nullptr;
    g_open.w = g_open.h = 0;
}

void stream_hwenc_seams(const StreamHwencSeams* s) { g_seams = s ? *s : StreamHwencSeams{}; }

// Video and audio encoding for the browser stream. The present thread copies its picture and hands
// it over; the "stream video" thread encodes and sends it under g_enc_lock. Audio is converted on
// the audio library's thread into 20 ms blocks and encoded and sent on the "stream audio" thread
// under g_aud_lock. The two meet only in the broadcast.
#include "stream/stream_enc.h"

#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale_argb.h>
#include <opus/opus.h>
#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "audio/audio_output.h"
#include "base/atomics.h"
#include "base/cfg.h"
#include "base/log.h"
#include "platform/platform.h"
#include "stream/stream_host.h"
#include "stream/stream_hwenc.h"

namespace {

constexpr StreamPreset k_presets[3] = {
    {960, 540, 2200, 45, 8, 56, -10},
    {1280, 720, 4500, 45, 4, 48, -8},
    {1280, 720, 7500, 60, 2, 36, -6},
};
constexpr uint64_t MIN_FRAME_NS = 10000000ull;  // at most 100 pictures a second
// Keeping up (see pace_picture): the cost levels of a picture, the rate a cheapened stream takes
// at most and the floor it keeps.
constexpr int LEVELS = 4;
constexpr uint64_t CHEAP_FRAME_NS = 1000000000ull / 30;
constexpr double FLOOR_RATE = 20;
constexpr uint64_t PACE_WINDOW_NS = 1000000000ull;
constexpr int PACE_CALM = 5;  // windows in a row with room to spare before a step back
constexpr int PACE_CALM_MOST = 80;  // after steps back that did not hold, up to this many
constexpr int PACE_LOGS = 8;  // changes logged a run
// A picture still being encoded this long after it was taken: the thread gets no processor below
// the game's threads, and is raised at once (its first picture would otherwise wait seconds).
constexpr uint64_t STUCK_NS = 250000000ull;
constexpr int AUD_FRAMES = 960;                 // 20 ms at 48 kHz
constexpr int AUD_BLOCKS = 8;                   // the callback's ring: 160 ms
constexpr int OPUS_MAX = 1492;

// ---- video (g_enc_lock) ----
// Locks and conditions are ready zeroed.
PlatMutex g_enc_lock;
vpx_codec_ctx_t g_vpx;
vpx_image_t* g_vpx_img;
int g_vpx_ok;
int g_vpx_w, g_vpx_h, g_vpx_quality = -1;
uint64_t g_vpx_base_ns;   // capture time of the encoder's first picture
int64_t g_vpx_last_pts;   // in ms from the base; -1 before the first
int g_hw_ok;
int g_hw_codec, g_hw_w, g_hw_h, g_hw_q = -1;
uint8_t* g_nv12_buf;
size_t g_nv12_cap;
int g_active_codec;       // atomic: the menu reads it
int g_hw_fail_mask;       // atomic: codecs whose hardware encoder failed to open
int g_vp8_threads;        // atomic: the encoder's threads asked for; 0 follows the usable CPUs
int g_vpx_level;          // the cost level the encoder was made for
int g_vpx_raised;         // and the video thread's priority then (its own threads took it)

// ---- keeping up (the video thread's, but for the atomics the present thread reads) ----
int g_level;              // atomic: the cost level of the pictures (0: the preset as chosen)
int g_raised;             // atomic: the thread runs at the game's priority to keep the floor
uint64_t g_slow_ns;       // atomic: test seam, time added to each picture's encode
uint64_t g_enc_since;     // atomic: when the picture being encoded was taken; 0 while none is
uint64_t g_vid_refused;   // atomic: presents whose picture was not read back for a busy encoder
struct Pace {
    uint64_t start;       // the window's start
    uint64_t encoded;     // pictures encoded in it
    uint64_t busy_ns;     // of its time, spent on pictures
    int calm;             // windows in a row with room to spare
    int logs;
    int need;             // calm windows a step back needs: doubled when the last one did not hold
    int since_back;       // windows since the last step back
    uint64_t lost;        // pictures given way or not read back for a busy encoder, at the window's start
};
Pace g_pace;

// ---- the pictures' hand-off (g_vid_lock) ----
// Three buffers at most go round: the one the present thread fills, the one waiting and the one
// being encoded. Either side holds the lock only to swap pointers, never across a copy or an
// encode: the present thread never waits for the encoder. A picture still waiting when the next
// comes gives way to it (the latest wins) and counts as dropped.
struct VidPic {
    uint8_t* px;  // w x h BGRA, rows packed
    size_t cap;
    int w, h;
    uint64_t at;  // capture time
};
constexpr int VID_SPARE = 2;
PlatMutex g_vid_lock;
PlatCond g_vid_wake;  // a picture waits, or the thread is to end
PlatCond g_vid_idle;  // the thread has no picture in hand or waiting
VidPic* g_vid_wait;   // the picture waiting for the encoder (written atomically: read without the lock)
VidPic* g_vid_spare[VID_SPARE];
PlatThread* g_vid_thread;
int g_vid_run;        // pictures are taken while set (written atomically: read without the lock)
int g_vid_busy;       // the thread encodes a picture it took (written atomically: read without the lock)
// When the next picture may be taken (0: at once). Pictures keep to their average gap: one taken
// late, by less than a gap, leaves the schedule where it was, so that presents a little further
// apart than the gap are not halved (two are never taken within half a gap). Written under
// g_vid_lock, atomically: read without it too.
uint64_t g_next_vid_ns;
StreamVideoCounts g_vid_counts;

// ---- audio ----
PlatMutex g_aud_lock;  // the Opus encoder
OpusEncoder* g_opus;

// The callback's side: the block being filled (callback only) and the ring of whole blocks, one
// producer (the callback) and one consumer (the thread), indices as atomics.
struct AudBlock {
    int16_t pcm[AUD_FRAMES * 2];
};
AudBlock g_ring[AUD_BLOCKS];
uint32_t g_ring_wr, g_ring_rd;  // blocks ever written / taken
AudBlock g_fill_block;
int g_fill;                     // frames in g_fill_block
uint32_t g_fill_epoch, g_epoch; // the callback drops its part block when a stop raised g_epoch
uint64_t g_dropped, g_packets, g_discarded;

PlatMutex g_aud_wake_lock;
PlatCond g_aud_wake;
PlatCond g_aud_idle;
PlatThread* g_aud_thread;
int g_aud_run;     // the thread keeps going while set (under g_aud_wake_lock)
int g_aud_busy;    // the thread holds a block it took (under g_aud_wake_lock)

// ---- codec choice ----

int hw_available() { return stream_hwenc_probe() & ~rt_load_acquire(&g_hw_fail_mask); }

int pick_stream_codec() {
    const int avail = hw_available();
    const char* pref = cfg_word("KEZ_STREAM_CODEC");
    if (strcmp(pref, "vp8") == 0) return STREAM_CODEC_VP8;
    if (strcmp(pref, "av1") == 0 && (avail & 4)) return STREAM_CODEC_AV1;
    if (strcmp(pref, "h264") == 0 && (avail & 2)) return STREAM_CODEC_H264;
    if (!(avail & 6)) return STREAM_CODEC_VP8;
    int unknown = 0, av1 = 0, h264 = 0;
    if (!stream_host_slot_caps(&unknown, &av1, &h264) || unknown) return STREAM_CODEC_VP8;
    if ((avail & 4) && av1) return STREAM_CODEC_AV1;
    if ((avail & 2) && h264) return STREAM_CODEC_H264;
    return STREAM_CODEC_VP8;
}

// One video message: 1, codec x 16 + key, width, height, capture ms, the frame.
void broadcast_video_pkt(int codec, int kf, int w, int h, uint64_t now, const uint8_t* data, size_t sz) {
    uint8_t* m = (uint8_t*)malloc(sz + 10);
    if (!m) return;
    const uint32_t ms = (uint32_t)(now / 1000000ull);
    m[0] = 1;
    m[1] = (uint8_t)(codec * 16 + (kf ? 1 : 0));
    m[2] = (uint8_t)w, m[3] = (uint8_t)(w >> 8);
    m[4] = (uint8_t)h, m[5] = (uint8_t)(h >> 8);
    m[6] = (uint8_t)ms, m[7] = (uint8_t)(ms >> 8), m[8] = (uint8_t)(ms >> 16), m[9] = (uint8_t)(ms >> 24);
    memcpy(m + 10, data, sz);
    if (ws_broadcast_bin(m, sz + 10)) stream_host_want_keyframe();
    free(m);
    stream_host_count_frame();
}

struct VideoSink {
    uint64_t now;
};
void send_packet(void* user, int codec, int kf, int w, int h, const uint8_t* data, size_t n) {
    broadcast_video_pkt(codec, kf, w, h, ((VideoSink*)user)->now, data, n);
}

void vp8_release() {
    if (g_vpx_ok) vpx_codec_destroy(&g_vpx);
    g_vpx_ok = 0;
    if (g_vpx_img) vpx_img_free(g_vpx_img);
    g_vpx_img = nullptr;
    g_vpx_quality = -1;
}

// The preset's values at a cost level: from 1 VP8's fastest real-time speed, from 2 the
// performance preset's size, rate and quantizers, from 3 key frames four times rarer.
StreamPreset preset_at(int q, int level) {
    StreamPreset p = k_presets[q];
    if (level >= 1) p.cpu = -16;
    if (level >= 2) {
        const StreamPreset& s = k_presets[STREAM_PRESET_PERFORMANCE];
        p.w = s.w, p.h = s.h;
        p.kbps = p.kbps < s.kbps ? p.kbps : s.kbps;
        p.qmin = s.qmin, p.qmax = s.qmax;
    }
    if (level >= 3) p.kf *= 4;
    return p;
}

// Under g_enc_lock.
int vp8_build(int w, int h, int q, int level) {
    vp8_release();
    const StreamPreset p = preset_at(q, level);
    vpx_codec_enc_cfg_t cfg;
    if (vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &cfg, 0) != VPX_CODEC_OK) return 0;
    cfg.g_w = (unsigned)w;
    cfg.g_h = (unsigned)h;
    // Milliseconds of the capture clock: the rate control sees the real spacing of the pictures.
    cfg.g_timebase.num = 1;
    cfg.g_timebase.den = 1000;
    cfg.rc_target_bitrate = (unsigned)p.kbps;
    cfg.rc_min_quantizer = (unsigned)p.qmin;
    cfg.rc_max_quantizer = (unsigned)p.qmax;
    cfg.rc_end_usage = VPX_CBR;
    cfg.rc_buf_sz = 120;
    cfg.rc_buf_initial_sz = 60;
    cfg.rc_buf_optimal_sz = 60;
    cfg.g_lag_in_frames = 0;
    cfg.g_error_resilient = VPX_ERROR_RESILIENT_DEFAULT;
    cfg.kf_mode = VPX_KF_AUTO;
    cfg.kf_max_dist = (unsigned)p.kf;
    const int threads = rt_load_acquire(&g_vp8_threads);
    cfg.g_threads = (unsigned)(threads > 0 ? threads : stream_vp8_threads(plat_cpu_usable()));
    if (vpx_codec_enc_init(&g_vpx, vpx_codec_vp8_cx(), &cfg, 0) != VPX_CODEC_OK) return 0;
    g_vpx_ok = 1;
    g_vpx_img = vpx_img_alloc(nullptr, VPX_IMG_FMT_I420, (unsigned)w, (unsigned)h, 1);
    if (!g_vpx_img || vpx_codec_control(&g_vpx, VP8E_SET_CPUUSED, p.cpu) != VPX_CODEC_OK) {
        vp8_release();
        return 0;
    }
    g_vpx_w = w, g_vpx_h = h, g_vpx_quality = q, g_vpx_level = level, g_vpx_raised = rt_load_acquire(&g_raised);
    g_vpx_last_pts = -1;
    return 1;
}

// Under g_enc_lock.
int vp8_encode_locked(const uint8_t* bgra, int w, int h, int stride, int q, int level, uint64_t now_ns, int force_kf,
                      StreamPacketFn fn, void* user) {
    if (!g_vpx_ok || g_vpx_w != w || g_vpx_h != h || g_vpx_quality != q || g_vpx_level != level) {
        if (!vp8_build(w, h, q, level)) return 0;
        g_vpx_base_ns = now_ns;
    }
    vpx_image_t* img = g_vpx_img;
    bgra_to_i420(bgra, stride, w, h, img->planes[0], img->stride[0], img->planes[1], img->stride[1], img->planes[2],
                 img->stride[2]);
    int64_t pts = (int64_t)((now_ns - g_vpx_base_ns) / 1000000ull);
    if (pts <= g_vpx_last_pts) pts = g_vpx_last_pts + 1;
    // A picture lasts until the next; the first one a 60th of a second.
    const unsigned long dur = g_vpx_last_pts < 0 ? 16 : (unsigned long)(pts - g_vpx_last_pts);
    g_vpx_last_pts = pts;
    if (vpx_codec_encode(&g_vpx, img, pts, dur, force_kf ? VPX_EFLAG_FORCE_KF : 0, VPX_DL_REALTIME) != VPX_CODEC_OK)
        return 0;
    vpx_codec_iter_t it = nullptr;
    while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(&g_vpx, &it)) {
        if (pkt->kind != VPX_CODEC_CX_FRAME_PKT) continue;
        fn(user, STREAM_CODEC_VP8, (pkt->data.frame.flags & VPX_FRAME_IS_KEY) != 0, w, h,
           (const uint8_t*)pkt->data.frame.buf, pkt->data.frame.sz);
    }
    return 1;
}

// Under g_enc_lock: 1 when the picture went to the hardware encoder (whatever came out), 0 when
// it is to go out as VP8.
int hw_encode_locked(int codec, const uint8_t* bgra, int w, int h, int stride, int q, uint64_t now) {
    const StreamPreset& p = k_presets[q];
    if (!g_hw_ok || g_hw_codec != codec || g_hw_w != w || g_hw_h != h || g_hw_q != q) {
        if (g_hw_ok) stream_hwenc_close();
        g_hw_ok = 0;
        g_hw_q = -1;
        if (!stream_hwenc_open(codec, w, h, 60, p.kbps, p.kf)) {
            __atomic_or_fetch(&g_hw_fail_mask, 1 << codec, __ATOMIC_ACQ_REL);
            return 0;
        }
        g_hw_ok = 1, g_hw_codec = codec, g_hw_w = w, g_hw_h = h, g_hw_q = q;
    }
    const size_t need = stream_nv12_size(w, h);
    if (g_nv12_cap < need) {
        uint8_t* nb = (uint8_t*)realloc(g_nv12_buf, need);
        if (!nb) return 0;
        g_nv12_buf = nb;
        g_nv12_cap = need;
    }
    bgra_to_nv12(bgra, stride, w, h, g_nv12_buf);
    const int kf = stream_host_take_keyframe();
    const uint8_t* out = nullptr;
    size_t len = 0;
    int okf = 0;
    if (stream_hwenc_encode(g_nv12_buf, w, h, kf, &out, &len, &okf)) {
        do {
            rt_store_release(&g_active_codec, codec);
            broadcast_video_pkt(codec, okf, w, h, now, out, len);
        } while (stream_hwenc_drain(&out, &len, &okf));
    }
    return 1;
}

void release_video_locked() {
    vp8_release();
    if (g_hw_ok) stream_hwenc_close();
    g_hw_ok = 0;
    g_hw_q = -1;
    free(g_nv12_buf);
    g_nv12_buf = nullptr;
    g_nv12_cap = 0;
    rt_store_release(&g_active_codec, 0);
}

// ---- audio ----

// Under g_aud_lock.
int opus_encode_locked(const int16_t* pcm, uint8_t* out, int cap) {
    if (!g_opus) {
        int err = 0;
        g_opus = opus_encoder_create(48000, 2, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &err);
        if (err != OPUS_OK || !g_opus) {
            if (g_opus) opus_encoder_destroy(g_opus);
            g_opus = nullptr;
            return 0;
        }
    }
    const int n = opus_encode(g_opus, pcm, AUD_FRAMES, out, cap);
    return n > 0 ? n : 0;
}

void audio_thread(void*) {
    uint8_t msg[8 + OPUS_MAX];
    plat_mutex_lock(&g_aud_wake_lock);
    for (;;) {
        const uint32_t rd = rt_load_acquire(&g_ring_rd);
        if (rd == rt_load_acquire(&g_ring_wr)) {
            plat_cond_broadcast(&g_aud_idle);
            if (!g_aud_run) break;
            // The callback signals without the lock when it can; the bound catches a missed wake.
            plat_cond_wait_ns(&g_aud_wake, &g_aud_wake_lock, 20000000ull);
            continue;
        }
        g_aud_busy = 1;
        plat_mutex_unlock(&g_aud_wake_lock);
        const AudBlock& b = g_ring[rd % AUD_BLOCKS];
        int unknown = 0, av1 = 0, h264 = 0;
        if (stream_host_active() && stream_host_slot_caps(&unknown, &av1, &h264)) {
            plat_mutex_lock(&g_aud_lock);
            const int n = opus_encode_locked(b.pcm, msg + 8, OPUS_MAX);
            if (n > 0) {
                const uint32_t ms = (uint32_t)(stream_host_now_ns() / 1000000ull);
                msg[0] = 2;
                msg[1] = 480 & 0xFF, msg[2] = 480 >> 8;
                msg[3] = 2;
                msg[4] = (uint8_t)ms, msg[5] = (uint8_t)(ms >> 8), msg[6] = (uint8_t)(ms >> 16), msg[7] = (uint8_t)(ms >> 24);
                ws_broadcast_bin(msg, (size_t)n + 8);
                __atomic_add_fetch(&g_packets, 1, __ATOMIC_RELAXED);
            }
            plat_mutex_unlock(&g_aud_lock);
        } else {
            __atomic_add_fetch(&g_discarded, 1, __ATOMIC_RELAXED);
        }
        rt_store_release(&g_ring_rd, rd + 1);
        plat_mutex_lock(&g_aud_wake_lock);
        g_aud_busy = 0;
    }
    plat_mutex_unlock(&g_aud_wake_lock);
}


// ---- video ----

void vid_free(VidPic* p) {
    if (!p) return;
    free(p->px);
    free(p);
}

// Under g_vid_lock, on the present thread, as a picture comes: a video thread still on its VP8
// picture STUCK_NS after taking it (it has had no processor) runs at the game's priority from now
// on (its pacing gives it back). A hardware encoder's wait is the GPU's, not the processor's.
void raise_if_stuck() {
    const uint64_t since = rt_load_acquire(&g_enc_since);
    if (!since || !g_vid_thread || rt_load_acquire(&g_raised) || rt_load_acquire(&g_active_codec) != STREAM_CODEC_VP8 ||
        plat_now_ns() - since < STUCK_NS)
        return;
    rt_store_release(&g_level, LEVELS - 1);
    rt_store_release(&g_raised, 1);
    plat_thread_set_priority(g_vid_thread, PLAT_PRIO_NORMAL);
}

// A stream made cheaper, or whose thread was raised to keep its floor, takes fewer pictures: the
// raised thread takes no more of the game's processors than that needs.
int cheapened() { return rt_load_acquire(&g_level) || rt_load_acquire(&g_raised); }

// The least time between two pictures taken.
uint64_t frame_gap_ns() { return cheapened() ? CHEAP_FRAME_NS : MIN_FRAME_NS; }

// Under g_vid_lock: keeps a buffer for the next picture; what it returns (when every spare place
// is taken) is freed by the caller, outside the lock.
VidPic* vid_keep(VidPic* p) {
    for (VidPic*& b : g_vid_spare)
        if (!b) {
            b = p;
            return nullptr;
        }
    return p;
}

// One picture, on the video thread: the codec, its encoder, the key frames asked for, the sending.
// A picture larger than the stream's size (the presenter's whole read-back on a device that is
// the processor) is scaled to it first. 1 when it went to VP8, whose cost the pacing follows.
int encode_picture(const uint8_t* bgra, int w, int h, int stride, uint64_t now) {
    const int q = stream_preset_index();
    const int codec = pick_stream_codec();
    // A cheapened VP8 picture has its own size; the presenter keeps reading back at the preset's.
    const int level = codec == STREAM_CODEC_VP8 ? rt_load_acquire(&g_level) : 0;
    const StreamPreset at = preset_at(q, level);
    const int tw = at.w, th = at.h;
    if (w > tw || h > th) {
        static thread_local std::vector<uint8_t> scaled;
        scaled.resize((size_t)tw * th * 4);
        if (libyuv::ARGBScale(bgra, stride, w, h, scaled.data(), tw * 4, tw, th, libyuv::kFilterBilinear) != 0) return 0;
        bgra = scaled.data(), w = tw, h = th, stride = tw * 4;
    }
    plat_mutex_lock(&g_enc_lock);
    if (codec != STREAM_CODEC_VP8 && hw_encode_locked(codec, bgra, w, h, stride, q, now)) {
        plat_mutex_unlock(&g_enc_lock);
        return 0;
    }
    rt_store_release(&g_active_codec, 0);
    VideoSink sink{now};
    // A build that failed drops this picture: the next tries again.
    if (!g_vpx_ok || g_vpx_w != w || g_vpx_h != h || g_vpx_quality != q || g_vpx_level != level ||
        g_vpx_raised != rt_load_acquire(&g_raised)) {
        if (!vp8_build(w, h, q, level)) {
            plat_mutex_unlock(&g_enc_lock);
            return 0;
        }
        g_vpx_base_ns = now;
    }
    const int kf = stream_host_take_keyframe();
    vp8_encode_locked(bgra, w, h, stride, q, level, now, kf, send_packet, &sink);
    plat_mutex_unlock(&g_enc_lock);
    return 1;
}

const char* level_text(int level) {
    static const char* const t[LEVELS] = {"the preset as chosen", "VP8's fastest speed",
                                          "VP8's fastest speed at 960 x 540",
                                          "VP8's fastest speed at 960 x 540, key frames four times rarer"};
    return t[level];
}

void pace_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void pace_log(const char* fmt, ...) {
    if (g_pace.logs >= PACE_LOGS) return;
    char line[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    rt_log("%s", line);
    if (++g_pace.logs == PACE_LOGS) rt_log("stream: the video's further changes of cost go unlogged this run");
}

// Raised, the thread makes its pictures as cheap as they come: at the game's priority it takes
// the least of the game's processors that keeps the floor.
void set_raised(int on) {
    if (on) rt_store_release(&g_level, LEVELS - 1);
    rt_store_release(&g_raised, on);
    plat_thread_priority(on ? PLAT_PRIO_NORMAL : PLAT_PRIO_LOWEST);
}

// Pictures that gave way to a later one, or were not read back while the encoder was busy.
uint64_t lost_pictures() {
    plat_mutex_lock(&g_vid_lock);
    const uint64_t n = g_vid_counts.dropped;
    plat_mutex_unlock(&g_vid_lock);
    return n + __atomic_load_n(&g_vid_refused, __ATOMIC_RELAXED);
}

// Keeping up, after each picture (`began` its encode's start, `now` its end). The thread runs
// below the game's threads, so on a busy machine the game's presents come first. When it spends
// nearly all its time on pictures and some give way for it, each picture is made cheaper, a level a
// window (straight to the cheapest below half of FLOOR_RATE a second), before more give way; a
// cheapened stream takes at most 30 pictures a second. At the cheapest level with fewer than
// FLOOR_RATE a second, the thread runs at the game's priority, at the cheapest level: its few
// milliseconds a picture are the floor the stream keeps. With room to spare for PACE_CALM windows
// in a row, the raised priority is given back first, then the levels one at a time (each needing
// room for the dearer level, its cost guessed from this one's); after a step back that soon had to
// be undone, the next waits twice as long (up to PACE_CALM_MOST windows).
void pace_picture(uint64_t began, uint64_t now) {
    Pace& p = g_pace;
    // The first picture (the encoder's making, the first key frame) counts in no window.
    if (!p.start) {
        p.start = now;
        p.lost = lost_pictures();
        return;
    }
    p.encoded++;
    p.busy_ns += now - began;
    const uint64_t span = now - p.start;
    if (span < PACE_WINDOW_NS) return;
    const double rate = (double)p.encoded * 1e9 / (double)span, busy = (double)p.busy_ns / (double)span;
    const int level = rt_load_acquire(&g_level), raised = rt_load_acquire(&g_raised);
    const uint64_t lost = lost_pictures(), lost_now = lost - p.lost;
    p = Pace{now, 0, 0, p.calm, p.logs, p.need ? p.need : PACE_CALM, p.since_back + 1, lost};
    // Behind: the thread spends nearly all its time on pictures and some gave way for it (a low
    // rate alone may be the game's, a paused game presenting few; a busy thread alone, a producer
    // that waits for each picture).
    if (busy > 0.8 && lost_now) {
        p.calm = 0;
        // A step back that soon needed undoing: the next one waits twice as long.
        if (p.since_back <= 10) p.need = p.need * 2 > PACE_CALM_MOST ? PACE_CALM_MOST : p.need * 2;
        p.since_back = 1 << 20;
        const int to = rate < FLOOR_RATE / 2 ? LEVELS - 1 : level + 1 < LEVELS ? level + 1 : level;
        if (to != level) {
            rt_store_release(&g_level, to);
            pace_log("stream: the video falls behind (%.1f pictures a second, encoding %.0f%% of the time): %s",
                     rate, busy * 100, level_text(to));
        }
        if (to == LEVELS - 1 && rate < FLOOR_RATE && !raised) {
            set_raised(1);
            pace_log("stream: the video keeps its floor of %.0f pictures a second at the game's priority",
                     FLOOR_RATE);
        }
        return;
    }
    // The dearer level's share of the time: twice the pictures at level 1's and VP8's usual speed,
    // 720 lines at level 2's, more key frames at level 3's.
    static const double dearer[LEVELS] = {1.0, 3.0, 1.8, 1.2};
    if (!raised && level == 0) {
        p.calm = 0;
        return;
    }
    // Given way again, the thread must keep up below the game's threads.
    if (busy * (raised ? 2.0 : dearer[level]) > 0.6) {
        p.calm = 0;
        return;
    }
    if (++p.calm < p.need) return;
    p.calm = 0;
    p.since_back = 0;
    if (raised) {
        set_raised(0);
        pace_log("stream: the video gives way to the game again");
    } else {
        rt_store_release(&g_level, level - 1);
        pace_log("stream: the video has room again: %s", level_text(level - 1));
    }
}

// The "stream video" thread: takes the waiting picture and encodes it, until the stop. Below the
// game's threads, as are the encoder's own threads (made by it, they take its priority): on a
// machine with few processors the game's presents come first, and pictures give way, down to the
// floor the stream keeps (pace_picture).
void video_thread(void*) {
    plat_thread_priority(PLAT_PRIO_LOWEST);
    g_pace = Pace{};
    g_pace.since_back = 1 << 20;
    rt_store_release(&g_level, 0);
    rt_store_release(&g_raised, 0);
    plat_mutex_lock(&g_vid_lock);
    for (;;) {
        // A stop leaves the waiting picture: nothing goes out any more.
        if (!g_vid_run) break;
        VidPic* p = g_vid_wait;
        if (!p) {
            plat_cond_broadcast(&g_vid_idle);
            plat_cond_wait(&g_vid_wake, &g_vid_lock);
            continue;
        }
        rt_store_release(&g_vid_wait, (VidPic*)nullptr);
        rt_store_release(&g_vid_busy, 1);
        plat_mutex_unlock(&g_vid_lock);
        const uint64_t began = plat_now_ns();
        rt_store_release(&g_enc_since, began);
        const int vp8 = encode_picture(p->px, p->w, p->h, p->w * 4, p->at);
        if (const uint64_t slow = rt_load_acquire(&g_slow_ns)) plat_sleep_ns(slow);
        rt_store_release(&g_enc_since, (uint64_t)0);
        if (vp8) pace_picture(began, plat_now_ns());
        plat_mutex_lock(&g_vid_lock);
        rt_store_release(&g_vid_busy, 0);
        g_vid_counts.encoded++;
        if ((p = vid_keep(p))) {
            plat_mutex_unlock(&g_vid_lock);
            vid_free(p);
            plat_mutex_lock(&g_vid_lock);
        }
    }
    plat_cond_broadcast(&g_vid_idle);
    plat_mutex_unlock(&g_vid_lock);
}

}  // namespace

int stream_preset_index() {
    const char* q = cfg_word("KEZ_STREAM_QUALITY");
    if (strcmp(q, "performance") == 0) return STREAM_PRESET_PERFORMANCE;
    if (strcmp(q, "quality") == 0) return STREAM_PRESET_QUALITY;
    return STREAM_PRESET_BALANCED;
}

const StreamPreset& stream_preset(int index) { return k_presets[index < 0 || index > 2 ? 1 : index]; }

// libyuv's "ARGB" is this BGRA byte order and its J420 the full-range BT.601 matrix (luma
// weights 38, 75, 15 of 128, chroma 2 x 2 means rounded): within 2 of the exact values.
void bgra_to_i420(const uint8_t* bgra, int stride, int w, int h, uint8_t* y, int ys, uint8_t* u, int us, uint8_t* v,
                  int vs) {
    if (w < 1 || h < 1) return;
    libyuv::ARGBToJ420(bgra, stride, y, ys, u, us, v, vs, w, h);
}

size_t stream_nv12_size(int w, int h) {
    if (w < 1 || h < 1) return 0;
    return (size_t)w * h + (size_t)((w + 1) & ~1) * ((h + 1) / 2);
}

void bgra_to_nv12(const uint8_t* bgra, int stride, int w, int h, uint8_t* nv12) {
    if (w < 1 || h < 1) return;
    // libyuv's own NV12 is limited range: the planar chroma goes through a scratch of the calling
    // thread's, grown once for the stream's size, and is interleaved after.
    static thread_local std::vector<uint8_t> uv;
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    const size_t plane = (size_t)cw * ch;
    if (uv.size() < 2 * plane) uv.resize(2 * plane);
    libyuv::ARGBToJ420(bgra, stride, nv12, w, uv.data(), cw, uv.data() + plane, cw, w, h);
    libyuv::MergeUVPlane(uv.data(), cw, uv.data() + plane, cw, nv12 + (size_t)w * h, (w + 1) & ~1, cw, ch);
}

int16_t stream_sample_s16(float s) {
    const float v = s * 32767.0f;
    if (!(v == v)) return 0;
    if (v >= 32767.0f) return 32767;
    if (v <= -32768.0f) return -32768;
    return (int16_t)v;
}

int stream_opus_encode(const int16_t* pcm, uint8_t* out, int cap) {
    plat_mutex_lock(&g_aud_lock);
    const int n = opus_encode_locked(pcm, out, cap);
    plat_mutex_unlock(&g_aud_lock);
    return n;
}

int stream_vp8_encode(const uint8_t* bgra, int w, int h, int stride, int preset, uint64_t now_ns, int force_kf,
                      StreamPacketFn fn, void* user) {
    plat_mutex_lock(&g_enc_lock);
    const int r = vp8_encode_locked(bgra, w, h, stride, preset, 0, now_ns, force_kf, fn, user);
    plat_mutex_unlock(&g_enc_lock);
    return r;
}

void stream_enc_push_video(const uint8_t* bgra, int w, int h, int stride) {
    if (!bgra || w <= 0 || h <= 0 || w > 65535 || h > 65535 || stride < w * 4) return;
    if (!stream_host_active()) return;
    int unknown = 0, av1 = 0, h264 = 0;
    if (!stream_host_slot_caps(&unknown, &av1, &h264)) return;
    const uint64_t now = stream_host_now_ns();
    plat_mutex_lock(&g_vid_lock);
    raise_if_stuck();
    const uint64_t due = __atomic_load_n(&g_next_vid_ns, __ATOMIC_RELAXED);
    if (!g_vid_run || (due && now < due)) {
        plat_mutex_unlock(&g_vid_lock);
        return;
    }
    const uint64_t gap = frame_gap_ns();
    const uint64_t next = due && now - due < gap ? due + gap : now + gap;
    __atomic_store_n(&g_next_vid_ns, next > now + gap / 2 ? next : now + gap / 2, __ATOMIC_RELAXED);
    VidPic* p = nullptr;
    for (VidPic*& b : g_vid_spare)
        if (b) {
            p = b;
            b = nullptr;
            break;
        }
    plat_mutex_unlock(&g_vid_lock);

    const size_t row = (size_t)w * 4, need = row * (size_t)h;
    if (!p) p = (VidPic*)calloc(1, sizeof(VidPic));
    if (p && p->cap < need) {
        free(p->px);
        p->px = (uint8_t*)malloc(need);
        p->cap = p->px ? need : 0;
    }
    if (!p || !p->px) {
        vid_free(p);
        plat_mutex_lock(&g_vid_lock);
        g_vid_counts.handed++;
        g_vid_counts.dropped++;
        plat_mutex_unlock(&g_vid_lock);
        return;
    }
    for (int y = 0; y < h; y++) memcpy(p->px + row * y, bgra + (size_t)stride * y, row);
    p->w = w, p->h = h, p->at = now;

    plat_mutex_lock(&g_vid_lock);
    VidPic* gone = p;
    if (g_vid_run) {
        gone = g_vid_wait;
        rt_store_release(&g_vid_wait, p);
        g_vid_counts.handed++;
        if (gone) {
            g_vid_counts.dropped++;
            gone = vid_keep(gone);
        }
        plat_cond_signal(&g_vid_wake);
    }
    plat_mutex_unlock(&g_vid_lock);
    vid_free(gone);
}

int stream_enc_target_size(int* w, int* h) {
    const StreamPreset& p = k_presets[stream_preset_index()];
    if (w) *w = p.w;
    if (h) *h = p.h;
    return p.h;
}

void stream_host_codec_info(int* hw_mask, int* active_codec) {
    if (hw_mask) *hw_mask = hw_available();
    if (active_codec) *active_codec = rt_load_acquire(&g_active_codec);
}

void stream_host_push_audio(const float* pcm, unsigned frames, int channels, int rate) {
    if (!pcm || !frames || channels < 1 || channels > 8 || rate != 48000 || !stream_host_active()) return;
    const uint32_t epoch = rt_load_acquire(&g_epoch);
    if (epoch != g_fill_epoch) {
        g_fill_epoch = epoch;
        g_fill = 0;
    }
    int woke = 0;
    for (unsigned k = 0; k < frames; k++) {
        const float* f = pcm + (size_t)k * channels;
        g_fill_block.pcm[2 * g_fill] = stream_sample_s16(f[0]);
        g_fill_block.pcm[2 * g_fill + 1] = stream_sample_s16(channels > 1 ? f[1] : f[0]);
        if (++g_fill < AUD_FRAMES) continue;
        g_fill = 0;
        const uint32_t wr = rt_load_acquire(&g_ring_wr);
        if (wr - rt_load_acquire(&g_ring_rd) >= (uint32_t)AUD_BLOCKS) {
            __atomic_add_fetch(&g_dropped, 1, __ATOMIC_RELAXED);
            continue;
        }
        g_ring[wr % AUD_BLOCKS] = g_fill_block;
        rt_store_release(&g_ring_wr, wr + 1);
        woke = 1;
    }
    // Never wait for the thread here: when its lock is busy it is awake anyway or wakes on its bound.
    if (woke && plat_mutex_trylock(&g_aud_wake_lock)) {
        plat_cond_signal(&g_aud_wake);
        plat_mutex_unlock(&g_aud_wake_lock);
    }
}
AUDIO_TAP({stream_host_active, stream_host_push_audio});


void stream_enc_start() {
    plat_mutex_lock(&g_vid_lock);
    if (!g_vid_thread) {
        rt_store_release(&g_vid_run, 1);
        __atomic_store_n(&g_next_vid_ns, (uint64_t)0, __ATOMIC_RELAXED);
        g_vid_thread = plat_thread_new_ex(video_thread, nullptr, "stream video", 256 * 1024);
        if (!g_vid_thread) rt_store_release(&g_vid_run, 0);
    }
    plat_mutex_unlock(&g_vid_lock);
    plat_mutex_lock(&g_aud_wake_lock);
    if (!g_aud_thread) {
        g_aud_run = 1;
        g_aud_thread = plat_thread_new_ex(audio_thread, nullptr, "stream audio", 256 * 1024);
        if (!g_aud_thread) g_aud_run = 0;
    }
    plat_mutex_unlock(&g_aud_wake_lock);
}

void stream_enc_stop() {
    // The video thread ends after the picture it encodes; the one it leaves waiting is dropped.
    plat_mutex_lock(&g_vid_lock);
    PlatThread* vt = g_vid_thread;
    g_vid_thread = nullptr;
    rt_store_release(&g_vid_run, 0);
    plat_cond_broadcast(&g_vid_wake);
    plat_mutex_unlock(&g_vid_lock);
    if (vt) plat_thread_join(vt);
    plat_mutex_lock(&g_vid_lock);
    VidPic* left[1 + VID_SPARE] = {g_vid_wait};
    if (g_vid_wait) g_vid_counts.dropped++;
    rt_store_release(&g_vid_wait, (VidPic*)nullptr);
    for (int i = 0; i < VID_SPARE; i++) {
        left[1 + i] = g_vid_spare[i];
        g_vid_spare[i] = nullptr;
    }
    plat_mutex_unlock(&g_vid_lock);
    for (VidPic* p : left) vid_free(p);
    plat_mutex_lock(&g_enc_lock);
    release_video_locked();
    plat_mutex_unlock(&g_enc_lock);

    plat_mutex_lock(&g_aud_wake_lock);
    PlatThread* t = g_aud_thread;
    g_aud_thread = nullptr;
    g_aud_run = 0;
    plat_cond_signal(&g_aud_wake);
    plat_mutex_unlock(&g_aud_wake_lock);
    if (t) plat_thread_join(t);
    // The thread is gone: blocks still queued are dropped, and the callback starts a new block.
    rt_store_release(&g_ring_rd, rt_load_acquire(&g_ring_wr));
    __atomic_add_fetch(&g_epoch, 1u, __ATOMIC_ACQ_REL);
    plat_mutex_lock(&g_aud_lock);
    if (g_opus) opus_encoder_destroy(g_opus);
    g_opus = nullptr;
    plat_mutex_unlock(&g_aud_lock);
}

void stream_audio_counts(StreamAudioCounts* out) {
    if (!out) return;
    out->blocks = rt_load_acquire(&g_ring_wr);
    out->dropped = __atomic_load_n(&g_dropped, __ATOMIC_RELAXED);
    out->packets = __atomic_load_n(&g_packets, __ATOMIC_RELAXED);
}

int stream_audio_wait_idle(uint64_t ns) {
    const uint64_t due = plat_now_ns() + ns;
    plat_mutex_lock(&g_aud_wake_lock);
    while ((rt_load_acquire(&g_ring_rd) != rt_load_acquire(&g_ring_wr) || g_aud_busy) && g_aud_thread) {
        const uint64_t now = plat_now_ns();
        if (now >= due) break;
        plat_cond_wait_ns(&g_aud_idle, &g_aud_wake_lock, due - now);
    }
    const int idle = rt_load_acquire(&g_ring_rd) == rt_load_acquire(&g_ring_wr) && !g_aud_busy;
    plat_mutex_unlock(&g_aud_wake_lock);
    return idle;
}

int stream_enc_wants_video() {
    // A picture waiting for a thread that is encoding another would give way to this one; one
    // waiting for an idle thread is taken at once (it was handed over just now).
    if (!rt_load_acquire(&g_vid_run)) return 0;
    if (rt_load_acquire(&g_vid_wait) && rt_load_acquire(&g_vid_busy)) {
        __atomic_add_fetch(&g_vid_refused, 1, __ATOMIC_RELAXED);
        return 0;
    }
    // A cheapened stream has no picture read back that its hand-over, a present after the copy,
    // would not take: none more than half its gap before the next may be taken.
    const uint64_t due = __atomic_load_n(&g_next_vid_ns, __ATOMIC_RELAXED);
    if (cheapened() && due && stream_host_now_ns() + CHEAP_FRAME_NS / 2 < due) return 0;
    int unknown = 0, av1 = 0, h264 = 0;
    return stream_host_slot_caps(&unknown, &av1, &h264) > 0;
}

void stream_video_counts(StreamVideoCounts* out) {
    if (!out) return;
    plat_mutex_lock(&g_vid_lock);
    *out = g_vid_counts;
    plat_mutex_unlock(&g_vid_lock);
    out->level = rt_load_acquire(&g_level);
    out->raised = rt_load_acquire(&g_raised);
}

void stream_video_test_slow(uint64_t ns) { rt_store_release(&g_slow_ns, ns); }

int stream_video_wait_idle(uint64_t ns) {
    const uint64_t due = plat_now_ns() + ns;
    plat_mutex_lock(&g_vid_lock);
    while ((g_vid_wait || g_vid_busy) && g_vid_run) {
        const uint64_t now = plat_now_ns();
        if (now >= due) break;
        plat_cond_wait_ns(&g_vid_idle, &g_vid_lock, due - now);
    }
    const int idle = !g_vid_wait && !g_vid_busy;
    plat_mutex_unlock(&g_vid_lock);
    return idle;
}

int stream_vp8_threads(int cpus) {
    // libvpx's threads wait for one another by spinning: on processors that other work keeps busy
    // a thread beyond one costs more than it saves (a 1280 x 720 picture on two busy processors:
    // 100 to 190 ms with four threads, 4.5 ms with one; on four, two threads took 4 to 22 ms). One
    // thread takes a picture in 4 to 6 ms, well within the 10 ms between two: a quarter of the
    // processors, at most four.
    const int n = cpus / 4;
    return n < 1 ? 1 : n > 4 ? 4 : n;
}

void stream_vp8_set_threads(int n) { rt_store_release(&g_vp8_threads, n < 0 ? 0 : n); }

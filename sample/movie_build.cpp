// Synthetic movie frames and their encoding with libvpx's VP8 and VP9 encoders.
#include "movie_build.h"

#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include <cstring>

// Draws numbered colour-bar frames, encodes a run of them into VP8 or VP9 packets, and reads the
// number back from a decoded RGBA picture. One per-pixel function decides the colours; the frame
// builder samples it into tight I420 planes, which the encoder loop copies into a libvpx image.
// Drawing and reading must agree on cell size and bit order.
void movie_yuv_at(uint32_t w, uint32_t x, uint32_t y, uint32_t n, uint8_t yuv[3]) {
    if (y < MOVIE_CELL && x < 8 * MOVIE_CELL) {
        // Cell 0 holds bit 7, so n = 5 lights cells 5 and 7; numbers repeat after 255.
        const int bit = (n >> (7 - x / MOVIE_CELL)) & 1;
        yuv[0] = bit ? 235 : 16;
        yuv[1] = yuv[2] = 128;
        return;
    }
    // For w = 160, x = 45 gives 360 / 160 = bar 2. A zero width divides by 1, and the clamp below
    // guards the table.
    const uint32_t bar = (uint32_t)((uint64_t)x * 8 / (w ? w : 1));
    memcpy(yuv, MOVIE_BARS[bar < 8 ? bar : 7], 3);
}

std::vector<uint8_t> movie_frame(uint32_t w, uint32_t h, uint32_t n) {
    const uint32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
    std::vector<uint8_t> f((size_t)w * h + 2 * (size_t)cw * ch);
    uint8_t* u = f.data() + (size_t)w * h;
    uint8_t* v = u + (size_t)cw * ch;
    uint8_t yuv[3];
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) {
            movie_yuv_at(w, x, y, n, yuv);
            f[(size_t)y * w + x] = yuv[0];
            // Chroma comes from the top-left pixel of each 2x2 block, which exists even at odd
            // sizes.
            if ((x & 1) == 0 && (y & 1) == 0) {
                u[(size_t)(y / 2) * cw + x / 2] = yuv[1];
                v[(size_t)(y / 2) * cw + x / 2] = yuv[2];
            }
        }
    return f;
}

std::vector<std::vector<uint8_t>> movie_encode(const MovieEncode& e) {
    std::vector<std::vector<uint8_t>> out;
    vpx_codec_iface_t* iface = e.vp9 ? vpx_codec_vp9_cx() : vpx_codec_vp8_cx();
    vpx_codec_enc_cfg_t cfg;
    if (vpx_codec_enc_config_default(iface, &cfg, 0) != VPX_CODEC_OK) return out;
    cfg.g_w = e.w;
    cfg.g_h = e.h;
    cfg.g_timebase = {1, 30};
    cfg.g_lag_in_frames = 0;
    cfg.g_threads = 4;
    cfg.kf_max_dist = 1000;
    cfg.rc_end_usage = VPX_VBR;
    // In kilobits per second: 160 x 96 gives 460800 / 1000 = 460, doubled to 920.
    cfg.rc_target_bitrate = (unsigned)((uint64_t)e.w * e.h * 30 / 1000 * 2);  // about 2 bits a pixel
    if (e.lossless) cfg.rc_min_quantizer = cfg.rc_max_quantizer = 0;
    vpx_codec_ctx_t enc;
    if (vpx_codec_enc_init(&enc, iface, &cfg, 0) != VPX_CODEC_OK) return out;
    vpx_codec_control(&enc, VP8E_SET_CPUUSED, 8);
    if (e.vp9 && e.lossless) vpx_codec_control(&enc, VP9E_SET_LOSSLESS, 1);
    // libvpx rounds odd widths up in its plane strides, so the tight frame is copied row by row.
    vpx_image_t* img = vpx_img_alloc(nullptr, VPX_IMG_FMT_I420, e.w, e.h, 1);
    bool ok = img != nullptr;
    const uint32_t cw = (e.w + 1) / 2, ch = (e.h + 1) / 2;
    for (uint32_t i = 0; i <= e.frames && ok; i++) {
        if (i < e.frames) {
            const std::vector<uint8_t> f = movie_frame(e.w, e.h, e.first + i);
            const uint8_t* src[3] = {f.data(), f.data() + (size_t)e.w * e.h, f.data() + (size_t)e.w * e.h + (size_t)cw * ch};
            for (int p = 0; p < 3; p++)
                for (uint32_t r = 0; r < (p ? ch : e.h); r++)
                    memcpy(img->planes[p] + (size_t)r * img->stride[p], src[p] + (size_t)r * (p ? cw : e.w), p ? cw : e.w);
        }
        // The last round flushes the encoder.
        ok = vpx_codec_encode(&enc, i < e.frames ? img : nullptr, i, 1, 0, VPX_DL_REALTIME) == VPX_CODEC_OK;
        // A null iterator starts the packet list afresh for each encode call.
        vpx_codec_iter_t it = nullptr;
        while (const vpx_codec_cx_pkt_t* p = vpx_codec_get_cx_data(&enc, &it))
            if (p->kind == VPX_CODEC_CX_FRAME_PKT) {
                // The encoder owns this buffer and may reuse it on the next call, so the bytes are
                // copied out.
                const uint8_t* b = (const uint8_t*)p->data.frame.buf;
                out.emplace_back(b, b + p->data.frame.sz);
            }
    }
    vpx_codec_destroy(&enc);
    if (img) vpx_img_free(img);
    // A dropped frame would shift later packets, so a count mismatch discards everything and
    // packet k stays frame first + k.
    if (!ok || out.size() != e.frames) out.clear();
    return out;
}

uint32_t movie_number_rgba(const uint8_t* rgba, uint64_t stride) {
    uint32_t n = 0;
    for (uint32_t k = 0; k < 8; k++) {
        // Samples the cell's centre, away from edges that lossy coding blurs: cell 1 is pixel (24,
        // 8).
        const uint8_t* px = rgba + (MOVIE_CELL / 2) * stride + 4 * (k * MOVIE_CELL + MOVIE_CELL / 2);
        n = n << 1 | (px[1] > 128 ? 1u : 0u);
    }
    return n;
}

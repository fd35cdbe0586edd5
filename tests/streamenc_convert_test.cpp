// The stream's colour conversions and sample conversion: the BT.601 full-range values, odd sizes
// that write every byte (a marker fills the buffers first), the NaN mend, and the presets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/cfg.h"
#include "platform/platform.h"
#include "stream/stream_enc.h"
#include "stream/stream_host.h"
#include "stream/stream_hwenc.h"

namespace {

std::vector<uint8_t> solid(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
    std::vector<uint8_t> v((size_t)w * h * 4);
    for (size_t i = 0; i < v.size(); i += 4) v[i] = b, v[i + 1] = g, v[i + 2] = r, v[i + 3] = 0x5A;
    return v;
}

struct I420 {
    int w, h, cw, ch;
    std::vector<uint8_t> y, u, v;
    I420(int w_, int h_, uint8_t fill)
        : w(w_), h(h_), cw((w_ + 1) / 2), ch((h_ + 1) / 2), y((size_t)w * h, fill), u((size_t)cw * ch, fill),
          v((size_t)cw * ch, fill) {}
    void convert(const std::vector<uint8_t>& bgra) {
        bgra_to_i420(bgra.data(), w * 4, w, h, y.data(), w, u.data(), cw, v.data(), cw);
    }
};

TEST(StreamEncConvert, WhiteAndEveryGrey) {
    for (int g = 0; g < 256; g++) {
        const auto px = solid(4, 2, (uint8_t)g, (uint8_t)g, (uint8_t)g);
        I420 im(4, 2, 7);
        im.convert(px);
        std::vector<uint8_t> nv(stream_nv12_size(4, 2), 7);
        bgra_to_nv12(px.data(), 16, 4, 2, nv.data());
        EXPECT_EQ(im.u, std::vector<uint8_t>(im.u.size(), 128)) << g;
        EXPECT_EQ(im.v, std::vector<uint8_t>(im.v.size(), 128)) << g;
        EXPECT_EQ(std::vector<uint8_t>(nv.begin() + 8, nv.end()), std::vector<uint8_t>(nv.size() - 8, 128)) << g;
        EXPECT_EQ(std::vector<uint8_t>(nv.begin(), nv.begin() + 8), im.y) << g;
        EXPECT_EQ(im.y, std::vector<uint8_t>(8, im.y[0])) << g;
        // Luma of a grey is the grey: the weights add up to 256.
        EXPECT_EQ(im.y[0], g);
    }
}

// Colours of the BT.601 full-range matrix (exact values; the conversion's rounded weights stay
// within 1 of luma and 2 of chroma), the alpha ignored, U and V clamped at 255.
TEST(StreamEncConvert, ColourTable) {
    struct Row {
        uint8_t r, g, b, y, u, v;
    } rows[] = {
        {255, 0, 0, 77, 85, 255},    // red: V would be 256
        {0, 255, 0, 149, 43, 21},
        {0, 0, 255, 29, 255, 107},   // blue: U would be 256
        {16, 128, 240, 107, 203, 63},
    };
    for (const Row& r : rows) {
        I420 im(2, 2, 0);
        im.convert(solid(2, 2, r.r, r.g, r.b));
        EXPECT_NEAR(im.y[0], r.y, 1) << (int)r.r << "," << (int)r.g << "," << (int)r.b;
        EXPECT_NEAR(im.u[0], r.u, 2) << (int)r.r << "," << (int)r.g << "," << (int)r.b;
        EXPECT_NEAR(im.v[0], r.v, 2) << (int)r.r << "," << (int)r.g << "," << (int)r.b;
    }
}

// The matrix worked out exactly per pixel and 2 x 2 block (floor means), as the browser's decoder
// undoes it: a noisy picture of odd and even sizes, planar and interleaved, stays within 1 of its
// luma and 2 of its chroma. A limited-range or BT.709 matrix is off by far more.
TEST(StreamEncConvert, NoisyPictureWithinTheExactMatrix) {
    auto luma = [](int r, int g, int b) { return (77 * r + 150 * g + 29 * b + 128) >> 8; };
    auto cu = [](int r, int g, int b) { return std::min(255, ((-43 * r - 85 * g + 128 * b + 128) >> 8) + 128); };
    auto cv = [](int r, int g, int b) { return std::min(255, ((128 * r - 107 * g - 21 * b + 128) >> 8) + 128); };
    uint32_t seed = 12345;
    for (auto [w, h] : {std::pair{64, 32}, {37, 23}}) {
        std::vector<uint8_t> px((size_t)w * h * 4);
        for (uint8_t& b : px) b = (uint8_t)((seed = seed * 1664525u + 1013904223u) >> 24);
        I420 im(w, h, 0);
        im.convert(px);
        std::vector<uint8_t> nv(stream_nv12_size(w, h), 0);
        bgra_to_nv12(px.data(), w * 4, w, h, nv.data());
        int worst_y = 0, worst_c = 0;
        for (int j = 0; j < h; j++)
            for (int i = 0; i < w; i++) {
                const uint8_t* p = &px[((size_t)j * w + i) * 4];
                worst_y = std::max(worst_y, std::abs(im.y[(size_t)j * w + i] - luma(p[2], p[1], p[0])));
                EXPECT_EQ(nv[(size_t)j * w + i], im.y[(size_t)j * w + i]);
            }
        const int pitch = (w + 1) & ~1;
        for (int cy = 0; cy < im.ch; cy++)
            for (int cx = 0; cx < im.cw; cx++) {
                int r = 0, g = 0, b = 0, n = 0;
                for (int j = 2 * cy; j < std::min(h, 2 * cy + 2); j++)
                    for (int i = 2 * cx; i < std::min(w, 2 * cx + 2); i++, n++) {
                        const uint8_t* p = &px[((size_t)j * w + i) * 4];
                        b += p[0], g += p[1], r += p[2];
                    }
                r /= n, g /= n, b /= n;
                const int k = cy * im.cw + cx;
                worst_c = std::max({worst_c, std::abs(im.u[k] - cu(r, g, b)), std::abs(im.v[k] - cv(r, g, b))});
                EXPECT_EQ(nv[(size_t)w * h + cy * pitch + 2 * cx], im.u[k]);
                EXPECT_EQ(nv[(size_t)w * h + cy * pitch + 2 * cx + 1], im.v[k]);
            }
        EXPECT_LE(worst_y, 1) << w << "x" << h;
        EXPECT_LE(worst_c, 2) << w << "x" << h;
    }
}

// Odd sizes: the last column and row take the chroma of the pixels they have, and no byte of the
// buffers is left as it was (the stream would carry leftover heap bytes).
TEST(StreamEncConvert, OddSizesWriteEveryByte) {
    for (auto [w, h] : {std::pair{5, 3}, {1, 1}, {1, 4}, {3, 1}, {6, 5}}) {
        // Each column its own colour, the last row another.
        std::vector<uint8_t> px((size_t)w * h * 4);
        for (int j = 0; j < h; j++)
            for (int i = 0; i < w; i++) {
                uint8_t* p = &px[((size_t)j * w + i) * 4];
                p[0] = (uint8_t)(40 * i), p[1] = (uint8_t)(200 - 30 * i), p[2] = j == h - 1 ? 250 : 20, p[3] = 0;
            }
        for (uint8_t marker : {0x00, 0xA5, 0xFF}) {
            I420 a(w, h, marker), b(w, h, (uint8_t)~marker);
            a.convert(px);
            b.convert(px);
            EXPECT_EQ(a.y, b.y) << w << "x" << h;
            EXPECT_EQ(a.u, b.u) << w << "x" << h;
            EXPECT_EQ(a.v, b.v) << w << "x" << h;
            std::vector<uint8_t> na(stream_nv12_size(w, h), marker), nb(stream_nv12_size(w, h), (uint8_t)~marker);
            bgra_to_nv12(px.data(), w * 4, w, h, na.data());
            bgra_to_nv12(px.data(), w * 4, w, h, nb.data());
            EXPECT_EQ(na, nb) << w << "x" << h;
            // The interleaved plane carries the same chroma as the planar one.
            const int cw = (w + 1) / 2, pitch = (w + 1) & ~1;
            for (int cy = 0; cy < (h + 1) / 2; cy++)
                for (int cx = 0; cx < cw; cx++) {
                    EXPECT_EQ(na[(size_t)w * h + cy * pitch + 2 * cx], a.u[cy * cw + cx]);
                    EXPECT_EQ(na[(size_t)w * h + cy * pitch + 2 * cx + 1], a.v[cy * cw + cx]);
                }
        }
        // The last block's chroma is that of the pixels it covers: with an odd width, one column.
        if (w == 5 && h == 3) {
            I420 a(w, h, 0);
            a.convert(px);
            // Block (2, 1) covers the single pixel (4, 2): B 160, G 80, R 250.
            I420 one(1, 1, 0);
            one.convert(solid(1, 1, 250, 80, 160));
            EXPECT_EQ(a.u[1 * 3 + 2], one.u[0]);
            EXPECT_EQ(a.v[1 * 3 + 2], one.v[0]);
            // Block (2, 0) covers (4, 0) and (4, 1), alike: B 160, G 80, R 20.
            one.convert(solid(1, 1, 20, 80, 160));
            EXPECT_EQ(a.u[2], one.u[0]);
            EXPECT_EQ(a.v[2], one.v[0]);
        }
    }
}

TEST(StreamEncConvert, SamplesSaturateAndNaNIsSilence) {
    struct Row {
        float in;
        int16_t out;
    } rows[] = {{1.5f, 32767},   {-1.5f, -32768}, {1.0f, 32767},  {-1.0f, -32767}, {0.5f, 16383},
                {-0.5f, -16383}, {0.0f, 0},       {NAN, 0},       {-NAN, 0},       {INFINITY, 32767},
                {-INFINITY, -32768}};
    for (const Row& r : rows) EXPECT_EQ(stream_sample_s16(r.in), r.out) << r.in;
}

TEST(StreamEncConvert, PresetsAndTargetSize) {
    struct Row {
        const char* setting;
        int w, h, kbps;
    } rows[] = {{"performance", 960, 540, 2200}, {"balanced", 1280, 720, 4500}, {"quality", 1280, 720, 7500},
                {"ultra", 1280, 720, 4500},      {nullptr, 1280, 720, 4500}};
    for (const Row& r : rows) {
        cfg_set("KEZ_STREAM_QUALITY", r.setting);
        int w = 0, h = 0;
        EXPECT_EQ(stream_host_target_size(&w, &h), r.h);
        EXPECT_EQ(w, r.w);
        EXPECT_EQ(stream_host_target_size(nullptr, nullptr), r.h);
        EXPECT_EQ(stream_preset(stream_preset_index()).kbps, r.kbps);
    }
    cfg_set("KEZ_STREAM_QUALITY", nullptr);
}

// No hardware encoder here: where the system has no encoder service the probe says once that none
// is looked for (not that the GPU has none), under Wine that Media Foundation lists none; it
// answers 0 for good, and nothing opens.
TEST(StreamEncConvert, NoHardwareEncoder) {
    if (plat_venc_service() && !plat_is_wine()) GTEST_SKIP() << "this machine's GPU may have an encoder";
    testing::internal::CaptureStderr();
    EXPECT_EQ(stream_hwenc_probe(), 0);
    EXPECT_EQ(stream_hwenc_probe(), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string line = plat_venc_service()
                                 ? "stream: GPU hardware encoders detected: H.264=no, AV1=no"
                                 : "stream: no GPU hardware encoder probe runs on this platform: pictures go out as VP8 in software";
    ASSERT_NE(err.find(line), std::string::npos) << err;
    EXPECT_EQ(err.find(line, err.find(line) + 1), std::string::npos) << err;
    for (int codec : {0, 1, 2}) EXPECT_EQ(stream_hwenc_open(codec, 1280, 720, 60, 4500, 45), 0) << codec;
    std::vector<uint8_t> nv(stream_nv12_size(64, 64));
    const uint8_t* out = nullptr;
    size_t len = 0;
    int kf = 0;
    EXPECT_EQ(stream_hwenc_encode(nv.data(), 64, 64, 1, &out, &len, &kf), 0);
    EXPECT_EQ(stream_hwenc_drain(&out, &len, &kf), 0);
    int hw = -1, active = -1;
    stream_host_codec_info(&hw, &active);
    EXPECT_EQ(hw, 0);
    EXPECT_EQ(active, 0);
}

}  // namespace

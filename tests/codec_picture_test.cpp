// Movie picture conversion: the matrix choice (BT.709 for tall unknown pictures), studio and full
// range end points, targets larger than the picture (opaque black, video black), odd sizes in
// NV12, rows of a wider stride left alone, and the native image layout. Pictures are built here
// plane by plane; expected pixels are worked out from the factors, not from the code.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <cstring>
#include <vector>

#include "services/codec_pic.h"

namespace {

// Owns the samples that pic points into, so it must outlive each use of pic. Moving a Planes keeps
// the pointers good, because a moved vector hands over its buffer; a copy's pic would still point
// at the first object's planes.
struct Planes {
    std::vector<uint8_t> y, u, v;
    CvPic pic{};
};

// A picture of one colour, with strides wider than its rows.
Planes flat(uint32_t w, uint32_t h, uint8_t Y, uint8_t U, uint8_t V, int cs = CV_CS_UNKNOWN, int full = 0) {
    Planes p;
    // Chroma sizes round up so that an odd last column or row still has a sample: 5x3 gives 3
    // chroma columns and 2 rows, with strides of 12 and 8. The gaps hold the same colour as the
    // picture, so only the tests that refill the planes can notice a read at a wrong stride.
    const uint32_t ys = w + 7, cs2 = (w + 1) / 2 + 5, ch = (h + 1) / 2;
    p.y.assign((size_t)ys * h, Y);
    p.u.assign((size_t)cs2 * ch, U);
    p.v.assign((size_t)cs2 * ch, V);
    // Taken after the three assigns, since assign allocates the buffers these pointers refer to.
    p.pic = CvPic{w, h, cs, full, {p.y.data(), p.u.data(), p.v.data()}, {ys, cs2, cs2}};
    return p;
}

// R, G, B of studio-range Y, U, V with the factors of a matrix.
void expect_rgb(const uint8_t* px, int Y, int U, int V, bool bt709, const char* what) {
    // s stretches chroma from its 224 studio steps to 255, as the 219 below does for luma.
    const double rv = bt709 ? 1.5748 : 1.402, gu = bt709 ? 0.1873 : 0.3441, gv = bt709 ? 0.4681 : 0.7141,
                 bu = bt709 ? 1.8556 : 1.772, s = 255.0 / 224.0;
    const double L = (Y - 16) * 255.0 / 219.0;
    const double r = L + rv * s * (V - 128), g = L - gu * s * (U - 128) - gv * s * (V - 128), b = L + bu * s * (U - 128);
    auto cl = [](double x) { return x < 0 ? 0.0 : x > 255 ? 255.0 : x; };
    // One step of slack covers rounding and fixed-point factors, yet still tells the matrices
    // apart. For Y 120, U 90, V 200, red is about 250 with BT.709 and 236 with BT.601.
    EXPECT_NEAR(px[0], cl(r), 1.0) << what;
    EXPECT_NEAR(px[1], cl(g), 1.0) << what;
    EXPECT_NEAR(px[2], cl(b), 1.0) << what;
    EXPECT_EQ(px[3], 255) << what;
}

TEST(CodecPicture, MatrixFollowsColourSpaceAndTargetHeight) {
    struct Case {
        uint32_t w, h;  // picture and target
        int cs;
        bool bt709;
    };
    // The source is 1280x720 in each case, so the 704 row shows that the target's height decides
    // for an unknown colour space, not the picture's. The other rows show that a stated colour
    // space wins over height, and that CV_CS_OTHER gets BT.601 even at 720.
    const Case cases[] = {
        {1280, 720, CV_CS_UNKNOWN, true},  {1280, 704, CV_CS_UNKNOWN, false}, {64, 48, CV_CS_BT709, true},
        {64, 48, CV_CS_BT601, false},      {1280, 720, CV_CS_BT601, false},   {1280, 720, CV_CS_OTHER, false},
    };
    for (const Case& k : cases) {
        Planes p = flat(1280, 720, 120, 90, 200, k.cs);
        std::vector<uint8_t> out((size_t)k.w * k.h * 4);
        to_rgba(&p.pic, out.data(), k.w, k.h, (uint64_t)k.w * 4);
        // Looks at the bottom right pixel, which lies inside the picture because no target here is
        // larger than it.
        expect_rgb(&out[((size_t)(k.h - 1) * k.w + k.w - 1) * 4], 120, 90, 200, k.bt709,
                   (std::to_string(k.w) + "x" + std::to_string(k.h) + " cs " + std::to_string(k.cs)).c_str());
    }
}

TEST(CodecPicture, RangeEndPoints) {
    struct Case {
        uint8_t y;
        int full;
        uint8_t want;
    };
    // Neutral chroma (128) leaves grey, so one value serves all three channels. Studio inputs
    // beyond the end points must clamp: 255 would give about 278 and 0 a negative value. Full
    // range passes luma through unchanged.
    const Case cases[] = {{16, 0, 0}, {235, 0, 255}, {0, 0, 0}, {255, 0, 255}, {255, 1, 255}, {0, 1, 0}, {128, 1, 128}};
    for (const Case& k : cases) {
        Planes p = flat(4, 4, k.y, 128, 128, CV_CS_BT601, k.full);
        uint8_t out[4 * 4 * 4];
        to_rgba(&p.pic, out, 4, 4, 16);
        for (int i = 0; i < 16; i++) {
            EXPECT_EQ(out[4 * i], k.want) << int(k.y) << " full " << k.full;
            EXPECT_EQ(out[4 * i + 1], k.want);
            EXPECT_EQ(out[4 * i + 2], k.want);
            EXPECT_EQ(out[4 * i + 3], 255);
        }
    }
}

TEST(CodecPicture, LargerTargetsGetBlackAroundThePicture) {
    Planes p = flat(640, 360, 235, 128, 128);
    // The filler differs from each expected value, so a pixel the converter skips fails the check.
    std::vector<uint8_t> rgba((size_t)1280 * 720 * 4, 0x5A);
    to_rgba(&p.pic, rgba.data(), 1280, 720, 1280 * 4);
    auto px = [&](uint32_t x, uint32_t y) { return &rgba[((size_t)y * 1280 + x) * 4]; };
    // The picture sits at the top left: these are its first and last pixels, and the next line
    // takes the first pixel to its right, the first below it and the far corner.
    for (auto [x, y] : {std::pair{0u, 0u}, {639u, 359u}}) EXPECT_EQ(0, memcmp(px(x, y), "\xff\xff\xff\xff", 4));
    for (auto [x, y] : {std::pair{640u, 0u}, {0u, 360u}, {1279u, 719u}}) EXPECT_EQ(0, memcmp(px(x, y), "\0\0\0\xff", 4));

    std::vector<uint8_t> nv12((size_t)1280 * 720 * 3 / 2, 0x5A);
    to_nv12(&p.pic, nv12.data(), 1280, 720);
    EXPECT_EQ(nv12[0], 235);
    EXPECT_EQ(nv12[359 * 1280 + 639], 235);
    EXPECT_EQ(nv12[359 * 1280 + 640], 16);
    EXPECT_EQ(nv12[719 * 1280 + 1279], 16);
    const uint8_t* uv = nv12.data() + 1280 * 720;
    // The picture's chroma fills 640 bytes in each of 180 rows. The first two offsets lie inside
    // it, the third just right of its last row, the fourth at the plane's end. Neutral chroma is
    // 128 on both sides of the edge, so this catches bytes left at the filler.
    for (size_t i : {size_t{0}, size_t{639}, size_t{179 * 1280 + 640}, size_t{359 * 1280 + 1279}}) EXPECT_EQ(uv[i], 128) << i;
}

TEST(CodecPicture, Nv12OddSizesAndSmallTargets) {
    // 5x3: three chroma columns and two rows in the picture; the target holds 3/2 = 1 chroma row of
    // 5/2 = 2 pairs.
    Planes p = flat(5, 3, 50, 60, 70);
    // Numbers the samples across the stride gaps. With a stride of 8, row 0 starts at 100 and row
    // 1 at 108, so a wrong column, row or U/V order shows in the bytes.
    for (size_t i = 0; i < p.u.size(); i++) {
        p.u[i] = (uint8_t)(100 + i);
        p.v[i] = (uint8_t)(200 + i);
    }
    // 26 bytes in all: 15 of luma, 4 of chroma pairs, and 7 that must keep the filler.
    std::vector<uint8_t> out(5 * 3 + 5 * 3 / 2 + 4, 0xEE);
    to_nv12(&p.pic, out.data(), 5, 3);
    for (int i = 0; i < 15; i++) EXPECT_EQ(out[i], 50) << i;
    const uint8_t want[] = {100, 200, 101, 201};
    EXPECT_EQ(0, memcmp(out.data() + 15, want, 4));
    for (size_t i = 15 + 4; i < out.size(); i++) EXPECT_EQ(out[i], 0xEE) << "written past the pairs at " << i;

    // A one-pixel-wide target still gets its luma, and no chroma pairs (w / 2 = 0).
    std::vector<uint8_t> one(3 + 1, 0xEE);
    to_nv12(&p.pic, one.data(), 1, 3);
    EXPECT_EQ(one[0], 50);
    EXPECT_EQ(one[3], 0xEE);
}

TEST(CodecPicture, RgbaStrideGapsAreLeftAlone) {
    // Studio white makes all four bytes 255, so a row is checked without telling channels apart.
    Planes p = flat(3, 2, 235, 128, 128);
    std::vector<uint8_t> out(2 * 20, 0x77);
    to_rgba(&p.pic, out.data(), 3, 2, 20);
    for (int r = 0; r < 2; r++) {
        for (int i = 0; i < 12; i++) EXPECT_EQ(out[r * 20 + i], 255) << r << " " << i;
        for (int i = 12; i < 20; i++) EXPECT_EQ(out[r * 20 + i], 0x77) << r << " " << i;
    }
}

// The conversion as one pixel at a time in 16.16 fixed point: the sums the scalar converter
// computed, which every faster path is held to.
void reference_rgba(const CvPic& p, uint8_t* dst, uint32_t w, uint32_t h, uint64_t stride) {
    // h is the target height here too, as in to_rgba. Any colour space other than BT.709 or
    // unknown falls to BT.601.
    const bool bt709 = p.cs == CV_CS_BT709 || (p.cs == CV_CS_UNKNOWN && h >= 720);
    const double rv = bt709 ? 1.5748 : 1.402, gu = bt709 ? 0.1873 : 0.3441, gv = bt709 ? 0.4681 : 0.7141,
                 bu = bt709 ? 1.8556 : 1.772, sc = p.full ? 1.0 : 255.0 / 224.0;
    // The casts cut the factors off rather than round them, and the exact studio comparison
    // depends on that: 1.402 * 255 / 224 * 65536 is 104597.2 and becomes 104597.
    const int32_t Rv = (int32_t)(rv * sc * 65536), Gu = (int32_t)(gu * sc * 65536), Gv = (int32_t)(gv * sc * 65536),
                  Bu = (int32_t)(bu * sc * 65536);
    auto cl = [](int32_t x) { return (uint8_t)(x < 0 ? 0 : x > 255 ? 255 : x); };
    for (uint32_t r = 0; r < h; r++)
        for (uint32_t x = 0; x < w; x++) {
            uint8_t* o = dst + r * stride + 4 * x;
            // Must come before the plane reads, which would run past the picture for a larger
            // target.
            if (r >= p.h || x >= p.w) {
                o[0] = o[1] = o[2] = 0;
                o[3] = 255;
                continue;
            }
            // Halving both coordinates gives each 2x2 block one chroma sample, with no blending
            // between neighbours.
            const int32_t Y = p.plane[0][r * p.stride[0] + x], u = p.plane[1][r / 2 * p.stride[1] + x / 2] - 128,
                          v = p.plane[2][r / 2 * p.stride[2] + x / 2] - 128;
            // 76309 is 255 / 219 in 16.16. Y = 235 gives 219 * 76309 = 16711671, which rounds to
            // 255 after the shift.
            const int32_t L = p.full ? Y * 65536 : (Y - 16) * 76309;
            // Adding 32768, one half in 16.16, makes the shift round to nearest. The sums stay far
            // inside int32_t, and negative ones are clamped to 0 afterwards.
            o[0] = cl((L + Rv * v + 32768) >> 16);
            o[1] = cl((L - Gu * u - Gv * v + 32768) >> 16);
            o[2] = cl((L + Bu * u + 32768) >> 16);
            o[3] = 255;
        }
}

// Studio range must give the reference's bytes exactly; full range (libyuv's matrices) within 1
// per channel. Every Y, U and V once, for both matrices and both ranges; then random pictures of
// odd sizes, wider strides, targets cut short and larger than the picture.
TEST(CodecPicture, FastPathsMatchTheFixedPointSums) {
    // Two luma samples share a chroma column, so 512 pixels carry each Y twice against a single U
    // and V.
    std::vector<uint8_t> y(512), u(256), v(256), got(512 * 4), want(512 * 4);
    for (int full = 0; full < 2; full++)
        for (int cs : {CV_CS_BT601, CV_CS_BT709}) {
            SCOPED_TRACE(std::string(full ? "full" : "studio") + (cs == CV_CS_BT709 ? " BT.709" : " BT.601"));
            int worst = 0;
            for (int U = 0; U < 256; U++)
                for (int V = 0; V < 256; V++) {
                    for (int i = 0; i < 256; i++) {
                        y[2 * i] = y[2 * i + 1] = (uint8_t)i;
                        u[i] = (uint8_t)U;
                        v[i] = (uint8_t)V;
                    }
                    const CvPic pic{512, 1, cs, full, {y.data(), u.data(), v.data()}, {512, 256, 256}};
                    to_rgba(&pic, got.data(), 512, 1, 2048);
                    reference_rgba(pic, want.data(), 512, 1, 2048);
                    // Keeps only the largest difference, so a mismatch gives one failure per
                    // matrix and range instead of one for each of millions of bytes.
                    for (size_t k = 0; k < got.size(); k++) worst = std::max(worst, std::abs(got[k] - want[k]));
                }
            EXPECT_LE(worst, full ? 1 : 0);
        }
    uint32_t seed = 12345;
    // The seed is fixed, so a failing round repeats on the next run. The shift drops the low bits,
    // which cycle quickly in a generator modulo 2^32.
    auto rnd = [&] { return seed = seed * 1664525u + 1013904223u, seed >> 8; };
    for (int round = 0; round < 200; round++) {
        const uint32_t pw = 1 + rnd() % 70, ph = 1 + rnd() % 9, tw = 1 + rnd() % 80, th = 1 + rnd() % 12;
        const int full = round % 2, cs = (int)(rnd() % 4);
        const uint32_t ys = pw + rnd() % 9, cs2 = (pw + 1) / 2 + rnd() % 5, ch = (ph + 1) / 2;
        std::vector<uint8_t> py((size_t)ys * ph), pu((size_t)cs2 * ch), pv((size_t)cs2 * ch);
        for (auto* pl : {&py, &pu, &pv})
            for (uint8_t& b : *pl) b = (uint8_t)rnd();
        const CvPic pic{pw, ph, cs, full, {py.data(), pu.data(), pv.data()}, {ys, cs2, cs2}};
        const uint64_t stride = (uint64_t)tw * 4 + 4 * (rnd() % 3);
        std::vector<uint8_t> a(stride * th, 0xEE), b(stride * th, 0xEE);
        to_rgba(&pic, a.data(), tw, th, stride);
        reference_rgba(pic, b.data(), tw, th, stride);
        for (uint32_t r = 0; r < th; r++)
            for (uint64_t k = 0; k < stride; k++) {
                const size_t i = r * stride + k;
                // Gap bytes are held to the filler, not to the reference, and need no tolerance.
                if (k >= (uint64_t)tw * 4) {
                    ASSERT_EQ(a[i], 0xEE) << "stride gap written, round " << round;
                    continue;
                }
                ASSERT_LE(std::abs(a[i] - b[i]), full ? 1 : 0)
                    << "round " << round << " picture " << pw << "x" << ph << " target " << tw << "x" << th << " at row "
                    << r << " byte " << k;
            }
    }
}

// NV12 16 pairs at a time against pair by pair, on random pictures of odd sizes and targets
// cut short or larger than the picture (video black around it).
TEST(CodecPicture, Nv12MatchesPairByPair) {
    uint32_t seed = 777;
    auto rnd = [&] { return seed = seed * 1664525u + 1013904223u, seed >> 8; };
    for (int round = 0; round < 200; round++) {
        // Targets start at 2x2 so that at least one chroma pair fits.
        const uint32_t pw = 1 + rnd() % 90, ph = 1 + rnd() % 9, tw = 2 + rnd() % 100, th = 2 + rnd() % 12;
        const uint32_t ys = pw + rnd() % 9, cs2 = (pw + 1) / 2 + rnd() % 5, ch = (ph + 1) / 2;
        std::vector<uint8_t> py((size_t)ys * ph), pu((size_t)cs2 * ch), pv((size_t)cs2 * ch);
        for (auto* pl : {&py, &pu, &pv})
            for (uint8_t& b : *pl) b = (uint8_t)rnd();
        const CvPic pic{pw, ph, CV_CS_UNKNOWN, 0, {py.data(), pu.data(), pv.data()}, {ys, cs2, cs2}};
        const size_t luma = (size_t)tw * th;
        std::vector<uint8_t> got(luma + luma / 2, 0xEE), want(got.size(), 0xEE);
        to_nv12(&pic, got.data(), tw, th);
        // Filled first, then overwritten by the picture. When the picture covers the target,
        // nothing is filled, and bytes past the last whole pair of an odd target must keep 0xEE:
        // 5x3 has 7 chroma bytes but only 4 in pairs.
        if (pw < tw || ph < th) {
            memset(want.data(), 16, luma);
            memset(want.data() + luma, 128, luma / 2);
        }
        const uint32_t cw = std::min(pw, tw), chh = std::min(ph, th);
        for (uint32_t r = 0; r < chh; r++) memcpy(&want[(size_t)r * tw], &py[(size_t)r * ys], cw);
        // The visible part rounds up, the target rounds down. A picture 5 wide gives 3 pairs in a
        // target 9 wide, but 2 in one 5 wide.
        const uint32_t crows = std::min((chh + 1) / 2, th / 2), pairs = std::min(std::max((cw + 1) / 2, 1u), tw / 2);
        for (uint32_t r = 0; r < crows; r++)
            for (uint32_t i = 0; i < pairs; i++) {
                // Chroma rows are tw bytes apart even when tw is odd, so the second row of a
                // target 5 wide starts 5 bytes in.
                want[luma + (size_t)r * tw + 2 * i] = pu[(size_t)r * cs2 + i];
                want[luma + (size_t)r * tw + 2 * i + 1] = pv[(size_t)r * cs2 + i];
            }
        ASSERT_EQ(got, want) << "round " << round << " picture " << pw << "x" << ph << " target " << tw << "x" << th;
    }
}

// The values fit four bytes a pixel with rows rounded up to 64 bytes and the total to 16384. For
// 321x241, 1284 becomes 1344, and 1344 * 241 = 323904 becomes 327680.
TEST(CodecPicture, NativeLayout) {
    EXPECT_EQ(native_stride(1920), 7680u);
    EXPECT_EQ(native_size(1920, 1080), 8306688u);
    EXPECT_EQ(native_stride(321), 1344u);
    EXPECT_EQ(native_size(321, 241), 327680u);
    EXPECT_EQ(native_stride(1), 64u);
    EXPECT_EQ(native_size(0, 0), 0u);
    EXPECT_EQ(native_size(1, 1), 16384u);
}

}  // namespace

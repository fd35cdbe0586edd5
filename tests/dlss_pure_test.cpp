// The host pieces of DLSS's motion pass and evaluation: the camera inverse, the characters' mask
// strength, the quality value and the frame time handed to DLSS.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "present/vk_dlaa.h"

namespace {

void mul(const double* a, const double* b, double* out) {
    for (int r = 0; r < 4; r++)
        for (int k = 0; k < 4; k++) {
            double v = 0;
            for (int j = 0; j < 4; j++) v += a[4 * r + j] * b[4 * j + k];
            out[4 * r + k] = v;
        }
}

}  // namespace

TEST(DlssInverse, WellConditionedMatricesGiveTheIdentity) {
    std::mt19937_64 rng(109);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int n = 0; n < 200; n++) {
        // A dominant diagonal keeps the matrix well conditioned; the rows are shuffled so that
        // pivoting has work to do.
        double c[16];
        for (int i = 0; i < 16; i++) c[i] = u(rng);
        for (int i = 0; i < 4; i++) c[5 * i] += (c[5 * i] < 0 ? -4.0 : 4.0);
        const int a = n % 4, b = (n / 4) % 4;
        for (int k = 0; k < 4; k++) std::swap(c[4 * a + k], c[4 * b + k]);
        double inv[16], id[16];
        ASSERT_EQ(vk_dlaa_invert(c, inv), 1);
        mul(c, inv, id);
        for (int i = 0; i < 16; i++)
            ASSERT_NEAR(id[i], i % 5 == 0 ? 1.0 : 0.0, 1e-12) << "matrix " << n << " entry " << i;
    }
}

TEST(DlssInverse, SingularMatricesAreRefusedAndLeaveTheOutputAlone) {
    const double zeros[16] = {};
    // Column 0's largest entry is below the threshold: singular, however well the rest behaves.
    double tiny[16] = {1e-301, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    // Two equal rows.
    const double twin[16] = {1, 2, 3, 4, 1, 2, 3, 4, 0, 0, 1, 0, 0, 0, 0, 1};
    for (const double* c : {zeros, (const double*)tiny, twin}) {
        double out[16];
        for (double& v : out) v = 7;
        EXPECT_EQ(vk_dlaa_invert(c, out), 0);
        for (double v : out) EXPECT_EQ(v, 7);
    }
    // Just at the threshold the pivot is taken.
    tiny[0] = 1e-300;
    double out[16];
    EXPECT_EQ(vk_dlaa_invert(tiny, out), 1);
    EXPECT_DOUBLE_EQ(out[0], 1e300);
}

TEST(DlssInverse, OfEqualPivotsTheFirstIsTaken) {
    // Column 0 has +2 in row 0 and -2 in row 1: equal magnitudes. Taking row 0 first divides it by
    // 2 and eliminates row 1 exactly; taking row 1 would change the rounding of the result below.
    const double c[16] = {2, 1e-17, 0, 0, -2, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    double out[16];
    ASSERT_EQ(vk_dlaa_invert(c, out), 1);
    // With row 0 as the pivot: row 1 becomes (0, 1 + 1e-17, ...) = (0, 1, ...) in double, so the
    // inverse's top row is exactly (0.5, -0.5e-17, ...).
    EXPECT_EQ(out[0], 0.5);
    EXPECT_EQ(out[1], -0.5e-17);
    EXPECT_EQ(out[4], 1.0);
    EXPECT_EQ(out[5], 1.0);
}

TEST(DlssPure, MaskStrength) {
    const struct {
        const char* v;
        float want;
    } cases[] = {{nullptr, 0.65f}, {"", 0.65f}, {"0", 0}, {"-5", 0}, {"1", 0.01f}, {"40", 0.4f},
                 {"99", 0.99f},    {"100", 1},  {"150", 1}, {"abc", 0}};
    for (const auto& c : cases) EXPECT_FLOAT_EQ(vk_dlaa_mask_strength(c.v), c.want) << (c.v ? c.v : "(unset)");
}

TEST(DlssPure, QualityValue) {
    const struct {
        uint32_t w, ow;
        int q;
    } cases[] = {{1920, 1920, 5}, {2000, 1920, 5}, {1280, 1920, 2}, {1268, 1920, 2}, {1267, 1920, 1},
                 {1095, 1920, 1}, {1094, 1920, 0}, {960, 1920, 0},  {941, 1920, 0},  {940, 1920, 3},
                 {640, 1920, 3}};
    for (const auto& c : cases) EXPECT_EQ(vk_dlaa_quality(c.w, c.ow), c.q) << c.w << " of " << c.ow;
}

TEST(DlssPure, FrameDelta) {
    const uint64_t ms = 1000000;
    EXPECT_FLOAT_EQ(vk_dlaa_frame_delta(0, 5 * ms), 16.67f);            // the first evaluation
    EXPECT_FLOAT_EQ(vk_dlaa_frame_delta(10 * ms, 160 * ms), 16.67f);    // a 150 ms gap
    EXPECT_FLOAT_EQ(vk_dlaa_frame_delta(10 * ms, 110 * ms), 16.67f);    // 100 ms is not below 100
    EXPECT_FLOAT_EQ(vk_dlaa_frame_delta(10 * ms, 10 * ms), 16.67f);     // no time passed
    EXPECT_FLOAT_EQ(vk_dlaa_frame_delta(10 * ms, 43 * ms + ms / 2), 33.5f);
    EXPECT_FLOAT_EQ(vk_dlaa_frame_delta(10 * ms, 109 * ms), 99.0f);
}

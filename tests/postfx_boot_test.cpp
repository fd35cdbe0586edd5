// The presenter's passes in the sample game's window scenario on lavapipe, end to end: kez-vantor
// boots the sample game with the validation layer and saturation at 50, the game presents 30
// frames of 64x64 and FSR upscales them into the letterbox rectangle {140, 0, 360, 360} of a
// 640x360 window on the X server of scripts/test.sh. Away from the picture's edges the last shot
// holds the last frame's colours through the colour formula, which works on the game's bytes in
// either swapchain encoding.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <stb_image.h>

#include "window_shot.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t FRAMES = 30;

// The colour formula at saturation 50, the rest neutral, on the codes v.
double graded(const double* v, int c) {
    const double l = v[0] * 0.2126 + v[1] * 0.7152 + v[2] * 0.0722;
    return std::clamp(l + (v[c] - l) * 0.5, 0.0, 1.0);
}

}  // namespace

TEST(PostfxBoot, GradedAndUpscaledInTheWindow) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the program cannot boot under this sanitizer";
#endif
    if (!getenv("DISPLAY")) GTEST_SKIP() << "no X server (scripts/test.sh starts one)";
    const fs::path dir = own_temp_dir("kez-postfx-boot");
    const ProgramRun r = run_window_scenario(
        dir, "KEZ_VSYNC_HZ=240 KEZ_SAMPLE_FRAMES=30 KEZ_WINDOW_SIZE=640x360 KEZ_SHOTS=30 KEZ_SMAA=off KEZ_BACKGROUND_WINDOW=1 "
             "KEZ_COLOR_SATURATION=50 KEZ_UPSCALER=fsr");  // asked for: lavapipe's preset scales bilinearly
    const Picture want = window_frame_picture(FRAMES - 1);
    int w = 0, h = 0, n = 0;
    uint8_t* shot = stbi_load((dir / "shot-30.png").c_str(), &w, &h, &n, 4);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err.find("vk validation error"), std::string::npos) << r.err;
    const std::string line = "[host] vk: FSR upscales 64x64 to 360x360 (sharpness 50)\n";
    const size_t first = r.err.find(line);
    EXPECT_NE(first, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(line, first + 1), std::string::npos) << r.err;
    const int format = window_swapchain_format(r.err);
    ASSERT_NE(format, -1) << r.err;
    ASSERT_TRUE(shot != nullptr);
    ASSERT_TRUE(w == 640 && h == 360);
    int compared = 0, wrong = 0, changed = 0;
    for (int y = 0; y < h; y++)
        for (int x = 140; x < 500; x++) {
            const uint8_t* px = shot + 4 * ((size_t)y * w + x);
            // Compared where every texel within 3 of the source position has one colour.
            const double u = (x - 140 + 0.5) * 64.0 / 360.0 - 0.5, v = (y + 0.5) * 64.0 / 360.0 - 0.5;
            const uint8_t* t = &want.rgba[4 * ((size_t)std::clamp((int)std::lround(v), 0, 63) * 64 +
                                               std::clamp((int)std::lround(u), 0, 63))];
            bool agree = true;
            for (int yy = std::max(0, (int)std::ceil(v - 3)); agree && yy <= std::min(63, (int)std::floor(v + 3)); yy++)
                for (int xx = std::max(0, (int)std::ceil(u - 3)); xx <= std::min(63, (int)std::floor(u + 3)); xx++)
                    agree = agree && memcmp(&want.rgba[4 * ((size_t)yy * 64 + xx)], t, 3) == 0;
            if (!agree) continue;
            compared++;
            bool ok = true;
            const double codes[3] = {t[0] / 255.0, t[1] / 255.0, t[2] / 255.0};
            for (int c = 0; c < 3; c++) {
                const int e = (int)std::lround(graded(codes, c) * 255);
                ok = ok && std::abs(px[c] - e) <= 2;
                changed += e != t[c];
            }
            if (!ok && wrong++ < 5)
                ADD_FAILURE() << "pixel " << x << "," << y << " is " << (int)px[0] << "," << (int)px[1] << ","
                              << (int)px[2] << " for the texel " << (int)t[0] << "," << (int)t[1] << "," << (int)t[2]
                              << " (swapchain format " << format << ")";
        }
    stbi_image_free(shot);
    fs::remove_all(dir);
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(compared, 360 * 200);
    EXPECT_GT(changed, 0);  // the grading shows
}

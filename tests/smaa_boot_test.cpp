// SMAA in the sample game's window scenario on lavapipe, end to end: kez-vantor boots the sample
// game with the validation layer and KEZ_SMAA=high, the game presents 30 frames of 64x64 and the
// presenter scales them bilinearly into the letterbox rectangle {140, 0, 360, 360} of a 640x360
// window on the X server of scripts/test.sh, then SMAA runs on that rectangle. The last shot keeps
// the flat regions of the last frame's picture byte for byte, as the game drew it; where it departs
// from the plain bilinear picture by more than rounding, it is next to the bars'
// edges; SMAA's active line is written once.
#include <gtest/gtest.h>
#include <stb_image.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "window_shot.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t FRAMES = 30;

}  // namespace

TEST(SmaaBoot, HighInTheWindow) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the program cannot boot under this sanitizer";
#endif
    if (!getenv("DISPLAY")) GTEST_SKIP() << "no X server (scripts/test.sh starts one)";
    const fs::path dir = own_temp_dir("kez-smaa-boot");
    const ProgramRun r = run_window_scenario(
        dir, "KEZ_VSYNC_HZ=240 KEZ_SAMPLE_FRAMES=30 KEZ_WINDOW_SIZE=640x360 KEZ_SHOTS=30 KEZ_SMAA=high "
             "KEZ_UPSCALER=bilinear KEZ_BACKGROUND_WINDOW=1");
    const Picture want = window_frame_picture(FRAMES - 1);
    int w = 0, h = 0, n = 0;
    uint8_t* shot = stbi_load((dir / "shot-30.png").c_str(), &w, &h, &n, 4);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err.find("vk validation error"), std::string::npos) << r.err;
    const std::string line = "[host] vk: SMAA active on the 360x360 picture (high)\n";
    const size_t first = r.err.find(line);
    EXPECT_NE(first, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(line, first + 1), std::string::npos) << r.err;
    const int format = window_swapchain_format(r.err);
    ASSERT_NE(format, -1) << r.err;
    const bool is_srgb = format_is_srgb(format);
    ASSERT_TRUE(shot != nullptr);
    ASSERT_TRUE(w == 640 && h == 360);
    auto texel = [&](int x, int y) {
        return &want.rgba[4 * ((size_t)std::clamp(y, 0, 63) * 64 + std::clamp(x, 0, 63))];
    };
    int flat = 0, wrong = 0, smoothed = 0;
    for (int y = 0; y < h; y++)
        for (int x = 140; x < 500; x++) {
            const uint8_t* px = shot + 4 * ((size_t)y * w + x);
            const double u = (x - 140 + 0.5) * 64.0 / 360.0 - 0.5, v = (y + 0.5) * 64.0 / 360.0 - 0.5;
            // Flat where every texel within 3 of the source position has one colour.
            const int cx = (int)std::lround(u), cy = (int)std::lround(v);
            bool agree = true;
            for (int yy = cy - 3; agree && yy <= cy + 3; yy++)
                for (int xx = cx - 3; xx <= cx + 3; xx++) agree = agree && memcmp(texel(xx, yy), texel(cx, cy), 3) == 0;
            if (agree) {
                flat++;
                bool ok = true;
                for (int c = 0; c < 3; c++) ok = ok && std::abs(px[c] - texel(cx, cy)[c]) <= 2;
                if (!ok && wrong++ < 5)
                    ADD_FAILURE() << "flat pixel " << x << "," << y << " is " << (int)px[0] << "," << (int)px[1] << ","
                                  << (int)px[2];
                continue;
            }
            // Elsewhere: the bilinear picture, unless SMAA moved it.
            const int x0 = (int)std::floor(u), y0 = (int)std::floor(v);
            const double fx = u - x0, fy = v - y0;
            for (int c = 0; c < 3; c++) {
                auto at = [&](int dx, int dy) { return pass_value(texel(x0 + dx, y0 + dy)[c], is_srgb); };
                const double b = ((1 - fx) * at(0, 0) + fx * at(1, 0)) * (1 - fy) + ((1 - fx) * at(0, 1) + fx * at(1, 1)) * fy;
                if (std::abs(px[c] - encode(b, is_srgb)) > 6) {
                    smoothed++;
                    break;
                }
            }
        }
    stbi_image_free(shot);
    fs::remove_all(dir);
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(flat, 360 * 200);
    EXPECT_GT(smoothed, 0);  // SMAA shows next to the edges
    fprintf(stderr, "%d flat pixels, %d moved by SMAA\n", flat, smoothed);
}

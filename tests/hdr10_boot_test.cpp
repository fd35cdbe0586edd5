// HDR10 wanted where the display offers none, end to end: kez-vantor boots the sample game's window
// scenario on lavapipe with the validation layer and KEZ_HDR=1. No HDR10 colour space reaches
// Vulkan on the X server of scripts/test.sh, so the presenter says so once and stays SDR: the 30th
// picture's shot holds the last frame, scaled by the linear-filter blit into the letterbox
// rectangle {140, 0, 360, 360} of the 640x360 window in the swapchain's SDR encoding.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <stb_image.h>

#include "draw_oracle.h"
#include "run_util.h"

#include "../sample/window_scenario.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t FRAMES = 30;

uint8_t unorm8(float v) { return (uint8_t)std::lround(v * 255.0f); }

// The last frame's 64x64 picture as the game draws it: the clear, then the two bars in order.
Picture last_frame() {
    Picture p(WINDOW_IMAGE, WINDOW_IMAGE);
    const uint8_t clear[4] = {unorm8(WINDOW_CLEAR[0]), unorm8(WINDOW_CLEAR[1]), unorm8(WINDOW_CLEAR[2]), 255};
    p.fill(clear);
    for (uint32_t k = 0; k < 2; k++) {
        uint32_t vp[4];
        window_bar_rect(FRAMES - 1, k, vp);
        for (uint32_t y = vp[1]; y < vp[1] + vp[3]; y++)
            for (uint32_t x = vp[0]; x < vp[0] + vp[2]; x++)
                for (int c = 0; c < 3; c++) p.rgba[4 * ((size_t)y * p.w + x) + c] = unorm8(WINDOW_BAR_COLOURS[k][c]);
    }
    return p;
}

// An 8-bit value as an sRGB swapchain stores it.
int srgb(int v) {
    const double l = v / 255.0;
    const double e = l <= 0.0031308 ? l * 12.92 : 1.055 * std::pow(l, 1 / 2.4) - 0.055;
    return (int)std::lround(e * 255.0);
}

}  // namespace

TEST(Hdr10Boot, WantedWithoutAnHdrDisplayStaysSdr) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the program cannot boot under this sanitizer";
#endif
    if (!getenv("DISPLAY")) GTEST_SKIP() << "no X server (scripts/test.sh starts one)";
    const fs::path dir = own_temp_dir("kez-hdr10-boot");
    fs::remove_all(dir);
    fs::create_directories(dir);
    const ProgramRun r = run_program(
        bin_dir(), "--boot --profile '" + (dir / "profile").string() + "'",
        "VK_ICD_FILENAMES=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json KEZ_VK_VALIDATION=1 KEZ_GPU=vulkan "
        "KEZ_HDR=1 KEZ_UPSCALER=bilinear KEZ_VSYNC_HZ=240 KEZ_SAMPLE_FRAMES=30 KEZ_WINDOW_SIZE=640x360 KEZ_SHOTS=30 "
        "KEZ_SMAA=off KEZ_BACKGROUND_WINDOW=1 "
        "KEZ_SAMPLE_SCENARIO=" + std::to_string(SCN_GFX_WINDOW),
        dir);
    const Picture want = last_frame();
    int w = 0, h = 0, n = 0;
    uint8_t* shot = stbi_load((dir / "shot-30.png").c_str(), &w, &h, &n, 4);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find(WINDOW_REPORT_PREFIX "30 presents, images 0, 1, 0, 1, 0, 1, 0, 1\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("vk validation error"), std::string::npos) << r.err;
    const std::string sdr =
        "[host] hdr: the display offers no HDR10 format, so the picture stays SDR (no HDR10 colour space "
        "reaches Vulkan on this desktop)\n";
    const size_t once = r.err.find(sdr);
    EXPECT_NE(once, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(sdr, once + 1), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("hdr: HDR10 swapchain"), std::string::npos) << r.err;
    const size_t formats = r.err.find("[host] hdr: surface formats (VkFormat/VkColorSpaceKHR): ");
    EXPECT_NE(formats, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("hdr: surface formats", formats + 8), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[host] gfx: menu test shot shot-30.png (640x360)\n"), std::string::npos) << r.err;
    const size_t at = r.err.find("[host] gfx: window 640x360 at DPI 96, swapchain 640x360 format ");
    ASSERT_NE(at, std::string::npos) << r.err;
    const int format = atoi(r.err.c_str() + at + 63);
    const bool is_srgb = format == 43 || format == 50;  // R8G8B8A8_SRGB, B8G8R8A8_SRGB
    ASSERT_TRUE(shot != nullptr);
    ASSERT_TRUE(w == 640 && h == 360);
    int black_wrong = 0, compared = 0, wrong = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const uint8_t* px = shot + 4 * ((size_t)y * w + x);
            if (x < 140 || x >= 500) {
                black_wrong += px[0] || px[1] || px[2] || px[3] != 255;
                continue;
            }
            // The blit's bilinear source texels of this pixel's centre: compared where they agree.
            const double u = (x - 140 + 0.5) * 64.0 / 360.0 - 0.5, v = (y + 0.5) * 64.0 / 360.0 - 0.5;
            const int x0 = std::max(0, (int)std::floor(u)), x1 = std::min(63, (int)std::floor(u) + 1);
            const int y0 = std::max(0, (int)std::floor(v)), y1 = std::min(63, (int)std::floor(v) + 1);
            const uint8_t* t = &want.rgba[4 * ((size_t)y0 * 64 + x0)];
            bool agree = true;
            for (int yy : {y0, y1})
                for (int xx : {x0, x1}) agree = agree && memcmp(&want.rgba[4 * ((size_t)yy * 64 + xx)], t, 3) == 0;
            if (!agree) continue;
            compared++;
            bool ok = true;
            for (int c = 0; c < 3; c++) ok = ok && std::abs(px[c] - (is_srgb ? srgb(t[c]) : t[c])) <= 1;
            if (!ok && wrong++ < 5)
                ADD_FAILURE() << "pixel " << x << "," << y << " is " << (int)px[0] << "," << (int)px[1] << ","
                              << (int)px[2] << " for the texel " << (int)t[0] << "," << (int)t[1] << "," << (int)t[2];
        }
    stbi_image_free(shot);
    fs::remove_all(dir);
    EXPECT_EQ(black_wrong, 0);
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(compared, 360 * 300);
}

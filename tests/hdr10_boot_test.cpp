// HDR10 wanted where the display offers none, end to end: kez-vantor boots the sample game's window
// scenario on lavapipe with the validation layer and KEZ_HDR=1. No HDR10 colour space reaches
// Vulkan on the X server of scripts/test.sh, so the presenter says so once and stays SDR: the 30th
// picture's shot holds the last frame, scaled by the linear-filter blit into the letterbox
// rectangle {140, 0, 360, 360} of the 640x360 window byte for byte.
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

}  // namespace

TEST(Hdr10Boot, WantedWithoutAnHdrDisplayStaysSdr) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the program cannot boot under this sanitizer";
#endif
    if (!getenv("DISPLAY")) GTEST_SKIP() << "no X server (scripts/test.sh starts one)";
    const fs::path dir = own_temp_dir("kez-hdr10-boot");
    const ProgramRun r = run_window_scenario(
        dir, "KEZ_HDR=1 KEZ_UPSCALER=bilinear KEZ_VSYNC_HZ=240 KEZ_SAMPLE_FRAMES=30 KEZ_WINDOW_SIZE=640x360 KEZ_SHOTS=30 "
             "KEZ_SMAA=off KEZ_BACKGROUND_WINDOW=1");
    const Picture want = window_frame_picture(FRAMES - 1);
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
    EXPECT_NE(r.err.find("[host] gfx: screenshot shot-30.png (640x360)\n"), std::string::npos) << r.err;
    const int format = window_swapchain_format(r.err);
    ASSERT_NE(format, -1) << r.err;
    ASSERT_TRUE(shot != nullptr);
    ASSERT_TRUE(w == 640 && h == 360);
    const LetterboxCheck k = check_letterbox_blit(shot, w, h, want);
    stbi_image_free(shot);
    fs::remove_all(dir);
    EXPECT_EQ(k.black_wrong, 0);
    EXPECT_EQ(k.wrong, 0);
    EXPECT_GT(k.compared, 360 * 300);
}

// The sample game's window scenario on lavapipe, end to end: kez-vantor boots the sample game with
// the validation layer, the game presents 30 frames of 64x64 through its window, and the presenter
// shows them in a 640x360 game window on the X server of scripts/test.sh. The 30th picture's shot
// holds the last frame, scaled by the linear-filter blit into the letterbox rectangle
// {140, 0, 360, 360} byte for byte, in either swapchain encoding, with black bars beside it.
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

TEST(SwapchainBoot, TheWindowScenarioReachesTheWindow) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the program cannot boot under this sanitizer";
#endif
    if (!getenv("DISPLAY")) GTEST_SKIP() << "no X server (scripts/test.sh starts one)";
    const fs::path dir = own_temp_dir("kez-swapchain-boot");
    const ProgramRun r = run_window_scenario(
        dir, "KEZ_VSYNC_HZ=240 KEZ_SAMPLE_FRAMES=30 KEZ_WINDOW_SIZE=640x360 KEZ_SHOTS=30 KEZ_SMAA=off KEZ_BACKGROUND_WINDOW=1");
    const Picture want = window_frame_picture(FRAMES - 1);
    int w = 0, h = 0, n = 0;
    uint8_t* shot = stbi_load((dir / "shot-30.png").c_str(), &w, &h, &n, 4);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find(WINDOW_REPORT_PREFIX "30 presents, images 0, 1, 0, 1, 0, 1, 0, 1\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("vk validation error"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[host] gfx: menu test shot shot-30.png (640x360)\n"), std::string::npos) << r.err;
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

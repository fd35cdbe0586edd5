// The sample game's window scenario on lavapipe, end to end: kez-vantor boots the sample game with
// the validation layer, the game presents 30 frames of 64x64 through its window, and the presenter
// shows them in a 640x360 game window on the X server of scripts/test.sh. The 30th picture's shot
// holds the last frame, scaled by the linear-filter blit into the letterbox rectangle
// {140, 0, 360, 360} byte for byte, in either swapchain encoding, with black bars beside it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <stb_image.h>

#include "window_shot.h"
#include "x_server.h"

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

// The scenario's shots where a FIFO and a link stand in the shots' places (the working folder is
// the run's): neither is written nor waited on, each shot's line says what is there, and no line
// claims a shot written that is not.
TEST(SwapchainBoot, ShotsThatCannotBeWrittenAreNotReportedWritten) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the program cannot boot under this sanitizer";
#endif
    if (!getenv("DISPLAY")) GTEST_SKIP() << "no X server (scripts/test.sh starts one)";
    const fs::path dir = own_temp_dir("kez-swapchain-boot-shots");
    fs::remove_all(dir);
    fs::create_directories(dir);
    ASSERT_EQ(mkfifo((dir / "shot-2.png").c_str(), 0644), 0);
    std::ofstream(dir / "victim") << "another file";
    fs::create_symlink(dir / "victim", dir / "shot-3.png");
    // The window scenario's run, without run_window_scenario's emptying of the folder.
    const ProgramRun r = run_program(bin_dir(), "--boot --profile '" + (dir / "profile").string() + "'",
                                     "VK_ICD_FILENAMES=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json KEZ_VK_VALIDATION=1 "
                                     "KEZ_GPU=vulkan KEZ_VSYNC_HZ=240 KEZ_SAMPLE_FRAMES=5 KEZ_WINDOW_SIZE=640x360 "
                                     "KEZ_SHOTS=2,3,4 KEZ_SMAA=off KEZ_BACKGROUND_WINDOW=1 KEZ_SAMPLE_SCENARIO=" +
                                         std::to_string(SCN_GFX_WINDOW),
                                     dir);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("[host] png: shot-2.png could not be written: it is a FIFO, not a regular file, and is left as "
                         "it is\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("[host] png: shot-3.png could not be written: it is a symbolic link, not a regular file, and is "
                         "left as it is\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("gfx: screenshot shot-2.png"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("gfx: screenshot shot-3.png"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[host] gfx: screenshot shot-4.png (640x360)\n"), std::string::npos) << r.err;
    std::ifstream victim(dir / "victim");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim), std::istreambuf_iterator<char>()), "another file");
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(dir / "shot-2.png")));
    fs::remove_all(dir);
}

// Crops the game sets through nvnWindowSetCrop that leave nothing of its 64x64 picture (past its
// right edge, at it, and at the ints' far end with FSR scaling): the whole picture is shown, the
// line says so once, and the run ends cleanly with no validation error.
TEST(SwapchainBoot, CropsPastThePictureShowTheWholePicture) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the program cannot boot under this sanitizer";
#endif
    if (!getenv("DISPLAY")) GTEST_SKIP() << "no X server (scripts/test.sh starts one)";
    struct Case {
        const char* crop;
        const char* upscaler;
        const char* line;
    } const cases[] = {
        {"2000,0,100,100", "bilinear", "crop 2000,0 100x100"},
        {"64,0,64,64", "bilinear", "crop 64,0 64x64"},
        {"0x7fffff00,0,0x7fffffff,10", "fsr", "crop 2147483392,0 2147483647x10"},
    };
    constexpr uint32_t frames = 4;
    const fs::path dir = own_temp_dir("kez-swapchain-crop");
    for (const Case& c : cases) {
        const ProgramRun r = run_window_scenario(
            dir, std::string("KEZ_VSYNC_HZ=240 KEZ_SAMPLE_FRAMES=4 KEZ_WINDOW_SIZE=640x360 KEZ_SHOTS=4 KEZ_SMAA=off "
                             "KEZ_BACKGROUND_WINDOW=1 KEZ_SAMPLE_CROP=") +
                     c.crop + " KEZ_UPSCALER=" + c.upscaler);
        ASSERT_EQ(r.code, 0) << c.crop << "\n" << r.err;
        const std::string line = std::string("[host] gfx: the window's ") + c.line +
                                 " leaves nothing of the 64x64 picture: the whole picture is shown\n";
        const size_t at = r.err.find(line);
        EXPECT_TRUE(at != std::string::npos && r.err.find(line, at + 1) == std::string::npos) << c.crop << "\n" << r.err;
        EXPECT_NE(r.err.find("[host] gfx: screenshot shot-4.png (640x360)\n"), std::string::npos) << r.err;
        if (strcmp(c.upscaler, "bilinear") != 0) continue;
        int w = 0, h = 0, n = 0;
        uint8_t* shot = stbi_load((dir / "shot-4.png").c_str(), &w, &h, &n, 4);
        ASSERT_TRUE(shot != nullptr && w == 640 && h == 360) << c.crop;
        const LetterboxCheck k = check_letterbox_blit(shot, w, h, window_frame_picture(frames - 1));
        stbi_image_free(shot);
        EXPECT_EQ(k.black_wrong, 0) << c.crop;
        EXPECT_EQ(k.wrong, 0) << c.crop;
        EXPECT_GT(k.compared, 360 * 300) << c.crop;
    }
    fs::remove_all(dir);
}

// On an X server that wants its cookie, as a desktop session's or xvfb-run's does, the program the
// test runs gets the test's display and authority file and shows its pictures.
TEST(SwapchainBoot, TheWindowOpensOnAServerThatWantsItsCookie) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the program cannot boot under this sanitizer";
#endif
    const fs::path dir = own_temp_dir("kez-swapchain-cookie");
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string cookie = (dir / "xauthority").string();
    ASSERT_TRUE(write_x_cookie(cookie));
    OwnXServer x = start_x_server("1024x768x24", cookie);
    ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
    setenv("DISPLAY", x.display.c_str(), 1);
    setenv("XAUTHORITY", cookie.c_str(), 1);
    const ProgramRun r = run_window_scenario(dir / "run", "KEZ_VSYNC_HZ=240 KEZ_SAMPLE_FRAMES=3 KEZ_WINDOW_SIZE=640x360 "
                                                          "KEZ_UPSCALER=bilinear KEZ_BACKGROUND_WINDOW=1");
    stop_x_server(x);
    fs::remove_all(dir);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find(WINDOW_REPORT_PREFIX "3 presents, images 0, 1, 0\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[host] gfx: window 640x360 at DPI 96, swapchain 640x360 format "), std::string::npos) << r.err;
}

// The sample game's scene scenario booted on lavapipe with the fake NGX core as the driver's and
// DLAA on, the reactive mask too: DLSS's feature is made once, every frame after the first present
// is evaluated through the real replay, the camera block is found in the game's uniform snapshot
// (so every evaluation after the first has camera motion and no reset), the characters' mask and
// the reactive mask reach DLSS, and nothing fails or trips the validation layer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "../sample/window_scenario.h"
#include "run_util.h"

namespace fs = std::filesystem;

namespace {

constexpr int FRAMES = 10;

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

}  // namespace

TEST(DlssBoot, SceneEvaluatedEveryFrameWithItsCamera) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the program cannot boot under this sanitizer";
#endif
    if (!getenv("DISPLAY")) GTEST_SKIP() << "no X server (scripts/test.sh starts one)";
    const fs::path dir = own_temp_dir("kez-dlss-boot");
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path fake_dir = fs::path(KEZ_NGX_FAKE).parent_path();
    const ProgramRun run = run_program(
        bin_dir(), "--boot --profile '" + (dir / "profile").string() + "'",
        "LD_LIBRARY_PATH='" + fake_dir.string() +
            "' VK_ICD_FILENAMES=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json KEZ_VK_VALIDATION=1 KEZ_GPU=vulkan "
            "KEZ_VSYNC_HZ=240 KEZ_SAMPLE_FRAMES=" + std::to_string(FRAMES) +
            " KEZ_WINDOW_SIZE=64x64 KEZ_UPSCALER=bilinear KEZ_BACKGROUND_WINDOW=1 KEZ_DLAA=1 KEZ_DLSS_REACTIVE=1 "
            "KEZ_SAMPLE_SCENARIO=" + std::to_string(SCN_GFX_SCENE),
        dir);
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.err.find("vk validation error"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("DLAA off for this run"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("could not be set up"), std::string::npos) << run.err;
    // One feature for the scene's size, made at the first evaluation.
    EXPECT_EQ(count(run.err, "fake ngx: CreateFeature\n"), 1u) << run.err;
    EXPECT_EQ(count(run.err, "dlaa: DLSS feature created at 320x180 -> 320x180, quality value 5, preset K (scene "
                             "format 97, depth format 126)\n"),
              1u)
        << run.err;
    // DLAA turns on at the first present: every later frame is evaluated. The first evaluation
    // resets (new feature, no previous camera); every later one had camera motion from the
    // game's camera block, the characters' mask from its G-buffer and the reactive mask.
    EXPECT_EQ(count(run.err, "fake ngx: evaluated 320x180 -> 320x180"), (size_t)FRAMES - 1) << run.err;
    EXPECT_EQ(count(run.err, "fake ngx: evaluated 320x180 -> 320x180 reset 1 delta 16.67"), 1u) << run.err;
    EXPECT_EQ(count(run.err, "fake ngx: evaluated 320x180 -> 320x180 reset 0"), (size_t)FRAMES - 2) << run.err;
    EXPECT_EQ(count(run.err, "mask yes\n"), (size_t)FRAMES - 1) << run.err;
    EXPECT_EQ(count(run.err, "dlaa: 1 frames anti-aliased (scene 320x180, output 320x180; 0 frames without the DLAA "
                             "point, 0 with camera motion, 0 with the characters' mask, 0 without a camera, 0 jitter "
                             "holds; resets: 1 size, 1 camera, 1 target; reactive mask 1, without its copy 0)\n"),
              1u)
        << run.err;
}

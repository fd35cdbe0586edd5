// The sample game's scene scenario on lavapipe with DLAA wanted, twice: with the fake NGX core on
// the library path, DLAA turns on and the scene's DLSS point is found in every frame; without it,
// the no-core line and DLAA stays off. The game's pictures are the same either way (the fake's
// evaluation copies the scene at its own size).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "../sample/window_scenario.h"
#include "run_util.h"

namespace fs = std::filesystem;

namespace {

constexpr int FRAMES = 10;

struct Boot {
    ProgramRun run;
    std::string shot;
};

Boot boot(const fs::path& dir, const std::string& env) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    Boot b{run_program(bin_dir(), "--boot --profile '" + (dir / "profile").string() + "'",
                       env + " VK_ICD_FILENAMES=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json KEZ_VK_VALIDATION=1 "
                             "KEZ_GPU=vulkan KEZ_VSYNC_HZ=240 KEZ_SAMPLE_FRAMES=" + std::to_string(FRAMES) +
                             " KEZ_SHOTS=" + std::to_string(FRAMES) +
                             " KEZ_WINDOW_SIZE=64x64 KEZ_UPSCALER=bilinear KEZ_BACKGROUND_WINDOW=1 KEZ_DLAA=1 "
                             "KEZ_SAMPLE_SCENARIO=" + std::to_string(SCN_GFX_SCENE),
                       dir),
           slurp(dir / ("shot-" + std::to_string(FRAMES) + ".png"))};
    return b;
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

}  // namespace

TEST(NgxBoot, SceneWithAndWithoutTheCore) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the program cannot boot under this sanitizer";
#endif
    if (!getenv("DISPLAY")) GTEST_SKIP() << "no X server (scripts/test.sh starts one)";
    const fs::path fake_dir = fs::path(KEZ_NGX_FAKE).parent_path();
    const Boot with = boot(own_temp_dir("kez-ngx-boot-with"), "LD_LIBRARY_PATH='" + fake_dir.string() + "'");
    const Boot without = boot(own_temp_dir("kez-ngx-boot-without"), "");

    ASSERT_EQ(with.run.code, 0) << with.run.err;
    EXPECT_EQ(with.run.err.find("vk validation error"), std::string::npos) << with.run.err;
    EXPECT_NE(with.run.err.find("dlaa: NGX up; DLSS available\n"), std::string::npos) << with.run.err;
    EXPECT_EQ(count(with.run.err, "dlaa: on\n"), 1u) << with.run.err;
    // DLAA turns on at the first present: every later frame has its DLSS point, none is missed.
    EXPECT_EQ(count(with.run.err, "fake ngx: evaluated 320x180 -> 320x180"), (size_t)FRAMES - 1) << with.run.err;
    EXPECT_EQ(with.run.err.find("DLSS/DLAA: not available"), std::string::npos) << with.run.err;

    ASSERT_EQ(without.run.code, 0) << without.run.err;
    EXPECT_EQ(without.run.err.find("vk validation error"), std::string::npos) << without.run.err;
    // A machine without the core gets one plain line, and no "dlaa: " line at all.
    EXPECT_EQ(count(without.run.err, "[host] DLSS/DLAA: not available on this GPU\n"), 1u) << without.run.err;
    EXPECT_EQ(without.run.err.find("dlaa: "), std::string::npos) << without.run.err;
    EXPECT_EQ(without.run.err.find("dlaa: on"), std::string::npos) << without.run.err;
    EXPECT_EQ(without.run.err.find("fake ngx"), std::string::npos) << without.run.err;

    ASSERT_FALSE(with.shot.empty());
    EXPECT_TRUE(with.shot == without.shot) << "the pictures differ";
}

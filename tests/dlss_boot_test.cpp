// The sample game's scene scenario booted on lavapipe with the fake NGX core as the driver's and
// DLAA on, the reactive mask too: DLSS's feature is made once, every frame after the first present
// is evaluated through the real replay, the camera block is found in the game's uniform snapshot
// (so every evaluation after the first has camera motion and no reset), the characters' mask and
// the reactive mask reach DLSS, and nothing fails or trips the validation layer. Then the upscaled
// scenario, its scene sized by the resolution override: the picture shown is the fake's upscale of
// its tone-mapped picture under the game's HUD, and without the core the game's own output pass.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <stb_image.h>

#include "../sample/window_scenario.h"
#include "draw_oracle.h"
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

namespace {

constexpr int UPSCALE_DUMPED = 5;  // the frame whose passes are dumped
constexpr uint32_t UPSCALE_SCALE = 50;  // KEZ_RENDER_SCALE
constexpr uint32_t UPSCALE_SCENE_W = UPSCALE_OUT_W * UPSCALE_SCALE / 100, UPSCALE_SCENE_H = UPSCALE_OUT_H * UPSCALE_SCALE / 100;

// The upscaled scenario with DLAA on, its output kept by the override (1440 lines) and its scene at
// half of it, with the fake core as the driver's or with no core; frame UPSCALE_DUMPED dumped.
ProgramRun run_upscale(const fs::path& dir, bool fake) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path fake_dir = fs::path(KEZ_NGX_FAKE).parent_path();
    return run_program(
        bin_dir(), "--boot --profile '" + (dir / "profile").string() + "'",
        (fake ? "LD_LIBRARY_PATH='" + fake_dir.string() + "' " : std::string()) +
            "VK_ICD_FILENAMES=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json KEZ_VK_VALIDATION=1 KEZ_GPU=vulkan "
            "KEZ_VSYNC_HZ=240 KEZ_PIPE_SYNC=1 KEZ_SAMPLE_FRAMES=" + std::to_string(FRAMES) +
            " KEZ_WINDOW_SIZE=64x64 KEZ_UPSCALER=bilinear KEZ_BACKGROUND_WINDOW=1 KEZ_DLAA=1 KEZ_OUTPUT_RES=1440 "
            "KEZ_RENDER_SCALE=" + std::to_string(UPSCALE_SCALE) + " KEZ_DUMP=" + std::to_string(UPSCALE_DUMPED) +
            " KEZ_DUMP_DIR='" + (dir / "d").string() + "' KEZ_SAMPLE_SCENARIO=" + std::to_string(SCN_GFX_UPSCALE),
        dir);
}

void upscale_colour(const float c[4], uint8_t out[4]) {
    for (int k = 0; k < 4; k++) out[k] = (uint8_t)std::lround(c[k] * 255.0f);
}

// Rectangle r {x, y, width, height} of p in colour c; pixels within two of its edges are left out
// of the comparison, those well inside are compared again.
void upscale_rect(Picture& p, const uint32_t r[4], const float c[4]) {
    uint8_t b[4];
    upscale_colour(c, b);
    for (uint32_t y = 0; y < p.h; y++)
        for (uint32_t x = 0; x < p.w; x++) {
            const int64_t dx0 = (int64_t)x - r[0], dx1 = (int64_t)(r[0] + r[2]) - 1 - x;
            const int64_t dy0 = (int64_t)y - r[1], dy1 = (int64_t)(r[1] + r[3]) - 1 - y;
            const int64_t in = std::min(std::min(dx0, dx1), std::min(dy0, dy1));
            const size_t i = (size_t)y * p.w + x;
            if (in >= 2) {
                p.mask[i] = 1;
                for (int k = 0; k < 4; k++) p.rgba[4 * i + k] = b[k];
            } else if (in >= -2) {
                p.mask[i] = 0;
            }
        }
}

// The window's picture the scenario's numbers give: the tone-mapped picture upscaled to the
// output (the sky and its two regions at twice their size) or the background, under the HUD.
Picture upscale_expected(bool upscaled) {
    Picture p(UPSCALE_OUT_W, UPSCALE_OUT_H);
    uint8_t b[4];
    upscale_colour(upscaled ? UPSCALE_SKY : UPSCALE_BACKGROUND, b);
    p.fill(b);
    if (upscaled)
        for (uint32_t k = 0; k < 2; k++) {
            uint32_t r[4];
            upscale_region(k, UPSCALE_SCENE_W, UPSCALE_SCENE_H, r);
            for (uint32_t& v : r) v *= UPSCALE_OUT_W / UPSCALE_SCENE_W;
            upscale_rect(p, r, UPSCALE_REGION_COLOURS[k]);
        }
    upscale_rect(p, UPSCALE_HUD, UPSCALE_HUD_COLOUR);
    return p;
}

// The dumped frame's pass into the window's image, as RGBA8; empty with *why when there is none.
std::vector<uint8_t> upscale_shown(const fs::path& d, std::string* why) {
    const std::string size = "_" + std::to_string(UPSCALE_OUT_W) + "x" + std::to_string(UPSCALE_OUT_H) + "_";
    std::vector<fs::path> found;
    if (fs::exists(d))
        for (const auto& e : fs::directory_iterator(d)) {
            const std::string n = e.path().filename().string();
            if (n.rfind("pass_", 0) == 0 && n.find(size) != std::string::npos && e.path().extension() == ".png")
                found.push_back(e.path());
        }
    if (found.size() != 1) {
        *why = std::to_string(found.size()) + " dumped passes of the output's size in " + d.string();
        return {};
    }
    int w = 0, h = 0, n = 0;
    uint8_t* px = stbi_load(found[0].c_str(), &w, &h, &n, 4);
    if (!px) {
        *why = "no picture " + found[0].string();
        return {};
    }
    std::vector<uint8_t> got(px, px + (size_t)w * h * 4);
    stbi_image_free(px);
    return got;
}

}  // namespace

// The scene sized by the resolution override through the game's profile, at half the output: DLSS
// is made once for 320x180 -> 640x360 and evaluates every frame from the tone-mapped picture, and
// the window's image shows the fake's upscale of it, the game's HUD drawn over.
TEST(DlssBoot, UpscaledPictureShown) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the program cannot boot under this sanitizer";
#endif
    if (!getenv("DISPLAY")) GTEST_SKIP() << "no X server (scripts/test.sh starts one)";
    const fs::path dir = own_temp_dir("kez-dlss-upscale");
    const ProgramRun run = run_upscale(dir, true);
    std::string why;
    const std::vector<uint8_t> shown = upscale_shown(dir / "d", &why);
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.err.find("vk validation error"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("DLAA off for this run"), std::string::npos) << run.err;
    EXPECT_EQ(count(run.err, "resolution: scene 320x180 of the output 640x360 (the game asked for mode 1)\n"), 1u)
        << run.err;
    EXPECT_EQ(count(run.err, "fake ngx: CreateFeature\n"), 1u) << run.err;
    EXPECT_EQ(count(run.err, "dlaa: DLSS feature created at 320x180 -> 640x360, quality value 0, preset M (scene "
                             "format 37, depth format 126)\n"),
              1u)
        << run.err;
    EXPECT_EQ(count(run.err, "fake ngx: evaluated 320x180 -> 640x360"), (size_t)FRAMES - 1) << run.err;
    EXPECT_EQ(count(run.err, "fake ngx: evaluated 320x180 -> 640x360 reset 0"), (size_t)FRAMES - 2) << run.err;
    ASSERT_FALSE(shown.empty()) << why;
    EXPECT_EQ(picture_diff(upscale_expected(true), shown, (dir / "upscaled").string()), "");
    if (!HasFailure()) fs::remove_all(dir);
}

// Without the core the scene keeps its size from the override, nothing is evaluated, and the
// window's image is the game's own output pass: the background under the HUD.
TEST(DlssBoot, UpscaledWithoutCoreShowsTheGamesOutput) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the program cannot boot under this sanitizer";
#endif
    if (!getenv("DISPLAY")) GTEST_SKIP() << "no X server (scripts/test.sh starts one)";
    const fs::path dir = own_temp_dir("kez-dlss-upscale-none");
    const ProgramRun run = run_upscale(dir, false);
    std::string why;
    const std::vector<uint8_t> shown = upscale_shown(dir / "d", &why);
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.err.find("vk validation error"), std::string::npos) << run.err;
    EXPECT_EQ(count(run.err, "resolution: scene 320x180 of the output 640x360 (the game asked for mode 1)\n"), 1u)
        << run.err;
    EXPECT_NE(run.err.find("DLSS/DLAA: not available on this GPU"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("fake ngx:"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("dlaa: DLSS feature created"), std::string::npos) << run.err;
    ASSERT_FALSE(shown.empty()) << why;
    EXPECT_EQ(picture_diff(upscale_expected(false), shown, (dir / "own").string()), "");
    if (!HasFailure()) fs::remove_all(dir);
}

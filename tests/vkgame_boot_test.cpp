// The sample game's frame scenario on lavapipe, end to end: kez-vantor boots the sample game with
// the validation layer, the resolve check and the ASTC check; the game's frames bind its textures,
// pools and vertex range and draw with them, its buffer copies run on the GPU, and it checks its
// memory and reports. Every pool has a GPU buffer and the GPU's ASTC decode agrees with the
// CPU's.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <stb_image.h>

#include "dump_run.h"
#include "frame_scene.h"
#include "re_util.h"
#include "run_util.h"

#include "../sample/frame_scenario.h"
#include "../sample/window_scenario.h"

namespace fs = std::filesystem;

namespace {

// The game window (its pictures recorded on lavapipe too) at the smallest size, scaled bilinearly:
// no case looks at the window's pictures, and FSR's compute passes on lavapipe were half of a run's
// CPU time (FSR has tests of its own).
const std::string LAVAPIPE =
    "VK_ICD_FILENAMES=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json KEZ_VK_VALIDATION=1 KEZ_GPU=vulkan "
    "KEZ_WINDOW_SIZE=640x360 KEZ_UPSCALER=bilinear";

bool has(const std::string& err, const std::string& text) { return err.find(text) != std::string::npos; }

}  // namespace

TEST(VkgameBoot, TheFrameScenarioRunsOnLavapipe) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the program cannot boot under this sanitizer";
#endif
    const fs::path profile = own_temp_dir("kez-vkgame-frame") / "profile";
    const ProgramRun r =
        run_program(bin_dir(), "--boot --profile '" + profile.string() + "'",
                    LAVAPIPE + " KEZ_VSYNC_HZ=240 KEZ_RESOLVE_CHECK=1 KEZ_ASTC=check KEZ_PIPE_SYNC=1 "
                               "KEZ_SAMPLE_SCENARIO=" + std::to_string(SCN_GFX_FRAME));
    fs::remove_all(profile.parent_path());
    ASSERT_EQ(r.code, 0) << r.err;
    // The 6-byte fill is not whole words: the replay skips it (logged once) and the word keeps 0xab.
    EXPECT_TRUE(has(r.err, FRAME_REPORT_PREFIX "130 frames, event 260, counter timestamp set, 32 bytes copied, 16 "
                           "bytes of uniform data, fill 0xabababab, every sync signalled, texels rewritten 4 times\n"))
        << r.err;
    int fills = 0;
    for (const std::string& l : lines_of(r.err))
        fills += l.find("vk: buffer fill at 0x") != std::string::npos && l.find(" of 6 bytes is not 4-byte aligned: skipped") != std::string::npos;
    EXPECT_EQ(fills, 1) << r.err;
    EXPECT_TRUE(has(r.err, "[host] vk: using gpu 0: llvmpipe")) << r.err;
    // The walk made the samplers its texture handles name (the first creation reads the setting).
    EXPECT_TRUE(has(r.err, "[host] vk: anisotropic filtering: ")) << r.err;
    int checks = 0;
    for (const std::string& l : lines_of(r.err))
        if (l.rfind("[host] vk: ASTC check: ", 0) == 0) {
            checks++;
            EXPECT_TRUE(l.size() > 19 && l.compare(l.size() - 19, 19, ", 0 textures differ") == 0) << l;
        }
    EXPECT_GE(checks, 1) << r.err;
    EXPECT_FALSE(has(r.err, "vk validation error")) << r.err;
    EXPECT_FALSE(has(r.err, "has no GPU buffer")) << r.err;
    EXPECT_FALSE(has(r.err, "leaves backed memory")) << r.err;
    EXPECT_TRUE(has(r.err, "boot: end nnMain done")) << r.err;
    // The program in bin/ keeps its pipeline files in the test's own folder.
    EXPECT_TRUE(has(r.err, "; cache " + test_run_dir() + "/pipeline-cache.bin\n")) << r.err;
}

// The null back end runs no shaders and fills one word: the scenario's own checks, which leave
// the fill's bytes out and take the scene's picture and doubled words from the back end, pass.
TEST(VkgameBoot, TheFrameScenarioOnTheNullBackEnd) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the program cannot boot under this sanitizer";
#endif
    const fs::path profile = own_temp_dir("kez-vkgame-null") / "profile";
    const ProgramRun r = run_program(bin_dir(), "--boot --profile '" + profile.string() + "'",
                                     "KEZ_GPU=null KEZ_VSYNC_HZ=240 KEZ_SAMPLE_SCENARIO=" + std::to_string(SCN_GFX_FRAME));
    fs::remove_all(profile.parent_path());
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has(r.err, FRAME_REPORT_PREFIX "130 frames, event 260, counter timestamp set, 32 bytes copied, 16 "
                           "bytes of uniform data, fill 0xc0ffee11, every sync signalled"))
        << r.err;
    EXPECT_FALSE(has(r.err, "vk: using gpu")) << r.err;
}

// In mirror mode, with uniform ranges bound from their pools (no snapshots), the heap pool, bound
// as a uniform buffer, gets a mirror synced by the pages written and the ranges flushed each
// frame; the two overlapping pools, whose blocks each frame's draw reads, stay imported, and no
// other pool is refused. The game's memory checks pass. Pipelines build before their first draw,
// so that draw is never dropped while its pipeline builds.
TEST(VkgameBoot, TheFrameScenarioInMirrorMode) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the program cannot boot under this sanitizer";
#endif
    const fs::path profile = own_temp_dir("kez-vkgame-mirror") / "profile";
    const ProgramRun r =
        run_program(bin_dir(), "--boot --profile '" + profile.string() + "'",
                    LAVAPIPE + " KEZ_VSYNC_HZ=240 KEZ_MEMORY=mirror KEZ_UBO_SNAPSHOT=0 KEZ_PIPE_SYNC=1 KEZ_SAMPLE_SCENARIO=" +
                        std::to_string(SCN_GFX_FRAME));
    fs::remove_all(profile.parent_path());
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has(r.err, "[host] mem: mode mirror (KEZ_MEMORY=mirror): pools used as buffers get a device-local "
                           "mirror\n"))
        << r.err;
    EXPECT_TRUE(has(r.err, FRAME_REPORT_PREFIX "130 frames, event 260")) << r.err;
    int overlaps = 0, refused = 0;
    for (const std::string& l : lines_of(r.err)) {
        if (l.find(" stays imported: ") == std::string::npos) continue;
        refused++;
        const size_t tail = l.size() - std::string(" stays imported: it overlaps another pool").size();
        if (l.compare(tail, std::string::npos, " stays imported: it overlaps another pool") == 0) overlaps++;
    }
    EXPECT_EQ(overlaps, 2) << r.err;
    EXPECT_EQ(refused, 2) << r.err;
    EXPECT_FALSE(has(r.err, "vk validation error")) << r.err;
    EXPECT_TRUE(has(r.err, "boot: end nnMain done")) << r.err;
}

namespace {

// The frame scenario with the perf trace bit in the given memory mode: its output.
ProgramRun perf_run(const char* mode) {
    const fs::path profile = own_temp_dir("kez-vkgame-census") / "profile";
    const ProgramRun r = run_program(bin_dir(), "--boot --profile '" + profile.string() + "'",
                                     LAVAPIPE + " KEZ_VSYNC_HZ=240 KEZ_TRACE=perf KEZ_MEMORY=" + mode +
                                         " KEZ_SAMPLE_SCENARIO=" + std::to_string(SCN_GFX_FRAME));
    fs::remove_all(profile.parent_path());
    return r;
}

// The one line beginning with head, or "".
std::string line_at(const std::string& err, const std::string& head) {
    std::string found;
    int n = 0;
    for (const std::string& l : lines_of(err))
        if (l.rfind("[host] " + head, 0) == 0) found = l, n++;
    return n == 1 ? found : "";
}

}  // namespace

// Verify mode with the perf trace bit: at frames 60 and 120 the mirror lines, the first ending in
// the verify counters with pages compared and no mismatch, and the write-watch line; no dirty
// census.
TEST(VkgameBoot, TheFrameScenarioCensusInVerifyMode) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the program cannot boot under this sanitizer";
#endif
    const ProgramRun r = perf_run("verify");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has(r.err, FRAME_REPORT_PREFIX "130 frames, event 260")) << r.err;
    for (const char* f : {"60", "120"}) {
        const std::string m = line_at(r.err, std::string("mem: mirror frame ") + f + ": pools ");
        std::vector<std::string> v;
        ASSERT_TRUE(re_search(m, "; verify: pages compared ([0-9]+), skipped [0-9]+ \\(written since\\), mismatches 0$", &v))
            << f << "\n" << r.err;
        EXPECT_GT(std::stoll(v[1]), 0) << m;
        EXPECT_NE(line_at(r.err, std::string("mem: mirror frame ") + f + ": upload sources per frame"), "") << r.err;
        EXPECT_NE(line_at(r.err, std::string("mem: write-watch frame ") + f + ": per frame"), "") << r.err;
    }
    EXPECT_FALSE(has(r.err, "mem: dirty frame")) << r.err;
    EXPECT_FALSE(has(r.err, "vk validation error")) << r.err;
}

// Import mode with the perf trace bit: at frames 60 and 120 the dirty census's two lines (the
// frame's pools bound, the CPU-cached heap pool among them) and the write-watch line; no mirror
// lines.
TEST(VkgameBoot, TheFrameScenarioCensusInImportMode) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the program cannot boot under this sanitizer";
#endif
    const ProgramRun r = perf_run("import");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has(r.err, FRAME_REPORT_PREFIX "130 frames, event 260")) << r.err;
    for (const char* f : {"60", "120"}) {
        const std::string d = line_at(r.err, std::string("mem: dirty frame ") + f + ": frames 60 ");
        EXPECT_NE(d, "") << f << "\n" << r.err;
        EXPECT_TRUE(re_search(d, " live_pools [1-9][0-9]*/")) << d;
        EXPECT_NE(d.find(" submits_per_frame "), std::string::npos) << d;
        EXPECT_NE(line_at(r.err, std::string("mem: write-watch frame ") + f + ": per frame"), "") << r.err;
    }
    int kib = 0;
    for (const std::string& l : lines_of(r.err))
        if (l.rfind("[host] mem: dirty frames KiB cached/uncached/other: ", 0) == 0) kib++;
    EXPECT_EQ(kib, 2) << r.err;
    EXPECT_FALSE(has(r.err, "mem: mirror frame")) << r.err;
    EXPECT_FALSE(has(r.err, "vk validation error")) << r.err;
}

// A frame dump of frame 2: its folder holds the frame's description and target picture, the dump
// closes after the frame, and the game runs on to its report and exit 0.
TEST(VkgameBoot, TheFrameScenarioWithAFrameDump) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the program cannot boot under this sanitizer";
#endif
    fs::path tmp = own_temp_dir("kez-vkgame-dump");
    bool shared = false;
    const ProgramRun r = frame_dump_run(tmp, shared);
    const fs::path dir = tmp / "d";
    const bool picture = fs::exists(dir / "pass_0000_t0_64x64_37_rgba8.png");
    const std::string passes = slurp(dir / "passes.txt");
    if (!shared) fs::remove_all(tmp);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has(r.err, "[host] vk_dump: frames 2..2 go to " + dir.string() + "\n")) << r.err;
    EXPECT_TRUE(has(r.err, "[host] vk_dump: frames 2..2: 1 passes and dispatches, about 0 MB of PNGs in " +
                               dir.string() + "\n"))
        << r.err;
    EXPECT_TRUE(has(r.err, FRAME_REPORT_PREFIX "130 frames")) << r.err;
    EXPECT_TRUE(picture);
    EXPECT_TRUE(has(passes, "pass 0000: render pass, draws 1, area 64x64 layers 1, fence ")) << passes;
}

namespace {

// The program and the game library copied into a folder of their own, where the pipeline files
// land; run there on the frame scenario with the scene's frame dumped into <dir>/<dump>.
ProgramRun run_in(const fs::path& dir, const std::string& env, const std::string& dump) {
    if (!fs::exists(dir / "kez-vantor")) {
        fs::copy_file(bin_dir() / "kez-vantor", dir / "kez-vantor");
        fs::copy_file(bin_dir() / "kez-game.so", dir / "kez-game.so");
    }
    const std::string game = "--exefs '" + (bin_dir() / "sample-game" / "exefs").string() + "' --romfs '" +
                             (bin_dir() / "sample-game" / "romfs").string() + "' --profile '" +
                             (dir / "profile").string() + "'";
    return run_program(dir, game,
                       LAVAPIPE + " KEZ_VSYNC_HZ=240 KEZ_SHADER_DIR='" + (bin_dir() / "shaders").string() +
                           "' KEZ_DUMP=" + std::to_string(FRAME_CLEAR_AT + 1) + " KEZ_DUMP_DIR='" + (dir / dump).string() +
                           "' KEZ_SAMPLE_SCENARIO=" + std::to_string(SCN_GFX_FRAME) + " " + env);
}

// The scene's target as the dump wrote it, against the computed picture: "" when they match.
std::string scene_diff(const fs::path& png) {
    int w = 0, h = 0, n = 0;
    uint8_t* px = stbi_load(png.c_str(), &w, &h, &n, 4);
    if (!px) return "no picture " + png.string();
    const std::vector<uint8_t> got(px, px + (size_t)w * h * 4);
    stbi_image_free(px);
    return picture_diff(scene_picture(), got, "vkgame-prewarm-scene");
}

}  // namespace

// Two runs in one folder with asynchronous pipeline builds: the first records the scene's
// pipelines (its draws may be skipped while they build); the second, whose prewarm waits for
// every build, builds each recorded pipeline before the guest starts, no draw builds or links one
// (no library line), the keys file keeps its size and the scene's frame already shows the picture.
TEST(VkgameBoot, TheSecondRunPrewarmsEveryPipelineOfTheFirst) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the program cannot boot under this sanitizer";
#endif
    const fs::path dir = own_temp_dir("kez-vkgame-prewarm2");
    fs::create_directories(dir);
    const fs::path keys = dir / "pipeline-keys.bin";
    const ProgramRun first = run_in(dir, "", "d1");
    ASSERT_EQ(first.code, 0) << first.err;
    EXPECT_TRUE(has(first.err, "[host] vk_pipeline: prewarm: no pipeline keys (" + keys.string() + ")\n")) << first.err;
    ASSERT_TRUE(fs::exists(keys));
    const uintmax_t size = fs::file_size(keys);
    EXPECT_GT(size, 0u);

    const ProgramRun second = run_in(dir, "KEZ_PIPE_PREWARM_BLOCK_MS=-1", "d2");
    ASSERT_EQ(second.code, 0) << second.err;
    std::vector<std::string> m;
    const std::string done("\\[host\\] vk_pipeline: prewarm: ([0-9]+) records in " + keys.string() +
                          ": ([0-9]+) pipelines built, 0 failed, 0 already built, 0 dropped ");
    ASSERT_TRUE(re_search(second.err, done, &m)) << second.err;
    EXPECT_EQ(m[1], m[2]) << second.err;
    EXPECT_GE(std::stoi(m[2]), 3) << second.err;  // the triangle's, the c3 draws', the textured draw's
    EXPECT_TRUE(has(second.err, " 0 asked for by a draw first;")) << second.err;
    EXPECT_FALSE(has(second.err, "vk_pipeline: gpl: ")) << second.err;
    EXPECT_FALSE(has(second.err, ": a draw waited ")) << second.err;
    EXPECT_EQ(fs::file_size(keys), size);
    const std::string d = scene_diff(dir / "d2" / "pass_0001_t0_32x32_37_rgba8.png");
    EXPECT_EQ(d, "") << second.err;
    EXPECT_TRUE(has(slurp(dir / "d2" / "passes.txt"), "pass 0001: render pass, draws 5, area 32x32"));
    for (const ProgramRun* r : {&first, &second}) {
        EXPECT_TRUE(has(r->err, FRAME_REPORT_PREFIX "130 frames, event 260,")) << r->err;
        EXPECT_FALSE(has(r->err, "vk validation error")) << r->err;
    }
    fs::remove_all(dir);
}

// The normal run on lavapipe (the program copied into a folder of its own): the game's window
// frames draw their pictures, a bar across and a bar down over the clear, each taking its colour
// from the c3 block updated before it; of its 40 frames, frame 30 (the window's present 29) dumped
// matches the picture computed from the scenario's numbers, and the run exits 0.
TEST(VkgameBoot, TheNormalRunDrawsItsFrames) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the program cannot boot under this sanitizer";
#endif
    const fs::path dir = own_temp_dir("kez-vkgame-normal");
    fs::create_directories(dir);
    fs::copy_file(bin_dir() / "kez-vantor", dir / "kez-vantor");
    fs::copy_file(bin_dir() / "kez-game.so", dir / "kez-game.so");
    const std::string game = "--exefs '" + (bin_dir() / "sample-game" / "exefs").string() + "' --romfs '" +
                             (bin_dir() / "sample-game" / "romfs").string() + "' --profile '" +
                             (dir / "profile").string() + "'";
    const ProgramRun r = run_program(dir, game,
                                     LAVAPIPE + " KEZ_VSYNC_HZ=240 KEZ_PIPE_SYNC=1 KEZ_SAMPLE_FRAMES=40 "
                                                "KEZ_SHADER_DIR='" +
                                         (bin_dir() / "shaders").string() + "' KEZ_DUMP=30 KEZ_DUMP_DIR='" +
                                         (dir / "d").string() + "'");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has(r.err, WINDOW_REPORT_PREFIX "40 presents")) << r.err;
    EXPECT_FALSE(has(r.err, "vk validation error")) << r.err;
    const uint32_t f = 29;
    Picture want(64, 64);
    const uint8_t clear[4] = {0, 128, 0, 255};
    want.fill(clear);
    for (uint32_t k = 0; k < 2; k++) {
        uint8_t rgba[4];
        for (int i = 0; i < 4; i++) rgba[i] = (uint8_t)(WINDOW_BAR_COLOURS[k][i] * 255.0f + 0.5f);
        const uint32_t at = f * (k + 2) % (64 - WINDOW_BAR);
        for (uint32_t y = 0; y < 64; y++)
            for (uint32_t x = 0; x < 64; x++)
                if ((k ? y : x) >= at && (k ? y : x) < at + WINDOW_BAR) memcpy(&want.rgba[4 * ((size_t)y * 64 + x)], rgba, 4);
    }
    int w = 0, h = 0, n = 0;
    uint8_t* px = stbi_load((dir / "d" / "pass_0000_t0_64x64_37_rgba8.png").c_str(), &w, &h, &n, 4);
    ASSERT_TRUE(px) << r.err;
    const std::vector<uint8_t> got(px, px + (size_t)w * h * 4);
    stbi_image_free(px);
    EXPECT_EQ(picture_diff(want, got, "vkgame-normal-frame"), "");
    fs::remove_all(dir);
}

// The settings menu in the program's normal run on lavapipe, twice: the unattended test opens the
// menu at frame 10, shows each of the nine tabs for 10 frames and writes a screenshot of each;
// Plus+Minus from a command file opens and closes the menu around a press of A that the game never
// sees, and the game counts the one press after it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <stb_image.h>
#include <sys/stat.h>

#include "run_util.h"

#include "../sample/window_scenario.h"

namespace fs = std::filesystem;

namespace {

// The game window at a small size, so that each frame stays well under the scripted holds.
const std::string LAVAPIPE = "VK_ICD_FILENAMES=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json KEZ_VK_VALIDATION=1 "
                             "KEZ_GPU=vulkan KEZ_WINDOW_SIZE=640x360 ";

// The log file beside the test programs: its file (inode, change time) or "none".
std::string log_beside_tests() {
    struct stat st;
    if (stat((bin_dir() / "logs" / "kez.log").c_str(), &st) != 0) return "none";
    return std::to_string(st.st_ino) + " " + std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
}

// A copy of the program runs: the normal run writes its log file beside the program, where in
// bin/ the runs of every test would rotate each other's.
ProgramRun normal_run(const fs::path& dir, const std::string& env) {
    const ProgramCopy copy;
    const fs::path game = bin_dir() / "sample-game";
    const std::string log_before = log_beside_tests();
    ProgramRun r = run_program(copy.dir,
                               "--exefs '" + (game / "exefs").string() + "' --romfs '" + (game / "romfs").string() +
                                   "' --profile '" + (dir / "profile").string() + "'",
                               LAVAPIPE + env);
    EXPECT_EQ(log_beside_tests(), log_before) << "a log file was written beside the test programs";
    EXPECT_TRUE(fs::exists(copy.dir / "logs" / "kez.log")) << "the run's log file is beside its program";
    return r;
}

bool has(const std::string& err, const std::string& text) { return err.find(text) != std::string::npos; }

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

}  // namespace

TEST(MenulayoutBoot, TheUnattendedTestShotsEveryTab) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the program cannot boot under this sanitizer";
#endif
    if (!getenv("DISPLAY")) GTEST_SKIP() << "no X server (scripts/test.sh starts one)";
    const fs::path dir = own_temp_dir("kez-menulayout-shots");
    fs::remove_all(dir);
    fs::create_directories(dir);
    const ProgramRun r =
        normal_run(dir, "KEZ_MENU_TEST=10:10 KEZ_SAMPLE_FRAMES=110 KEZ_MENU_TEST_DIR='" + dir.string() + "'");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has(r.err, "menu: test hook: open at frame 10, 10 frames per page, 0 settings changes\n")) << r.err;
    EXPECT_EQ(count(r.err, "menu: open\n"), 1u) << r.err;
    EXPECT_EQ(count(r.err, "menu: closed\n"), 1u) << r.err;
    for (int k = 0; k < 9; k++) {
        const fs::path png = dir / ("menu-test-" + std::to_string(20 + 10 * k) + "-" + std::to_string(k) + ".png");
        int w = 0, h = 0, n = 0;
        unsigned char* px = stbi_load(png.c_str(), &w, &h, &n, 4);
        ASSERT_NE(px, nullptr) << png;
        stbi_image_free(px);
        EXPECT_EQ(w, 640) << png;
        EXPECT_EQ(h, 360) << png;
    }
    EXPECT_FALSE(has(r.err, "FATAL")) << r.err;
    fs::remove_all(dir);
}

TEST(MenulayoutBoot, ScriptedPlusMinusHidesAPressFromTheGame) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the program cannot boot under this sanitizer";
#endif
    if (!getenv("DISPLAY")) GTEST_SKIP() << "no X server (scripts/test.sh starts one)";
    const fs::path dir = own_temp_dir("kez-menulayout-script");
    fs::remove_all(dir);
    fs::create_directories(dir);
    // A command file, not timed presses: each command starts at a poll of the npad, so every press
    // and its release are seen however long the game goes between polls on a loaded machine (a timed
    // press can fall in such a gap). The waits let the game see Plus+Minus released before A
    // (buttons held across the close stay off). The replay runs on its own thread, so that a slow
    // frame keeps the game in its fence wait, where it goes on reading the npad.
    const fs::path presses = dir / "presses.txt";
    std::ofstream(presses) << "WAIT 300\nPLUS+MINUS/600\nWAIT 300\nA/500\nWAIT 300\nPLUS+MINUS/600\nWAIT 300\nA/500\n";
    const ProgramRun r = normal_run(dir, "KEZ_REPLAY_ASYNC=1 KEZ_VSYNC_HZ=30 KEZ_SAMPLE_FRAMES=160 KEZ_INPUT_FILE='" +
                                             presses.string() + "'");
    fs::remove_all(dir);
    ASSERT_EQ(r.code, 0) << r.err;
    const size_t open = r.err.find("[host] menu: open\n"), closed = r.err.find("[host] menu: closed\n");
    ASSERT_NE(open, std::string::npos) << r.err;
    ASSERT_NE(closed, std::string::npos) << r.err;
    EXPECT_LT(open, closed) << r.err;
    char line[96];
    snprintf(line, sizeof line, WINDOW_PRESSES_FORMAT, 1u);
    EXPECT_TRUE(has(r.err, line)) << r.err;
    EXPECT_TRUE(has(r.err, WINDOW_REPORT_PREFIX "160 presents")) << r.err;
}

// Frame generation in the sample game's window scenario on lavapipe, end to end: kez-vantor boots
// the sample game with the validation layer, KEZ_FRAMEGEN=2 and the present trace, the game
// presents 30 frames of 64x64 at its 60 Hz pace into a 640x360 window on the X server of
// scripts/test.sh, and game frames 3 to 6 are dumped. Every game frame that follows the previous one closely is flipped as two
// pictures (one made, then the frame), a frame after a long gap as one; the flips are counted by
// the statistics' session line, which perf_flip feeds (the last frame's flips may be cut off by the
// exit, which waits only until they are recorded). The gap is judged from the trace's game
// interval, which differs from the display times' by at most a pacing period: frames within that
// margin of 100 ms may go either way.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "window_shot.h"

namespace fs = std::filesystem;

TEST(FramegenBoot, TwoPicturesForEachCloseFrame) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the program cannot boot under this sanitizer";
#endif
    if (!getenv("DISPLAY")) GTEST_SKIP() << "no X server (scripts/test.sh starts one)";
    const fs::path dir = own_temp_dir("kez-framegen-boot");
    const ProgramRun r = run_window_scenario(
        dir, "KEZ_SAMPLE_FRAMES=30 KEZ_WINDOW_SIZE=640x360 KEZ_BACKGROUND_WINDOW=1 KEZ_FRAMEGEN=2 KEZ_TRACE=present "
             "KEZ_FG_DUMP=3 KEZ_FG_DUMP_DIR='" + dir.string() + "'");
    // Game frames 3 to 6 dumped: the game's picture always, the made one where there is one. A frame
    // whose pictures lavapipe did not finish within the dump's 5 s (a loaded machine) says so instead.
    int dumped = 0, late = 0;
    for (int f = 3; f <= 6; f++) {
        const std::string name = "g" + std::to_string(f) + ".png";
        if (fs::exists(dir / name)) {
            dumped++;
            EXPECT_NE(r.err.find("[host] vk: frame generation: game frame " + std::to_string(f) + " written to " +
                                 (dir / name).string()),
                      std::string::npos)
                << r.err;
        } else if (r.err.find("[host] vk: frame generation: game frame " + std::to_string(f) +
                              " not written: its pictures did not finish in 5 s\n") != std::string::npos) {
            late++;
        }
    }
    EXPECT_EQ(dumped + late, 4) << r.err;
    EXPECT_GE(dumped, 1) << r.err;
    fs::remove_all(dir);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err.find("vk validation error"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[host] vk: frame generation: 64x64 pictures, 4x4 vectors\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[host] vk: frame generation 2x: game frame every "), std::string::npos) << r.err;

    // The exit waits until the last frame's pictures are recorded, not flipped: frames 1 to 29 are
    // flipped whole before the statistics end, the last one's flips may be cut off.
    int frames = 0, pictures = 0, made = 0;
    for (const std::string& l : lines_of(r.err)) {
        unsigned long long frame = 0;
        double interval = 0, game = 0, waited = 0, late = 0;
        int n = -1;
        const size_t at = l.find("present: frame ");
        if (at == std::string::npos ||
            sscanf(l.c_str() + at, "present: frame %llu interval %lf ms, game %lf ms, waited %lf ms, %lf ms past target, %d made",
                   &frame, &interval, &game, &waited, &late, &n) != 6)
            continue;
        frames++;
        if (frame < 30) {
            pictures += n + 1;
            made += n;
        }
        if (frames == 1)
            EXPECT_EQ(n, 0) << l;
        else if (game <= 70)
            EXPECT_EQ(n, 1) << l;
        else if (game > 130)
            EXPECT_EQ(n, 0) << l;
        else
            EXPECT_TRUE(n == 0 || n == 1) << l;
    }
    EXPECT_GE(frames, 29) << r.err;
    EXPECT_GE(made, 1) << r.err;
    const size_t s = r.err.find("[host] perf: session (");
    ASSERT_NE(s, std::string::npos) << r.err;
    const int flips = atoi(r.err.c_str() + s + 22);
    EXPECT_GE(flips, pictures) << r.err;
    EXPECT_LE(flips, pictures + 2) << r.err;
}

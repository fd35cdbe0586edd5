// A frame dump of the sample game's frame scenario, end to end on lavapipe: kez-vantor boots the
// sample game with KEZ_DUMP=2; frame 2's passes.txt equals the golden file once guest addresses
// and fences are masked, and the target's picture holds what the game reads back of it (the clear
// colour 0.25, 0, 0, 1 in every texel).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <stb_image.h>

#include "dump_run.h"
#include "re_util.h"

namespace fs = std::filesystem;

namespace {

std::string masked(const std::string& text) {
    return re_replace(re_replace(text, "(addr|buffer) 0x[0-9a-f]+", "$1 0x?"), "fence [0-9]+", "fence ?");
}

}  // namespace

TEST(DumpFrame, SampleFrameMatchesTheGoldenFile) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the program cannot boot under this sanitizer";
#endif
    fs::path tmp = own_temp_dir("kez-dump-frame");
    bool shared = false;
    const ProgramRun r = frame_dump_run(tmp, shared);
    const fs::path dir = tmp / "d";
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("vk_dump: frames 2..2 go to " + dir.string() + "\n"), std::string::npos) << r.err;
    EXPECT_EQ(masked(slurp(dir / "passes.txt")), slurp(fs::path(KEZ_SOURCE_DIR) / "tests/dump_frame.golden"));
    int w = 0, h = 0, n = 0;
    uint8_t* px = stbi_load((dir / "pass_0000_t0_64x64_37_rgba8.png").c_str(), &w, &h, &n, 4);
    ASSERT_TRUE(px);
    EXPECT_EQ(w, 64);
    EXPECT_EQ(h, 64);
    int wrong = 0;
    for (int i = 0; i < w * h; i++) wrong += px[i * 4] != 64 || px[i * 4 + 1] || px[i * 4 + 2] || px[i * 4 + 3] != 255;
    EXPECT_EQ(wrong, 0);
    stbi_image_free(px);
    EXPECT_NE(slurp(dir / "images.txt").find("pass_0000_t0_64x64_37_rgba8 64x64x1 min 0.25098 0 0 1 max 0.25098 0 0 1 "
                                              "distinct 1 top-quarter 1 nan 0\n"),
              std::string::npos);
    if (!shared) fs::remove_all(tmp);
}

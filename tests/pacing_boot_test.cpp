// The emulated display end to end: kez-vantor boots the sample game's display scenario with the
// display emulated at 240 Hz; the game waits on its vsync event 60 times (each wait bounded by 2 s
// against a hang, never timed), reports the waits and the boot ends normally.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "run_util.h"

#include "../sample/display_scenario.h"

namespace fs = std::filesystem;

namespace {

// A BFTTF file with a 64-byte font of the TrueType signature: the scenario reads the standard font.
fs::path font_dir() {
    const fs::path d = own_temp_dir("kez-pacing-boot") / "fonts";
    fs::create_directories(d);
    std::vector<uint8_t> b(72);
    const uint32_t key = 0x5EED0001, words[2] = {0x18029A7F, 64};
    for (int w = 0; w < 2; ++w)
        for (int i = 0; i < 4; ++i) b[4 * w + i] = (uint8_t)(words[w] >> (24 - 8 * i));
    b[9] = 1;
    for (size_t i = 12; i < b.size(); ++i) b[i] = (uint8_t)i;
    for (size_t i = 0; i < b.size(); i += 4)
        for (int j = 0; j < 4; ++j) b[i + j] ^= (uint8_t)(key >> (24 - 8 * j));
    std::ofstream(d / "0-standard.bfttf", std::ios::binary).write((const char*)b.data(), (std::streamsize)b.size());
    return d;
}

TEST(PacingBoot, TheGameWaitsOnItsVsyncEventAtTheEmulatedRate) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the program cannot boot under this sanitizer";
#endif
    const std::string env = "KEZ_SAMPLE_SCENARIO=" + std::to_string(SCN_DISPLAY) + " KEZ_SHARED_FONTS='" +
                            font_dir().string() + "' KEZ_OUTPUT_RES=1080 KEZ_VSYNC_HZ=240";
    const ProgramRun r = run_program(bin_dir(), "--boot", env);
    EXPECT_EQ(r.code, 0) << r.err;
    const std::vector<std::string> want = {
        "[host] gfx: emulated display at 240 Hz (KEZ_VSYNC_HZ)",
        DSP_REPORT_PREFIX "60 vsync waits returned\n",
        "[host] boot: end nnMain returned",
    };
    size_t at = 0;
    for (const std::string& w : want) {
        const size_t found = r.err.find(w, at);
        EXPECT_NE(found, std::string::npos) << "missing or out of order: " << w << "\n" << r.err;
        if (found != std::string::npos) at = found;
    }
    fs::remove_all(font_dir().parent_path());
}

}  // namespace

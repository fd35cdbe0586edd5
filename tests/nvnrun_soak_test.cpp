// The sample game's soak, end to end: kez-vantor boots the sample game and the game runs 130
// frames of 10 submissions each, presenting every frame at a 240 Hz display, its memory callback
// adding memory again and again, and checks each submission's work in its memory; without a GPU
// and on lavapipe with the validation layer (the game window at its smallest: its pictures are not
// looked at here).
// The window's pictures are scaled bilinearly: no case here looks at them, and FSR's compute passes
// on lavapipe were half of a run's CPU time (FSR has tests of its own).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "run_util.h"

#include "../sample/soak_scenario.h"

namespace fs = std::filesystem;

TEST(NvnrunSoak, ThirteenHundredSubmissionsInHundredThirtyFrames) {
    for (const char* gpu : {"KEZ_GPU=null", "KEZ_GPU=vulkan KEZ_VK_VALIDATION=1 "
                                            "VK_ICD_FILENAMES=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json"}) {
        SCOPED_TRACE(gpu);
        const fs::path profile = own_temp_dir("kez-nvn-soak") / "profile";
        const std::string args = "--boot --profile '" + profile.string() + "'";
        const ProgramRun r = run_program(bin_dir(), args,
                                         std::string(gpu) + " KEZ_WINDOW_SIZE=640x360 KEZ_UPSCALER=bilinear KEZ_VSYNC_HZ=240 " +
                                             "KEZ_SAMPLE_SCENARIO=" + std::to_string(SCN_GFX_SOAK));
        fs::remove_all(profile.parent_path());
        ASSERT_EQ(r.code, 0) << r.err;
        const size_t at = r.err.find(SOAK_REPORT_PREFIX "130 frames, 1300 submissions, 130 presents, command memory ");
        ASSERT_NE(at, std::string::npos) << r.err;
        // More than once: the command memory ran out and was added again as the soak went on.
        unsigned command = 0;
        ASSERT_EQ(sscanf(r.err.c_str() + at + sizeof SOAK_REPORT_PREFIX - 1,
                         "130 frames, 1300 submissions, 130 presents, command memory added %u times", &command),
                  1)
            << r.err;
        EXPECT_GT(command, 1u);
        EXPECT_NE(r.err.find("boot: end nnMain done"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("FATAL"), std::string::npos) << r.err;
    }
}

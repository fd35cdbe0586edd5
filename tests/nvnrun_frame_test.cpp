// The sample game's frame scenario, end to end: kez-vantor boots the sample game without a GPU
// and the game records its frames (the first one's memory callback adding the command and control
// memory), submits each, fences, waits and presents it; the null back end's work is checked in the
// game's memory by the game itself, which reports it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "run_util.h"

#include "../sample/frame_scenario.h"

namespace fs = std::filesystem;

TEST(NvnrunFrame, AFrameRunsOnTheNullBackEnd) {
    const fs::path profile = own_temp_dir("kez-nvn-frame") / "profile";
    const std::string args = "--boot --profile '" + profile.string() + "'";
    const ProgramRun r = run_program(bin_dir(), args, "KEZ_GPU=null KEZ_SAMPLE_SCENARIO=" + std::to_string(SCN_GFX_FRAME));
    fs::remove_all(profile.parent_path());
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find(FRAME_REPORT_PREFIX "130 frames, event 260, counter timestamp set, 32 bytes copied, 16 bytes "
                                           "of uniform data, fill 0xc0ffee11, every sync signalled, texels rewritten 4 "
                                           "times\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("boot: end nnMain done"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("FATAL"), std::string::npos) << r.err;
}

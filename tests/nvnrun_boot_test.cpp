// The sample game's graphics scenario, end to end: kez-vantor boots the sample game without a
// GPU; the game gets nvnDeviceGetProcAddress from the bootstrap loader, its procedures by name,
// initialises a device in its heap and reports its properties and handles. The variant calls a
// procedure the runtime does not implement and the process stops with that procedure's message.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "run_util.h"

#include "../sample/gfx_scenario.h"

namespace fs = std::filesystem;

namespace {

ProgramRun boot(uint32_t scenario) {
    const fs::path profile = own_temp_dir("kez-nvn-boot") / "profile";
    const std::string args = "--boot --profile '" + profile.string() + "'";
    const std::string env = "KEZ_GPU=null KEZ_SAMPLE_SCENARIO=" + std::to_string(scenario);
    ProgramRun r = run_program(bin_dir(), args, env);
    fs::remove_all(profile.parent_path());
    return r;
}

}  // namespace

TEST(NvnrunBoot, TheGameInitialisesADeviceThroughProceduresItAskedFor) {
    const ProgramRun r = boot(SCN_GFX_DEVICE);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find(GFX_REPORT_PREFIX "properties 55 4096 4096, texture handle 0xffffffff, sampler handle "
                                          "0xfffffffffff00000\n"),
              std::string::npos)
        << r.err;
    // The name the runtime does not know is answered 0 and logged once.
    EXPECT_NE(r.err.find("nvn: no such proc \"nvnDeviceGetNothing\", returning NULL"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("nvn: DeviceGetInteger 0x5f -> 4096"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("boot: end nnMain done"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("FATAL"), std::string::npos) << r.err;
}

TEST(NvnrunBoot, AnUnimplementedProcedureStopsTheGame) {
    const ProgramRun r = boot(SCN_GFX_ACQUIRE);
    EXPECT_EQ(r.code, 70) << r.err;
    EXPECT_NE(r.err.find("FATAL: NVN nvnQueueAcquireTexture is not implemented"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(GFX_REPORT_PREFIX), std::string::npos) << r.err;
}

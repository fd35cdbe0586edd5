// The sample game's audio renderer, end to end: kez-vantor boots the sample game's audren
// scenario, which opens a renderer through "audren:u", attaches a memory pool, waits for the
// renderer's periods while its voice plays a tone and closes it. Without a device the renderer
// keeps its own clock; on SDL's disk driver the device paces it and plays the tone (which
// sndmix_boot_test compares sample by sample).
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "run_util.h"

#include "../sample/audren_scenario.h"

namespace fs = std::filesystem;

namespace {

ProgramRun boot(const fs::path& dir, const std::string& env) {
    return run_program(bin_dir(), "--boot --profile '" + (dir / "profile").string() + "'",
                       env + " KEZ_SAMPLE_SCENARIO=" + std::to_string(SCN_AUDREN));
}

// The periods the renderer rendered before it closed, from its log line; -1 when it did not close.
long long closed_after(const std::string& err) {
    const char* line = "[host] audren: renderer closed after ";
    const size_t at = err.find(line);
    return at == std::string::npos ? -1 : atoll(err.c_str() + at + strlen(line));
}

void expect_scenario(const ProgramRun& r) {
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("[host] audren: renderer open 48000 Hz x240, mix buffers 4, voices 1, effects 0, submixes 1, "
                         "sinks 1, splitters 1/1, REV1, work buffer 0x"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(AUDREN_REPORT_PREFIX "pool attached, "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("periods, device AudioTvOutput at volume 1.00, 2 channels; the tone played "), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(" frames, 2 buffers back, the device volume halved at frame "), std::string::npos) << r.err;
    EXPECT_GE(closed_after(r.err), (long long)AUDREN_WAITS) << r.err;
    EXPECT_NE(r.err.find("boot: end nnMain done"), std::string::npos) << r.err;
}

TEST(AudrenBoot, WithoutADeviceTheRendererKeepsItsOwnClock) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the program cannot boot under this sanitizer";
#endif
    const fs::path dir = own_temp_dir("kez-audren-boot");
    const ProgramRun r = boot(dir, "KEZ_AUDIO_OFF=1");
    expect_scenario(r);
    EXPECT_NE(r.err.find("[host] audio: KEZ_AUDIO_OFF=1: mixing without a device"), std::string::npos) << r.err;
    fs::remove_all(dir);
}

TEST(AudrenBoot, TheDevicePacesTheRendererAndPlaysTheTone) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the program cannot boot under this sanitizer";
#endif
    const fs::path dir = own_temp_dir("kez-audren-boot");
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path capture = dir / "capture.raw";
    const ProgramRun r = boot(dir, "KEZ_AUDIO_CHANNELS=stereo SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE='" +
                                       capture.string() + "'");
    expect_scenario(r);
    EXPECT_NE(r.err.find("opened, 48000 Hz stereo float (device 2 channels), prefill 30 ms, device period "),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("; the device paces rendering at "), std::string::npos) << r.err;
    const std::string bytes = slurp(capture);
    EXPECT_GT(bytes.size(), 0u) << "the device played";
    EXPECT_EQ(0u, bytes.size() % 8) << "whole stereo float frames";
    EXPECT_NE(std::string::npos, bytes.find_first_not_of('\0')) << "the tone";
    fs::remove_all(dir);
}

}  // namespace

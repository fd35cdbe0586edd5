// The sample game's movie scenario, end to end: kez-vantor boots the sample game, which decodes
// its VP9 movie through the overrides (pool, decoder, buffers, sync-point event, RGBA reads) and
// reports the pictures and the last frame number; the variant that asks for an H.264 decoder
// stops with the codec's fatal message.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/platform.h"
#include "run_util.h"

#include "../sample/movie_scenario.h"

namespace fs = std::filesystem;

namespace {

ProgramRun boot(uint32_t scenario, const std::string& env = "") {
    const fs::path profile = own_temp_dir("kez-codec-boot") / "profile";
    return run_program(bin_dir(), "--boot --profile '" + profile.string() + "'",
                       env + " KEZ_SAMPLE_SCENARIO=" + std::to_string(scenario));
}

TEST(CodecBoot, MovieScenarioDecodesToTheLastFrame) {
    const ProgramRun r = boot(SCN_MOVIE);
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string want = std::string(MOV_REPORT_PREFIX) + std::to_string(MOVIE_FRAMES) +
                             " pictures, last frame number " + std::to_string(MOVIE_FRAMES - 1) + "\n";
    EXPECT_NE(r.err.find(want), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("codec: VP9 decoder 1: 160x96, input format 0, output format 0 (libvpx on the host)"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("codec: VP9 decoder 1: first picture 160x96 into buffer 0"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("codec: VP9 decoder 1: end of stream after 12 pictures"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("boot: end nnMain done"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("[RED]"), std::string::npos) << r.err;
    fs::remove_all(own_temp_dir("kez-codec-boot"));
}

// The trace says what it does, and why the sample's 12-picture movie leaves no picture file.
TEST(CodecBoot, TraceSaysWhatItWritesAndWhyNothing) {
    const ProgramRun r = boot(SCN_MOVIE, "KEZ_CODEC_TRACE=1");
    ASSERT_EQ(r.code, 0) << r.err;
    const char* const lines[] = {
        "codec trace: on: the decoders' steps are logged (400 lines at most) and pictures 30, 300 and 900 of each "
        "decoder are written as codec-picture-N.ppm in the current folder\n",
        "codec trace: submit ",
        "codec trace: VP9 decoder 1 ended after 12 pictures: none written (pictures 30, 300 and 900 are)\n",
    };
    size_t at = 0;
    for (const char* line : lines) {
        const size_t found = r.err.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing after " << at << ": " << line << "\n" << r.err;
        at = found + 1;
    }
    EXPECT_EQ(r.err.find("codec trace: on:"), r.err.rfind("codec trace: on:")) << "once";
    fs::remove_all(own_temp_dir("kez-codec-boot"));
}

TEST(CodecBoot, H264DecoderStops) {
    const ProgramRun r = boot(SCN_MOVIE_H264);
    EXPECT_EQ(r.code, 70) << r.err;
    EXPECT_NE(r.err.find("FATAL: nn::codec: an H.264 or AV1 decoder from "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(": only VP8 and VP9 are served"), std::string::npos) << r.err;
    fs::remove_all(own_temp_dir("kez-codec-boot"));
}

}  // namespace

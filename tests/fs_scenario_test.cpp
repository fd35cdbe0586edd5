// The sample game's file-system scenario, end to end: kez-vantor boots the sample game twice on one
// profile folder; each run reads its RomFS, reads back the generation the previous run saved and
// commits the next one, so the first run reports 1 and the second 2, and the committed save holds 2.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "run_util.h"

#include "../sample/fs_scenario.h"

namespace fs = std::filesystem;

namespace {

// The generation the run reported, "" when it reported none.
std::string reported(const std::string& err) {
    const size_t at = err.find(FSS_REPORT_PREFIX);
    if (at == std::string::npos) return "";
    const size_t from = at + strlen(FSS_REPORT_PREFIX);
    return err.substr(from, err.find('\n', from) - from);
}

TEST(FsScenario, SecondRunReadsTheFirstRunsGeneration) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    // The program built with this sanitizer cannot boot: its shadow memory covers the GPU-only
    // window the start-up reserves.
    GTEST_SKIP() << "the program cannot boot under this sanitizer";
#endif
    const fs::path profile = own_temp_dir("kez-fs-scenario") / "profile";
    fs::remove_all(profile.parent_path());
    const std::string args = "--boot --profile '" + profile.string() + "'";
    const std::string env = "KEZ_SAMPLE_SCENARIO=" + std::to_string(SCN_FS_SAVE);

    const ProgramRun first = run_program(bin_dir(), args, env);
    ASSERT_EQ(first.code, 0) << first.err;
    EXPECT_EQ(reported(first.err), "1") << first.err;
    const ProgramRun second = run_program(bin_dir(), args, env);
    ASSERT_EQ(second.code, 0) << second.err;
    EXPECT_EQ(reported(second.err), "2") << second.err;
    EXPECT_NE(second.err.find("boot: end nnMain done"), std::string::npos) << second.err;

    // The committed save (not the working copy) holds the second run's generation.
    int committed = 0;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(profile)) {
        if (e.path().filename() != "generation" || e.path().parent_path().parent_path().filename() != "save") continue;
        const std::string bytes = slurp(e.path());
        ASSERT_EQ(bytes.size(), 4u) << e.path();
        uint32_t g = 0;
        memcpy(&g, bytes.data(), 4);
        EXPECT_EQ(g, 2u) << e.path();
        committed++;
    }
    EXPECT_EQ(committed, 1);
    fs::remove_all(profile.parent_path());
}

}  // namespace

// The sample game's file-system scenario, end to end: kez-vantor boots the sample game twice on one
// profile folder; each run reads its RomFS, reads back the generation the previous run saved and
// commits the next one, so the first run reports 1 and the second 2, and the committed save holds 2.
// Four runs started at once on one new profile folder: those that find it in use stop, the others
// run one after the other, so one identity, one save folder and no lost generation.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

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

// The generation in the committed save folders under profile/save; -1 for each one unreadable.
std::vector<int> committed(const fs::path& profile) {
    std::vector<int> out;
    if (!fs::exists(profile / "save")) return out;
    for (const fs::directory_entry& e : fs::directory_iterator(profile / "save")) {
        if (!e.is_directory()) continue;
        const std::string bytes = slurp(e.path() / "generation");
        uint32_t g = 0;
        if (bytes.size() == 4) memcpy(&g, bytes.data(), 4);
        out.push_back(bytes.size() == 4 ? (int)g : -1);
    }
    return out;
}

// Mend: instances started together on one folder each recovered the others' live commits (lost
// generations, "cannot complete an interrupted save commit") and made identities of their own.
TEST(FsScenario, InstancesStartedAtOnceOnOneFolderTakeTurnsOrStop) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the program cannot boot under this sanitizer";
#endif
    const fs::path profile = own_temp_dir("kez-fs-scenario") / "shared";
    fs::remove_all(profile);
    const std::string args = "--boot --profile '" + profile.string() + "'";
    const std::string env = "KEZ_SAMPLE_SCENARIO=" + std::to_string(SCN_FS_SAVE);
    std::vector<ProgramRun> runs(4);
    std::vector<std::thread> starts;
    for (ProgramRun& r : runs) starts.emplace_back([&] { r = run_program(bin_dir(), args, env); });
    for (std::thread& t : starts) t.join();
    const std::string in_use = "FATAL: fs: the profile folder " + profile.string() + " is in use by another instance (process ";
    std::set<std::string> generations;
    int identities = 0;
    for (const ProgramRun& r : runs) {
        EXPECT_TRUE(r.code == 0 || r.code == 70) << r.err;
        if (r.code == 0) generations.insert(reported(r.err));
        if (r.code == 70) {
            const size_t at = r.err.find(in_use);
            ASSERT_NE(at, std::string::npos) << r.err;
            EXPECT_GT(atol(r.err.c_str() + at + in_use.size()), 0) << r.err;
        }
        EXPECT_EQ(r.err.find("interrupted save commit"), std::string::npos) << r.err;
        for (size_t at = r.err.find("account: new local account"); at != std::string::npos;
             at = r.err.find("account: new local account", at + 1))
            identities++;
    }
    // The runs that ran wrote generations 1, 2, ... in turn; the save holds the last.
    ASSERT_FALSE(generations.empty());
    std::set<std::string> want;
    for (size_t g = 1; g <= generations.size(); g++) want.insert(std::to_string(g));
    EXPECT_EQ(generations, want);
    EXPECT_EQ(identities, 1);
    EXPECT_EQ(committed(profile), std::vector<int>{(int)generations.size()});
    fs::remove_all(profile);
}

}  // namespace

// The sample game's account and clock scenario, end to end: kez-vantor boots the sample game with
// a fresh profile folder, the game's calls reach the overrides through its import slots, and it
// reports its user's identity. A second run on the same folder reports the same identity, the one
// the folder's account.uid holds, without making a new one.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "platform/platform.h"
#include "run_util.h"

#include "../sample/system_scenario.h"

namespace fs = std::filesystem;

namespace {

// The identity the run reported, "" when it reported none.
std::string reported(const std::string& err) {
    const size_t at = err.find(SYS_REPORT_PREFIX);
    if (at == std::string::npos) return "";
    return err.substr(at + strlen(SYS_REPORT_PREFIX), 32);
}

TEST(AccountBoot, TwoRunsOnOneProfileReportOneIdentity) {
    const fs::path profile = own_temp_dir("kez-account-boot") / "profile";
    fs::remove_all(profile.parent_path());
    const std::string args = "--boot --profile '" + profile.string() + "'";
    const std::string env = "KEZ_SAMPLE_SCENARIO=" + std::to_string(SCN_ACCOUNT_TIME);

    const ProgramRun first = run_program(bin_dir(), args, env);
    ASSERT_EQ(first.code, 0) << first.err;
    EXPECT_NE(first.err.find("[host] account: new local account in " + (profile / "account.uid").string()),
              std::string::npos)
        << first.err;
    const std::string id = reported(first.err);
    ASSERT_EQ(id.size(), 32u) << first.err;
    EXPECT_NE(first.err.find("boot: end nnMain done"), std::string::npos) << first.err;

    const ProgramRun second = run_program(bin_dir(), args, env);
    ASSERT_EQ(second.code, 0) << second.err;
    EXPECT_EQ(reported(second.err), id) << second.err;
    EXPECT_EQ(second.err.find("new local account"), std::string::npos) << second.err;

    // The file's words, word 1 first, are the identity the game got.
    const std::string bytes = slurp(profile / "account.uid");
    ASSERT_EQ(bytes.size(), 16u);
    uint64_t w[2];
    memcpy(w, bytes.data(), 16);
    char name[33];
    snprintf(name, sizeof name, "%016llx%016llx", (unsigned long long)w[1], (unsigned long long)w[0]);
    EXPECT_EQ(id, name);
    fs::remove_all(profile.parent_path());
}

}  // namespace

// The sample game's amiibo scenario, end to end: kez-vantor boots the sample game, which reaches
// "nfp:user" through the service manager and its IUser session through request messages, then
// the nn::nfp overrides through its import slots; the variant sends the session a command the
// service does not serve, and the run stops with the IPC layer's report.
#include <gtest/gtest.h>

#include <string>

#include "run_util.h"

#include "../sample/nfp_scenario.h"

namespace {

ProgramRun run_scenario(uint32_t which) {
    return run_program(bin_dir(), "--boot", "KEZ_SAMPLE_SCENARIO=" + std::to_string(which));
}

TEST(NfpBoot, ScenarioRunsBothRoadsToTheEnd) {
    const ProgramRun r = run_scenario(SCN_AMIIBO);
    ASSERT_EQ(r.code, 0) << r.err;
    // In the order the game asks.
    const char* const lines[] = {
        "[host] ipc: opened service nfp:user\n",
        "[host] nfp: created IUser session handle 0x",
        "[host] nfp: Initialize\n",
        "[host] amiibo: start detection\n",
        "[host] amiibo: stop detection\n",
        "[host] nfp: IUser session closed\n",
        "[host] amiibo: stop detection\n",  // nn::nfp::Finalize
        "[host] amiibo: unmounted tag\n",
        "boot: end nnMain done",
    };
    size_t at = 0;
    for (const char* line : lines) {
        const size_t found = r.err.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing after " << at << ": " << line << "\n" << r.err;
        at = found + 1;
    }
    EXPECT_EQ(r.err.find("application area: accepted"), std::string::npos) << "no tag: the writes are refused\n"
                                                                          << r.err;
}

TEST(NfpBoot, UnservedCommandStopsNamingIt) {
    const ProgramRun r = run_scenario(SCN_AMIIBO_UNSERVED);
    EXPECT_EQ(r.code, 70) << r.err;
    EXPECT_NE(r.err.find("ipc: nfp:IUser command 9 (type 4, data 0 bytes, x0 a0 b0 w0 c0, copy 0 move 0)\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("  ipc request from "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("FATAL: ipc: nfp:IUser command 9 is not implemented"), std::string::npos) << r.err;
}

}  // namespace

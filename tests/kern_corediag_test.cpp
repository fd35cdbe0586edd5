// Core diagnostics in a real boot: the sample game's spin scenario with KEZ_ASYNC_PREEMPT=2 (no
// interruption) starves a core for about a second, while a better thread waits for it. With
// KEZ_CORE_DIAG=1 the waiter samples the spinning owner once after 2 ms, and its long wait is
// explained when it finally gets the core; without the setting nothing of this is logged.
#include <gtest/gtest.h>

#include <string>

#include "run_util.h"

#include "../sample/spin_scenario.h"

namespace {

std::string line_with(const std::string& err, const std::string& what) {
    for (const std::string& l : lines_of(err))
        if (l.find(what) != std::string::npos) return l;
    return "";
}

const std::string SPIN = "KEZ_SAMPLE_SCENARIO=" + std::to_string(SCN_SPIN) + " KEZ_ASYNC_PREEMPT=2";

TEST(KernCoreDiag, StarvedCoreIsSampledAndExplained) {
    const ProgramRun r = run_program(bin_dir(), "--boot", SPIN + " KEZ_CORE_DIAG=1");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("[host] core-diag: on (KEZ_CORE_DIAG)"), std::string::npos) << r.err;
    const std::string sample = line_with(r.err, "core-diag: sample owner ");
    ASSERT_FALSE(sample.empty()) << r.err;
    EXPECT_NE(sample.find(" p59 depth 0 rip kez-game.so+0x"), std::string::npos) << sample;
    EXPECT_NE(sample.find(" p30, game, "), std::string::npos) << sample;
    const std::string wait = line_with(r.err, "core-diag: wait ");
    ASSERT_FALSE(wait.empty()) << r.err;
    EXPECT_NE(wait.find(" p30 mask 8; released by 0x"), std::string::npos) << wait;
    EXPECT_NE(wait.find(" p59 (preempted) at sdk+0x"), std::string::npos) << wait;
    // The sample comes while the waiter still waits, the explanation once it has the core.
    EXPECT_LT(r.err.find("core-diag: sample owner "), r.err.find("core-diag: wait "));
    EXPECT_LT(r.err.find("core-diag: wait "), r.err.find("sample: spin: start, deadline, better")) << r.err;
}

TEST(KernCoreDiag, OffByDefaultAndWithZero) {
    for (const std::string& extra : {std::string(""), std::string(" KEZ_CORE_DIAG=0")}) {
        const ProgramRun r = run_program(bin_dir(), "--boot", SPIN + extra);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.err.find("core-diag"), std::string::npos) << r.err;
    }
}

}  // namespace

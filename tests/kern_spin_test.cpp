// Asynchronous preemption end to end: kez-vantor boots the sample game on its spin scenarios. A
// thread of priority 59 spins in translated code on core 3 with no checkpoint; a thread of
// priority 30 allowed only on core 3 wants the core. Interrupted, the spinner gives the core up
// before its deadline; with interruption off (KEZ_ASYNC_PREEMPT 2 and 0) the better thread runs
// only once the spinner has stopped, and no thread is interrupted. With the guest's
// preemption-disable count raised, nothing is interrupted: the kernel sets the pending flag and
// the core changes hands at SynchronizePreemptionState. The scenarios log the order of events.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "run_util.h"

#include "../sample/spin_scenario.h"

namespace {

struct Case {
    uint32_t scenario;
    const char* preempt;  // KEZ_ASYNC_PREEMPT, "" for the default
    const char* order;    // the scenario's line
    bool interrupts;      // "kernel: interrupt" lines
    const char* startup;  // the kernel's start-up line, up to the range
};

constexpr const char* ON =
    "kernel: asynchronous preemption of virtual cores on, priority inheritance and preemption disable on "
    "(KEZ_ASYNC_PREEMPT=0 turns all off); lifted code kez-game.so+0x";
constexpr const char* NO_INT =
    "kernel: asynchronous preemption of virtual cores off, priority inheritance and preemption disable on "
    "(KEZ_ASYNC_PREEMPT=0 turns all off); lifted code kez-game.so+0x";
constexpr const char* ALL_OFF =
    "kernel: asynchronous preemption of virtual cores off, priority inheritance and preemption disable off; "
    "lifted code kez-game.so+0-kez-game.so+0";

const Case CASES[] = {
    {SCN_SPIN, "", "sample: spin: start, better, flag", true, ON},
    {SCN_SPIN, "1", "sample: spin: start, better, flag", true, ON},
    {SCN_SPIN, "2", "sample: spin: start, deadline, better", false, NO_INT},
    {SCN_SPIN, "0", "sample: spin: start, deadline, better", false, ALL_OFF},
    {SCN_SPIN_DISABLE, "", "sample: spin: start, pending, better, synced", false, ON},
};

TEST(KernSpin, BetterThreadRunsByInterruptionOnlyWhenItIsOn) {
    const std::filesystem::path profile = own_temp_dir("kez-kern-spin") / "profile";
    for (const Case& c : CASES) {
        SCOPED_TRACE(std::to_string(c.scenario) + " KEZ_ASYNC_PREEMPT=" + c.preempt);
        std::string env = "KEZ_SAMPLE_SCENARIO=" + std::to_string(c.scenario);
        if (*c.preempt) env += std::string(" KEZ_ASYNC_PREEMPT=") + c.preempt;
        const ProgramRun r = run_program(bin_dir(), "--boot --profile '" + profile.string() + "'", env);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.err.find(std::string(c.order) + "\n"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.startup), std::string::npos) << r.err;
        const size_t intr = r.err.find("[host] kernel: interrupt ");
        EXPECT_EQ(intr != std::string::npos, c.interrupts) << r.err;
        if (c.interrupts && intr != std::string::npos) {
            // The spinner (its handle, priority 59) inside the game library, for the better thread.
            const std::string line = r.err.substr(intr, r.err.find('\n', intr) - intr);
            EXPECT_NE(line.find(" p59 at kez-game.so+0x"), std::string::npos) << line;
            EXPECT_NE(line.find(" p30"), std::string::npos) << line;
        }
    }
    std::filesystem::remove_all(profile.parent_path());
}

}  // namespace

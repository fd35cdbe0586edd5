// The sample game's kernel scenarios run by the whole program: the boot starts nn::init::Start on
// the guest main thread, nnMain runs the scenario KEZ_SAMPLE_SCENARIO picks, and the run ends the
// way that scenario ends it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/platform.h"
#include "run_util.h"

namespace {

// kez-vantor --boot (standard error only, no log file) with nothing in its environment but the
// scenario.
ProgramRun run_scenario(const std::string& scenario) {
    return run_program(bin_dir(), "--boot", "KEZ_SAMPLE_SCENARIO=" + scenario);
}

TEST(KernRun, ScenariosEndTheRunTheirWay) {
    struct Case {
        const char* scenario;
        int code;
        const char* present;  // a line part the run must log
        const char* absent;   // one it must not
    };
    const Case cases[] = {
        {"1", 0, "boot: end nnMain done", "FATAL"},
        {"2", 0, "boot: end nnMain done", "FATAL"},
        {"3", 0, "kernel: invalid handle 0 (want kind 1)", "FATAL"},
        {"4", 0, "\nsample: hello from the guest\n", "FATAL"},
        // ExitProcess ends the run before nnMain returns.
        {"5", 0, "guest ExitProcess at sdk+0x570", "boot: end"},
        {"6", 0, "boot: end nnMain done", "FATAL"},
        {"7", 0, "boot: end nnMain done", "FATAL"},
        {"8", 0, "boot: end nnMain done", "FATAL"},
        {"9", 70, "\nFATAL: kernel: handle table full (4096 handles)\n", "boot: end"},
        // A scenario that does not exist aborts through Break with its step as the result.
        {"999", 70, "guest Break reason 0 result 0x65", "boot: end"},
    };
    for (const Case& k : cases) {
        ProgramRun r = run_scenario(k.scenario);
        EXPECT_EQ(r.code, k.code) << "scenario " << k.scenario << "\n" << r.err;
        EXPECT_NE(r.err.find(k.present), std::string::npos) << "scenario " << k.scenario << "\n" << r.err;
        EXPECT_EQ(r.err.find(k.absent), std::string::npos) << "scenario " << k.scenario << "\n" << r.err;
    }
}

}  // namespace

// The sample game's kernel scenarios run by the whole program: the boot starts nn::init::Start on
// the guest main thread, nnMain runs the scenario KEZ_SAMPLE_SCENARIO picks, and the run ends the
// way that scenario ends it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/platform.h"

namespace {

std::string bin_dir() {
    char buf[4096];
    size_t n = plat_exe_path(buf, sizeof buf);
    std::string p(buf, n);
    return p.substr(0, p.rfind('/'));
}

struct RunResult {
    int code;
    std::string err;
};

// kez-vantor --boot (standard error only, no log file) with nothing in its environment but the
// scenario.
RunResult run_scenario(const std::string& scenario) {
    const std::string cmd = "cd '" + bin_dir() + "' && env -i KEZ_SAMPLE_SCENARIO=" + scenario +
                            " ./kez-vantor --boot 2>&1 >/dev/null; echo \"exit=$?\"";
    RunResult r{-1, ""};
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.err.append(buf, n);
    pclose(p);
    const size_t at = r.err.rfind("exit=");
    if (at != std::string::npos) {
        r.code = atoi(r.err.c_str() + at + 5);
        r.err.resize(at);
    }
    return r;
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
        {"99", 70, "guest Break reason 0 result 0x65", "boot: end"},
    };
    for (const Case& k : cases) {
        RunResult r = run_scenario(k.scenario);
        EXPECT_EQ(r.code, k.code) << "scenario " << k.scenario << "\n" << r.err;
        EXPECT_NE(r.err.find(k.present), std::string::npos) << "scenario " << k.scenario << "\n" << r.err;
        EXPECT_EQ(r.err.find(k.absent), std::string::npos) << "scenario " << k.scenario << "\n" << r.err;
    }
}

}  // namespace

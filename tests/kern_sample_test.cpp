// The sample game's kernel scenarios, run as the game's own translated code on the guest main
// thread: SleepThread(0) hand-overs by priority on one core, six threads on six cores, refused
// thread calls, OutputDebugString and ExitProcess; and nnMain running the scenario that
// KEZ_SAMPLE_SCENARIO picks.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "kern_util.h"

#include "../sample/kern_scenario.h"
#include "../sample/sample_game.h"

using namespace kt;

namespace {

// Read when the library is loaded: nnMain runs the debug-text scenario.
const int g_env = plat_setenv("KEZ_SAMPLE_SCENARIO", "4");
const int g_sample = (g_sample_dispatch = 1);

constexpr uint64_t SCENARIO = SAMPLE_SDK_BASE + 0x0500;

uint64_t run(uint32_t which) {
    uint64_t r = ~0ull;
    on_main([&](Cpu* c) { r = rt_call(c, SCENARIO, 1, which); });
    return r;
}

std::string hex(uint64_t v) {
    char b[24];
    snprintf(b, sizeof b, "%llx", (unsigned long long)v);
    return b;
}

template <typename T>
T& heap(uint64_t off) {
    return *reinterpret_cast<T*>(static_cast<uintptr_t>(mem_layout()->heap.base + off));
}

// A and B (44) alternate on core 2 at every SleepThread(0), once both have run; C (50) waits for
// the core until both are done.
TEST(KernSample, YieldsHandTheCoreToEqualThreadsOnly) {
    ASSERT_EQ(run(SCN_HANDOVER), 0u);
    std::vector<uint32_t> got(&heap<uint32_t>(SCN_EV), &heap<uint32_t>(SCN_EV) + heap<uint32_t>(SCN_EV_COUNT));
    std::vector<uint32_t> want;
    for (uint32_t i = 0; i < SCN_HANDOVER_ROUNDS; i++) want.insert(want.end(), {SCN_TAG_A, SCN_TAG_B});
    want.insert(want.end(), SCN_HANDOVER_ROUNDS, SCN_TAG_C);
    EXPECT_EQ(got, want);
    EXPECT_EQ(kern_threads_created(), 1u) << "the workers ended and their handles were closed";
}

TEST(KernSample, SixThreadsGetSixCores) {
    ASSERT_EQ(run(SCN_CORES), 0u);
    std::set<uint32_t> cores(&heap<uint32_t>(SCN_CORES_AT), &heap<uint32_t>(SCN_CORES_AT) + 6);
    EXPECT_EQ(cores, (std::set<uint32_t>{0, 1, 2, 3, 4, 5}));
}

TEST(KernSample, BadThreadCallsAreRefused) {
    ASSERT_EQ(run(SCN_REFUSALS), 0u);
    const uint32_t want[SCN_R_COUNT] = {
        0xFA01, 0xFA01, 0xFA01, 0xFA01, 0xFA01, 0xFA01,  // the six refused creations
        0, 0, 0, 0x3F,                                  // created; ideal core 0, all cores
        0xFA01, 0xE401,                                 // priority 60; start of handle 0
        0, 59,                                          // priority unchanged
        0,                                              // closed
    };
    for (uint32_t i = 0; i < SCN_R_COUNT; i++) EXPECT_EQ(heap<uint32_t>(SCN_RESULTS + 4 * i), want[i]) << "result " << i;
    EXPECT_TRUE(wait_until([] { return kern_threads_created() == 1; }));
}

TEST(KernSample, DebugTextReachesTheLog) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(run(SCN_DEBUG), 0u);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(SCN_DEBUG_TEXT), std::string::npos) << err;
}

int g_exit = -1;

TEST(KernSample, ExitProcessRunsTheExitPath) {
    svc_test_exit_hook = [](int code) { g_exit = code; };
    testing::internal::CaptureStderr();
    uint64_t r = run(SCN_EXIT);
    std::string err = testing::internal::GetCapturedStderr();
    svc_test_exit_hook = nullptr;
    EXPECT_EQ(r, 0u);
    EXPECT_EQ(g_exit, 0);
    EXPECT_NE(err.find("guest ExitProcess at"), std::string::npos) << err;
}

TEST(KernSampleDeathTest, ExitProcessEndsTheProcessWithZero) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run(SCN_EXIT), testing::ExitedWithCode(0), "guest ExitProcess at");
}

// nnMain runs the scenario KEZ_SAMPLE_SCENARIO names instead of the game and keeps its result.
// The run ends inside nnMain (the "end" event, or Break on a failed step), so each case runs in a
// child, whose output and exit code tell what nnMain did: a scenario that went as planned runs
// and reports the end; one that does not exist leaves its failed step as the result, which Break
// reads back.
TEST(KernSampleDeathTest, NnMainRunsThePickedScenario) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_TRUE(g_env);
    // The modules are not loaded, so nnMain's places are described as plain addresses.
    const std::string end_at = "0x" + hex(SAMPLE_MAIN_BASE + 0x21c);
    const std::string break_at = "0x" + hex(SAMPLE_MAIN_BASE + 0x20c);
    struct Case {
        const char* scenario;
        int code;
        std::string output;  // in this order
    };
    const Case cases[] = {
        {"4", 0, "\nsample: hello from the guest\n(.|\n)*boot: end nnMain done from " + end_at + "\n"},
        {"999", 70,
         "guest Break reason 0 result 0x65 at " + break_at + "\n(.|\n)*\nFATAL: Break: the SDK aborted \\(reason 0, result 0x65\\)\n"},
    };
    for (const Case& k : cases) {
        // Read by the child when it loads the library.
        plat_setenv("KEZ_SAMPLE_SCENARIO", k.scenario);
        const auto run_nn_main = [] {
            setup();
            // The result slot in main's data, as the loader would have committed it.
            const uint64_t slot = SAMPLE_MAIN_BASE + SAMPLE_RESULT_OFF;
            if (!plat_mem_commit((void*)(uintptr_t)(slot & ~0xFFFull), 0x1000)) abort();
            *(volatile uint64_t*)(uintptr_t)slot = 0x5a5a;
            on_main([](Cpu* c) { rt_call(c, SAMPLE_MAIN_BASE + 0x0200, 0); });
        };
        EXPECT_EXIT(run_nn_main(), testing::ExitedWithCode(k.code), k.output) << "scenario " << k.scenario;
    }
    plat_setenv("KEZ_SAMPLE_SCENARIO", "4");
}

}  // namespace

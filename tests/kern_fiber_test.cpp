// Guest fibers end to end: kez-vantor boots the sample game on its fiber scenarios, whose calls
// reach the four fiber overrides through the sdk module's import slots. The good scenario logs
// the order its fibers and threads ran in; each misuse ends in its fatal stop (exit 70) with the
// kernel's message. The override rows demangle to the SDK's signatures.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/kernel.h"
#include "override_util.h"
#include "re_util.h"
#include "run_util.h"

#include "../sample/fiber_scenario.h"

namespace {

ProgramRun boot(uint32_t scenario) {
    const std::filesystem::path profile = own_temp_dir("kez-kern-fiber") / "profile";
    return run_program(bin_dir(), "--boot --profile '" + profile.string() + "'",
                       "KEZ_SAMPLE_SCENARIO=" + std::to_string(scenario));
}

TEST(KernFiber, OverrideRowsDemangleToTheSdkFunctions) {
    expect_override_row(FIB_IMPORT_NAMES[FIB_INIT],
                        "nn::os::InitializeFiber(nn::os::FiberType*, nn::os::FiberType* (*)(void*), void*, void*, "
                        "unsigned long, int)");
    expect_override_row(FIB_IMPORT_NAMES[FIB_FINALIZE], "nn::os::FinalizeFiber(nn::os::FiberType*)");
    expect_override_row(FIB_IMPORT_NAMES[FIB_SWITCH], "nn::os::SwitchToFiber(nn::os::FiberType*)");
    expect_override_row(FIB_IMPORT_NAMES[FIB_CURRENT], "nn::os::GetCurrentFiber()");
}

// M: the main thread, W: the second thread; A and B switch to each other, A returns B and B
// returns 0; C (left on the main thread for D, which returns 0) goes on on W; E is A's fiber
// initialized again; X, on a new second thread, ends that thread with ExitThread.
TEST(KernFiber, SwitchesReturnsAMoveToAnotherThreadAndReinitialisation) {
    const ProgramRun r = boot(SCN_FIBERS);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("sample: fibers: M0 A1 B1 A2 B2 M1 C1 D1 M2 W1 C2 W2 M3 E1 M4 W1 X1 M5\n"), std::string::npos)
        << r.err;
}

TEST(KernFiber, EachMisuseIsAFatalStop) {
    const struct {
        uint32_t scenario;
        const char* message;
    } cases[] = {
        {SCN_FIBER_INIT_RUNNING, "FATAL: InitializeFiber\\(0x[0-9a-f]+\\): the fiber is running\n"},
        {SCN_FIBER_SWITCH_FINISHED, "FATAL: SwitchToFiber\\(0x[0-9a-f]+\\): the fiber has finished\n"},
        {SCN_FIBER_SWITCH_RUNNING, "FATAL: SwitchToFiber\\(0x[0-9a-f]+\\): the fiber is running\n"},
        {SCN_FIBER_RETURNS_OTHER,
         "FATAL: fiber 0x[0-9a-f]+ returned 0x[0-9a-f]+, which is not an initialized fiber\n"},
        {SCN_FIBER_SWITCH_UNKNOWN, "FATAL: SwitchToFiber\\(0x[0-9a-f]+\\): not an initialized fiber\n"},
        {SCN_FIBER_FINALIZE_RUNNING, "FATAL: FinalizeFiber\\(0x[0-9a-f]+\\): the fiber is running\n"},
        {SCN_FIBER_FINALIZE_UNKNOWN, "FATAL: FinalizeFiber\\(0x[0-9a-f]+\\): not an initialized fiber\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        const ProgramRun r = boot(c.scenario);
        EXPECT_EQ(r.code, 70) << r.err;
        EXPECT_TRUE(re_search(r.err, c.message)) << r.err;
    }
    std::filesystem::remove_all(own_temp_dir("kez-kern-fiber"));
}

// The test's own thread is a host thread: no guest thread to run a fiber on.
TEST(KernFiberDeathTest, SwitchToFiberOnAHostThreadIsAFatalStop) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Cpu c{};
    c.x[0] = 0x1000;
    EXPECT_EXIT(kern_fiber_switch(&c), testing::ExitedWithCode(70), "FATAL: SwitchToFiber on a host thread\n");
    // Asked on a host thread, the current fiber is none.
    c.x[0] = 7;
    kern_fiber_current(&c);
    EXPECT_EQ(c.x[0], 0u);
}

}  // namespace

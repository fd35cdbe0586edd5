// KEZ_FREE_CORES=1 turns the virtual core gate off: every guest thread runs at once and no host
// call has a core to give up.
#include <gtest/gtest.h>

#include <string>

#include "base/log.h"
#include "kern_util.h"

using namespace kt;

namespace {

// Decided once, at the first core request: set before anything runs.
const int g_env = plat_setenv("KEZ_FREE_CORES", "1");

TEST(KernFreeCores, EveryThreadRunsAtOnce) {
    ASSERT_TRUE(g_env);
    std::atomic<int> running{0}, all_seen{0};
    std::atomic<int> away{-1};
    Worker w[7];
    for (Worker& x : w) {
        x.body = [&](Cpu* c, Worker* self) {
            self->core = cur_core(c);
            running++;
            // Seven threads besides the main thread: with the gate on, one of them would wait.
            if (wait_until([&] { return running == 7; })) all_seen++;
            away = kern_core_away();
        };
    }
    on_main([&](Cpu* c) {
        EXPECT_EQ(kern_core_away(), 0) << "the main thread holds no core either";
        for (int i = 0; i < 7; i++) create_started(c, &w[i], 44, i < 6 ? i : -2);
        EXPECT_TRUE(wait_until([&] { return all_seen == 7; }));
        finish(c, {&w[0], &w[1], &w[2], &w[3], &w[4], &w[5], &w[6]});
    });
    EXPECT_EQ(all_seen, 7);
    EXPECT_EQ(away, 0);
    // Without a core, the processor number is the ideal core.
    for (int i = 0; i < 6; i++) EXPECT_EQ(w[i].core, i);
    EXPECT_EQ(w[6].core, 0);
}

TEST(KernFreeCores, FatalReportsCarryTheNote) {
    on_main([](Cpu*) {});
    testing::internal::CaptureStderr();
    kern_free_cores_note();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("fatal: free_cores = 1 was on: the game crashes in this experimental mode; set free_cores = 0 in "
                       "kez.ini before reporting this crash"),
              std::string::npos)
        << err;
}

// The fatal stop itself (a lower layer) writes the kernel's note: it reaches the kernel through
// the fatal-note rows.
TEST(KernFreeCores, FatalStopWritesTheNote) {
    on_main([](Cpu*) {});
    EXPECT_EXIT(rt_fatal("stopping on purpose"), testing::ExitedWithCode(70),
                "FATAL: stopping on purpose.*fatal: free_cores = 1 was on: the game crashes");
}

}  // namespace

// Dispatch and host functions on real guest threads: nn::fs host functions give the virtual core
// up for the call, and a preemption request is honoured at the thread's next run-time branch.
#include <gtest/gtest.h>

#include <atomic>

#include "core/dispatch.h"
#include "core/host.h"
#include "core/hostfn.h"
#include "kern_util.h"
#include "core/kernel.h"

using namespace kt;

namespace {

// Reports the calling thread's scheduling state as the kernel sees it during the call.
void h_state(Cpu* c) { ret_x(c, (uint64_t)kern_thread_state(c->thread->handle)); }

}  // namespace

TEST(DispKern, NnFsHostFunctionsRunWithTheCoreGivenUp) {
    on_main([](Cpu* c) {
        struct Case {
            const char* name;
            int state_inside;
        } cases[] = {
            {"_ZN2nn2fs4kezt8ReadFileEv", S_HOST},
            {"_ZN2nn2os4kezt8ReadFileEv", S_RUN},
            {"_ZN2nn2f4kezt8ReadFileEv", S_RUN},
        };
        for (const Case& k : cases) {
            uint64_t slot = hostfn_register(k.name, h_state);
            EXPECT_EQ(rt_call(c, slot, 0), (uint64_t)k.state_inside) << k.name;
            EXPECT_EQ(kern_thread_state(c->thread->handle), S_RUN) << k.name;
            EXPECT_GE(cur_core(c), 0) << k.name;
        }
    });
}

TEST(DispKern, PreemptionIsHonouredAtTheNextRunTimeBranch) {
    // The owner holds core 1 and only branches through rt_dispatch into a translated function
    // that returns: no supervisor call, no host call. A better thread waiting for core 1 can only
    // get it through the dispatch checkpoint.
    std::atomic<int> waiter_ran{0};
    std::atomic<uint64_t> branches_after{0};
    Worker owner, waiter;
    owner.body = [&](Cpu* c, Worker* w) {
        w->running = 1;
        while (!waiter_ran) {
            c->pc = RETURNS;
            rt_dispatch(c);
        }
        branches_after = 1;
    };
    waiter.body = [&](Cpu*, Worker*) { waiter_ran = 1; };
    on_main([&](Cpu* c) {
        create_started(c, &owner, 44, 1);
        ASSERT_TRUE(wait_until([&] { return owner.running.load() == 1; }));
        create_started(c, &waiter, 30, 1);
        EXPECT_TRUE(guest_wait([&] { return waiter_ran.load() == 1; })) << "the owner never gave core 1 up";
        EXPECT_TRUE(guest_wait([&] { return branches_after.load() == 1; }));
        owner.go = 1;
        finish(c, {&owner, &waiter});
    });
}

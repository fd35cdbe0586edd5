// Asynchronous preemption: when a waiter may interrupt the owner it asked to give way, and what
// the owner keeps of the request. A thread is sent to the landing only from inside the game
// library's translated code and only outside host code: the owner here spins without any
// checkpoint, either in the test's own code or in the sample game's translated spin loop (called
// directly, or from inside a host function). A hook at each of the waiter's looks counts them,
// so a case waits until the waiter has looked a few times, never for a span of time; the landing
// hook counts the redirections that did happen.
//
// The host-call depth that decides it must follow a guest fiber from thread to thread: a fiber
// left inside a host call on one thread and resumed on another goes on with its own depth, and
// each thread finds its own again when it comes back to its own context.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "core/host.h"
#include "core/hostfn.h"
#include "core/kern_diag.h"
#include "kern_util.h"
#include "start.h"

#include "../sample/fiber_scenario.h"
#include "../sample/spin_scenario.h"

using namespace kt;

namespace {

std::atomic<int> g_looks;     // the waiter's looks at interrupting the owner
std::atomic<int> g_landings;  // redirections that reached the landing
std::atomic<int> g_misdirected;  // looks at an owner on a core the waiter may not use

// Counts looks; notes one at an owner whose core the waiter cannot have (the kernel lock held).
void count_look(RtThread* owner, const RtThread* waiter) {
    if (owner->cur_core >= 0 && !((waiter->mask >> owner->cur_core) & 1)) g_misdirected++;
    g_looks++;
}
void count_landing() { g_landings++; }

struct Hooks {
    Hooks() {
        g_looks = g_landings = g_misdirected = 0;
        set(count_look);
    }
    static void set(void (*look)(RtThread*, const RtThread*)) {
        KernSeams s{};
        s.ap_yield = count_landing;
        s.ap_try = look;
        kern_seams(&s);
    }
    ~Hooks() { kern_seams(nullptr); }
};

// The sample game's spin loop, as the game library has it: translated code.
GuestFn spin_fn() {
    RtModule mods[KEZ_MAX_MODULES];
    const int n = rt_linked_modules(mods, KEZ_MAX_MODULES);
    for (int i = 0; i < n; i++)
        for (uint64_t f = 0; f < mods[i].count; f++)
            if (mods[i].addrs[f] == SPIN_WORKER) return mods[i].fns[f];
    return nullptr;
}

SpinState g_spin;

// Ready to spin for a minute, until the flag.
void spin_ready() {
    memset((void*)&g_spin, 0, sizeof g_spin);
    g_spin.deadline = rt_ticks() + 60 * RT_TICK_HZ;
}
void spin_stop() { __atomic_store_n(&g_spin.flag, 1u, __ATOMIC_RELEASE); }
bool spinning() { return __atomic_load_n(&g_spin.count, __ATOMIC_ACQUIRE) >= 1; }

// Runs the spin loop on the calling guest thread; it ends the thread.
void spin_here(Cpu* c) {
    c->x[0] = (uint64_t)(uintptr_t)&g_spin;
    spin_fn()(c);
}

// A host function that runs the spin loop inside its call, as an observer runs the game's own
// code: translated code, with a host call in progress.
uint64_t g_spin_host;

// The gate is decided, with asynchronous interruption on and the spin loop inside the range it
// may redirect from.
void preconditions() {
    on_main([](Cpu*) {});
    ASSERT_EQ(kern_host_track, 1) << "the translated code range was refused";
    ASSERT_NE(spin_fn(), nullptr);
    if (!g_spin_host) g_spin_host = hostfn_register("<kez test: spin in a host call>", spin_here);
}

template <class P>
void under_lock(P p) {
    plat_mutex_lock(kern_lock());
    p();
    plat_mutex_unlock(kern_lock());
}

// An owner that spins in the test's own code, asked to give way by a better waiter, is looked at
// and stopped but never redirected: it gives the core up at its next checkpoint.
TEST(KernInterrupt, OwnerOutsideTheTranslatedCodeIsNeverRedirected) {
    preconditions();
    Hooks hooks;
    EventLog log;
    Worker owner, waiter;
    owner.body = [&](Cpu* c, Worker* w) {
        w->running = 1;
        while (!w->go) plat_pause();
        log.add(1);
        cur_core(c);  // a checkpoint
    };
    waiter.body = [&](Cpu*, Worker*) { log.add(2); };
    on_main([&](Cpu* c) {
        create_started(c, &owner, 44, 3);
        ASSERT_TRUE(guest_wait([&] { return owner.running.load() == 1; }));
        create_started(c, &waiter, 30, 3);
        ASSERT_TRUE(guest_wait([] { return g_looks >= 3 || g_landings > 0; }));
        EXPECT_EQ(g_landings.load(), 0);
        EXPECT_EQ(state(waiter.handle), S_CORE);
        owner.go = 1;
        finish(c, {&owner, &waiter});
    });
    EXPECT_EQ(log.list(), (std::vector<int>{1, 2}));
}

// An owner in translated code inside a host call is not interrupted either: host code may hold
// any lock. Once the loop ends, its thread ends and the waiter runs.
TEST(KernInterrupt, OwnerInsideHostCodeIsNeverRedirected) {
    preconditions();
    Hooks hooks;
    spin_ready();
    std::atomic<int> waiter_ran{0};
    Worker owner, waiter;
    owner.body = [](Cpu* c, Worker* w) {
        w->running = 1;
        rt_call(c, g_spin_host, 0);
    };
    waiter.body = [&](Cpu*, Worker*) { waiter_ran = 1; };
    on_main([&](Cpu* c) {
        create_started(c, &owner, 44, 3);
        ASSERT_TRUE(guest_wait(spinning));
        create_started(c, &waiter, 30, 3);
        ASSERT_TRUE(guest_wait([] { return g_looks >= 3 || g_landings > 0; }));
        EXPECT_EQ(g_landings.load(), 0);
        EXPECT_EQ(waiter_ran.load(), 0);
        spin_stop();
        finish(c, {&owner, &waiter});
    });
    EXPECT_EQ(waiter_ran.load(), 1);
    EXPECT_EQ(g_spin.ev[1], (uint32_t)SPIN_EV_FLAG);
}

// The same loop called straight from guest code is interrupted. When the interrupted owner finds
// no better waiter any more (here its priority rose past the waiter's just as the waiter looked),
// the request is stale and goes, as at a checkpoint: the waiter stops interrupting it.
TEST(KernInterrupt, StaleRequestEndsAtTheLanding) {
    preconditions();
    Hooks hooks;
    spin_ready();
    static RtThread* owner_rec;
    Hooks::set([](RtThread* o, const RtThread* w) {
        if (o == owner_rec && g_looks == 0) __atomic_store_n(&o->prio, 30, __ATOMIC_RELAXED);
        count_look(o, w);
    });
    Worker owner, waiter;
    owner.body = [](Cpu* c, Worker* w) {
        owner_rec = c->thread;
        w->running = 1;
        spin_here(c);
    };
    std::atomic<int> waiter_ran{0};
    waiter.body = [&](Cpu*, Worker*) { waiter_ran = 1; };
    on_main([&](Cpu* c) {
        create_started(c, &owner, 50, 3);
        ASSERT_TRUE(guest_wait(spinning));
        create_started(c, &waiter, 40, 3);
        // One landing, and then the request is gone; a kept request brings a landing every 1 ms.
        ASSERT_TRUE(guest_wait([] {
            int pre = 1;
            under_lock([&] { pre = owner_rec->preempt; });
            return (g_landings == 1 && pre == 0) || g_landings >= 2;
        }));
        EXPECT_EQ(g_landings.load(), 1);
        EXPECT_EQ(waiter_ran.load(), 0);
        spin_stop();
        finish(c, {&owner, &waiter});
    });
    EXPECT_EQ(waiter_ran.load(), 1);
}

// A waiter that asked an owner to give way, and whose request another, better waiter got first:
// the owner moves to another core, which this waiter may not use. Its request is cleared then,
// so that it does not go on interrupting the owner there (once a millisecond, whenever another
// thread's request is pending on it) until the owner's next checkpoint.
TEST(KernInterrupt, RequestEndsWhenTheOwnerMovesToAnotherCore) {
    preconditions();
    Hooks hooks;
    Worker owner, w3, x3, y1;  // owner on cores 1 and 3; the other three on one core each
    std::atomic<int> moved_to{-1};
    owner.body = [&](Cpu* c, Worker* w) {
        w->core = cur_core(c);
        w->running = 1;
        while (w->go < 1) plat_pause();
        moved_to = cur_core(c);  // a checkpoint: core 3 goes to the better waiter
        while (w->go < 2) plat_pause();
    };
    x3.body = [](Cpu*, Worker* w) {
        w->running = 1;
        while (!w->go) plat_pause();
    };
    y1.body = x3.body;
    std::atomic<int> w3_ran{0};
    w3.body = [&](Cpu*, Worker*) { w3_ran = 1; };
    on_main([&](Cpu* c) {
        ASSERT_NE(create(c, &owner, 50, 3), 0u);
        ASSERT_EQ(svc(c, SVC_SET_MASK, {owner.handle, 3, 0xA}), 0u);
        start(c, &owner);
        ASSERT_TRUE(guest_wait([&] { return owner.running.load() == 1; }));
        ASSERT_EQ(owner.core.load(), 3);
        RtThread* o = owner.cpu.load()->thread;

        create_started(c, &w3, 40, 3);
        ASSERT_TRUE(guest_wait([&] { return state(w3.handle) == S_CORE; }));
        RtThread* w = nullptr;
        under_lock([&] {
            w = (RtThread*)nullptr;
            for (RtThread* t = kern_thread_list(); t; t = t->all)
                if (t->handle == w3.handle) w = t;
        });
        ASSERT_NE(w, nullptr);
        RtThread* target = nullptr;
        under_lock([&] { target = w->target; });
        ASSERT_EQ(target, o) << "the waiter asked the owner of core 3";

        create_started(c, &x3, 30, 3);  // better: core 3 goes to it
        ASSERT_TRUE(guest_wait([&] { return state(x3.handle) == S_CORE; }));
        owner.go = 1;
        ASSERT_TRUE(guest_wait([&] { return moved_to.load() >= 0 && x3.running.load() == 1; }));
        EXPECT_EQ(moved_to.load(), 1);
        under_lock([&] { target = w->target; });
        EXPECT_NE(target, o) << "the request stays on an owner now on core 1";

        // Another thread's request on the owner, then that thread leaves for another core: the
        // owner's request is pending with nobody to give way to.
        create_started(c, &y1, 45, 1);
        ASSERT_TRUE(guest_wait([&] { return state(y1.handle) == S_CORE; }));
        int pre = 0;
        under_lock([&] { pre = o->preempt; });
        EXPECT_EQ(pre, 1);
        ASSERT_EQ(svc(c, SVC_SET_MASK, {y1.handle, 5, 0x20}), 0u);
        ASSERT_TRUE(guest_wait([&] { return y1.running.load() == 1; }));
        under_lock([&] { target = w->target; });
        EXPECT_EQ(target, nullptr);
        EXPECT_EQ(state(w3.handle), S_CORE);

        x3.go = 1;
        ASSERT_TRUE(guest_wait([&] { return w3_ran.load() == 1; }));
        owner.go = 2;
        finish(c, {&owner, &w3, &x3, &y1});
    });
    EXPECT_EQ(g_misdirected.load(), 0);
}

// ---- host-call depth across guest fibers ----

uint64_t g_init, g_switch, g_fiber_f, g_fiber_d;
alignas(16) uint8_t g_fiber_type_f[64], g_fiber_type_d[64];
alignas(16) uint8_t g_stack_f[16384], g_stack_d[16384];
std::atomic<int> g_depth_f_on_a{-1}, g_depth_f_on_b{-1}, g_depth_a_back{-1}, g_depth_b_back{-1};
std::atomic<uint32_t> g_thread_a, g_f_thread_after;
std::atomic<int> g_f_left{0};

uint64_t fiber_addr(uint8_t* f) { return (uint64_t)(uintptr_t)f; }

// The guest calls SwitchToFiber: through the dispatch, into the override, with its host depth.
void switch_to(Cpu* c, uint8_t* f) { rt_call(c, g_switch, 1, fiber_addr(f)); }

// F's function (a host function, so it runs at depth 1): goes to D, which returns 0 and so hands
// the thread back to its own context; F is left there inside its SwitchToFiber and resumed later
// by another thread.
void fiber_f(Cpu* c) {
    g_depth_f_on_a = c->thread->host_depth;
    g_thread_a = c->thread->handle;
    switch_to(c, g_fiber_type_d);
    // Back on another thread: c is F's record, its thread the one now.
    g_f_thread_after = c->thread->handle;
    g_depth_f_on_b = c->thread->host_depth;
    ret_x(c, 0);
}

void fiber_d(Cpu* c) {
    g_f_left = 1;
    ret_x(c, 0);
}

void init_fiber(Cpu* c, uint8_t* f, uint64_t fn, uint8_t* stack) {
    rt_call(c, g_init, 6, fiber_addr(f), fn, 0, (uint64_t)(uintptr_t)stack, 16384, 0);
}

TEST(KernInterrupt, FiberResumedOnAnotherThreadKeepsItsHostDepth) {
    preconditions();
    g_init = hostfn_register(FIB_IMPORT_NAMES[FIB_INIT], kern_fiber_initialize);
    g_switch = hostfn_register(FIB_IMPORT_NAMES[FIB_SWITCH], kern_fiber_switch);
    g_fiber_f = hostfn_register("<kez test: fiber F>", fiber_f);
    g_fiber_d = hostfn_register("<kez test: fiber D>", fiber_d);
    Worker a, b;
    a.body = [](Cpu* c, Worker* w) {
        init_fiber(c, g_fiber_type_f, g_fiber_f, g_stack_f);
        init_fiber(c, g_fiber_type_d, g_fiber_d, g_stack_d);
        switch_to(c, g_fiber_type_f);  // comes back when D returns
        g_depth_a_back = c->thread->host_depth;
        w->running = 1;
    };
    b.body = [](Cpu* c, Worker* w) {
        while (!w->go) plat_pause();
        switch_to(c, g_fiber_type_f);  // comes back when F returns
        g_depth_b_back = c->thread->host_depth;
        w->running = 1;
    };
    on_main([&](Cpu* c) {
        create_started(c, &a, 44, 1);
        create_started(c, &b, 44, 2);
        ASSERT_TRUE(guest_wait([&] { return a.running.load() == 1; }));
        EXPECT_EQ(g_f_left.load(), 1);
        b.go = 1;
        ASSERT_TRUE(guest_wait([&] { return b.running.load() == 1; }));
        finish(c, {&a, &b});
    });
    EXPECT_EQ(g_depth_f_on_a.load(), 1) << "F's function is a host call";
    EXPECT_EQ(g_depth_a_back.load(), 0) << "A back in its own context, after its SwitchToFiber";
    EXPECT_EQ(g_f_thread_after.load(), b.handle);
    EXPECT_NE(g_thread_a.load(), b.handle);
    EXPECT_EQ(g_depth_f_on_b.load(), 1) << "F on B, back from its SwitchToFiber";
    EXPECT_EQ(g_depth_b_back.load(), 0) << "B back in its own context, after its SwitchToFiber";
}

}  // namespace

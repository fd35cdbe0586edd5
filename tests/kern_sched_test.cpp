// Guest threads on the six virtual cores: who gets a core, who is asked to give way, yields and
// sleeps, the preemption-disable count, thread creation and its refusals, handles, the thread
// record's life and the guest main thread. Every scenario runs on the guest main thread and
// asserts the order of events, never their timing.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <vector>

#include "kern_util.h"

using namespace kt;

namespace {

// The main thread's priority for a scenario, put back afterwards. At 28 no waiter of the
// scenario can take its core, so it keeps core 0 while it watches the others.
struct MainPrio {
    Cpu* c;
    explicit MainPrio(Cpu* cpu, int prio) : c(cpu) { EXPECT_EQ(svc(c, SVC_SET_PRIO, {KERN_CUR_THREAD, (uint64_t)prio}), 0u); }
    ~MainPrio() { svc(c, SVC_SET_PRIO, {KERN_CUR_THREAD, KERN_MAIN_PRIO}); }
};

TEST(KernMain, MainThreadIsTheFirstThread) {
    on_main([](Cpu* c) {
        EXPECT_EQ(svc(c, SVC_THREAD_ID, {0, KERN_CUR_THREAD}), 0u);
        EXPECT_EQ(c->x[1], 81u);
        EXPECT_EQ(svc(c, SVC_GET_PRIO, {0, KERN_CUR_THREAD}), 0u);
        EXPECT_EQ(c->x[1], 44u);
        EXPECT_EQ(svc(c, SVC_GET_MASK, {0, 0, KERN_CUR_THREAD}), 0u);
        EXPECT_EQ(c->x[1], 0u);
        EXPECT_EQ(c->x[2], 0x3Fu);
        EXPECT_EQ(cur_core(c), 0);
        EXPECT_EQ(kern_cpu(), c);
        EXPECT_EQ(kern_threads_created(), 1u);

        // Its stack: the top 1 MiB of the stack region, committed.
        const RtGuestLayout* l = mem_layout();
        uint64_t base = 0, size = 0;
        kern_main_stack(&base, &size);
        EXPECT_EQ(size, 0x100000u);
        EXPECT_EQ(base + size, l->stack.base + l->stack.size);
        EXPECT_EQ(c->sp, base + size);
        EXPECT_TRUE(plat_mem_readable((void*)(uintptr_t)base, size));

        // Its local region as the SDK expects it, and a second call returns the same thread.
        EXPECT_EQ(*(uint64_t*)(uintptr_t)(c->tpidrro + KERN_TLR_SDK), c->tpidrro + 0x200);
        EXPECT_EQ(c->tpidrro % 512, 0u);
        EXPECT_NE(c->tpidr, 0u);
        Cpu* again = nullptr;
        EXPECT_EQ(kern_main_thread(&again), c->thread->handle);
        EXPECT_EQ(again, c);

        // Threads created later get the next ids in order.
        Worker a, b;
        create(c, &a, 44, -2);
        create(c, &b, 44, -2);
        EXPECT_EQ(svc(c, SVC_THREAD_ID, {0, a.handle}), 0u);
        uint64_t ida = c->x[1];
        svc(c, SVC_THREAD_ID, {0, b.handle});
        EXPECT_GT(ida, 81u);
        EXPECT_EQ(c->x[1], ida + 1);
        start(c, &a);
        start(c, &b);
        finish(c, {&a, &b});
    });
}

// Seven threads allowed on every core (the main thread one of them): six run, the seventh waits;
// when the main thread sleeps, the seventh gets its core and nobody else moves.
TEST(KernCores, SeventhThreadTakesTheSleepersCore) {
    on_main([](Cpu* c) {
        Worker w[5], seventh;
        for (Worker& x : w) {
            x.body = hold_core;
            create_started(c, &x, 44, -2);
        }
        EXPECT_TRUE(wait_until([&] {
            for (Worker& x : w)
                if (!x.running) return false;
            return true;
        }));
        std::set<int> cores = {cur_core(c)};
        for (Worker& x : w) cores.insert(x.core);
        EXPECT_EQ(cores.size(), 6u) << "six threads on six distinct cores";

        seventh.body = [&](Cpu* sc, Worker* self) {
            self->core = cur_core(sc);
            self->running = 1;
            for (Worker& x : w) x.go = 1;
        };
        create_started(c, &seventh, 44, -2);
        EXPECT_TRUE(wait_until([&] { return state(seventh.handle) == S_CORE; }));
        EXPECT_FALSE(seventh.running);

        int mine = cur_core(c);
        svc(c, SVC_SLEEP, {2000000});
        EXPECT_TRUE(seventh.running);
        EXPECT_EQ(seventh.core, mine);
        for (Worker& x : w) EXPECT_FALSE(x.moved) << "thread on core " << x.core << " moved";
        finish(c, {&w[0], &w[1], &w[2], &w[3], &w[4], &seventh});
    });
}

// Owners 28 (main), 44, 59, 40, 44, 44 on cores 0..5 and three waiters of priority 30: the owner
// with 59 is asked first, then two owners with 44; the one with 40 never. Each asked owner hands
// its core to a waiter at its next checkpoint, the earliest waiter first.
TEST(KernCores, WaitersAskTheWorstOwnersToGiveWay) {
    on_main([](Cpu* c) {
        MainPrio hold(c, 28);
        const int prios[6] = {0, 44, 59, 40, 44, 44};
        Worker owner[6], waiter[3];
        for (int i = 1; i < 6; i++) {
            owner[i].body = [](Cpu* oc, Worker* self) {
                self->core = cur_core(oc);
                self->running = 1;
                while (!self->go) std::this_thread::yield();  // no checkpoint yet
                while (!self->stop) {
                    cur_core(oc);
                    std::this_thread::yield();
                }
            };
            create_started(c, &owner[i], prios[i], i);
        }
        EXPECT_TRUE(wait_until([&] {
            for (int i = 1; i < 6; i++)
                if (!owner[i].running) return false;
            return true;
        }));
        auto asked = [&](int i) { return owner[i].cpu.load()->thread->preempt; };

        for (Worker& x : waiter) {
            x.body = [](Cpu* wc, Worker* self) {
                self->core = cur_core(wc);
                self->running = 1;
                while (!self->stop) std::this_thread::yield();
            };
        }
        create_started(c, &waiter[0], 30, -2);
        EXPECT_TRUE(wait_until([&] { return state(waiter[0].handle) == S_CORE; }));
        EXPECT_TRUE(asked(2)) << "the owner with 59 is asked first";
        EXPECT_EQ(asked(1) + asked(3) + asked(4) + asked(5), 0);

        create_started(c, &waiter[1], 30, -2);
        create_started(c, &waiter[2], 30, -2);
        EXPECT_TRUE(wait_until([&] { return state(waiter[1].handle) == S_CORE && state(waiter[2].handle) == S_CORE; }));
        EXPECT_TRUE(asked(2));
        EXPECT_FALSE(asked(3)) << "the owner with 40 is better than 44s";
        EXPECT_EQ(asked(1) + asked(4) + asked(5), 2) << "three waiters, three distinct owners";

        std::set<int> asked_cores;
        for (int i = 1; i < 6; i++)
            if (asked(i)) asked_cores.insert(i);

        // At their checkpoints the asked owners give way, and only they.
        for (int i = 1; i < 6; i++) owner[i].go = 1;
        EXPECT_TRUE(wait_until([&] { return waiter[0].running && waiter[1].running && waiter[2].running; }));
        std::set<int> got = {waiter[0].core, waiter[1].core, waiter[2].core};
        EXPECT_EQ(got, asked_cores);
        finish(c, {&owner[1], &owner[2], &owner[3], &owner[4], &owner[5], &waiter[0], &waiter[1], &waiter[2]});
    });
}

// A waiter allowed only on core 3 asks nothing of the other cores and runs on core 3.
TEST(KernCores, PinnedWaiterOnlyAsksItsCore) {
    on_main([](Cpu* c) {
        MainPrio hold(c, 28);
        Worker owner[6], waiter;
        for (int i = 1; i < 6; i++) {
            owner[i].body = [](Cpu* oc, Worker* self) {
                self->core = cur_core(oc);
                self->running = 1;
                while (!self->go) std::this_thread::yield();
                while (!self->stop) {
                    if (cur_core(oc) != self->core) self->moved = 1;
                    std::this_thread::yield();
                }
            };
            create_started(c, &owner[i], 59, i);
        }
        EXPECT_TRUE(wait_until([&] {
            for (int i = 1; i < 6; i++)
                if (!owner[i].running) return false;
            return true;
        }));
        waiter.body = [](Cpu* wc, Worker* self) {
            self->core = cur_core(wc);
            self->running = 1;
        };
        create_started(c, &waiter, 30, 3);
        EXPECT_TRUE(wait_until([&] { return state(waiter.handle) == S_CORE; }));
        for (int i = 1; i < 6; i++) EXPECT_EQ(owner[i].cpu.load()->thread->preempt, i == 3 ? 1 : 0) << "core " << i;
        for (int i = 1; i < 6; i++) owner[i].go = 1;
        EXPECT_TRUE(wait_until([&] { return waiter.running.load() != 0; }));
        EXPECT_EQ(waiter.core, 3);
        for (int i = 1; i < 6; i++) owner[i].stop = 1;
        finish(c, {&owner[1], &owner[2], &owner[3], &owner[4], &owner[5], &waiter});
        for (int i = 1; i < 6; i++) {
            if (i != 3) {
                EXPECT_FALSE(owner[i].moved) << "core " << i;
            }
        }
    });
}

// A thread takes its ideal core when that is free, else the lowest free core its mask allows.
TEST(KernCores, IdealCoreElseLowestFree) {
    struct Case {
        int ideal;
        int expect;
    };
    // The main thread holds core 0, an owner core 2.
    const Case cases[] = {{2, 1}, {4, 4}, {0, 1}, {5, 5}};
    on_main([&](Cpu* c) {
        ASSERT_EQ(cur_core(c), 0);
        Worker busy;
        busy.body = hold_core;
        create_started(c, &busy, 44, 2);
        EXPECT_TRUE(wait_until([&] { return busy.running.load() != 0; }));
        for (const Case& k : cases) {
            Worker t;
            t.body = [](Cpu* tc, Worker* self) {
                self->core = cur_core(tc);
                self->running = 1;
            };
            create(c, &t, 44, -2);
            EXPECT_EQ(svc(c, SVC_SET_MASK, {t.handle, (uint64_t)k.ideal, 0x3F}), 0u);
            start(c, &t);
            EXPECT_TRUE(wait_until([&] { return t.running.load() != 0; }));
            EXPECT_EQ(t.core, k.expect) << "ideal core " << k.ideal;
            finish(c, {&t});
        }
        finish(c, {&busy});
    });
}

// SleepThread(0) keeps the core while only worse threads wait for it; with an equal one waiting,
// that one runs and the caller queues behind it. All on core 4.
TEST(KernCores, YieldHandsOverToEqualOrBetterOnly) {
    enum { A_START = 1, A_KEPT, A_BACK, B_RUN, C_RUN, C_BACK };
    EventLog log;
    Worker a, b, cw;
    a.body = [&](Cpu* ac, Worker* self) {
        log.add(A_START);
        while (self->go < 1) std::this_thread::yield();
        svc(ac, SVC_SLEEP, {0});
        log.add(A_KEPT);
        while (self->go < 2) std::this_thread::yield();
        svc(ac, SVC_SLEEP, {0});
        log.add(A_BACK);
    };
    b.body = [&](Cpu*, Worker*) { log.add(B_RUN); };
    cw.body = [&](Cpu* cc, Worker*) {
        log.add(C_RUN);
        svc(cc, SVC_SLEEP, {0});
        log.add(C_BACK);
    };
    on_main([&](Cpu* c) {
        create_started(c, &a, 44, 4);
        EXPECT_TRUE(wait_until([&] { return log.has(A_START); }));
        create_started(c, &b, 50, 4);
        EXPECT_TRUE(wait_until([&] { return state(b.handle) == S_CORE; }));
        a.go = 1;
        EXPECT_TRUE(wait_until([&] { return log.has(A_KEPT); }));
        EXPECT_EQ(state(b.handle), S_CORE) << "a worse thread does not get the core";
        create_started(c, &cw, 44, 4);
        EXPECT_TRUE(wait_until([&] { return state(cw.handle) == S_CORE; }));
        a.go = 2;
        EXPECT_TRUE(wait_until([&] { return log.n == 6; }));
        finish(c, {&a, &b, &cw});
    });
    // C runs while A waits; C's own yield gives A the core back; when A ends, C (44) goes before
    // B (50).
    EXPECT_EQ(log.list(), (std::vector<int>{A_START, A_KEPT, C_RUN, A_BACK, C_BACK, B_RUN}));
}

// A sleep gives the core up, short ones (spun) and long ones (timer) alike.
TEST(KernCores, SleepGivesTheCoreUp) {
    enum { A_START = 1, B_RUN, A_BACK };
    for (int64_t ns : {500000ll, 2000000ll}) {
        EventLog log;
        Worker a, b;
        std::atomic<uint64_t> slept{0};
        a.body = [&](Cpu* ac, Worker* self) {
            log.add(A_START);
            while (!self->go) std::this_thread::yield();
            uint64_t t0 = plat_now_ns();
            svc(ac, SVC_SLEEP, {(uint64_t)ns});
            slept = plat_now_ns() - t0;
            log.add(A_BACK);
        };
        b.body = [&](Cpu*, Worker*) { log.add(B_RUN); };
        on_main([&](Cpu* c) {
            create_started(c, &a, 44, 5);
            EXPECT_TRUE(wait_until([&] { return log.has(A_START); }));
            create_started(c, &b, 44, 5);
            EXPECT_TRUE(wait_until([&] { return state(b.handle) == S_CORE; }));
            a.go = 1;
            EXPECT_TRUE(wait_until([&] { return log.n == 3; }));
            finish(c, {&a, &b});
        });
        EXPECT_EQ(log.list(), (std::vector<int>{A_START, B_RUN, A_BACK})) << ns << " ns";
        EXPECT_GE(slept.load(), (uint64_t)ns);
    }
}

// With the guest's preemption-disable count set, the owner keeps its core at the checkpoint and
// is told so through the pending flag; SynchronizePreemptionState then hands the core over.
TEST(KernCores, PreemptionDisableWaitsForSynchronize) {
    int pending = -1, asked = -1;
    std::vector<int> order = preempt_disable_scenario(&pending, &asked);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(pending, 1);
    EXPECT_EQ(order, (std::vector<int>{PD_OWNER_START, PD_OWNER_HELD, PD_WAITER_RUN, PD_OWNER_BACK}));
}

// A host call that may block gives the core up: a thread waiting for that core runs meanwhile,
// and the caller waits for a core afterwards.
TEST(KernCores, CoreAwayLetsAnotherThreadRun) {
    enum { B_RUN = 1, A_BACK };
    EventLog log;
    Worker a, b;
    std::atomic<int> away_first{-1}, away_again{-1};
    a.body = [&](Cpu*, Worker* self) {
        self->running = 1;
        while (!self->go) std::this_thread::yield();
        int away = kern_core_away();
        away_first = away;
        away_again = kern_core_away();  // holds no core now
        while (!log.has(B_RUN)) std::this_thread::yield();
        kern_core_back(&away);
        EXPECT_EQ(away, 0);
        log.add(A_BACK);
    };
    b.body = [&](Cpu*, Worker*) { log.add(B_RUN); };
    EXPECT_EQ(kern_core_away(), 0) << "a host thread has no core";
    on_main([&](Cpu* c) {
        create_started(c, &a, 44, 3);
        EXPECT_TRUE(wait_until([&] { return a.running.load() != 0; }));
        create_started(c, &b, 44, 3);
        EXPECT_TRUE(wait_until([&] { return state(b.handle) == S_CORE; }));
        a.go = 1;
        EXPECT_TRUE(wait_until([&] { return log.n == 2; }));
        finish(c, {&a, &b});
    });
    EXPECT_EQ(away_first, 1);
    EXPECT_EQ(away_again, 0);
    EXPECT_EQ(log.list(), (std::vector<int>{B_RUN, A_BACK}));
}

// SetThreadCoreMask on the caller moves it when its core is no longer allowed.
TEST(KernCores, CoreMaskChangeMovesTheCaller) {
    Worker t;
    std::atomic<int> before{-1}, after{-1};
    t.body = [&](Cpu* tc, Worker*) {
        before = cur_core(tc);
        EXPECT_EQ(svc(tc, SVC_SET_MASK, {KERN_CUR_THREAD, 4, 1u << 4}), 0u);
        after = cur_core(tc);
    };
    on_main([&](Cpu* c) {
        create_started(c, &t, 44, -2);
        finish(c, {&t});
    });
    EXPECT_NE(before, 4);
    EXPECT_EQ(after, 4);
}

// A thread queued for its one busy core, whose mask another thread widens, takes a free core at
// once: the busy owner never gives its core up in this scenario.
TEST(KernCores, CoreMaskChangeOfAWaiterFindsAFreeCore) {
    on_main([](Cpu* c) {
        MainPrio hold(c, 28);
        Worker busy, waiter;
        busy.body = hold_core;
        create_started(c, &busy, 44, 3);
        EXPECT_TRUE(wait_until([&] { return busy.running.load() != 0; }));
        waiter.body = [](Cpu* wc, Worker* self) {
            self->core = cur_core(wc);
            self->running = 1;
        };
        create_started(c, &waiter, 59, 3);
        EXPECT_TRUE(wait_until([&] { return state(waiter.handle) == S_CORE; }));
        EXPECT_EQ(svc(c, SVC_SET_MASK, {waiter.handle, 5, 0x30}), 0u);
        EXPECT_TRUE(guest_wait([&] { return waiter.running.load() != 0; })) << "the waiter never left the queue";
        EXPECT_EQ(waiter.core, 5);
        EXPECT_EQ(busy.core, 3);
        EXPECT_FALSE(busy.moved);
        finish(c, {&busy, &waiter});
    });
}

TEST(KernThreads, CreateThreadChecksItsArguments) {
    struct Case {
        int prio, core;
        bool no_entry, no_stack;
        uint32_t result;
        int ideal;
        uint64_t mask;
    };
    const Case cases[] = {
        {27, -2, false, false, KERN_ERR_STATE, 0, 0},   {60, -2, false, false, KERN_ERR_STATE, 0, 0},
        {44, 6, false, false, KERN_ERR_STATE, 0, 0},    {44, -4, false, false, KERN_ERR_STATE, 0, 0},
        {44, -2, true, false, KERN_ERR_STATE, 0, 0},    {44, -2, false, true, KERN_ERR_STATE, 0, 0},
        {28, -2, false, false, 0, 0, 0x3F},             {59, -3, false, false, 0, 0, 0x3F},
        {44, -1, false, false, 0, 0, 0x3F},             {44, 5, false, false, 0, 5, 0x20},
        {44, 0, false, false, 0, 0, 0x1},
    };
    on_main([&](Cpu* c) {
        for (const Case& k : cases) {
            SCOPED_TRACE(testing::Message() << "prio " << k.prio << " core " << k.core << " entry " << !k.no_entry
                                            << " stack " << !k.no_stack);
            Worker w;
            uint64_t before = kern_threads_created();
            uint64_t r = svc(c, SVC_CREATE, {0, k.no_entry ? 0 : WORKER, (uint64_t)(uintptr_t)&w,
                                             k.no_stack ? 0 : (uint64_t)(uintptr_t)(w.stack + sizeof w.stack),
                                             (uint64_t)(uint32_t)k.prio, (uint64_t)(uint32_t)k.core});
            EXPECT_EQ(r, k.result);
            if (r) {
                EXPECT_EQ(kern_threads_created(), before) << "no thread for a refusal";
                continue;
            }
            w.handle = (uint32_t)c->x[1];
            EXPECT_GE(w.handle, 0x1001u);
            EXPECT_LE(w.handle, 0x1FFFu);
            EXPECT_EQ(kern_threads_created(), before + 1);
            EXPECT_EQ(svc(c, SVC_GET_MASK, {0, 0, w.handle}), 0u);
            EXPECT_EQ((int)c->x[1], k.ideal);
            EXPECT_EQ(c->x[2], k.mask);
            EXPECT_EQ(svc(c, SVC_GET_PRIO, {0, w.handle}), 0u);
            EXPECT_EQ((int)c->x[1], k.prio);
            EXPECT_EQ(state(w.handle), S_OFF) << "not started";
            start(c, &w);
            finish(c, {&w});
        }
    });
}

TEST(KernThreads, PriorityAndMaskCalls) {
    on_main([](Cpu* c) {
        Worker w;
        create(c, &w, 44, -2);
        // SetThreadPriority: only 28..59; GetThreadPriority reads it back.
        for (int p : {27, 60, -1}) EXPECT_EQ(svc(c, SVC_SET_PRIO, {w.handle, (uint64_t)(uint32_t)p}), KERN_ERR_STATE) << p;
        EXPECT_EQ(svc(c, SVC_SET_PRIO, {w.handle, 59}), 0u);
        svc(c, SVC_GET_PRIO, {0, w.handle});
        EXPECT_EQ(c->x[1], 59u);

        // SetThreadCoreMask: a core sets the ideal core, -1 ideal core 0, other negatives leave
        // it; a zero mask leaves the mask.
        struct Case {
            int core;
            uint64_t mask;
            int ideal;
            uint64_t want_mask;
        };
        const Case cases[] = {{3, 0x3F, 3, 0x3F}, {-2, 0, 3, 0x3F}, {-1, 0x0C, 0, 0x0C}, {5, 0, 5, 0x0C}, {-3, 0x21, 5, 0x21}};
        for (const Case& k : cases) {
            EXPECT_EQ(svc(c, SVC_SET_MASK, {w.handle, (uint64_t)(uint32_t)k.core, k.mask}), 0u);
            svc(c, SVC_GET_MASK, {0, 0, w.handle});
            EXPECT_EQ((int)c->x[1], k.ideal) << k.core << " " << k.mask;
            EXPECT_EQ(c->x[2], k.want_mask) << k.core << " " << k.mask;
        }
        start(c, &w);
        finish(c, {&w});
    });
}

TEST(KernThreads, InvalidHandlesAreRefused) {
    on_main([](Cpu* c) {
        struct Call {
            uint32_t imm;
            int reg;  // where the handle goes
        };
        const Call calls[] = {{SVC_START, 0}, {SVC_GET_PRIO, 1}, {SVC_SET_PRIO, 0}, {SVC_GET_MASK, 2},
                              {SVC_SET_MASK, 0}, {SVC_THREAD_ID, 1}, {SVC_CLOSE, 0}};
        for (uint32_t h : {0u, 0x1FFFu, 0x2000u, 0xFFFF8001u, 0x1000u}) {
            for (const Call& k : calls) {
                c->x[0] = c->x[1] = c->x[2] = 0;
                c->x[k.reg] = h;
                if (k.imm == SVC_SET_PRIO) c->x[1] = 44;
                if (k.imm == SVC_SET_MASK) c->x[1] = 0, c->x[2] = 1;
                rt_svc(c, k.imm, WORKER);
                EXPECT_EQ(c->x[0], KERN_ERR_HANDLE) << "svc " << k.imm << " handle " << h;
            }
        }
        EXPECT_EQ(kern_thread_state(0x1FFF), -1);
    });
}

// The record lives until the thread has exited and its handle is closed, in either order.
TEST(KernThreads, RecordLivesUntilExitAndClose) {
    on_main([](Cpu* c) {
        // Closed first: the record stays while the thread runs.
        Worker a;
        a.body = [](Cpu*, Worker* self) {
            self->running = 1;
            while (!self->go) std::this_thread::yield();
        };
        create_started(c, &a, 44, -2);
        EXPECT_TRUE(wait_until([&] { return a.running.load() != 0; }));
        EXPECT_EQ(svc(c, SVC_CLOSE, {a.handle}), 0u);
        EXPECT_EQ(kern_threads_created(), 2u);
        EXPECT_EQ(state(a.handle), -1) << "the handle is gone";
        a.go = 1;
        EXPECT_TRUE(guest_wait([] { return kern_threads_created() == 1; }));

        // Exited first (from deep inside its translated code): the record stays until the close.
        Worker b;
        b.body = [](Cpu* bc, Worker* self) {
            self->running = 1;
            std::function<void(int)> dive = [&](int depth) {
                if (depth == 0) svc(bc, SVC_EXIT);
                dive(depth - 1);
                ADD_FAILURE() << "returned past ExitThread";
            };
            dive(40);
        };
        create_started(c, &b, 44, -2);
        EXPECT_TRUE(guest_wait([&] { return b.running && state(b.handle) == S_OFF; }));
        EXPECT_EQ(kern_threads_created(), 2u);
        EXPECT_EQ(svc(c, SVC_CLOSE, {b.handle}), 0u);
        EXPECT_EQ(kern_threads_created(), 1u);
        EXPECT_EQ(svc(c, SVC_CLOSE, {b.handle}), KERN_ERR_HANDLE);
    });
}

// Host threads of this process.
size_t host_threads() {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.is_directory() ? 1 : 0;
    return n;
}

// A thread closed before it was ever started can never run: its host thread ends and its record
// goes, so GetInfo's free thread count and the statistics no longer count it; a start after the
// close finds no thread.
TEST(KernThreads, ClosingAnUnstartedThreadEndsIt) {
    on_main([](Cpu* c) {
        const size_t hosts = host_threads();
        Worker w[8];
        for (Worker& x : w) ASSERT_NE(create(c, &x, 44, -2), 0u);
        EXPECT_EQ(kern_threads_created(), 9u);
        EXPECT_EQ(svc(c, 0x29, {0, 24, 0, 0}), 0u);
        EXPECT_EQ(c->x[1], 87u);
        EXPECT_GE(host_threads(), hosts + 8);
        for (Worker& x : w) EXPECT_EQ(svc(c, SVC_CLOSE, {x.handle}), 0u);
        EXPECT_TRUE(guest_wait([] { return kern_threads_created() == 1; })) << "records of unstarted threads stay";
        EXPECT_EQ(rt_stats().threads, 1u);
        EXPECT_EQ(svc(c, 0x29, {0, 24, 0, 0}), 0u);
        EXPECT_EQ(c->x[1], 95u);
        EXPECT_TRUE(guest_wait([&] { return host_threads() <= hosts; })) << "host threads stay blocked";
        EXPECT_EQ(svc(c, SVC_START, {w[0].handle}), KERN_ERR_HANDLE);
        for (Worker& x : w) EXPECT_EQ(x.cpu.load(), nullptr) << "a closed thread ran";
    });
}

// GetThreadId, GetThreadPriority and GetCurrentProcessorNumber about the calling thread answer
// from its own record: they complete while another thread holds the kernel lock, and still see
// changes other threads make. About another thread they answer as before.
TEST(KernThreads, QuestionsAboutItselfNeedNoLock) {
    struct Ask {
        uint32_t imm;
        int reg;  // where the handle goes
    };
    static const Ask asks[] = {{SVC_THREAD_ID, 1}, {SVC_GET_PRIO, 1}, {SVC_CORE, -1}};
    static std::atomic<int> phase{0};  // 1: the lock is held; 2: the worker's calls returned
    static std::atomic<Worker*> asker{nullptr};
    phase = 0;
    asker = nullptr;
    Worker w;
    std::atomic<uint64_t> answers[3][3];
    w.body = [&](Cpu* wc, Worker* self) {
        asker = self;
        while (phase.load() != 1) std::this_thread::yield();
        const uint32_t hs[2] = {KERN_CUR_THREAD, self->handle};
        for (int i = 0; i < 2; i++) {
            for (int k = 0; k < 3; k++) {
                if (asks[k].reg >= 0) wc->x[asks[k].reg] = hs[i];
                const uint64_t r = svc(wc, asks[k].imm);
                answers[i][k] = asks[k].reg < 0 ? r : r == 0 ? wc->x[asks[k].reg] : ~0ull;
            }
        }
        phase = 2;
        // A change by another thread is seen at the next call.
        while (!self->go) std::this_thread::yield();
        wc->x[1] = KERN_CUR_THREAD;
        svc(wc, SVC_GET_PRIO);
        answers[2][1] = wc->x[1];
        answers[2][2] = svc(wc, SVC_CORE);
    };
    on_main([&](Cpu* c) {
        KernSeams seams{};
        seams.cv_released = [](uint64_t, uint64_t) {
            // Runs with the kernel lock held, until the worker's calls returned (or 10 s).
            phase = 1;
            const uint64_t end = plat_now_ns() + 10000000000ull;
            while (phase.load() != 2 && plat_now_ns() < end) std::this_thread::yield();
        };
        kern_seams(&seams);
        create_started(c, &w, 50, 4);
        // It must run before the lock is taken: a thread takes the lock on its way in.
        EXPECT_TRUE(guest_wait([] { return asker.load() != nullptr; }));
        // WaitProcessWideKeyAtomic with a zero timeout: the hook, then an immediate time-out.
        std::atomic<uint32_t> m{c->thread->handle}, key{0};
        EXPECT_EQ(svc(c, 0x1C, {(uint64_t)(uintptr_t)&m, (uint64_t)(uintptr_t)&key, c->thread->handle, 0}), KERN_ERR_TIMEOUT);
        kern_seams(nullptr);
        EXPECT_EQ(phase.load(), 2) << "the calls waited for the kernel lock";
        EXPECT_TRUE(guest_wait([] { return phase.load() == 2; }));
        const uint64_t id = w.cpu.load()->thread->id;
        for (int i = 0; i < 2; i++) {
            EXPECT_EQ(answers[i][0].load(), id) << i;
            EXPECT_EQ(answers[i][1].load(), 50u) << i;
            EXPECT_EQ(answers[i][2].load(), 4u) << i;
        }
        // Another thread's questions take the usual way.
        EXPECT_EQ(svc(c, SVC_GET_PRIO, {0, w.handle}), 0u);
        EXPECT_EQ(c->x[1], 50u);
        EXPECT_EQ(svc(c, SVC_THREAD_ID, {0, w.handle}), 0u);
        EXPECT_EQ(c->x[1], id);
        EXPECT_EQ(svc(c, SVC_SET_PRIO, {w.handle, 33}), 0u);
        EXPECT_EQ(svc(c, SVC_SET_MASK, {w.handle, 5, 1u << 4}), 0u) << "ideal core 5, still only core 4";
        w.go = 1;
        finish(c, {&w});
        EXPECT_EQ(answers[2][1].load(), 33u);
        EXPECT_EQ(answers[2][2].load(), 4u) << "the core it holds, not the ideal one";
    });
}

// Handles take the lowest free slot; the main thread took the first.
TEST(KernThreads, HandlesReuseTheLowestSlot) {
    on_main([](Cpu* c) {
        EXPECT_EQ(c->thread->handle, 0x1001u);
        Worker a, b, d;
        uint32_t ha = create(c, &a, 44, -2), hb = create(c, &b, 44, -2);
        EXPECT_EQ(hb, ha + 1);
        EXPECT_NE(kern_handle_get(ha, O_THREAD), nullptr);
        start(c, &a);
        start(c, &b);
        EXPECT_EQ(svc(c, SVC_CLOSE, {ha}), 0u);
        EXPECT_EQ(kern_handle_get(ha, O_THREAD), nullptr);
        EXPECT_EQ(create(c, &d, 44, -2), ha);
        EXPECT_NE(kern_handle_get(ha, O_THREAD), nullptr);
        EXPECT_EQ(kern_handle_get(ha, O_SESSION), nullptr);
        EXPECT_EQ(kern_handle_get(KERN_CUR_THREAD, O_THREAD), (void*)c->thread);
        start(c, &d);
        finish(c, {&b, &d});
    });
}

// kern_settle_started gives the caller's core up until started threads have reached guest code,
// and gives up waiting for one that cannot after the time allowed.
TEST(KernCores, SettleLetsStartedThreadsEnter) {
    on_main([](Cpu* c) {
        ASSERT_EQ(cur_core(c), 0);
        Worker t;
        t.body = [](Cpu*, Worker* self) { self->running = 1; };
        create_started(c, &t, 44, 0);  // needs the main thread's core
        kern_settle_started(60000000000ull);
        EXPECT_TRUE(t.running) << "entered before the settle returned";
        EXPECT_GE(cur_core(c), 0);
        finish(c, {&t});

        // A thread that cannot get its core holds the settle up only for the time given.
        Worker spin, late;
        spin.body = hold_core;
        create_started(c, &spin, 28, 3);
        EXPECT_TRUE(wait_until([&] { return spin.running.load() != 0; }));
        late.body = [](Cpu*, Worker* self) { self->running = 1; };
        create_started(c, &late, 44, 3);
        uint64_t t0 = plat_now_ns();
        kern_settle_started(20000000);
        EXPECT_GE(plat_now_ns() - t0, 20000000u);
        EXPECT_FALSE(late.running);
        finish(c, {&spin, &late});
        EXPECT_TRUE(late.running);
    });
}

TEST(KernCores, NoFreeCoresNoteWithTheGateOn) {
    on_main([](Cpu*) {});
    testing::internal::CaptureStderr();
    kern_free_cores_note();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(KernThreadsDeathTest, EntryThatReturnsIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(on_main([](Cpu* c) {
                    static Worker w;
                    EXPECT_EQ(svc(c, SVC_CREATE, {0, RETURNS, 0, (uint64_t)(uintptr_t)(w.stack + sizeof w.stack), 44,
                                                  (uint64_t)(uint32_t)-2}),
                              0u);
                    svc(c, SVC_START, {c->x[1]});
                    guest_wait([] { return false; });
                }),
                testing::ExitedWithCode(70),
                "guest thread 0x1[0-9a-f]+: entry .*3000000200.* returned \\(Horizon threads end with ExitThread\\)");
}

// A host thread made the main thread by kern_main_thread alone has nowhere to end to.
TEST(KernThreadsDeathTest, ExitThreadNeedsAnExitPoint) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            game_host_load();
            mem_init();
            Cpu* c = nullptr;
            kern_main_thread(&c);
            svc(c, SVC_EXIT);
        },
        testing::ExitedWithCode(70), "kernel: ExitThread on thread 0x1001, which has no exit point");
}

TEST(KernThreadsDeathTest, ThreadCallsNeedAGuestThread) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    alignas(64) static Cpu cpu{};
    EXPECT_EXIT(rt_svc(&cpu, SVC_SLEEP, 0), testing::ExitedWithCode(70),
                "kernel: svc 0xb on a host thread \\(no guest thread\\)");
}

}  // namespace

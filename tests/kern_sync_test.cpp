// Kernel events, handles, mutex and condition-variable arbitration, address waits, the session a
// request holds, and the host side of events and system events. Guest threads run as in the
// scheduling tests; every check asserts results and order, never timing.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/ipc.h"
#include "ipc_client.h"
#include "kern_util.h"
#include "base/log.h"

using namespace kt;

namespace {

enum : uint32_t {
    SVC_SIGNAL = 0x11,
    SVC_CLEAR = 0x12,
    SVC_RESET = 0x17,
    SVC_WAIT = 0x18,
    SVC_CANCEL = 0x19,
    SVC_LOCK = 0x1A,
    SVC_UNLOCK = 0x1B,
    SVC_WAIT_KEY = 0x1C,
    SVC_SIGNAL_KEY = 0x1D,
    SVC_WAIT_ADDR = 0x34,
    SVC_SIGNAL_ADDR = 0x35,
    SVC_CREATE_EVENT = 0x45,
};
constexpr uint32_t BIT = KERN_MUTEX_WAITERS;
constexpr uint64_t FOREVER = ~0ull;  // a negative timeout

struct Ev {
    uint32_t w, r;
};

Ev create_event(Cpu* c) {
    EXPECT_EQ(svc(c, SVC_CREATE_EVENT), 0u);
    return {(uint32_t)c->x[1], (uint32_t)c->x[2]};
}

void close_all(Cpu* c, std::initializer_list<uint32_t> hs) {
    for (uint32_t h : hs) EXPECT_EQ(svc(c, SVC_CLOSE, {h}), 0u) << std::hex << h;
}

uint64_t addr(const std::atomic<uint32_t>* w) { return (uint64_t)(uintptr_t)w; }

uint32_t tag(Cpu* c) { return c->thread->handle; }

// The guest SDK's mutex: the fast path in guest memory, the kernel only when contended.
void guest_lock(Cpu* c, std::atomic<uint32_t>* m) {
    const uint32_t me = tag(c);
    for (;;) {
        uint32_t cur = m->load();
        if (cur == 0) {
            if (m->compare_exchange_strong(cur, me)) return;
            continue;
        }
        if (!(cur & BIT) && !m->compare_exchange_strong(cur, cur | BIT)) continue;
        svc(c, SVC_LOCK, {cur & ~BIT, addr(m), me});
        if ((m->load() & ~BIT) == me) return;
    }
}

void guest_unlock(Cpu* c, std::atomic<uint32_t>* m) {
    uint32_t cur = tag(c);
    if (!m->compare_exchange_strong(cur, 0)) svc(c, SVC_UNLOCK, {addr(m)});
}

// Signal, Clear and ResetSignal on every kind of handle; CloseHandle of each kind last.
TEST(KernEvents, CallsByHandleKind) {
    on_main([](Cpu* c) {
        Ev e = create_event(c);
        EXPECT_EQ(e.r, e.w + 1) << "the writable handle first, the readable one in the next slot";
        Worker t;
        create(c, &t, 44, -2);
        struct Case {
            const char* what;
            uint32_t h;
            uint32_t signal, clear, reset;
        };
        const Case cases[] = {
            {"writable", e.w, 0, 0, KERN_ERR_HANDLE},
            {"readable", e.r, KERN_ERR_HANDLE, 0, KERN_ERR_STATE},
            {"thread", t.handle, KERN_ERR_HANDLE, KERN_ERR_HANDLE, KERN_ERR_STATE},
            {"pseudo-handle", KERN_CUR_THREAD, KERN_ERR_HANDLE, KERN_ERR_HANDLE, KERN_ERR_STATE},
            {"zero", 0, KERN_ERR_HANDLE, KERN_ERR_HANDLE, KERN_ERR_HANDLE},
            {"empty slot", 0x1FFF, KERN_ERR_HANDLE, KERN_ERR_HANDLE, KERN_ERR_HANDLE},
        };
        for (const Case& k : cases) {
            SCOPED_TRACE(k.what);
            testing::internal::CaptureStderr();
            EXPECT_EQ(svc(c, SVC_SIGNAL, {k.h}), k.signal);
            EXPECT_EQ(svc(c, SVC_CLEAR, {k.h}), k.clear);
            EXPECT_EQ(svc(c, SVC_RESET, {k.h}), k.reset);
            std::string err = testing::internal::GetCapturedStderr();
            char line[80];
            snprintf(line, sizeof line, "kernel: event svc 0x11: invalid handle %#x\n", k.h);
            EXPECT_EQ(err.find(line) != std::string::npos, k.signal != 0) << err;
        }

        // ResetSignal clears a signalled event once; ClearEvent on either handle clears it too.
        uint32_t hs[1] = {e.r};
        auto poll = [&] { return svc(c, SVC_WAIT, {0, (uint64_t)(uintptr_t)hs, 1, 0}); };
        EXPECT_EQ(svc(c, SVC_SIGNAL, {e.w}), 0u);
        EXPECT_EQ(poll(), 0u);
        EXPECT_EQ(poll(), 0u) << "a wait does not clear the event";
        EXPECT_EQ(svc(c, SVC_RESET, {e.r}), 0u);
        EXPECT_EQ(svc(c, SVC_RESET, {e.r}), KERN_ERR_STATE);
        EXPECT_EQ(poll(), KERN_ERR_TIMEOUT);
        for (uint32_t h : {e.w, e.r}) {
            svc(c, SVC_SIGNAL, {e.w});
            EXPECT_EQ(svc(c, SVC_CLEAR, {h}), 0u);
            EXPECT_EQ(poll(), KERN_ERR_TIMEOUT) << std::hex << h;
        }
        start(c, &t);
        finish(c, {&t});
        close_all(c, {e.w, e.r});
        EXPECT_EQ(svc(c, SVC_CLOSE, {KERN_CUR_THREAD}), KERN_ERR_HANDLE);
    });
}

// One event behind two handles: it lives until both are closed, and closed slots are the first
// to be handed out again.
TEST(KernEvents, EventLivesUntilBothHandlesClose) {
    on_main([](Cpu* c) {
        Ev e = create_event(c);
        uint32_t hs[1] = {e.r};
        EXPECT_EQ(svc(c, SVC_CLOSE, {e.w}), 0u);
        EXPECT_EQ(svc(c, SVC_SIGNAL, {e.w}), KERN_ERR_HANDLE);
        EXPECT_EQ(svc(c, SVC_WAIT, {0, (uint64_t)(uintptr_t)hs, 1, 0}), KERN_ERR_TIMEOUT) << "the readable one works";
        EXPECT_EQ(svc(c, SVC_CLEAR, {e.r}), 0u);
        EXPECT_EQ(svc(c, SVC_CLOSE, {e.r}), 0u);
        EXPECT_EQ(svc(c, SVC_CLOSE, {e.r}), KERN_ERR_HANDLE);

        // The host's own events: a writable handle, then readable ones on the same event.
        const uint32_t hw = kern_event_new();
        EXPECT_EQ(hw, e.w) << "the lowest free slot";
        const uint32_t r1 = kern_event_readable(hw), r2 = kern_event_readable(hw);
        EXPECT_EQ(r1, e.r);
        kern_handle_close(hw);
        kern_handle_close(r1);
        hs[0] = r2;
        EXPECT_EQ(svc(c, SVC_WAIT, {0, (uint64_t)(uintptr_t)hs, 1, 0}), KERN_ERR_TIMEOUT);
        kern_handle_close(r2);
        Ev again = create_event(c);
        EXPECT_EQ(again.w, e.w);
        EXPECT_EQ(again.r, e.r);
        close_all(c, {again.w, again.r});
    });
}

// Two guest threads wait on one event; a host thread signals it and both wake.
TEST(KernEvents, HostSignalWakesEveryWaiter) {
    const uint32_t hw = kern_event_new();
    const uint32_t hr = kern_event_readable(hw);
    struct Got {
        std::atomic<uint64_t> r{~0ull}, index{~0ull};
    } got[2];
    Worker w[2];
    for (int i = 0; i < 2; i++) {
        w[i].body = [&, i](Cpu* c, Worker*) {
            uint32_t hs[2] = {KERN_CUR_THREAD, hr};
            got[i].r = svc(c, SVC_WAIT, {0, (uint64_t)(uintptr_t)hs, 2, FOREVER});
            got[i].index = c->x[1];
        };
    }
    on_main([&](Cpu* c) {
        create_started(c, &w[0], 44, 1);
        create_started(c, &w[1], 30, 2);
        EXPECT_TRUE(wait_until([&] { return state(w[0].handle) == S_SYNC && state(w[1].handle) == S_SYNC; }));
        EXPECT_EQ(got[0].r.load(), ~0ull);
        std::thread host([&] { kern_event_signal(hw); });
        host.join();
        EXPECT_TRUE(guest_wait([&] { return got[0].r != ~0ull && got[1].r != ~0ull; }));
        finish(c, {&w[0], &w[1]});
    });
    for (const Got& g : got) {
        EXPECT_EQ(g.r.load(), 0u);
        EXPECT_EQ(g.index.load(), 1u);
    }
    kern_handle_close(hw);
    kern_handle_close(hr);
}

// CancelSynchronization wakes a thread blocked in WaitSynchronization with 0xEC01. A thread
// blocked in another kind of wait keeps waiting; the flag waits for its next WaitSynchronization.
TEST(KernWait, CancelEndsOnlyWaitSynchronization) {
    std::atomic<uint32_t> word{0};
    std::atomic<uint64_t> sync_r{~0ull}, addr_r{~0ull}, later_r{~0ull}, after_r{~0ull};
    Ev e{};
    Worker a, b;
    a.body = [&](Cpu* c, Worker*) {
        uint32_t hs[1] = {e.r};
        sync_r = svc(c, SVC_WAIT, {0, (uint64_t)(uintptr_t)hs, 1, FOREVER});
        after_r = svc(c, SVC_WAIT, {0, (uint64_t)(uintptr_t)hs, 1, 1000000});
    };
    b.body = [&](Cpu* c, Worker*) {
        addr_r = svc(c, SVC_WAIT_ADDR, {addr(&word), 2, 0, FOREVER});
        uint32_t hs[1] = {e.r};
        later_r = svc(c, SVC_WAIT, {0, (uint64_t)(uintptr_t)hs, 1, FOREVER});
    };
    on_main([&](Cpu* c) {
        e = create_event(c);
        create_started(c, &a, 44, 1);
        create_started(c, &b, 44, 2);
        EXPECT_TRUE(wait_until([&] { return state(a.handle) == S_SYNC && state(b.handle) == S_ADDR; }));
        EXPECT_EQ(svc(c, SVC_CANCEL, {a.handle}), 0u);
        EXPECT_EQ(svc(c, SVC_CANCEL, {b.handle}), 0u);
        EXPECT_TRUE(guest_wait([&] { return after_r != ~0ull; }));
        EXPECT_EQ(state(b.handle), S_ADDR) << "an address wait is not cancelled";
        EXPECT_EQ(svc(c, SVC_SIGNAL_ADDR, {addr(&word), 0, 0, 0}), 0u);
        EXPECT_TRUE(guest_wait([&] { return later_r != ~0ull; }));
        testing::internal::CaptureStderr();
        EXPECT_EQ(svc(c, SVC_CANCEL, {0x1FFF}), KERN_ERR_HANDLE);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "[host] kernel: invalid handle 0x1fff (want kind 1)\n");
        finish(c, {&a, &b});
        close_all(c, {e.w, e.r});
    });
    EXPECT_EQ(sync_r.load(), KERN_ERR_CANCELLED);
    EXPECT_EQ(after_r.load(), KERN_ERR_TIMEOUT) << "the flag was used up";
    EXPECT_EQ(addr_r.load(), 0u);
    EXPECT_EQ(later_r.load(), KERN_ERR_CANCELLED) << "the flag stayed for the next wait";
}

// ArbitrateLock blocks only while the word still says "owner, with waiters".
TEST(KernArbitration, LockReturnsAtOnceWhenTheWordChanged) {
    on_main([](Cpu* c) {
        std::atomic<uint32_t> m{0};
        const uint32_t owner = 0x1abc;
        for (uint32_t word : {0u, owner, 0x1abdu | BIT}) {
            m = word;
            EXPECT_EQ(svc(c, SVC_LOCK, {owner, addr(&m), tag(c)}), 0u) << std::hex << word;
            EXPECT_EQ(m.load(), word) << "the kernel leaves the word alone";
        }
    });
}

// Waiters of priorities 44 and 30 on a mutex the main thread holds: the unlock gives it to the
// 30 with the waiters bit still set, whose unlock gives it to the 44 without the bit; the last
// unlock frees it.
TEST(KernArbitration, UnlockHandsOverByPriority) {
    std::atomic<uint32_t> m{0};
    EventLog log;
    struct Saw {
        std::atomic<uint32_t> word{0};
    } saw[2];
    Worker w[2];
    const int prios[2] = {44, 30};
    for (int i = 0; i < 2; i++) {
        w[i].body = [&, i](Cpu* c, Worker*) {
            guest_lock(c, &m);
            log.add(prios[i]);
            saw[i].word = m.load();
            guest_unlock(c, &m);
        };
    }
    on_main([&](Cpu* c) {
        guest_lock(c, &m);
        create_started(c, &w[0], 44, 1);
        EXPECT_TRUE(wait_until([&] { return state(w[0].handle) == S_LOCK; }));
        create_started(c, &w[1], 30, 2);
        EXPECT_TRUE(wait_until([&] { return state(w[1].handle) == S_LOCK; }));
        EXPECT_EQ(m.load(), tag(c) | BIT);
        guest_unlock(c, &m);
        EXPECT_TRUE(guest_wait([&] { return log.n == 2; }));
        finish(c, {&w[0], &w[1]});
    });
    EXPECT_EQ(log.list(), (std::vector<int>{30, 44}));
    EXPECT_EQ(saw[1].word.load(), w[1].handle | BIT) << "the 44 still waits";
    EXPECT_EQ(saw[0].word.load(), w[0].handle) << "nobody waits";
    EXPECT_EQ(m.load(), 0u);
}

// Priority inheritance across cores: the owner (59, core 2) of a mutex has given core 2 to a
// busy 44; a 30 on core 1 then blocks on the mutex. The owner now counts as 30, so the 44 is asked
// to give way, the owner runs and unlocks, and the 30 gets the mutex while the 44 is still busy.
TEST(KernArbitration, NewWaiterMakesTheOwnersCoreGiveWay) {
    std::atomic<uint32_t> m{0};
    std::atomic<uint32_t> got{0};
    Worker owner, busy, waiter;
    owner.body = [&](Cpu* c, Worker* self) {
        guest_lock(c, &m);
        self->running = 1;
        while (!self->go) {
            cur_core(c);
            std::this_thread::yield();
        }
        guest_unlock(c, &m);
    };
    busy.body = hold_core;
    waiter.body = [&](Cpu* c, Worker* self) {
        guest_lock(c, &m);
        got = m.load();
        guest_unlock(c, &m);
        self->running = 1;
    };
    on_main([&](Cpu* c) {
        create_started(c, &owner, 59, 2);
        EXPECT_TRUE(wait_until([&] { return owner.running.load() != 0; }));
        create_started(c, &busy, 44, 2);
        EXPECT_TRUE(wait_until([&] { return busy.running.load() != 0 && state(owner.handle) == S_CORE; }));
        create_started(c, &waiter, 30, 1);
        EXPECT_TRUE(wait_until([&] { return state(waiter.handle) == S_LOCK; }));
        owner.go = 1;  // seen once the owner runs again
        EXPECT_TRUE(guest_wait([&] { return waiter.running.load() != 0; })) << "the owner never got a core back";
        EXPECT_FALSE(busy.go.load());
        finish(c, {&owner, &busy, &waiter});
    });
    EXPECT_EQ(got.load(), waiter.handle);
    EXPECT_EQ(m.load(), 0u);
}

// Inheritance follows the mutex: the owner O (59, core 2) lends the 30 and 31 waiting for its
// mutex their priority while it holds it, so a 44 queued for core 2 is not let in; once O hands
// the mutex over, the 31 still waiting lends its priority to the new owner, not to O, and O's
// yield lets the 44 run first.
TEST(KernArbitration, InheritanceEndsWithTheHandOver) {
    enum { X_RAN = 1, O_AFTER, H_LOCKED };
    std::atomic<uint32_t> m{0};
    EventLog log;
    Worker o, h1, h2, x;
    o.body = [&](Cpu* c, Worker* self) {
        guest_lock(c, &m);
        self->running = 1;
        while (!self->go) std::this_thread::yield();
        guest_unlock(c, &m);
        svc(c, SVC_SLEEP, {0});
        log.add(O_AFTER);
    };
    for (Worker* h : {&h1, &h2}) {
        h->body = [&](Cpu* c, Worker*) {
            guest_lock(c, &m);
            log.add(H_LOCKED);
            guest_unlock(c, &m);
        };
    }
    x.body = [&](Cpu*, Worker*) { log.add(X_RAN); };
    on_main([&](Cpu* c) {
        create_started(c, &o, 59, 2);
        EXPECT_TRUE(wait_until([&] { return o.running.load() != 0; }));
        create_started(c, &h1, 30, 1);
        EXPECT_TRUE(wait_until([&] { return state(h1.handle) == S_LOCK; }));
        create_started(c, &h2, 31, 3);
        EXPECT_TRUE(wait_until([&] { return state(h2.handle) == S_LOCK; }));
        create_started(c, &x, 44, 2);
        EXPECT_TRUE(wait_until([&] { return state(x.handle) == S_CORE; }));
        EXPECT_EQ(o.cpu.load()->thread->preempt, 0) << "the owner counts as 30";
        o.go = 1;
        EXPECT_TRUE(guest_wait([&] { return log.has(O_AFTER) && log.has(X_RAN); }));
        finish(c, {&o, &h1, &h2, &x});
    });
    std::vector<int> order;
    for (int e : log.list())
        if (e != H_LOCKED) order.push_back(e);
    EXPECT_EQ(order, (std::vector<int>{X_RAN, O_AFTER}));
    EXPECT_EQ(m.load(), 0u);
}

// A condition-variable waiter (30, core 1) signalled while its mutex is taken becomes a waiter of
// that mutex and lends the owner (59, queued behind a busy 44 on core 2) its priority: the 44 is
// asked to give way, and the owner unlocks while the 44 is still busy.
TEST(KernCondvar, SignalledWaiterLendsTheOwnerItsPriority) {
    std::atomic<uint32_t> m{0}, key{0};
    std::atomic<uint32_t> got{0};
    Worker owner, busy, waiter;
    waiter.body = [&](Cpu* c, Worker* self) {
        guest_lock(c, &m);
        self->running = 1;
        svc(c, SVC_WAIT_KEY, {addr(&m), addr(&key), tag(c), FOREVER});
        got = m.load();
        guest_unlock(c, &m);
        self->go = 1;
    };
    owner.body = [&](Cpu* c, Worker* self) {
        guest_lock(c, &m);
        self->running = 1;
        while (!self->go) {
            cur_core(c);
            std::this_thread::yield();
        }
        guest_unlock(c, &m);
    };
    busy.body = hold_core;
    on_main([&](Cpu* c) {
        create_started(c, &waiter, 30, 1);
        EXPECT_TRUE(wait_until([&] { return state(waiter.handle) == S_CV; }));
        create_started(c, &owner, 59, 2);
        EXPECT_TRUE(wait_until([&] { return owner.running.load() != 0; }));
        create_started(c, &busy, 44, 2);
        EXPECT_TRUE(wait_until([&] { return busy.running.load() != 0 && state(owner.handle) == S_CORE; }));
        owner.go = 1;  // seen once the owner runs again
        EXPECT_EQ(svc(c, SVC_SIGNAL_KEY, {addr(&key), 1}), 0u);
        EXPECT_TRUE(guest_wait([&] { return waiter.go.load() != 0; })) << "the owner never got a core back";
        EXPECT_FALSE(busy.go.load());
        finish(c, {&owner, &busy, &waiter});
    });
    EXPECT_EQ(got.load(), waiter.handle);
    EXPECT_EQ(m.load(), 0u);
}

// A condition-variable waiter signalled while its mutex is taken becomes a waiter of that mutex:
// not woken, the waiters bit set, and the owner's unlock hands the mutex to it.
TEST(KernCondvar, SignalWithTheMutexTakenMakesAMutexWaiter) {
    std::atomic<uint32_t> m{0}, key{0};
    std::atomic<uint64_t> result{~0ull};
    std::atomic<uint32_t> held{0};
    Worker w;
    w.body = [&](Cpu* c, Worker*) {
        guest_lock(c, &m);
        result = svc(c, SVC_WAIT_KEY, {addr(&m), addr(&key), tag(c), FOREVER});
        held = m.load();
        guest_unlock(c, &m);
    };
    on_main([&](Cpu* c) {
        create_started(c, &w, 44, 1);
        EXPECT_TRUE(wait_until([&] { return state(w.handle) == S_CV; }));
        EXPECT_EQ(key.load(), 1u);
        EXPECT_EQ(m.load(), 0u) << "the wait released the mutex";
        guest_lock(c, &m);
        EXPECT_EQ(svc(c, SVC_SIGNAL_KEY, {addr(&key), 1}), 0u);
        EXPECT_EQ(state(w.handle), S_LOCK);
        EXPECT_EQ(m.load(), tag(c) | BIT);
        EXPECT_EQ(key.load(), 0u) << "no waiter left on the key";
        EXPECT_EQ(result.load(), ~0ull);
        guest_unlock(c, &m);
        EXPECT_TRUE(guest_wait([&] { return result != ~0ull; }));
        finish(c, {&w});
    });
    EXPECT_EQ(result.load(), 0u);
    EXPECT_EQ(held.load(), w.handle);
    EXPECT_EQ(m.load(), 0u);
}

// Waiters of 44, 30 and 40: a signal of one wakes the 30 and leaves the key set; a signal of
// all wakes the others in priority order through the mutex, and clears the key.
TEST(KernCondvar, SignalWakesByPriorityAndCount) {
    std::atomic<uint32_t> m{0}, key{0};
    EventLog log;
    Worker w[3];
    const int prios[3] = {44, 30, 40};
    for (int i = 0; i < 3; i++) {
        w[i].body = [&, i](Cpu* c, Worker*) {
            guest_lock(c, &m);
            EXPECT_EQ(svc(c, SVC_WAIT_KEY, {addr(&m), addr(&key), tag(c), FOREVER}), 0u);
            EXPECT_EQ(m.load() & ~BIT, tag(c)) << "woken holding the mutex";
            log.add(prios[i]);
            guest_unlock(c, &m);
        };
    }
    on_main([&](Cpu* c) {
        for (int i = 0; i < 3; i++) {
            create_started(c, &w[i], prios[i], i + 1);
            EXPECT_TRUE(wait_until([&] { return state(w[i].handle) == S_CV; }));
        }
        EXPECT_EQ(svc(c, SVC_SIGNAL_KEY, {addr(&key), 1}), 0u);
        EXPECT_TRUE(guest_wait([&] { return log.n == 1; }));
        EXPECT_EQ(key.load(), 1u);
        EXPECT_EQ(state(w[0].handle), S_CV);
        EXPECT_EQ(svc(c, SVC_SIGNAL_KEY, {addr(&key), 0}), 0u);
        EXPECT_EQ(key.load(), 0u);
        EXPECT_TRUE(guest_wait([&] { return log.n == 3; }));
        finish(c, {&w[0], &w[1], &w[2]});
    });
    EXPECT_EQ(log.list(), (std::vector<int>{30, 40, 44}));
    EXPECT_EQ(m.load(), 0u);
}

// A timed-out wait has released the mutex and returns 0xEA01; a zero timeout does so at once. The
// key is set before the mutex is released, unless the test switch asks for the old order.
TEST(KernCondvar, TimeoutsAndTheOrderOfKeyAndRelease) {
    static std::atomic<uint32_t> key_at_release{~0u};
    on_main([](Cpu* c) {
        std::atomic<uint32_t> m{0}, key{0};
        for (uint64_t ns : {0ull, 1000000ull}) {
            guest_lock(c, &m);
            uint64_t t0 = plat_now_ns();
            EXPECT_EQ(svc(c, SVC_WAIT_KEY, {addr(&m), addr(&key), tag(c), ns}), KERN_ERR_TIMEOUT) << ns;
            EXPECT_GE(plat_now_ns() - t0, ns);
            EXPECT_EQ(m.load(), 0u) << ns;
            EXPECT_EQ(key.load(), 1u) << ns;
            EXPECT_EQ(svc(c, SVC_SIGNAL_KEY, {addr(&key), 0}), 0u);
            EXPECT_EQ(key.load(), 0u) << "a signal without waiters clears the key";
        }
        KernSeams seams{};
        seams.cv_released = [](uint64_t mutex, uint64_t k) {
            EXPECT_EQ(*(uint32_t*)(uintptr_t)mutex, 0u);
            key_at_release = *(uint32_t*)(uintptr_t)k;
        };
        for (int old_order : {0, 1}) {
            seams.cv_key_after_release = old_order;
            kern_seams(&seams);
            guest_lock(c, &m);
            svc(c, SVC_WAIT_KEY, {addr(&m), addr(&key), tag(c), 0});
            EXPECT_EQ(key_at_release.load(), old_order ? 0u : 1u) << "old order " << old_order;
            svc(c, SVC_SIGNAL_KEY, {addr(&key), 0});
        }
        kern_seams(nullptr);
    });
}

// WaitForAddress without waiting (timeout 0): the type decides whether it would wait; type 1
// decrements a word below the value; the comparisons are signed.
TEST(KernAddress, WaitForAddressDecides) {
    struct Case {
        uint32_t type;
        uint32_t word;
        int32_t value;
        uint32_t result, after;
    };
    const Case cases[] = {
        {0, 4, 5, KERN_ERR_TIMEOUT, 4},         {0, 5, 5, KERN_ERR_STATE, 5},
        {0, 0xFFFFFFFF, 0, KERN_ERR_TIMEOUT, 0xFFFFFFFF},
        {1, 2, 3, KERN_ERR_TIMEOUT, 1},         {1, 3, 3, KERN_ERR_STATE, 3},
        {2, 5, 5, KERN_ERR_TIMEOUT, 5},         {2, 4, 5, KERN_ERR_STATE, 4},
        {3, 4, 5, KERN_ERR_ENUM, 4},            {0xFFFFFFFF, 4, 5, KERN_ERR_ENUM, 4},
    };
    on_main([&](Cpu* c) {
        for (const Case& k : cases) {
            std::atomic<uint32_t> word{k.word};
            EXPECT_EQ(svc(c, SVC_WAIT_ADDR, {addr(&word), k.type, (uint32_t)k.value, 0}), k.result)
                << "type " << k.type << " word " << (int32_t)k.word << " value " << k.value;
            EXPECT_EQ(word.load(), k.after) << "type " << k.type << " word " << k.word;
        }
    });
}

// Two threads (44 and 30) blocked on an address; each signal decides what the word becomes and
// how many wake, the better priority first.
TEST(KernAddress, SignalToAddressModifiesAndWakes) {
    struct Case {
        const char* what;
        uint32_t type;
        int32_t value, count;
        uint32_t word_before;  // also what the waiters wait for (wait if equal)
        uint32_t result, word_after;
        int woken;
    };
    const Case cases[] = {
        {"modify by waiting count, all", 2, 5, 0, 5, 0, 3, 2},
        {"modify by waiting count, all of two", 2, 5, 2, 5, 0, 4, 2},
        {"modify by waiting count, fewer than wait", 2, 5, 1, 5, 0, 5, 1},
        {"increment if equal", 1, 5, 1, 5, 0, 6, 1},
        {"increment, word differs", 1, 5, 1, 7, KERN_ERR_STATE, 7, 0},
        {"modify, word differs", 2, 5, 0, 6, KERN_ERR_STATE, 6, 0},
        {"signal all", 0, 0, -1, 9, 0, 9, 2},
        {"bad type", 3, 0, -1, 9, KERN_ERR_ENUM, 9, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::atomic<uint32_t> word{k.word_before};
        EventLog log;
        Worker w[2];
        const int prios[2] = {44, 30};
        for (int i = 0; i < 2; i++) {
            w[i].body = [&, i](Cpu* c, Worker*) {
                EXPECT_EQ(svc(c, SVC_WAIT_ADDR, {addr(&word), 2, k.word_before, FOREVER}), 0u);
                log.add(prios[i]);
            };
        }
        on_main([&](Cpu* c) {
            for (int i = 0; i < 2; i++) create_started(c, &w[i], prios[i], i + 1);
            EXPECT_TRUE(wait_until([&] { return state(w[0].handle) == S_ADDR && state(w[1].handle) == S_ADDR; }));
            EXPECT_EQ(svc(c, SVC_SIGNAL_ADDR, {addr(&word), k.type, (uint32_t)k.value, (uint32_t)k.count}), k.result);
            EXPECT_EQ(word.load(), k.word_after);
            EXPECT_TRUE(guest_wait([&] { return log.n == k.woken; }));
            for (int i = 0; i < 2; i++) {
                if (!log.has(prios[i])) {
                    EXPECT_EQ(state(w[i].handle), S_ADDR) << k.what << ": " << prios[i] << " still waits";
                }
            }
            if (k.woken == 1) {
                EXPECT_EQ(log.list(), std::vector<int>{30}) << "the better priority first";
            }
            svc(c, SVC_SIGNAL_ADDR, {addr(&word), 0, 0, 0});
            EXPECT_TRUE(guest_wait([&] { return log.n == 2; }));
            finish(c, {&w[0], &w[1]});
        });
    }
    // Without waiters, modify by waiting count increments.
    on_main([](Cpu* c) {
        std::atomic<uint32_t> word{5};
        EXPECT_EQ(svc(c, SVC_SIGNAL_ADDR, {addr(&word), 2, 5, 0}), 0u);
        EXPECT_EQ(word.load(), 6u);
    });
}

// Decrement-and-wait on a word of 2 with value 3 stores 1 and blocks until signalled.
TEST(KernAddress, DecrementThenBlock) {
    std::atomic<uint32_t> word{2};
    std::atomic<uint64_t> result{~0ull};
    Worker w;
    w.body = [&](Cpu* c, Worker*) { result = svc(c, SVC_WAIT_ADDR, {addr(&word), 1, 3, FOREVER}); };
    on_main([&](Cpu* c) {
        create_started(c, &w, 44, 1);
        EXPECT_TRUE(wait_until([&] { return state(w.handle) == S_ADDR; }));
        EXPECT_EQ(word.load(), 1u);
        EXPECT_EQ(svc(c, SVC_SIGNAL_ADDR, {addr(&word), 0, 0, 1}), 0u);
        EXPECT_TRUE(guest_wait([&] { return result != ~0ull; }));
        finish(c, {&w});
    });
    EXPECT_EQ(result.load(), 0u);
    EXPECT_EQ(word.load(), 1u);
}

// A request holds its session: when the handle is closed during the request, the session (and
// its close callback) goes only when the request is done.
struct HeldSession {
    uint32_t handle;
    int closed;
    int closed_in_handler = -1;
};
HeldSession g_held;

TEST(KernHandles, RequestHoldsItsSession) {
    on_main([](Cpu*) {});  // the kernel's threads exist; the request itself comes from this host thread
    g_held = HeldSession{};
    g_held.handle = ipc_session_new(
        "held",
        [](IpcSession* s, const IpcRequest*, IpcResponse* rs) {
            kern_handle_close(g_held.handle);
            g_held.closed_in_handler = g_held.closed;
            rs->result = (uint32_t)strlen(s->name);  // still readable
        },
        &g_held, [](void* st) { ((HeldSession*)st)->closed++; });
    IpcClient client;
    EXPECT_EQ(client.cmif(g_held.handle, 7), 0u);
    EXPECT_EQ(g_held.closed_in_handler, 0) << "freed while the request ran";
    EXPECT_EQ(g_held.closed, 1);
    EXPECT_EQ(client.reply.result, 4u);
    EXPECT_EQ(kern_handle_hold(g_held.handle, KERN_SESSION), nullptr) << "the handle is gone";
    EXPECT_EQ(client.cmif(g_held.handle, 7), KERN_ERR_HANDLE);
}

// A host thread signalling an SDK event the game has not bound yet leaves it alone and says so
// once; clearing such an event does nothing either.
TEST(KernSystemEvents, HostSignalBeforeTheBindIsDropped) {
    alignas(16) static uint8_t ev[2][64];
    testing::internal::CaptureStderr();
    std::thread host([] {
        for (int i = 0; i < 3; i++) kern_signal_system_event((uint64_t)(uintptr_t)ev[i & 1]);
        kern_clear_system_event((uint64_t)(uintptr_t)ev[0]);
    });
    host.join();
    std::string err = testing::internal::GetCapturedStderr();
    char line[160];
    snprintf(line, sizeof line,
             "kernel: system event %#llx signalled from a host thread before the game bound it; the signal is dropped\n",
             (unsigned long long)(uintptr_t)ev[0]);
    EXPECT_EQ(err, std::string("[host] ") + line);
}

TEST(KernSyncDeathTest, BrokenCallsStop) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* what;
        std::function<void()> run;
        const char* message;
    };
    const Case cases[] = {
        {"handle_new of an event", [] { kern_handle_new(O_EVENT_W, nullptr); }, "kern_handle_new: kind 3"},
        {"close of a free slot", [] { kern_handle_close(0x1FFE); }, "kern_handle_close\\(0x1ffe\\): bad handle"},
        {"readable of a readable", [] { kern_event_readable(kern_event_readable(kern_event_new())); },
         "kern_event_readable: 0x1[0-9a-f]+ is not a writable event handle"},
        {"signal of nothing", [] { kern_event_signal(0); }, "kern_event_signal: 0 is not a writable event handle"},
        {"hold of an event", [] { kern_handle_hold(0x1001, O_EVENT_W); }, "kern_handle_hold: kind 3"},
        {"bind on a host thread", [] { kern_bind_system_event(nullptr, 0x1230, 1); },
         "kern_bind_system_event\\(0x1230\\) on a host thread"},
        {"bind without the SDK",
         [] {
             alignas(16) static uint8_t ev[64];
             on_main([](Cpu* c) { kern_bind_system_event(c, (uint64_t)(uintptr_t)ev, 1); });
         },
         "kern_bind_system_event: the SDK's system event functions are not loaded"},
        {"guest signal binds, without the SDK",
         [] {
             alignas(16) static uint8_t ev[64];
             on_main([](Cpu*) { kern_signal_system_event((uint64_t)(uintptr_t)ev); });
         },
         "kern_bind_system_event: the SDK's system event functions are not loaded"},
        {"wait on a host thread",
         [] {
             alignas(64) static Cpu cpu{};
             rt_svc(&cpu, SVC_WAIT, 0);
         },
         "kernel: svc 0x18 on a host thread \\(no guest thread\\)"},
    };
    for (const Case& k : cases) EXPECT_EXIT(k.run(), testing::ExitedWithCode(70), k.message) << k.what;
}

}  // namespace

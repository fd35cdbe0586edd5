// Shared by the kernel tests: a laid-out guest address space (from the sample game's layout), a
// dispatch over one test module whose translated function runs a test's script as a guest thread
// (or over the sample game's own modules), and the guest main thread, which runs the tests'
// scenarios one after another.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <thread>
#include <vector>
#include <algorithm>

#include "core/game_abi.h"
#include "core/game_host.h"
#include "core/hostfn.h"
#include "core/kernel.h"
#include "core/ldr.h"
#include "core/mem.h"
#include "platform/platform.h"
#include "core/svc.h"

namespace kt {

// The test module: dispatch only compares its addresses, nothing is mapped there.
constexpr uint64_t MOD = 0x3000000000ull;
constexpr uint64_t WORKER = MOD + 0x100;
constexpr uint64_t RETURNS = MOD + 0x200;  // an entry that returns instead of calling ExitThread

enum : uint32_t {
    SVC_CREATE = 0x08,
    SVC_START = 0x09,
    SVC_EXIT = 0x0A,
    SVC_SLEEP = 0x0B,
    SVC_GET_PRIO = 0x0C,
    SVC_SET_PRIO = 0x0D,
    SVC_GET_MASK = 0x0E,
    SVC_SET_MASK = 0x0F,
    SVC_CORE = 0x10,
    SVC_CLOSE = 0x16,
    SVC_THREAD_ID = 0x25,
    SVC_SYNC_PREEMPT = 0x36,
};

// A supervisor call from translated code: arguments in x0.., the result in x0.
inline uint64_t svc(Cpu* c, uint32_t imm, std::initializer_list<uint64_t> args = {}) {
    int i = 0;
    for (uint64_t a : args) c->x[i++] = a;
    rt_svc(c, imm, WORKER);
    return c->x[0];
}

// What one guest thread does. The body runs as translated code on the thread; the thread then
// ends with ExitThread.
struct Worker {
    std::function<void(Cpu*, Worker*)> body;
    std::atomic<Cpu*> cpu{nullptr};
    std::atomic<int> running{0};   // set by the helpers below
    std::atomic<int> go{0};        // raised by the test to let the body go on
    std::atomic<int> stop{0};      // set by the test to end the body
    std::atomic<int> moved{0};     // the thread saw its core change while it looped
    std::atomic<int> core{-1};     // core noted at the start
    uint32_t handle = 0;
    alignas(16) uint8_t stack[256];
};

inline void worker_entry(Cpu* c) {
    Worker* w = (Worker*)(uintptr_t)c->x[0];
    w->cpu = c;
    if (w->body) w->body(c, w);
    svc(c, SVC_EXIT);
    ADD_FAILURE() << "ExitThread returned";
}

inline int cur_core(Cpu* c) { return (int)svc(c, SVC_CORE); }

// Body helper: note the core, report running, then loop through checkpoints (each a supervisor
// call) until the test says go, noting whether the core ever changed.
inline void hold_core(Cpu* c, Worker* w) {
    w->core = cur_core(c);
    w->running = 1;
    while (!w->go) {
        if (cur_core(c) != w->core) w->moved = 1;
        std::this_thread::yield();
    }
}

inline void returns_entry(Cpu*) {}

inline const uint64_t g_addrs[] = {WORKER, RETURNS};
inline const GuestFn g_fns[] = {worker_entry, returns_entry};
inline const RtModule g_module = {"kt", MOD, 0x10000, g_addrs, g_fns, 2};

// Waits (as the host) until pred holds; false after 60 s.
template <class P>
bool wait_until(P pred) {
    uint64_t end = plat_now_ns() + 60000000000ull;
    while (!pred()) {
        if (plat_now_ns() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

// The same from a guest thread: its core is given up while it waits.
template <class P>
bool guest_wait(P pred) {
    int away = kern_core_away();
    bool ok = wait_until(pred);
    kern_core_back(&away);
    return ok;
}

struct MainLoop {
    PlatMutex m;
    PlatCond c;
    const std::function<void(Cpu*)>* job;
    uint64_t posted, done;
    int idle;  // the guest main thread has come up and waits for scenarios
};
inline MainLoop g_loop;

// The guest main thread: runs each posted scenario holding its core, idles without one.
inline void main_body(Cpu* cpu) {
    for (;;) {
        int away = kern_core_away();
        plat_mutex_lock(&g_loop.m);
        g_loop.idle = 1;
        plat_cond_broadcast(&g_loop.c);
        while (g_loop.done == g_loop.posted) plat_cond_wait(&g_loop.c, &g_loop.m);
        const std::function<void(Cpu*)>* job = g_loop.job;
        plat_mutex_unlock(&g_loop.m);
        kern_core_back(&away);
        (*job)(cpu);
        plat_mutex_lock(&g_loop.m);
        g_loop.done++;
        plat_cond_broadcast(&g_loop.c);
        plat_mutex_unlock(&g_loop.m);
    }
}

// Set before the first scenario: the dispatch runs the sample game's translated code instead of
// the test module (one dispatch cannot hold both: their host code lies too far apart).
inline int g_sample_dispatch;
// Set with it: the sample game's ExeFS modules are loaded as well, so that the kernel finds the
// SDK's functions by their symbols.
inline int g_sample_load;
// The ExeFS folder loaded then (a test may load a variant of the sample's).
inline const char* g_sample_exefs = "sample-game/exefs";

inline void setup_once(void*) {
    game_host_load();
    mem_init();
    if (g_sample_load) ldr_load(g_sample_exefs);
    if (g_sample_dispatch)
        hostfn_seal();
    else
        hostfn_seal_modules(&g_module, 1);
    PlatThread* t = plat_thread_new(
        [](void*) { kern_run_on_guest_main(main_body); }, nullptr, "kt main");
    if (!t) abort();
    plat_thread_detach(t);
}

// Returns once the guest main thread waits for scenarios, so a death test forking after it never
// copies a lock that thread held while it came up.
inline void setup() {
    static PlatOnce once;
    plat_once(&once, setup_once, nullptr);
    plat_mutex_lock(&g_loop.m);
    while (!g_loop.idle) plat_cond_wait(&g_loop.c, &g_loop.m);
    plat_mutex_unlock(&g_loop.m);
}

// Runs f on the guest main thread and waits for it.
inline void on_main(const std::function<void(Cpu*)>& f) {
    setup();
    plat_mutex_lock(&g_loop.m);
    g_loop.job = &f;
    uint64_t me = ++g_loop.posted;
    plat_cond_broadcast(&g_loop.c);
    while (g_loop.done < me) plat_cond_wait(&g_loop.c, &g_loop.m);
    plat_mutex_unlock(&g_loop.m);
}

// The game's call of an override on the guest main thread, with that thread's register record;
// x0 afterwards.
inline uint64_t guest_call(const char* sym, uint64_t a0 = 0, uint64_t a1 = 0) {
    uint64_t r = ~0ull;
    on_main([&](Cpu* c) {
        c->x[0] = a0;
        c->x[1] = a1;
        hostfn_override(sym)(c);
        r = c->x[0];
    });
    return r;
}

// WaitSynchronization of the main thread on one handle, without waiting.
inline uint64_t poll(uint32_t h) {
    uint64_t r = ~0ull;
    on_main([&](Cpu* c) {
        uint32_t hs[1] = {h};
        r = svc(c, 0x18, {0, (uint64_t)(uintptr_t)hs, 1, 0});
    });
    return r;
}

// CreateThread for w; the handle, or 0 with the result in *result.
inline uint32_t create(Cpu* c, Worker* w, int prio, int core, uint32_t* result = nullptr) {
    uint64_t r = svc(c, SVC_CREATE, {0, WORKER, (uint64_t)(uintptr_t)w, (uint64_t)(uintptr_t)(w->stack + sizeof w->stack),
                                     (uint64_t)(uint32_t)prio, (uint64_t)(uint32_t)core});
    if (result) *result = (uint32_t)r;
    if (r) return 0;
    w->handle = (uint32_t)c->x[1];
    return w->handle;
}

inline void start(Cpu* c, Worker* w) { EXPECT_EQ(svc(c, SVC_START, {w->handle}), 0u); }

inline uint32_t create_started(Cpu* c, Worker* w, int prio, int core) {
    uint32_t h = create(c, w, prio, core);
    EXPECT_NE(h, 0u);
    start(c, w);
    return h;
}

// Lets the workers end, closes their handles and waits until their records are gone.
inline void finish(Cpu* c, std::initializer_list<Worker*> ws) {
    uint64_t target = kern_threads_created() - ws.size();
    for (Worker* w : ws) {
        w->go = 1 << 20;
        w->stop = 1;
        EXPECT_EQ(svc(c, SVC_CLOSE, {w->handle}), 0u);
    }
    EXPECT_TRUE(guest_wait([&] { return kern_threads_created() <= target; })) << "threads did not end";
}

inline int state(uint32_t h) { return kern_thread_state(h); }

// Events in the order the threads noted them.
// n counts an entry only once it is written, so a reader that saw n == k reads k entries.
struct EventLog {
    std::atomic<int> n{0};
    std::mutex m;
    int ev[64];
    void add(int e) {
        std::lock_guard<std::mutex> hold(m);
        int i = n.load();
        if (i < 64) ev[i] = e;
        n.store(i + 1);
    }
    bool has(int e) const {
        for (int i = 0; i < n && i < 64; i++)
            if (ev[i] == e) return true;
        return false;
    }
    std::vector<int> list() const { return std::vector<int>(ev, ev + std::min(n.load(), 64)); }
};

// The guest's preemption-disable count and the kernel's pending flag in a thread's local region.
inline volatile uint16_t& tlr16(Cpu* c, uint64_t off) { return *(volatile uint16_t*)(uintptr_t)(c->tpidrro + off); }

// An owner on core 1 holds off preemption with the guest's disable count while a better waiter
// asks for its core; it then clears the count and reports with SynchronizePreemptionState.
// Returns the order of events; *pending gets the flag the owner saw after its checkpoint.
enum { PD_OWNER_START = 1, PD_OWNER_HELD, PD_WAITER_RUN, PD_OWNER_BACK };
inline std::vector<int> preempt_disable_scenario(int* pending, int* asked) {
    EventLog log;
    Worker owner, waiter;
    owner.body = [&](Cpu* c, Worker* w) {
        tlr16(c, KERN_TLR_DISABLE) = 1;
        log.add(PD_OWNER_START);
        while (!w->go) std::this_thread::yield();
        cur_core(c);  // a checkpoint
        *pending = tlr16(c, KERN_TLR_PENDING);
        log.add(PD_OWNER_HELD);
        tlr16(c, KERN_TLR_DISABLE) = 0;
        svc(c, SVC_SYNC_PREEMPT);
        log.add(PD_OWNER_BACK);
    };
    waiter.body = [&](Cpu*, Worker*) { log.add(PD_WAITER_RUN); };
    on_main([&](Cpu* c) {
        create_started(c, &owner, 44, 1);
        EXPECT_TRUE(wait_until([&] { return log.has(PD_OWNER_START); }));
        create_started(c, &waiter, 30, 1);
        EXPECT_TRUE(wait_until([&] { return state(waiter.handle) == S_CORE; }));
        *asked = owner.cpu.load()->thread->preempt;
        owner.go = 1;
        finish(c, {&owner, &waiter});
    });
    return log.list();
}

}  // namespace kt

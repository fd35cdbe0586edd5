// The guest kernel's hot paths beside their plain equivalents: supervisor call round trips
// (GetThreadId, GetThreadPriority and GetCurrentProcessorNumber of the calling thread) beside a
// plain function call, with their ratio; a yield while many threads wait for mutexes; and, beside
// a ping-pong of two host threads on a futex-based lock and condition, three ping-pongs of two
// guest threads: a core hand-over on one virtual core (SleepThread(0) back and forth; also with
// scheduling tracing and a critical-section recording on), kernel
// events (each signals the other's event and waits for its own), and a contended mutex handed
// over by ArbitrateUnlock. Guest words and handle arrays live in the guest's heap, as the game's.
#include <benchmark/benchmark.h>

#include <atomic>
#include <new>
#include <vector>

#include "core/game_abi.h"
#include "core/game_host.h"
#include "base/cfg.h"
#include "core/hostfn.h"
#include "core/kern_diag.h"
#include "core/kernel.h"
#include "core/mem.h"
#include "platform/platform.h"
#include "start.h"
#include "bench_smoke.h"

KEZ_BENCH_POINT("svc_ns");

namespace {

constexpr uint64_t MOD = 0x3000000000ull;
constexpr uint64_t PARTNER = MOD + 0x100;
constexpr uint64_t EVENT_PARTNER = MOD + 0x200;
constexpr uint64_t LOCK_PARTNER = MOD + 0x300;
constexpr uint64_t BLOCKED = MOD + 0x400;
constexpr uint64_t HEAP_SIZE = 0x200000;
constexpr int MAX_BLOCKED = 256;
constexpr int CORE = 3;
constexpr uint64_t FOREVER = ~0ull;
constexpr uint32_t WAITERS = KERN_MUTEX_WAITERS;

std::atomic<int> g_stop{0};
alignas(16) uint8_t g_stack[256];
// The event ping-pong's events: the main thread signals ping and waits for pong.
uint32_t g_ping_w, g_ping_r, g_pong_w, g_pong_r;
// In the guest's heap: the hand-over's mutex word (in the guest SDK's format), WaitSynchronization's
// handle array, and the mutexes the blocked threads wait for.
struct GuestData {
    std::atomic<uint32_t> mutex;
    uint32_t handles[2];  // the main thread's, the partner's
    std::atomic<uint32_t> blocked_on[MAX_BLOCKED];
};
GuestData* g;

uint64_t svc(Cpu* c, uint32_t imm, uint64_t x0 = 0, uint64_t x1 = 0, uint64_t x2 = 0) {
    c->x[0] = x0;
    c->x[1] = x1;
    c->x[2] = x2;
    rt_svc(c, imm, PARTNER);
    return c->x[0];
}

// The other end of the hand-over: yields its core until told to stop.
void partner(Cpu* c) {
    while (!g_stop.load(std::memory_order_relaxed)) svc(c, 0x0B, 0);
    svc(c, 0x0A);
}

// WaitSynchronization on one handle without limit, then ResetSignal as an auto-clear event does.
void wait_reset(Cpu* c, uint32_t h) {
    uint32_t* hs = &g->handles[c->thread->is_main ? 0 : 1];
    hs[0] = h;
    c->x[3] = FOREVER;
    svc(c, 0x18, 0, (uint64_t)(uintptr_t)hs, 1);
    svc(c, 0x17, h);
}

void event_partner(Cpu* c) {
    for (;;) {
        wait_reset(c, g_ping_r);
        if (g_stop.load(std::memory_order_relaxed)) break;
        svc(c, 0x11, g_pong_w);
    }
    svc(c, 0x0A);
}

// The SDK's mutex: the word alone when free, the kernel when taken.
void lock(Cpu* c) {
    const uint32_t me = c->thread->handle;
    for (;;) {
        uint32_t cur = g->mutex.load();
        if (cur == 0) {
            if (g->mutex.compare_exchange_strong(cur, me)) return;
            continue;
        }
        if (!(cur & WAITERS) && !g->mutex.compare_exchange_strong(cur, cur | WAITERS)) continue;
        c->x[3] = 0;
        svc(c, 0x1A, cur & ~WAITERS, (uint64_t)(uintptr_t)&g->mutex, me);
        if ((g->mutex.load() & ~WAITERS) == me) return;
    }
}

void unlock(Cpu* c) {
    uint32_t cur = c->thread->handle;
    if (!g->mutex.compare_exchange_strong(cur, 0)) svc(c, 0x1B, (uint64_t)(uintptr_t)&g->mutex);
}

// Holds the mutex until the other thread waits for it, then hands it over.
void hand_over(Cpu* c) {
    lock(c);
    while (!(g->mutex.load(std::memory_order_relaxed) & WAITERS) && !g_stop.load(std::memory_order_relaxed))
        plat_pause();
    unlock(c);
}

void lock_partner(Cpu* c) {
    while (!g_stop.load(std::memory_order_relaxed)) hand_over(c);
    svc(c, 0x0A);
}

// Waits in ArbitrateLock for the mutex its argument names, held by a thread that does not exist,
// until the benchmark hands it over with ArbitrateUnlock.
void blocked(Cpu* c) {
    std::atomic<uint32_t>* m = &g->blocked_on[c->x[0]];
    svc(c, 0x1A, 0x1FFF, (uint64_t)(uintptr_t)m, c->thread->handle);
    svc(c, 0x0A);
}

const uint64_t g_addrs[] = {PARTNER, EVENT_PARTNER, LOCK_PARTNER, BLOCKED};
const GuestFn g_fns[] = {partner, event_partner, lock_partner, blocked};
const RtModule g_module = {"kb", MOD, 0x10000, g_addrs, g_fns, 4};

Cpu* g_main;

// The benchmark's own thread becomes the guest main thread.
void setup_once(void*) {
    game_host_load();
    mem_init();
    hostfn_seal_modules(&g_module, 1);
    kern_main_thread(&g_main);
    svc(g_main, 0x01, 0, HEAP_SIZE);
    g = new ((void*)(uintptr_t)g_main->x[1]) GuestData{};
}

Cpu* guest() {
    static PlatOnce once;
    plat_once(&once, setup_once, nullptr);
    return g_main;
}

[[gnu::noinline]] uint64_t plain_thread_id(Cpu* c, uint32_t h) {
    benchmark::DoNotOptimize(h);
    return c->x[1] = (uint64_t)(uintptr_t)c->thread;
}

void BM_SvcGetThreadId(benchmark::State& st) {
    Cpu* c = guest();
    for (auto _ : st) benchmark::DoNotOptimize(svc(c, 0x25, 0, KERN_CUR_THREAD));
}
BENCHMARK(BM_SvcGetThreadId);

void BM_PlainCall(benchmark::State& st) {
    Cpu* c = guest();
    for (auto _ : st) benchmark::DoNotOptimize(plain_thread_id(c, KERN_CUR_THREAD));
}
BENCHMARK(BM_PlainCall);

// The trivial calls about the calling thread, each beside the plain call in the same iteration:
// the counters give both times per call and their ratio (the goal: within 10x).
void BM_TrivialSvcVsPlainCall(benchmark::State& st) {
    Cpu* c = guest();
    const uint32_t imm = (uint32_t)st.range(0);
    constexpr int BATCH = 1000;
    uint64_t svc_ns = 0, plain_ns = 0, n = 0;
    for (auto _ : st) {
        const uint64_t t0 = plat_now_ns();
        for (int i = 0; i < BATCH; i++) benchmark::DoNotOptimize(svc(c, imm, 0, KERN_CUR_THREAD));
        const uint64_t t1 = plat_now_ns();
        for (int i = 0; i < BATCH; i++) benchmark::DoNotOptimize(plain_thread_id(c, KERN_CUR_THREAD));
        const uint64_t t2 = plat_now_ns();
        svc_ns += t1 - t0;
        plain_ns += t2 - t1;
        n += BATCH;
    }
    st.counters["svc_ns"] = (double)svc_ns / (double)n;
    st.counters["plain_ns"] = (double)plain_ns / (double)n;
    st.counters["ratio"] = plain_ns ? (double)svc_ns / (double)plain_ns : 0.0;
}
// GetThreadId, GetThreadPriority, GetCurrentProcessorNumber.
BENCHMARK(BM_TrivialSvcVsPlainCall)->Arg(0x25)->Arg(0x0C)->Arg(0x10);

// SynchronizePreemptionState, which checks the caller's effective priority against the threads
// waiting for its core (none here), while n threads wait in ArbitrateLock for mutexes of a thread
// that does not exist: the check should not walk them.
void BM_PriorityCheckAmongBlocked(benchmark::State& st) {
    Cpu* c = guest();
    const int n = (int)st.range(0);
    std::vector<uint32_t> hs;
    for (int i = 0; i < n; i++) {
        g->blocked_on[i] = 0x1FFF | WAITERS;
        c->x[1] = BLOCKED;
        c->x[2] = (uint64_t)i;
        c->x[3] = (uint64_t)(uintptr_t)(g_stack + sizeof g_stack);
        c->x[4] = 30;
        c->x[5] = (uint64_t)-2;
        rt_svc(c, 0x08, BLOCKED);
        hs.push_back((uint32_t)c->x[1]);
        svc(c, 0x09, hs.back());
    }
    // Every one of them waits before the measurement starts.
    for (int i = 0; i < n; i++)
        while (kern_thread_state(hs[(size_t)i]) != S_LOCK) svc(c, 0x0B, 1000000);
    for (auto _ : st) svc(c, 0x36);
    for (int i = 0; i < n; i++) {
        svc(c, 0x1B, (uint64_t)(uintptr_t)&g->blocked_on[i]);
        svc(c, 0x16, hs[(size_t)i]);
    }
    while (kern_threads_created() > 1) svc(c, 0x0B, 1000000);
}
BENCHMARK(BM_PriorityCheckAmongBlocked)->Arg(0)->Arg(16)->Arg(128);

// One iteration: the main thread hands core 3 to the partner, which hands it back. Argument 1:
// with scheduling tracing and a critical-section recording running, as KEZ_TRACE=sched and
// KEZ_CRIT make them; 0: both off.
void BM_CoreHandoverPingPong(benchmark::State& st) {
    Cpu* c = guest();
    const bool traced = st.range(0) != 0;
    if (traced) {
        static const int recording = [] {
            cfg_set("KEZ_CRIT", "1-4000000000");
            cfg_set("KEZ_CRIT_OUT", "/dev/null");
            return 1;
        }();
        (void)recording;
        rt_trace |= RT_TRACE_SCHED;
        kern_sched_report(1);  // starts the recording
        kdiag_crit_on = 1;
    }
    svc(c, 0x0F, KERN_CUR_THREAD, CORE, 1u << CORE);  // both on core 3
    g_stop = 0;
    c->x[1] = PARTNER;
    c->x[2] = 0;
    c->x[3] = (uint64_t)(uintptr_t)(g_stack + sizeof g_stack);
    c->x[4] = 44;
    c->x[5] = CORE;
    rt_svc(c, 0x08, PARTNER);
    uint32_t h = (uint32_t)c->x[1];
    svc(c, 0x09, h);
    for (auto _ : st) svc(c, 0x0B, 0);
    g_stop = 1;
    svc(c, 0x16, h);
    // The partner ends once it sees the flag; its record goes with it.
    while (kern_threads_created() > 1) svc(c, 0x0B, 0);
    svc(c, 0x0F, KERN_CUR_THREAD, 0, KERN_CORE_MASK);
    if (traced) {
        rt_trace &= ~RT_TRACE_SCHED;
        kdiag_crit_on = 0;
    }
}
BENCHMARK(BM_CoreHandoverPingPong)->Arg(0)->Arg(1);

// Starts a partner thread at entry on core 1 (the main thread keeps its own core).
uint32_t start_partner(Cpu* c, uint64_t entry) {
    g_stop = 0;
    c->x[1] = entry;
    c->x[2] = 0;
    c->x[3] = (uint64_t)(uintptr_t)(g_stack + sizeof g_stack);
    c->x[4] = 44;
    c->x[5] = 1;
    rt_svc(c, 0x08, entry);
    const uint32_t h = (uint32_t)c->x[1];
    svc(c, 0x09, h);
    return h;
}

// Waits until the partner has ended and its record is gone.
void end_partner(Cpu* c, uint32_t h) {
    svc(c, 0x16, h);
    while (kern_threads_created() > 1) svc(c, 0x0B, 1000000);
}

// One iteration: the main thread signals the partner's event and waits for its own.
void BM_EventPingPong(benchmark::State& st) {
    Cpu* c = guest();
    svc(c, 0x45);
    g_ping_w = (uint32_t)c->x[1], g_ping_r = (uint32_t)c->x[2];
    svc(c, 0x45);
    g_pong_w = (uint32_t)c->x[1], g_pong_r = (uint32_t)c->x[2];
    const uint32_t h = start_partner(c, EVENT_PARTNER);
    for (auto _ : st) {
        svc(c, 0x11, g_ping_w);
        wait_reset(c, g_pong_r);
    }
    g_stop = 1;
    svc(c, 0x11, g_ping_w);
    end_partner(c, h);
    for (uint32_t e : {g_ping_w, g_ping_r, g_pong_w, g_pong_r}) svc(c, 0x16, e);
}
BENCHMARK(BM_EventPingPong);

// One iteration: two hand-overs of a contended mutex, to the main thread and back to the partner.
// Each holder keeps the mutex until the other one waits for it in ArbitrateLock.
void BM_ArbitrateHandover(benchmark::State& st) {
    Cpu* c = guest();
    g->mutex = 0;
    const uint32_t h = start_partner(c, LOCK_PARTNER);
    for (auto _ : st) hand_over(c);
    g_stop = 1;
    end_partner(c, h);
}
BENCHMARK(BM_ArbitrateHandover);

struct PingPong {
    PlatMutex m;
    PlatCond c;
    int turn;  // 0: the benchmark's thread, 1: the partner, 2: stop
};

void host_partner(void* arg) {
    PingPong* p = (PingPong*)arg;
    plat_mutex_lock(&p->m);
    for (;;) {
        while (p->turn == 0) plat_cond_wait(&p->c, &p->m);
        if (p->turn == 2) break;
        p->turn = 0;
        plat_cond_broadcast(&p->c);
    }
    plat_mutex_unlock(&p->m);
}

void BM_FutexPingPong(benchmark::State& st) {
    PingPong p{};
    PlatThread* t = plat_thread_new(host_partner, &p, "pong");
    plat_mutex_lock(&p.m);
    for (auto _ : st) {
        p.turn = 1;
        plat_cond_broadcast(&p.c);
        while (p.turn == 1) plat_cond_wait(&p.c, &p.m);
    }
    p.turn = 2;
    plat_cond_broadcast(&p.c);
    plat_mutex_unlock(&p.m);
    plat_thread_join(t);
}
BENCHMARK(BM_FutexPingPong);

}  // namespace

// The guest kernel's hot paths beside their plain equivalents: a supervisor call round trip
// (GetThreadId of the calling thread) beside a plain function call; and, beside a ping-pong of
// two host threads on a futex-based lock and condition, three ping-pongs of two guest threads: a
// core hand-over on one virtual core (SleepThread(0) back and forth), kernel events (each signals
// the other's event and waits for its own), and a contended mutex handed over by ArbitrateUnlock.
#include <benchmark/benchmark.h>

#include <atomic>

#include "game_abi.h"
#include "game_host.h"
#include "hostfn.h"
#include "kernel.h"
#include "mem.h"
#include "platform/platform.h"

namespace {

constexpr uint64_t MOD = 0x3000000000ull;
constexpr uint64_t PARTNER = MOD + 0x100;
constexpr uint64_t EVENT_PARTNER = MOD + 0x200;
constexpr uint64_t LOCK_PARTNER = MOD + 0x300;
constexpr int CORE = 3;
constexpr uint64_t FOREVER = ~0ull;
constexpr uint32_t WAITERS = KERN_MUTEX_WAITERS;

std::atomic<int> g_stop{0};
alignas(16) uint8_t g_stack[256];
// The event ping-pong's events: the main thread signals ping and waits for pong.
uint32_t g_ping_w, g_ping_r, g_pong_w, g_pong_r;
// The hand-over's mutex word, in the guest SDK's format.
std::atomic<uint32_t> g_mutex{0};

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
    uint32_t hs[1] = {h};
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
        uint32_t cur = g_mutex.load();
        if (cur == 0) {
            if (g_mutex.compare_exchange_strong(cur, me)) return;
            continue;
        }
        if (!(cur & WAITERS) && !g_mutex.compare_exchange_strong(cur, cur | WAITERS)) continue;
        c->x[3] = 0;
        svc(c, 0x1A, cur & ~WAITERS, (uint64_t)(uintptr_t)&g_mutex, me);
        if ((g_mutex.load() & ~WAITERS) == me) return;
    }
}

void unlock(Cpu* c) {
    uint32_t cur = c->thread->handle;
    if (!g_mutex.compare_exchange_strong(cur, 0)) svc(c, 0x1B, (uint64_t)(uintptr_t)&g_mutex);
}

// Holds the mutex until the other thread waits for it, then hands it over.
void hand_over(Cpu* c) {
    lock(c);
    while (!(g_mutex.load(std::memory_order_relaxed) & WAITERS) && !g_stop.load(std::memory_order_relaxed))
        plat_pause();
    unlock(c);
}

void lock_partner(Cpu* c) {
    while (!g_stop.load(std::memory_order_relaxed)) hand_over(c);
    svc(c, 0x0A);
}

const uint64_t g_addrs[] = {PARTNER, EVENT_PARTNER, LOCK_PARTNER};
const GuestFn g_fns[] = {partner, event_partner, lock_partner};
const RtModule g_module = {"kb", MOD, 0x10000, g_addrs, g_fns, 3};

Cpu* g_main;

// The benchmark's own thread becomes the guest main thread.
void setup_once(void*) {
    game_host_load();
    mem_init();
    hostfn_seal_modules(&g_module, 1);
    kern_main_thread(&g_main);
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

// One iteration: the main thread hands core 3 to the partner, which hands it back.
void BM_CoreHandoverPingPong(benchmark::State& st) {
    Cpu* c = guest();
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
}
BENCHMARK(BM_CoreHandoverPingPong);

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
    g_mutex = 0;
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

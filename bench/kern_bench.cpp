// The guest kernel's hot paths beside their plain equivalents: a supervisor call round trip
// (GetThreadId of the calling thread) beside a plain function call, and a core hand-over
// ping-pong between two guest threads on one virtual core (SleepThread(0) back and forth)
// beside a ping-pong of two host threads on a futex-based lock and condition.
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
constexpr int CORE = 3;

std::atomic<int> g_stop{0};
alignas(16) uint8_t g_stack[256];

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

const uint64_t g_addrs[] = {PARTNER};
const GuestFn g_fns[] = {partner};
const RtModule g_module = {"kb", MOD, 0x10000, g_addrs, g_fns, 1};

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

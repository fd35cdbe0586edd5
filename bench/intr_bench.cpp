// Thread interruption and fibers beside their plain counterparts: a stop and resume of a spinning
// thread (the signal handshake of asynchronous preemption) beside a futex ping-pong of two host
// threads (the cheapest wake-and-answer between threads), and a fiber switch there and back beside
// swapcontext there and back.
#include "platform/platform.h"

#include <benchmark/benchmark.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include "bench_smoke.h"

KEZ_BENCH_POINT("iterations");

namespace {

struct Spinner {
    std::atomic<PlatIntr*> intr{nullptr};
    std::atomic<int> stop{0};
};

void spin(void* p) {
    Spinner* s = (Spinner*)p;
    PlatIntr* t = plat_intr_self();
    s->intr = t;
    while (!s->stop.load(std::memory_order_relaxed)) plat_pause();
    plat_intr_free(t);
}

void BM_IntrStopResume(benchmark::State& st) {
    Spinner s;
    PlatThread* th = plat_thread_new(spin, &s, "spinner");
    while (!s.intr) plat_yield();
    uint64_t rip, rsp, missed = 0;
    for (auto _ : st) {
        if (!plat_intr_stop(s.intr, &rip, &rsp)) {
            missed++;
            continue;
        }
        plat_intr_resume(s.intr, 0);
    }
    st.counters["missed"] = (double)missed;
    s.stop = 1;
    plat_thread_join(th);
}
BENCHMARK(BM_IntrStopResume)->UseRealTime();

long futex(std::atomic<uint32_t>* w, int op, uint32_t v) {
    return syscall(SYS_futex, (uint32_t*)w, op, v, nullptr, nullptr, 0);
}

// Word 0: the ball is with the partner, 1: back with the bench, 2: the partner ends.
struct Ping {
    std::atomic<uint32_t> w{1};
};

void partner(void* p) {
    Ping* g = (Ping*)p;
    for (;;) {
        uint32_t v;
        while ((v = g->w.load()) == 1) futex(&g->w, FUTEX_WAIT_PRIVATE, 1);
        if (v == 2) return;
        g->w.store(1);
        futex(&g->w, FUTEX_WAKE_PRIVATE, 1);
    }
}

void BM_FutexPingPong(benchmark::State& st) {
    Ping g;
    PlatThread* th = plat_thread_new(partner, &g, "partner");
    for (auto _ : st) {
        g.w.store(0);
        futex(&g.w, FUTEX_WAKE_PRIVATE, 1);
        while (g.w.load() == 0) futex(&g.w, FUTEX_WAIT_PRIVATE, 0);
    }
    g.w.store(2);
    futex(&g.w, FUTEX_WAKE_PRIVATE, 1);
    plat_thread_join(th);
}
BENCHMARK(BM_FutexPingPong)->UseRealTime();

PlatFiber* g_home;

void bounce(void*) {
    for (;;) plat_fiber_switch(g_home);
}

void BM_FiberSwitchThereAndBack(benchmark::State& st) {
    g_home = plat_fiber_self();
    PlatFiber* f = plat_fiber_new(64 << 10, bounce, nullptr);
    for (auto _ : st) plat_fiber_switch(f);
    plat_fiber_free(f);
    plat_fiber_unself();
}
BENCHMARK(BM_FiberSwitchThereAndBack);

ucontext_t g_main_ctx, g_other_ctx;

void uc_bounce() {
    for (;;) swapcontext(&g_other_ctx, &g_main_ctx);
}

void BM_SwapcontextThereAndBack(benchmark::State& st) {
    static char stack[64 << 10];
    getcontext(&g_other_ctx);
    g_other_ctx.uc_stack.ss_sp = stack;
    g_other_ctx.uc_stack.ss_size = sizeof stack;
    g_other_ctx.uc_link = nullptr;
    makecontext(&g_other_ctx, uc_bounce, 0);
    for (auto _ : st) swapcontext(&g_main_ctx, &g_other_ctx);
}
BENCHMARK(BM_SwapcontextThereAndBack);

}  // namespace

// Platform primitives beside their plain pthread / clock_gettime equivalents.
#include "platform/platform.h"

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <time.h>

#include <thread>
#include "bench_smoke.h"

KEZ_BENCH_POINT("iterations");

// A second thread, parked for the rest of the run. With only one thread in the process the C
// library's mutex skips its atomic instructions altogether (a plain load and store), which made
// the pthread figures about three times faster than any lock the runtime, always many threads,
// can have. Every lock bench starts it first, so both sides pay one atomic each way.
static void second_thread() {
    static PlatOnce once;
    plat_once(
        &once,
        [](void*) {
            static PlatEvent never;
            plat_event_init(&never, 1, 0);
            plat_thread_spawn([](void*) { plat_event_wait(&never); }, nullptr, "parked", 64 << 10);
        },
        nullptr);
}

static void BM_PlatMutexUncontended(benchmark::State& st) {
    second_thread();
    static PlatMutex m;
    for (auto _ : st) {
        plat_mutex_lock(&m);
        plat_mutex_unlock(&m);
    }
}
BENCHMARK(BM_PlatMutexUncontended);

static void BM_PlatMutexSharedUncontended(benchmark::State& st) {
    second_thread();
    static PlatMutex m;
    for (auto _ : st) {
        plat_mutex_lock_shared(&m);
        plat_mutex_unlock_shared(&m);
    }
}
BENCHMARK(BM_PlatMutexSharedUncontended);

static void BM_PthreadRwlockUncontended(benchmark::State& st) {
    second_thread();
    static pthread_rwlock_t m = PTHREAD_RWLOCK_INITIALIZER;
    for (auto _ : st) {
        pthread_rwlock_wrlock(&m);
        pthread_rwlock_unlock(&m);
    }
}
BENCHMARK(BM_PthreadRwlockUncontended);

static void BM_PthreadMutexUncontended(benchmark::State& st) {
    second_thread();
    static pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    for (auto _ : st) {
        pthread_mutex_lock(&m);
        pthread_mutex_unlock(&m);
    }
}
BENCHMARK(BM_PthreadMutexUncontended);

// One round trip: this thread hands the turn over and waits to get it back.
static void BM_PlatCondPingPong(benchmark::State& st) {
    static PlatMutex m;
    static PlatCond c;
    static int turn, stop;
    turn = 0;
    stop = 0;
    std::thread other([] {
        plat_mutex_lock(&m);
        for (;;) {
            while (turn != 1 && !stop) plat_cond_wait(&c, &m);
            if (stop) break;
            turn = 0;
            plat_cond_signal(&c);
        }
        plat_mutex_unlock(&m);
    });
    for (auto _ : st) {
        plat_mutex_lock(&m);
        turn = 1;
        plat_cond_signal(&c);
        while (turn != 0) plat_cond_wait(&c, &m);
        plat_mutex_unlock(&m);
    }
    plat_mutex_lock(&m);
    stop = 1;
    plat_cond_broadcast(&c);
    plat_mutex_unlock(&m);
    other.join();
}
BENCHMARK(BM_PlatCondPingPong)->UseRealTime();

static void BM_PthreadCondPingPong(benchmark::State& st) {
    static pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    static pthread_cond_t c = PTHREAD_COND_INITIALIZER;
    static int turn, stop;
    turn = 0;
    stop = 0;
    std::thread other([] {
        pthread_mutex_lock(&m);
        for (;;) {
            while (turn != 1 && !stop) pthread_cond_wait(&c, &m);
            if (stop) break;
            turn = 0;
            pthread_cond_signal(&c);
        }
        pthread_mutex_unlock(&m);
    });
    for (auto _ : st) {
        pthread_mutex_lock(&m);
        turn = 1;
        pthread_cond_signal(&c);
        while (turn != 0) pthread_cond_wait(&c, &m);
        pthread_mutex_unlock(&m);
    }
    pthread_mutex_lock(&m);
    stop = 1;
    pthread_cond_broadcast(&c);
    pthread_mutex_unlock(&m);
    other.join();
}
BENCHMARK(BM_PthreadCondPingPong)->UseRealTime();

static void BM_PlatNowNs(benchmark::State& st) {
    for (auto _ : st) benchmark::DoNotOptimize(plat_now_ns());
}
BENCHMARK(BM_PlatNowNs);

static void BM_ClockGettimeMonotonic(benchmark::State& st) {
    for (auto _ : st) {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        benchmark::DoNotOptimize(ts);
    }
}
BENCHMARK(BM_ClockGettimeMonotonic);

// Locks, conditions, once and events of the platform layer.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

TEST(PlatSync, ZeroedRecordsAreUnlockedAndNew) {
    // Each record is a single pointer-sized word, so the zero word checked at the end through m.p
    // is the whole state of the lock.
    static_assert(sizeof(PlatMutex) == sizeof(void*));
    static_assert(sizeof(PlatCond) == sizeof(void*));
    PlatMutex m;
    memset(&m, 0, sizeof m);
    EXPECT_EQ(plat_mutex_trylock(&m), 1);
    // The second try comes from the thread that already holds the lock and still fails: PlatMutex
    // is not recursive.
    EXPECT_EQ(plat_mutex_trylock(&m), 0);
    plat_mutex_unlock(&m);
    plat_mutex_lock_shared(&m);
    plat_mutex_lock_shared(&m);
    EXPECT_EQ(plat_mutex_trylock(&m), 0) << "readers keep writers out";
    plat_mutex_unlock_shared(&m);
    plat_mutex_unlock_shared(&m);
    EXPECT_EQ(plat_mutex_trylock(&m), 1);
    plat_mutex_unlock(&m);
    EXPECT_EQ(m.p, nullptr) << "an unlocked lock returns to the zero word";
}

TEST(PlatSync, MutexExcludesUnderContention) {
    static PlatMutex m;
    static int64_t counter;  // guarded by m
    // Atomic because several readers can hold the shared lock at once and would otherwise race on
    // this count.
    static std::atomic<int> readers_saw_odd{0};
    constexpr int kThreads = 6, kIters = 20000;
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; t++)
        ts.emplace_back([t] {
            for (int i = 0; i < kIters; i++) {
                // One step in four reads, and adding t shifts which one: thread 0 reads at i = 0,
                // 4, 8, thread 1 at i = 3, 7, 11. Readers and writers therefore keep mixing.
                if ((i + t) % 4 == 0) {
                    // Writers bump twice, so a reader must never see an odd value.
                    plat_mutex_lock_shared(&m);
                    if (counter & 1) readers_saw_odd++;
                    plat_mutex_unlock_shared(&m);
                } else {
                    plat_mutex_lock(&m);
                    counter++;
                    counter++;
                    plat_mutex_unlock(&m);
                }
            }
        });
    for (auto& t : ts) t.join();
    // Repeats the choice the threads made. Each of the 6 threads writes in 15000 of its 20000
    // steps, so writes is 90000 and counter must be 180000; a lost increment would leave it lower.
    int writes = 0;
    for (int t = 0; t < kThreads; t++)
        for (int i = 0; i < kIters; i++) writes += (i + t) % 4 != 0;
    EXPECT_EQ(counter, 2 * (int64_t)writes);
    EXPECT_EQ(readers_saw_odd.load(), 0);
    EXPECT_EQ(m.p, nullptr);
}

TEST(PlatSync, RecursiveLockNeedsAsManyUnlocks) {
    static PlatRMutex rm;
    plat_rmutex_lock(&rm);
    plat_rmutex_lock(&rm);
    plat_rmutex_lock(&rm);
    EXPECT_EQ(rm.depth, 3u);
    std::atomic<int> got{0};
    std::thread other([&] {
        plat_rmutex_lock(&rm);
        got = 1;
        plat_rmutex_unlock(&rm);
    });
    for (int i = 0; i < 2; i++) {
        plat_rmutex_unlock(&rm);
        // Gives the other thread time to get through if the lock was released too early. Without
        // the pause the check could pass before that thread had run.
        plat_sleep_ms(20);
        EXPECT_EQ(got.load(), 0) << "released after " << i + 1 << " of 3 unlocks";
    }
    plat_rmutex_unlock(&rm);
    other.join();
    EXPECT_EQ(got.load(), 1);
    // Read only after the join, since until then the other thread may still own the lock.
    EXPECT_EQ(rm.owner, 0u);
}

TEST(PlatSync, TimedWaitRoundsUpAndCaps) {
    struct Case {
        uint64_t ns;
        uint32_t ms;
    } cases[] = {
        {0, 0},
        {1, 1},
        {999999, 1},
        {1000000, 1},
        {1000001, 2},
        {1ull << 63, 0xFFFFFFFEu},
        {~0ull, 0xFFFFFFFEu},
        {0xFFFFFFFFull * 1000000, 0xFFFFFFFEu},
    };
    // A part of a millisecond counts as a whole one, so 1000001 ns gives 2 ms. Large values stop
    // at 0xFFFFFFFE: the last case is exactly 0xFFFFFFFF ms and still comes out one lower.
    // Rounding up by first adding 999999 would wrap for ~0ull and turn the longest wait into 0 ms.
    for (const Case& c : cases) EXPECT_EQ(plat_wait_ms_of(c.ns), c.ms) << c.ns;
}

TEST(PlatSync, TimedWaitTimesOutWithZero) {
    PlatMutex m{};
    PlatCond c{};
    plat_mutex_lock(&m);
    uint64_t t0 = plat_now_ns();
    // Nothing signals c, so only the time limit ends this wait. The mutex is held again on return,
    // also after a timeout, which is why it is unlocked below.
    int r = plat_cond_wait_ns(&c, &m, 1);
    uint64_t dt = plat_now_ns() - t0;
    plat_mutex_unlock(&m);
    EXPECT_EQ(r, 0);
    EXPECT_GE(dt, 900000u) << "1 ns rounds up to a whole millisecond";
}

TEST(PlatSync, CondPingPong) {
    static PlatMutex m;
    static PlatCond c;
    // 1 means the other thread is to move, 0 the main thread. Each side changes it and signals
    // while holding m, so a change cannot slip in between a waiter's check and its sleep.
    static int turn;  // guarded by m
    constexpr int kRounds = 2000;
    std::thread other([] {
        for (int i = 0; i < kRounds; i++) {
            plat_mutex_lock(&m);
            while (turn != 1) plat_cond_wait(&c, &m);
            turn = 0;
            plat_cond_signal(&c);
            plat_mutex_unlock(&m);
        }
    });
    for (int i = 0; i < kRounds; i++) {
        plat_mutex_lock(&m);
        turn = 1;
        plat_cond_signal(&c);
        while (turn != 0) plat_cond_wait(&c, &m);
        plat_mutex_unlock(&m);
    }
    other.join();
    // Getting here is the result: a lost wake-up would leave the two sides waiting for each other
    // and the test would hang.
    SUCCEED();
}

TEST(PlatSync, BroadcastWakesEveryWaiter) {
    static PlatMutex m;
    static PlatCond c;
    static int go, woke;  // guarded by m
    std::vector<std::thread> ts;
    for (int i = 0; i < 5; i++)
        ts.emplace_back([] {
            plat_mutex_lock(&m);
            while (!go) plat_cond_wait(&c, &m);
            woke++;
            plat_mutex_unlock(&m);
        });
    // Lets the threads reach their wait, so the broadcast has several to wake. One that comes
    // later finds go set and skips the wait, so woke still ends at 5.
    plat_sleep_ms(20);
    plat_mutex_lock(&m);
    go = 1;
    plat_cond_broadcast(&c);
    plat_mutex_unlock(&m);
    for (auto& t : ts) t.join();
    EXPECT_EQ(woke, 5);
}

TEST(PlatSync, OnceRunsOnceAndEveryoneWaitsForIt) {
    for (int round = 0; round < 20; round++) {
        static PlatOnce once;
        static std::atomic<int> runs, finished;
        // The record is static, so each round puts it back to new. This is sound only because the
        // round before joined all its threads.
        once.state = 0;
        runs = 0;
        finished = 0;
        auto init = [](void*) {
            runs++;
            // Keeps the function running long enough for the other callers to arrive in the middle
            // of it.
            plat_sleep_ms(2);
            finished = 1;
        };
        std::atomic<int> early{0};
        std::vector<std::thread> ts;
        for (int i = 0; i < 4; i++)
            ts.emplace_back([&] {
                plat_once(&once, init, nullptr);
                if (!finished) early++;
            });
        for (auto& t : ts) t.join();
        EXPECT_EQ(runs.load(), 1);
        EXPECT_EQ(early.load(), 0) << "a caller returned before the function finished";
        EXPECT_EQ(once.state, 2);
    }
}

TEST(PlatSync, AutoResetEventReleasesExactlyOneWaiter) {
    static PlatEvent e;
    plat_event_init(&e, 0, 0);
    std::atomic<int> through{0};
    std::vector<std::thread> ts;
    // A long limit: a loaded machine may hold the setter back; each set must let one through.
    for (int i = 0; i < 3; i++)
        ts.emplace_back([&] {
            if (plat_event_wait_ns(&e, 60000000000ull)) through++;
        });
    plat_sleep_ms(20);
    for (int n = 1; n <= 3; n++) {
        plat_event_set(&e);
        // The next set waits until this one has let a thread through, so two sets never meet on an
        // event that is still set.
        for (int i = 0; i < 60000 && through.load() < n; i++) plat_sleep_ms(1);
        // Time for a second waiter to show up, if one set wrongly released more than one.
        plat_sleep_ms(20);
        EXPECT_EQ(through.load(), n) << "after set " << n;
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(through.load(), 3);
    EXPECT_EQ(e.set, 0);
}

TEST(PlatSync, ManualResetEventStaysSet) {
    PlatEvent e;
    plat_event_init(&e, 1, 0);
    EXPECT_EQ(plat_event_wait_ns(&e, 1000000), 0) << "times out while unset";
    plat_event_set(&e);
    for (int i = 0; i < 3; i++) {
        plat_event_wait(&e);
        EXPECT_EQ(plat_event_wait_ns(&e, 0), 1);
    }
    PlatEvent pre;
    plat_event_init(&pre, 0, 1);
    EXPECT_EQ(plat_event_wait_ns(&pre, 0), 1) << "already set: returns at once";
    EXPECT_EQ(plat_event_wait_ns(&pre, 0), 0) << "auto-reset cleared it";
}

TEST(PlatSync, Atomics) {
    volatile int32_t a = 5;
    EXPECT_EQ(plat_inc32(&a), 6);
    EXPECT_EQ(plat_dec32(&a), 5);
    // The add and the exchange return the old value, unlike the increment and decrement above: a
    // goes from 5 to 8, then from 8 to 1.
    EXPECT_EQ(plat_xadd32(&a, 3), 5);
    EXPECT_EQ(plat_xchg32(&a, 1), 8);
    // The new value comes before the comparand, and the result is the value found: 1 is not 2, so
    // a stays 1.
    EXPECT_EQ(plat_cas32(&a, 9, 2), 1) << "comparand mismatch keeps the value";
    EXPECT_EQ(a, 1);
    EXPECT_EQ(plat_cas32(&a, 9, 1), 1);
    EXPECT_EQ(a, 9);
    volatile int64_t b = 1;
    plat_or64(&b, 6);
    plat_add64(&b, 10);
    // 1 | 6 is 7, and adding 10 makes 17; the exchange returns that and leaves 0 for the
    // decrement.
    EXPECT_EQ(plat_xchg64(&b, 0), 17);
    EXPECT_EQ(plat_dec64(&b), -1);
}

// A wait whose deadline lies past the clock's range has no deadline: it ends only when the event
// is set (the deadline used to wrap round to the past and the wait returned at once).
TEST(PlatSync, EventWaitWithoutDeadline) {
    // The first two wrap when the current time is added to them. The third is 2^60 short of
    // wrapping but already past the signed 64-bit range.
    for (uint64_t ns : {~0ull, ~0ull - 1000, 1ull << 63 | 1ull << 62 | 1ull << 61 | 1ull << 60}) {
        SCOPED_TRACE(ns);
        static PlatEvent e;
        plat_event_init(&e, 0, 0);
        static std::atomic<int> result;
        // -1 stands for a wait that has not returned, as the call itself gives 0 or 1.
        result = -1;
        std::thread waiter([ns] { result = plat_event_wait_ns(&e, ns); });
        plat_sleep_ms(50);
        EXPECT_EQ(result.load(), -1) << "returned before the event was set";
        plat_event_set(&e);
        waiter.join();
        EXPECT_EQ(result.load(), 1);
    }
}

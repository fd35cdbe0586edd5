// Threads, clocks and waits of the platform layer.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

namespace {

struct Probe {
    char name[64];
    size_t stack_room;  // bytes of stack the thread could touch
    uint32_t tid;
    std::atomic<int> done;
};

void probe_fn(void* p) {
    Probe* pr = (Probe*)p;
    plat_thread_name_get(pr->name, sizeof pr->name);
    pr->tid = plat_thread_id();
    // Touch 12 MiB of stack: only fits when the default reservation (16 MiB) is in force.
    volatile char big[12 << 20];
    big[0] = 1;
    big[sizeof big - 1] = 1;
    pr->stack_room = sizeof big;
    pr->done = 1;
}

}  // namespace

TEST(PlatThread, DefaultStackAndNames) {
    struct Case {
        const char* name;
        const char* seen;
    } cases[] = {
        {"vk recorder", "vk recorder"},
        {"exactly15bytes!", "exactly15bytes!"},
        {"a-name-that-is-seventy-characters-long-and-so-cannot-be-kept-by-linux!", ""},
        {nullptr, ""},
    };
    for (const Case& c : cases) {
        Probe pr{};
        PlatThread* t = plat_thread_new(probe_fn, &pr, c.name);
        ASSERT_NE(t, nullptr);
        plat_thread_join(t);
        EXPECT_EQ(pr.done.load(), 1) << "thread ran";
        EXPECT_EQ(pr.stack_room, 12u << 20);
        if (*c.seen)
            EXPECT_STREQ(pr.name, c.seen);
        else
            EXPECT_STRNE(pr.name, "a-name-that-is-") << "a long name is not cut, it stays unset";
        EXPECT_NE(pr.tid, plat_thread_id());
    }
}

TEST(PlatThread, SpawnDetachesAndRuns) {
    static std::atomic<int> ran;
    PlatEvent* e = new PlatEvent;
    plat_event_init(e, 1, 0);
    EXPECT_EQ(plat_thread_spawn(
                  [](void* p) {
                      ran = 1;
                      plat_event_set((PlatEvent*)p);
                  },
                  e, "spawned", 256 << 10),
              1);
    plat_event_wait(e);
    EXPECT_EQ(ran.load(), 1);
}

TEST(PlatThread, PriorityRefusalIsHarmless) {
    plat_thread_priority(PLAT_PRIO_BELOW_NORMAL);
    EXPECT_EQ(plat_thread_priority_get(), PLAT_PRIO_BELOW_NORMAL);
    plat_thread_priority(PLAT_PRIO_HIGHEST);  // may be refused without privileges
    int p = plat_thread_priority_get();
    EXPECT_TRUE(p == PLAT_PRIO_HIGHEST || p == PLAT_PRIO_BELOW_NORMAL) << p;
    plat_thread_priority(PLAT_PRIO_NORMAL);
}

TEST(PlatThread, CpuCountsAndCpuTime) {
    EXPECT_GE(plat_cpu_count(), 1);
    EXPECT_GE(plat_cpu_usable(), 1);
    EXPECT_LE(plat_cpu_usable(), plat_cpu_count());
    // Work until the thread's own clock passes 2 ms; on a loaded machine that may take far
    // longer than 2 ms of wall time, so only a generous limit stops a clock that never moves.
    volatile uint64_t x = 0;
    const uint64_t t0 = plat_now_ns();
    while (plat_thread_cpu_ns(plat_thread_id()) <= 2000000u && plat_now_ns() - t0 < 60000000000ull) x = x + 1;
    EXPECT_GT(plat_thread_cpu_ns(plat_thread_id()), 2000000u);
    EXPECT_EQ(plat_thread_cpu_ns(0), 0u);
}

TEST(PlatClock, ScaleArithmetic) {
    struct Case {
        uint64_t num, den, t, want;
    } cases[] = {
        {1000000000, 1000000000, 123456789, 123456789},
        {1000000000, 10000000, 7, 700},                       // 10 MHz counter to ns
        {19200000, 1000000000, 1000000000, 19199999},         // 0.0192 is inexact: truncates
        {19200000, 1000000000, 1, 0},                         // fraction only: rounds down
        {1, 3, 3000000000000000000ull, 1000000000000000000ull - 1},  // 2^-64 truncation
        {3, 1, 5, 15},
        {1000000000, 3579545, 3579545, 1000000000 - 1},
    };
    for (const Case& c : cases) {
        PlatScale s = plat_scale(c.num, c.den);
        EXPECT_EQ(plat_scaled(s, c.t), c.want) << c.num << "/" << c.den << " * " << c.t;
    }
    PlatScale third = plat_scale(1, 3);
    EXPECT_EQ(third.q, 0u);
    EXPECT_EQ(third.f, 0x5555555555555555ull) << "den > num: q 0, f = num * 2^64 / den";
}

TEST(PlatClock, MonotonicAndConsistent) {
    EXPECT_EQ(plat_counter_hz(), plat_counter_hz());
    uint64_t a = plat_now_ns(), b = plat_now_ns();
    EXPECT_LE(a, b);
    EXPECT_EQ(plat_now_ms(), plat_now_ns() / 1000000);
}

TEST(PlatClock, WaitsLastAtLeastTheirTime) {
    struct Case {
        void (*fn)(uint64_t);
        uint64_t ns;
    } cases[] = {
        {plat_wait_ns, 50},        // one 100 ns unit at least
        {plat_wait_ns, 2000000},
        {plat_sleep_ns, 200000},   // below 300 us: yields only
        {plat_sleep_ns, 3000000},
    };
    for (const Case& c : cases) {
        uint64_t t0 = plat_now_ns();
        c.fn(c.ns);
        uint64_t dt = plat_now_ns() - t0;
        EXPECT_GE(dt, c.ns < 100 ? 100 : c.ns);
    }
    uint64_t t0 = plat_now_ns();
    plat_sleep_ms(5);
    EXPECT_GE(plat_now_ns() - t0, 5000000u);
}

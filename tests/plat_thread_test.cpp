// Threads, clocks and waits of the platform layer.
#include "platform/platform.h"

#include <gtest/gtest.h>

// Priorities and users are observed with OS calls on Linux.
#ifndef _WIN32
#include <errno.h>
#include <grp.h>
#include <linux/capability.h>
#include <malloc.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstdio>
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
#ifdef _WIN32
        // The system keeps 63 UTF-16 units: a name longer than Linux's 15 bytes stays whole.
        {"a thread description of forty-two letters", "a thread description of forty-two letters"},
        {"\xc3\xa9t\xc3\xa9 \xe2\x86\x92 gr\xc3\xbcn", "\xc3\xa9t\xc3\xa9 \xe2\x86\x92 gr\xc3\xbcn"},
        {"\xff not UTF-8", ""},
#endif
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
    EXPECT_TRUE(p == PLAT_PRIO_HIGHEST || p == PLAT_PRIO_NORMAL || p == PLAT_PRIO_BELOW_NORMAL) << p;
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

// A sleep or wait whose end lies past the clock's range has no end (the end used to wrap round
// to the past and the call returned at once). The sleepers are left behind; the process ends them.
TEST(PlatClock, SleepsPastTheClocksRangeDoNotReturn) {
    static std::atomic<int> returned[4];
    struct Case {
        void (*fn)(uint64_t);
        uint64_t ns;
    } cases[] = {
        {plat_wait_ns, ~0ull},
        {plat_wait_ns, ~0ull - 99},
        {plat_sleep_ns, ~0ull},
        {plat_sleep_ns, ~0ull - 400000},
    };
    static Case fixed[4];
    for (int i = 0; i < 4; i++) {
        fixed[i] = cases[i];
        ASSERT_EQ(plat_thread_spawn(
                      [](void* p) {
                          int k = (int)(intptr_t)p;
                          fixed[k].fn(fixed[k].ns);
                          returned[k] = 1;
                      },
                      (void*)(intptr_t)i, "sleeper", 256 << 10),
                  1);
    }
    plat_sleep_ms(50);
    for (int i = 0; i < 4; i++) EXPECT_EQ(returned[i].load(), 0) << "case " << i;
}

#ifndef _WIN32
// A detached thread leaves nothing allocated behind once it has started.
TEST(PlatThread, SpawnKeepsNoRecord) {
    // A thread's first allocation takes a free malloc arena; when every arena is held (on a busy
    // machine the thread before may still be on its way out), the C library makes a new one,
    // whose bookkeeping (about 3 KB) stays for good and would count as grown. One arena for all
    // threads keeps the figure to what the threads leave behind.
    ASSERT_EQ(mallopt(M_ARENA_MAX, 1), 1);
    static PlatEvent started;
    auto round = [](int n) {
        for (int i = 0; i < n; i++) {
            plat_event_init(&started, 0, 0);
            ASSERT_EQ(plat_thread_spawn([](void*) { plat_event_set(&started); }, nullptr, "short", 256 << 10), 1);
            plat_event_wait(&started);
        }
    };
    round(50);  // the C library's own per-thread allocations settle
    plat_sleep_ms(20);
    struct mallinfo2 before = mallinfo2();
    round(400);
    // A 24-byte record per thread takes 32 bytes of heap: 12,800 bytes for 400 threads. Threads
    // still on their way out hold the C library's per-thread cache a little longer on a busy
    // machine: wait for them (up to 5 s) rather than for a fixed time.
    int64_t grew = 0;
    for (int tries = 0; tries < 500; tries++) {
        plat_sleep_ms(10);
        struct mallinfo2 after = mallinfo2();
        grew = (int64_t)after.uordblks - (int64_t)before.uordblks;
        if (grew < 400 * 8) break;
    }
    EXPECT_LT(grew, 400 * 8);
}
#endif

#ifndef _WIN32
// Root of a user namespace of its own (a sandbox's, as the browser tests run in) holds
// CAP_SYS_NICE there, which grants nothing on nice values: a thread lowered there could never
// come back, so it stays where it started.
TEST(PlatThread, PrioritiesStayReversibleInAUserNamespace) {
    errno = 0;
    const int base = getpriority(PRIO_PROCESS, 0);
    ASSERT_FALSE(base == -1 && errno);
    if (base > 14) GTEST_SKIP() << "started with nice " << base;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        struct rlimit rl = {0, 0};
        if (setrlimit(RLIMIT_NICE, &rl) != 0) _exit(10);
        if (unshare(CLONE_NEWUSER) != 0) _exit(77);
        int code = 0;
        auto now = [] { return getpriority(PRIO_PROCESS, 0); };
        plat_thread_priority(PLAT_PRIO_LOWEST);
        if (now() != base) code |= 1;
        plat_thread_priority(PLAT_PRIO_NORMAL);
        if (now() != base) code |= 2;
        _exit(code);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    if (WEXITSTATUS(st) == 77) GTEST_SKIP() << "no user namespace can be made here";
    EXPECT_EQ(WEXITSTATUS(st), 0) << "1: lowered where it could not come back, 2: not back at the start";
}
#endif

// A priority asked for right after the thread is made, before it has run, is applied when it
// starts (it used to be lost while the thread's id was not yet known).
TEST(PlatThread, PriorityAskedBeforeTheThreadRuns) {
#ifndef _WIN32
    if (getuid() != 0) GTEST_SKIP() << "lowering needs the right to come back";
#endif
    for (int round = 0; round < 20; round++) {
        static PlatEvent go;
        static std::atomic<int> seen;
        plat_event_init(&go, 1, 0);
        seen = 99;
        PlatThread* t = plat_thread_new(
            [](void*) {
                plat_event_wait(&go);
                seen = plat_thread_priority_get();
            },
            nullptr, "prio");
        ASSERT_NE(t, nullptr);
        plat_thread_set_priority(t, round % 2 ? PLAT_PRIO_LOWEST : PLAT_PRIO_BELOW_NORMAL);
        plat_event_set(&go);
        plat_thread_join(t);
        EXPECT_EQ(seen.load(), round % 2 ? PLAT_PRIO_LOWEST : PLAT_PRIO_BELOW_NORMAL) << "round " << round;
    }
}

#ifndef _WIN32
// An ordinary user can lower a thread's priority only where it can also raise it back (nice
// values go up freely but down only with CAP_SYS_NICE or RLIMIT_NICE). Each case runs in a child
// that drops root for user 65534, keeping no capability or only CAP_SYS_NICE.
TEST(PlatThread, PrioritiesStayReversibleForAnOrdinaryUser) {
    if (getuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
    errno = 0;
    const int base = getpriority(PRIO_PROCESS, 0);
    ASSERT_FALSE(base == -1 && errno);
    if (base < -9 || base > 14) GTEST_SKIP() << "started with nice " << base;
    enum Right { NONE, CAP_NICE, RLIMIT };
    struct Case {
        const char* name;
        Right right;
        int lowered_nice;  // nice value after asking for BELOW_NORMAL
        int highest_nice;  // and for HIGHEST, after NORMAL
    } cases[] = {
        {"no right to come back: the thread stays where it started", NONE, base, base},
        {"CAP_SYS_NICE: everything", CAP_NICE, base + 5, base - 10},
        {"RLIMIT_NICE back to the start: lowering only", RLIMIT, base + 5, base},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (c.right == RLIMIT) {
                // Raising the hard limit needs CAP_SYS_RESOURCE, which a container may lack.
                struct rlimit rl = {(rlim_t)(20 - base), (rlim_t)(20 - base)};
                if (setrlimit(RLIMIT_NICE, &rl) != 0) _exit(77);
            } else {
                struct rlimit rl = {0, 0};
                if (setrlimit(RLIMIT_NICE, &rl) != 0) _exit(10);
            }
            if (c.right == CAP_NICE && prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) _exit(11);
            if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                setresuid(65534, 65534, 65534) != 0)
                _exit(12);
            if (c.right == CAP_NICE) {
                struct __user_cap_header_struct hdr = {_LINUX_CAPABILITY_VERSION_3, 0};
                struct __user_cap_data_struct data[2] = {};
                data[0].effective = data[0].permitted = 1u << CAP_SYS_NICE;
                if (syscall(SYS_capset, &hdr, data) != 0) _exit(13);
            }
            int code = 0;
            auto now = [] { return getpriority(PRIO_PROCESS, 0); };
            // Below normal is also a batch thread, which every user can make and undo.
            if (plat_thread_priority(PLAT_PRIO_BELOW_NORMAL) != 1) code |= 32;
            if (now() != c.lowered_nice) code |= 1;
            if (sched_getscheduler(0) != SCHED_BATCH || plat_thread_priority_get() != PLAT_PRIO_BELOW_NORMAL) code |= 32;
            if (plat_thread_priority(PLAT_PRIO_NORMAL) != 1) code |= 64;
            if (now() != base) code |= 2;
            if (sched_getscheduler(0) != SCHED_OTHER) code |= 64;
            if (plat_thread_priority_get() != PLAT_PRIO_NORMAL) code |= 4;
            plat_thread_priority(PLAT_PRIO_HIGHEST);
            if (now() != c.highest_nice) code |= 8;
            plat_thread_priority(PLAT_PRIO_NORMAL);
            // A priority given to a thread before it runs follows the same rule.
            static PlatEvent go;
            static int seen;
            plat_event_init(&go, 1, 0);
            PlatThread* t = plat_thread_new(
                [](void*) {
                    plat_event_wait(&go);
                    seen = getpriority(PRIO_PROCESS, 0);
                },
                nullptr, "prio");
            plat_thread_set_priority(t, PLAT_PRIO_BELOW_NORMAL);
            plat_event_set(&go);
            plat_thread_join(t);
            if (seen != c.lowered_nice) code |= 16;
            _exit(code);
        }
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        ASSERT_TRUE(WIFEXITED(st));
        if (WEXITSTATUS(st) == 77) {
            std::printf("  (skipped here: RLIMIT_NICE cannot be raised without CAP_SYS_RESOURCE)\n");
            continue;
        }
        EXPECT_EQ(WEXITSTATUS(st), 0) << "1: lowered wrongly, 2: not back at the start, 4: reported wrongly, "
                                         "8: highest wrongly, 16: a thread's first priority, 32: not a batch thread below normal, "
                                         "64: not back from batch, 10-13: set-up";
    }
}

// The child of a fork is its own thread: its id is not the forking thread's remembered one.
TEST(PlatThread, IdInAForkedChild) {
    const uint32_t parent = plat_thread_id();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(plat_thread_id() == (uint32_t)getpid() && plat_thread_id() != parent ? 0 : 1);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}
#endif

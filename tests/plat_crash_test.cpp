// The crash handlers' guard: a fault inside plat_crash_try comes back to it instead of reaching
// the crash hook, so that a report that reads memory it cannot trust keeps going. Each kind of
// fault the handlers take, nested guards, and a fault inside the crash hook itself, whose report
// goes on after it.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>

#include "platform/platform.h"

namespace {

[[noreturn]] void unexpected_crash(PlatCrash* c) {
    fprintf(stderr, "crash hook reached: %s\n", c->what);
    std::_Exit(72);
}

volatile int g_zero = 0;
volatile int g_sink;
// Unmapped: the first page is never mapped.
volatile int* volatile g_unmapped = (volatile int*)(uintptr_t)16;
volatile int g_after;  // set by a guarded function after its fault, if it ever ran on

void read_unmapped(void*) {
    g_sink = *g_unmapped;
    g_after = 1;
}
void write_read_only(void* page) {
    *(volatile int*)page = 1;
    g_after = 1;
}
void illegal(void*) {
    asm volatile("ud2");
    g_after = 1;
}
void divide(void*) {
    const int zero = g_zero;  // in assembly: the sanitizer must not stop it first
    asm volatile("xorl %%edx, %%edx\n\tmovl $7, %%eax\n\tdivl %0" ::"r"(zero) : "eax", "edx");
    g_after = 1;
}
void fine(void* p) { *(int*)p = 5; }

TEST(PlatCrash, TryComesBackFromEachKindOfFault) {
    plat_crash_hook(unexpected_crash);
    void* ro = plat_mem_alloc(4096);
    ASSERT_NE(ro, nullptr);
    ASSERT_TRUE(plat_mem_protect(ro, 4096, PLAT_PROT_READ));
    struct Case {
        const char* name;
        void (*fn)(void*);
    };
    const Case cases[] = {
        {"read of an unmapped address", read_unmapped},
        {"write to a read-only page", write_read_only},
        {"illegal instruction", illegal},
        {"integer division by zero", divide},
    };
    for (int round = 0; round < 2; round++)
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            g_after = 0;
            EXPECT_EQ(plat_crash_try(c.fn, ro), 0);
            EXPECT_EQ(g_after, 0);
        }
    int v = 0;
    EXPECT_EQ(plat_crash_try(fine, &v), 1);
    EXPECT_EQ(v, 5);
}

void inner_faults(void* count) {
    (*(int*)count)++;
    EXPECT_EQ(plat_crash_try(read_unmapped, nullptr), 0);
    (*(int*)count)++;
    read_unmapped(nullptr);  // caught by the outer guard
    (*(int*)count)++;
}

TEST(PlatCrash, NestedGuardsEachCatchTheirOwn) {
    plat_crash_hook(unexpected_crash);
    int count = 0;
    EXPECT_EQ(plat_crash_try(inner_faults, &count), 0);
    EXPECT_EQ(count, 2);
    // No guard is left behind: a guarded call afterwards works as the first did.
    EXPECT_EQ(plat_crash_try(read_unmapped, nullptr), 0);
}

// The hook writes its first line, meets a fault in a guarded part and still writes the rest.
[[noreturn]] void report_with_a_fault(PlatCrash*) {
    fprintf(stderr, "report: first\n");
    const int ok = plat_crash_try(read_unmapped, nullptr);
    fprintf(stderr, "report: second (the part came back %d)\n", ok);
    std::_Exit(71);
}

TEST(PlatCrashDeathTest, FaultInsideTheHookKeepsTheReport) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            plat_crash_hook(report_with_a_fault);
            g_sink = *g_unmapped;
        },
        ::testing::ExitedWithCode(71), "report: first\nreport: second \\(the part came back 0\\)\n");
}

#ifndef _WIN32
// Signal masks are Linux's: a Windows thread cannot block the exceptions its faults raise.

// Mend: a thread started with every signal blocked (as the drivers start theirs) that faulted was
// ended by the system (a bus error on a full disk: exit 135, no report); it gets the report.
[[noreturn]] void report_and_exit(PlatCrash* c) {
    fprintf(stderr, "report: %s\n", c->what);
    std::_Exit(71);
}

void* read_past_a_file(void*) {
    // A page of a mapped file past its end: a bus error, as a write into a mapped cache file
    // that the full disk could not extend.
    char path[] = "/tmp/kez-crash-XXXXXX";
    const int fd = mkstemp(path);
    unlink(path);
    volatile char* p = (volatile char*)mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return nullptr;
    g_sink = p[0];
    return nullptr;
}

void* read_nothing(void*) {
    g_sink = *g_unmapped;
    return nullptr;
}

TEST(PlatCrashDeathTest, AThreadThatBlocksEverySignalStillGetsTheReport) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        void* (*fault)(void*);
        const char* report;
    } cases[] = {{read_past_a_file, "report: bus error\n"}, {read_nothing, "report: segmentation fault\n"}};
    for (const Case& c : cases) {
        auto run = [&c] {
            plat_crash_hook(report_and_exit);
            sigset_t all, old;
            sigfillset(&all);
            pthread_sigmask(SIG_BLOCK, &all, &old);
            pthread_t t;
            if (pthread_create(&t, nullptr, c.fault, nullptr) == 0) pthread_join(t, nullptr);
            std::_Exit(0);
        };
        EXPECT_EXIT(run(),
            ::testing::ExitedWithCode(71), c.report);
    }
}

#endif

}  // namespace

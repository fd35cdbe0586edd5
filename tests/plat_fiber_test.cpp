// Host fibers: switches go where they are asked and come back in order; each fiber keeps its own
// MXCSR and x87 control word; a fiber left on one thread goes on on another; the page below a
// fiber's stack is a guard. The sanitizer runtimes that track stacks lose track of a switched
// one, so these tests run in the other builds only.
#include <gtest/gtest.h>

#include <xmmintrin.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "re_util.h"

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define SKIP_UNDER_SANITIZER() GTEST_SKIP() << "stack switches under this sanitizer"
#else
#define SKIP_UNDER_SANITIZER() (void)0
#endif

namespace {

std::vector<std::string> g_log;
PlatFiber* g_main;
PlatFiber* g_a;
PlatFiber* g_b;

void fiber_a(void*) {
    g_log.push_back("a1");
    plat_fiber_switch(g_b);
    g_log.push_back("a2");
    plat_fiber_switch(g_main);
    for (;;) plat_fiber_switch(g_main);
}

void fiber_b(void* arg) {
    g_log.push_back(std::string("b1 ") + (const char*)arg);
    plat_fiber_switch(g_a);
    for (;;) plat_fiber_switch(g_main);
}

TEST(PlatFiber, SwitchesRunInOrderAndComeBack) {
    SKIP_UNDER_SANITIZER();
    g_log.clear();
    g_main = plat_fiber_self();
    ASSERT_NE(g_main, nullptr);
    EXPECT_EQ(plat_fiber_self(), g_main);  // once per thread
    static char word[] = "arg";
    g_a = plat_fiber_new(256 << 10, fiber_a, nullptr);
    g_b = plat_fiber_new(256 << 10, fiber_b, word);
    ASSERT_NE(g_a, nullptr);
    ASSERT_NE(g_b, nullptr);
    g_log.push_back("m1");
    plat_fiber_switch(g_a);
    g_log.push_back("m2");
    plat_fiber_switch(g_main);  // to itself: nothing happens
    g_log.push_back("m3");
    EXPECT_EQ(g_log, (std::vector<std::string>{"m1", "a1", "b1 arg", "a2", "m2", "m3"}));
    plat_fiber_free(g_a);
    plat_fiber_free(g_b);
    plat_fiber_unself();
}

// Each side sets its own rounding mode and x87 precision; the switch carries them.
uint32_t g_fiber_mxcsr[2];
uint16_t g_fiber_fpcw[2];

uint16_t fpcw() {
    uint16_t w;
    asm volatile("fnstcw %0" : "=m"(w));
    return w;
}
void set_fpcw(uint16_t w) { asm volatile("fldcw %0" ::"m"(w)); }

void fiber_fp(void*) {
    _mm_setcsr(0x7F80);  // round toward zero
    set_fpcw(0x27F);     // double precision
    plat_fiber_switch(g_main);
    g_fiber_mxcsr[0] = _mm_getcsr();
    g_fiber_fpcw[0] = fpcw();
    for (;;) plat_fiber_switch(g_main);
}

TEST(PlatFiber, EachFiberKeepsItsFloatingPointControl) {
    SKIP_UNDER_SANITIZER();
    const uint32_t mx = _mm_getcsr();
    const uint16_t cw = fpcw();
    g_main = plat_fiber_self();
    PlatFiber* f = plat_fiber_new(64 << 10, fiber_fp, nullptr);
    ASSERT_NE(f, nullptr);
    plat_fiber_switch(f);
    EXPECT_EQ(_mm_getcsr(), mx);
    EXPECT_EQ(fpcw(), cw);
    _mm_setcsr(mx | 0x8040);  // flush to zero, denormals are zero
    plat_fiber_switch(f);
    EXPECT_EQ(g_fiber_mxcsr[0] & 0xFFC0, 0x7F80u);
    EXPECT_EQ(g_fiber_fpcw[0], 0x27F);
    EXPECT_EQ(_mm_getcsr(), mx | 0x8040);
    _mm_setcsr(mx);
    plat_fiber_free(f);
    plat_fiber_unself();
}

// A fiber left by the first thread goes on on the second, which it then leaves for that
// thread's own context.
struct Move {
    PlatFiber* home[2];
    uint32_t tid[2];
    PlatFiber* f;
    int step;
};
Move g_move;

void fiber_move(void*) {
    g_move.tid[0] = plat_thread_id();
    plat_fiber_switch(g_move.home[0]);
    g_move.tid[1] = plat_thread_id();
    plat_fiber_switch(g_move.home[1]);
    abort();
}

void mover(void* i) {
    const int me = (int)(intptr_t)i;
    g_move.home[me] = plat_fiber_self();
    plat_fiber_switch(g_move.f);
    plat_fiber_unself();
}

TEST(PlatFiber, AFiberLeftOnOneThreadGoesOnOnAnother) {
    SKIP_UNDER_SANITIZER();
    g_move = Move{};
    g_move.f = plat_fiber_new(64 << 10, fiber_move, nullptr);
    ASSERT_NE(g_move.f, nullptr);
    PlatThread* t1 = plat_thread_new(mover, (void*)0, "mover 1");
    plat_thread_join(t1);
    PlatThread* t2 = plat_thread_new(mover, (void*)1, "mover 2");
    plat_thread_join(t2);
    EXPECT_NE(g_move.tid[0], 0u);
    EXPECT_NE(g_move.tid[1], 0u);
    EXPECT_NE(g_move.tid[0], g_move.tid[1]);
    plat_fiber_free(g_move.f);
}

// A fiber that runs down its stack to a floor, touching every page on the way.
struct Deep {
    PlatFiber* home;
    char* floor;
    int reached;
};
Deep g_deep;

[[gnu::noinline]] void descend(char* floor) {
    volatile char pad[1024];
    pad[0] = 1;
    if ((char*)&pad[0] > floor)
        descend(floor);
    else
        g_deep.reached = 1;
    pad[1] = pad[0];  // keeps the frame: no tail call
}

void fiber_deep(void*) {
    descend(g_deep.floor);
    for (;;) plat_fiber_switch(g_deep.home);
}

TEST(PlatFiberDeathTest, ThePageBelowTheStackIsAGuard) {
    SKIP_UNDER_SANITIZER();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    PlatFiber* f = plat_fiber_new(64 << 10, fiber_fp, nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_DEATH(*(volatile char*)f->map = 1, "");
#ifndef _WIN32
    // The stack itself is writable. (On Windows it is committed as it grows down from its top,
    // through the system's guard page: its lowest page is there once the fiber has run that deep.)
    *((volatile char*)f->map + 4096) = 1;
#endif
    plat_fiber_free(f);
    // The whole stack is usable: a fiber runs down to 32 KiB above the guard and comes back.
    PlatFiber* d = plat_fiber_new(512 << 10, fiber_deep, nullptr);
    ASSERT_NE(d, nullptr);
    g_deep = Deep{plat_fiber_self(), (char*)d->map + 4096 + (32 << 10), 0};
    plat_fiber_switch(d);
    EXPECT_EQ(g_deep.reached, 1);
    plat_fiber_free(d);
    plat_fiber_unself();
}

// A fiber that crashes reaches the crash hook with the fiber's frames: a fault in another
// module's code (which on Windows goes through the frames' own handlers to the fiber's outermost
// frame, whose handler hands it on) and a recursion that runs out of the fiber's stack.
[[noreturn]] void report_fiber_crash(PlatCrash* c) {
    const int frames = plat_crash_frames(c);
    fprintf(stderr, "fiber crash: %s in %s, %s\n", c->what, !c->module ? "the executable" : *c->module ? "a module" : "?",
            frames ? "with frames" : "without frames");
    std::_Exit(71);
}

[[gnu::noinline]] size_t fault_in_c_library() {
    size_t (*volatile fn)(const char*) = strlen;
    return fn((const char*)8);
}

[[gnu::noinline]] int run_out(int n) {
    volatile char pad[512];
    pad[0] = (char)n;
    if (n < 0) return 0;  // never: the stack runs out first
    return run_out(n + 1) + pad[0];
}

TEST(PlatFiberDeathTest, ACrashOnAFiberIsReported) {
    SKIP_UNDER_SANITIZER();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        void (*body)(void*);
        const char* report;
    } cases[] = {
        {"a fault in the C library", [](void*) { printf("%zu\n", fault_in_c_library()); },
         "fiber crash: [a-z -]+ in a module, with frames\n"},
        {"a stack overflow", [](void*) { printf("%d\n", run_out(0)); }, "fiber crash: stack overflow in the executable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                plat_crash_hook(report_fiber_crash);
                plat_fiber_self();
                PlatFiber* f = plat_fiber_new(1 << 20, c.body, nullptr);
                if (f) plat_fiber_switch(f);
                std::_Exit(3);
            },
            ::testing::ExitedWithCode(71), re_output(c.report));
    }
}

}  // namespace

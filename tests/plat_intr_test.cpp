// Thread interruption: a stop reports where the thread is and holds it until the resume; a resume
// may send it elsewhere; one stopper at a time; a thread that cannot answer in time (the signal
// blocked) makes the stop fail and runs on, and its handler, arriving late, is ignored. The
// thread-sanitizer and address-sanitizer runtimes defer signals and lose track of a stack that
// is left this way, so these tests run in the other builds only.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/platform.h"

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define SKIP_UNDER_SANITIZER() GTEST_SKIP() << "signals and stack switches under this sanitizer"
#else
#define SKIP_UNDER_SANITIZER() (void)0
#endif

namespace {

// A thread counting in a loop until told to stop. With `hold` it blocks the interruption signal
// first and unblocks it when told.
struct Spinner {
    std::atomic<PlatIntr*> intr{nullptr};
    std::atomic<uint64_t> count{0};
    std::atomic<int> stop{0};
    std::atomic<int> hold{0};
    std::atomic<int> release{0};
    std::atomic<int> landed{0};
    PlatJmp jmp;
    PlatThread* th = nullptr;
    char* stack_mark = nullptr;
};

Spinner* g_landing;

// Where a redirected spinner goes on: back to its thread function's frame.
[[noreturn]] void landing() {
    g_landing->landed = 1;
    plat_jmp_go(&g_landing->jmp);
}

void spin_main(void* p) {
    Spinner* s = (Spinner*)p;
    char mark = 0;
    s->stack_mark = &mark;
    if (s->hold) plat_intr_hold(1);
    PlatIntr* t = plat_intr_self();
    if (plat_jmp_save(&s->jmp) == 0) {
        s->intr = t;
        while (!s->stop) {
            s->count.fetch_add(1, std::memory_order_relaxed);
            if (s->hold && s->release.exchange(0)) plat_intr_hold(0);
        }
    }
    plat_intr_free(t);
}

// A stop that the thread answers. Under load a stop can time out (10 ms without being scheduled);
// it then leaves the thread running, and the next try is a new attempt. The failures are counted.
void stop(PlatIntr* t, uint64_t* rip, uint64_t* rsp, int* failed = nullptr) {
    while (!plat_intr_stop(t, rip, rsp))
        if (failed) ++*failed;
}

void start(Spinner* s) {
    s->th = plat_thread_new(spin_main, s, "spinner");
    ASSERT_NE(s->th, nullptr);
    while (!s->intr) plat_yield();
}

void end(Spinner* s) {
    s->stop = 1;
    plat_thread_join(s->th);
}

TEST(PlatIntr, StopHoldsTheThreadUntilTheResumeAndReportsItsStack) {
    SKIP_UNDER_SANITIZER();
    Spinner s;
    start(&s);
    int failed = 0;
    for (int i = 0; i < 200; i++) {
        uint64_t rip = 0, rsp = 0;
        stop(s.intr, &rip, &rsp, &failed);
        const uint64_t at_stop = s.count.load();
        plat_yield();
        // Stopped: the count stands still until the resume.
        EXPECT_EQ(s.count.load(), at_stop);
        EXPECT_NE(rip, 0u);
        // The stack pointer lies in the spinner's own stack, below its first frame.
        EXPECT_LT(rsp, (uint64_t)(uintptr_t)s.stack_mark);
        EXPECT_GT(rsp, (uint64_t)(uintptr_t)s.stack_mark - (1u << 20));
        EXPECT_EQ(plat_intr_resume(s.intr, 0), 1);
        while (s.count.load() == at_stop) plat_yield();  // it runs on
    }
    // Only a stop that gave up can have a late handler.
    EXPECT_LE(s.intr.load()->late, (uint32_t)failed);
    end(&s);
}

TEST(PlatIntr, OneStopperAtATime) {
    SKIP_UNDER_SANITIZER();
    Spinner s;
    start(&s);
    uint64_t rip, rsp;
    stop(s.intr, &rip, &rsp);
    EXPECT_EQ(plat_intr_stop(s.intr, &rip, &rsp), 0);
    EXPECT_EQ(plat_intr_resume(s.intr, 0), 1);
    stop(s.intr, &rip, &rsp);
    EXPECT_EQ(plat_intr_resume(s.intr, 0), 1);
    end(&s);
}

TEST(PlatIntr, ResumeElsewhereSendsTheThreadThere) {
    SKIP_UNDER_SANITIZER();
    Spinner s;
    g_landing = &s;
    start(&s);
    uint64_t rip, rsp;
    stop(s.intr, &rip, &rsp);
    EXPECT_EQ(plat_intr_resume(s.intr, (uint64_t)(uintptr_t)&landing), 1);
    plat_thread_join(s.th);  // the landing leaves the loop through the jump buffer
    EXPECT_EQ(s.landed.load(), 1);
    EXPECT_EQ(s.stop.load(), 0);
}

// The signal blocked: the stop gives up and the thread runs on. Unblocked, the handler runs for
// an attempt already settled: it is counted and ignored, and the thread is not held. A new stop
// then works as ever.
TEST(PlatIntr, AHandlerAfterItsTimeOutIsIgnored) {
    SKIP_UNDER_SANITIZER();
    Spinner s;
    s.hold = 1;
    start(&s);
    PlatIntr* t = s.intr;
    uint64_t rip = 0, rsp = 0;
    EXPECT_EQ(plat_intr_stop(t, &rip, &rsp), 0);
    const uint64_t before = s.count.load();
    while (s.count.load() == before) plat_yield();  // not held
    s.release = 1;
    while (__atomic_load_n(&t->late, __ATOMIC_RELAXED) == 0) plat_yield();
    const uint64_t after = s.count.load();
    while (s.count.load() == after) plat_yield();  // the late handler returned at once
    EXPECT_EQ(t->late, 1u);
    stop(t, &rip, &rsp);
    EXPECT_EQ(plat_intr_resume(t, 0), 1);
    end(&s);
}

TEST(PlatIntr, XsaveAreaCoversTheLegacyAreaAndTheHeader) {
    // 512 bytes of x87 and SSE state, the 64-byte header, then the AVX halves at least.
    EXPECT_GE(plat_xsave_size(), 576u + 256u);
}

}  // namespace

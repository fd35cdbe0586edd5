// Thread interruption: a stop of another thread, a look at where it is, and a resume that may
// send it elsewhere, for the kernel's asynchronous preemption and the core diagnostics.
//
// The system stops a thread itself (SuspendThread), so no handler runs on the target and nothing
// arrives late: GetThreadContext waits until the thread is really stopped and reads its
// registers, SetThreadContext moves its instruction pointer, ResumeThread lets it go. The record's
// `busy` word admits one stopper at a time. A thread that holds interruption off (plat_intr_hold)
// is resumed at once and the stop fails; each such attempt counts as a late answer when the hold
// ends, as a signal blocked meanwhile would on the other side of the layer. The record's state word
// goes through the same generations and phases as there (asked, parked, let go, or settled when
// the stop failed), for those who watch it. Nothing here takes a
// lock or allocates while a thread is stopped: the stopped thread may hold any lock of the
// process, the heap's among them.
#include <windows.h>

#include <cpuid.h>
#include <malloc.h>

#include <cstring>

#include "platform/platform.h"

namespace {

// The record handed out: the interface's fields first, the system's handle and context after.
struct WinIntr {
    PlatIntr pub;
    HANDLE h;
    volatile LONG held;    // the thread holds interruption off
    volatile LONG missed;  // stops refused meanwhile
    alignas(16) CONTEXT ctx;
};
static_assert(offsetof(WinIntr, pub) == 0);

// The state word is generation << 2 | phase.
enum : uint32_t { ASKED = 0, PARKED = 1, GO = 2, SETTLED = 3 };

thread_local WinIntr* t_intr;  // the calling thread's record
thread_local int t_held;       // the hold, also before the record exists

WinIntr* win(PlatIntr* t) { return (WinIntr*)t; }

bool cas(volatile uint32_t* p, uint32_t expect, uint32_t v) {
    return __atomic_compare_exchange_n(p, &expect, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

void phase(PlatIntr* t, uint32_t p) {
    const uint32_t g = __atomic_load_n(&t->state, __ATOMIC_SEQ_CST) >> 2;
    __atomic_store_n(&t->state, g << 2 | p, __ATOMIC_SEQ_CST);
}

// Ends a stop that failed: the thread runs on.
int refuse(PlatIntr* t) {
    phase(t, SETTLED);
    __atomic_store_n(&t->busy, 0, __ATOMIC_SEQ_CST);
    return 0;
}

}  // namespace

PlatIntr* plat_intr_self() {
    WinIntr* w = (WinIntr*)_aligned_malloc(sizeof(WinIntr), 64);
    if (!w) return nullptr;
    memset(w, 0, sizeof *w);
    const DWORD rights = THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_SET_CONTEXT | THREAD_QUERY_INFORMATION;
    w->h = OpenThread(rights, FALSE, GetCurrentThreadId());
    if (!w->h) {
        _aligned_free(w);
        return nullptr;
    }
    w->pub.tid = GetCurrentThreadId();
    w->pub.state = SETTLED;  // generation 0, nothing asked
    w->held = t_held;
    t_intr = w;
    return &w->pub;
}

void plat_intr_free(PlatIntr* t) {
    if (!t) return;
    WinIntr* w = win(t);
    if (t_intr == w) t_intr = nullptr;
    CloseHandle(w->h);
    _aligned_free(w);
}

int plat_intr_stop(PlatIntr* t, uint64_t* rip, uint64_t* rsp) {
    if (!t || !cas(&t->busy, 0, 1)) return 0;  // another stopper is at work on it
    WinIntr* w = win(t);
    const uint32_t g = ((__atomic_load_n(&t->state, __ATOMIC_SEQ_CST) >> 2) + 1) & 0x3FFFFFFF;
    __atomic_store_n(&t->state, g << 2 | ASKED, __ATOMIC_SEQ_CST);
    if (SuspendThread(w->h) == (DWORD)-1) return refuse(t);
    // GetThreadContext returns once the thread has really stopped; from then on it cannot change
    // its hold, so the look after it is final.
    w->ctx.ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER;
    const bool read = GetThreadContext(w->h, &w->ctx);
    const bool held = __atomic_load_n(&w->held, __ATOMIC_SEQ_CST);
    if (!read || held) {
        if (read) __atomic_add_fetch(&w->missed, 1, __ATOMIC_SEQ_CST);
        ResumeThread(w->h);
        return refuse(t);
    }
    phase(t, PARKED);
    t->rip = w->ctx.Rip;
    t->rsp = w->ctx.Rsp;
    if (rip) *rip = t->rip;
    if (rsp) *rsp = t->rsp;
    return 1;
}

int plat_intr_resume(PlatIntr* t, uint64_t to) {
    WinIntr* w = win(t);
    int ok = 1;
    t->to = to;
    if (to) {
        // The context read at the stop, with only the instruction pointer changed.
        w->ctx.Rip = to;
        ok = SetThreadContext(w->h, &w->ctx) ? 1 : 0;
    }
    ResumeThread(w->h);
    phase(t, GO);
    __atomic_store_n(&t->busy, 0, __ATOMIC_SEQ_CST);
    return ok;
}

void plat_intr_hold(int on) {
    t_held = on ? 1 : 0;
    WinIntr* w = t_intr;
    if (!w) return;
    __atomic_store_n(&w->held, t_held, __ATOMIC_SEQ_CST);
    if (!on) {
        const LONG n = __atomic_exchange_n(&w->missed, 0, __ATOMIC_SEQ_CST);
        __atomic_add_fetch(&w->pub.late, (uint32_t)n, __ATOMIC_RELAXED);
    }
}

uint32_t plat_xsave_size() {
    // CPUID leaf 0xD reports the size for the components the system enabled in XCR0.
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid_count(0xD, 0, &a, &b, &c, &d)) return 0;
    return b;
}

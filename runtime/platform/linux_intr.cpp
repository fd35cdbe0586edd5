// Thread interruption: a stop of another thread, a look at where it is, and a resume that may
// send it elsewhere, for the kernel's asynchronous preemption and the core diagnostics.
//
// A real-time signal carries a handshake. The stopper bumps the record's generation, sends the
// signal carrying it and waits at most 10 ms on the record's futex word for the handler to
// publish RIP and RSP; the handler then waits on the same word for the verdict, and applies it to
// its saved context before it returns. One compare-and-swap on that word settles each attempt:
// either the handler parks (ASKED -> PARKED) or the stopper gives up (ASKED -> SETTLED), never
// both, so a handler that arrives after its time-out finds a stale word and returns at once.
// Nothing here takes a lock or allocates while a thread is parked: the parked thread may hold
// any lock of the process.
#include <cpuid.h>
#include <errno.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include "platform/linux_internal.h"
#include "platform/platform.h"

namespace {

// The word is generation << 2 | phase.
enum : uint32_t { ASKED = 0, PARKED = 1, GO = 2, SETTLED = 3 };
constexpr uint64_t STOP_WAIT_NS = 10000000;

thread_local PlatIntr* t_intr;  // the calling thread's record, read by the handler
pid_t g_pid;
PlatOnce g_installed;

inline uint32_t load(const volatile uint32_t* p) { return __atomic_load_n(p, __ATOMIC_SEQ_CST); }
inline void store(volatile uint32_t* p, uint32_t v) { __atomic_store_n(p, v, __ATOMIC_SEQ_CST); }
inline bool cas(volatile uint32_t* p, uint32_t expect, uint32_t v) {
    return __atomic_compare_exchange_n(p, &expect, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

void futex_wait(volatile uint32_t* p, uint32_t v, const struct timespec* rel) {
    syscall(SYS_futex, (uint32_t*)p, FUTEX_WAIT_PRIVATE, v, rel, nullptr, 0);
}
void futex_wake(volatile uint32_t* p) { syscall(SYS_futex, (uint32_t*)p, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }

void on_intr(int, siginfo_t* si, void* ucv) {
    const int saved = errno;
    PlatIntr* t = t_intr;
    if (t && si->si_code == SI_QUEUE && si->si_pid == g_pid) {
        const uint32_t g = (uint32_t)si->si_value.sival_int;
        ucontext_t* uc = (ucontext_t*)ucv;
        // Written before the swap: the stopper reads them only once it sees PARKED of its own
        // generation, and an earlier handler of this thread has returned before this one runs.
        t->rip = (uint64_t)uc->uc_mcontext.gregs[REG_RIP];
        t->rsp = (uint64_t)uc->uc_mcontext.gregs[REG_RSP];
        if (cas(&t->state, g << 2 | ASKED, g << 2 | PARKED)) {
            futex_wake(&t->state);
            while (load(&t->state) == (g << 2 | PARKED)) futex_wait(&t->state, g << 2 | PARKED, nullptr);
            const uint64_t to = __atomic_load_n(&t->to, __ATOMIC_SEQ_CST);
            if (to) uc->uc_mcontext.gregs[REG_RIP] = (greg_t)to;
        } else {
            __atomic_add_fetch(&t->late, 1, __ATOMIC_RELAXED);
        }
    }
    errno = saved;
}

void install(void*) {
    g_pid = getpid();
    struct sigaction sa{};
    sa.sa_sigaction = on_intr;
    sa.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    sigaction(linux_intr_signal(), &sa, nullptr);
}

uint64_t now_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

}  // namespace

// Above the C library's own real-time signals.
int linux_intr_signal() { return SIGRTMIN + 2; }

PlatIntr* plat_intr_self() {
    plat_once(&g_installed, install, nullptr);
    PlatIntr* t = (PlatIntr*)calloc(1, sizeof(PlatIntr));
    if (!t) return nullptr;
    t->tid = plat_thread_id();
    t->state = SETTLED;  // generation 0, nothing asked
    t_intr = t;
    return t;
}

void plat_intr_free(PlatIntr* t) {
    if (!t) return;
    if (t_intr == t) t_intr = nullptr;
    free(t);
}

int plat_intr_stop(PlatIntr* t, uint64_t* rip, uint64_t* rsp) {
    if (!t || !cas(&t->busy, 0, 1)) return 0;  // another stopper is at work on it
    const uint32_t g = ((load(&t->state) >> 2) + 1) & 0x3FFFFFFF;
    const uint32_t asked = g << 2 | ASKED;
    store(&t->state, asked);
    siginfo_t si{};
    si.si_signo = linux_intr_signal();
    si.si_code = SI_QUEUE;
    si.si_pid = g_pid;
    si.si_uid = getuid();
    si.si_value.sival_int = (int)g;
    if (syscall(SYS_rt_tgsigqueueinfo, g_pid, (pid_t)t->tid, si.si_signo, &si) != 0) {
        store(&t->state, g << 2 | SETTLED);
        store(&t->busy, 0);
        return 0;
    }
    const uint64_t deadline = now_ns() + STOP_WAIT_NS;
    for (;;) {
        if (load(&t->state) == (g << 2 | PARKED)) break;
        const uint64_t now = now_ns();
        if (now >= deadline) {
            if (cas(&t->state, asked, g << 2 | SETTLED)) {
                store(&t->busy, 0);
                return 0;
            }
            continue;  // it parked at the last moment
        }
        const uint64_t left = deadline - now;
        struct timespec rel = {(time_t)(left / 1000000000ull), (long)(left % 1000000000ull)};
        futex_wait(&t->state, asked, &rel);
    }
    if (rip) *rip = t->rip;
    if (rsp) *rsp = t->rsp;
    return 1;
}

int plat_intr_resume(PlatIntr* t, uint64_t to) {
    const uint32_t g = load(&t->state) >> 2;
    __atomic_store_n(&t->to, to, __ATOMIC_SEQ_CST);
    store(&t->state, g << 2 | GO);
    futex_wake(&t->state);
    store(&t->busy, 0);
    return 1;
}

void plat_intr_hold(int on) {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, linux_intr_signal());
    pthread_sigmask(on ? SIG_BLOCK : SIG_UNBLOCK, &s, nullptr);
}

uint32_t plat_xsave_size() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid_count(0xD, 0, &a, &b, &c, &d)) return 0;
    return b;
}

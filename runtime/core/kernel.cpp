// The guest kernel's scheduling: guest threads on six virtual cores, handed out by priority, with
// preemption at checkpoints and by interruption; the thread supervisor calls, the guest main
// thread, and the entry of every kernel supervisor call. The handle table, kernel events, waits,
// address arbitration and the SDK's system events are kernel_sync.cpp's; the records the two
// share are in kernel_int.h.
//
// Lock order: G guards threads, cores, handles, waits and events. It is never held while guest
// code or a host function runs, and a thread that waits for a core or an object sleeps on its own
// condition with G released.
#include "core/kernel.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/atomics.h"
#include "base/cfg.h"
#include "core/game_host.h"
#include "base/perf.h"
#include "core/hostfn.h"
#include "core/kern_diag.h"
#include "core/kernel_int.h"
#include "core/ldr.h"
#include "base/log.h"
#include "core/mem.h"
#include "base/rt.h"

int kern_host_track;

using namespace kern_int;

Kernel kern_int::K;
thread_local constinit RtThread* kern_int::tcur;

// Every state change goes through here; the time per state is kept only while tracing.
void kern_int::acct(RtThread* t, int st) {
    if (tracing()) {
        uint64_t now = plat_now_ns();
        if (t->st_since) t->st_ns[t->st] += now - t->st_since;
        kdiag_acct(t, st, now);
        t->st_since = now;
    }
    t->st = st;
}

namespace {

constexpr uint64_t TLR_ALIGN = 512;
constexpr uint64_t TLS_ALIGN = 16;
constexpr size_t GUEST_HOST_STACK = 256ull << 20;  // host stack reservation of a guest thread
constexpr int KICK_WAITERS = 64;                   // waiters ordered by one core request
constexpr uint64_t SPIN_SLEEP_MAX_NS = 1000000;    // shorter sleeps spin instead of arming a timer
constexpr uint64_t DG_SAMPLE_NS = 2000000;          // core diagnostics sample an owner after this wait
constexpr int DG_SAMPLE_TRIES = 25;                 // stops of the owner tried per wait for that sample
constexpr uint64_t AP_SPIN_NS = 250000;            // a waiter that asked for a core spins this long first
constexpr uint64_t AP_EVERY_NS = 1000000;          // at most one interruption per owner and millisecond
constexpr uint64_t AP_LOGGED = 40;                 // interruptions logged per process

inline void set_preempt(RtThread* t, int v) { rt_store_relaxed(&t->preempt, v); }

inline volatile uint16_t* tlr16(RtThread* t, uint64_t off) { return (volatile uint16_t*)(t->tlr + off); }

// The translated code's range: the lowest and highest function of the game library's tables. A
// thread is redirected only from inside it, so it must hold none of the runtime's entry points;
// otherwise preemption stays at the checkpoints. The range lies in the game library, and the log
// tells it from that library's base.
void gen_range() {
    uint64_t lo = UINT64_MAX, hi = 0;
    RtModule mods[KEZ_MAX_MODULES];
    const int n = rt_linked_modules(mods, KEZ_MAX_MODULES);
    for (int i = 0; i < n; i++)
        for (uint64_t f = 0; f < mods[i].count; f++) {
            const uint64_t a = (uint64_t)(uintptr_t)mods[i].fns[f];
            lo = std::min(lo, a);
            hi = std::max(hi, a);
        }
    bool usable = n > 0 && lo < hi;
    const uint64_t host[] = {(uint64_t)(uintptr_t)&rt_call_args, (uint64_t)(uintptr_t)&rt_dispatch,
                             (uint64_t)(uintptr_t)&rt_svc, (uint64_t)(uintptr_t)&kern_checkpoint,
                             (uint64_t)(uintptr_t)&kern_ap_stub};
    for (uint64_t a : host) usable = usable && !(a >= lo && a <= hi);
    if (!usable) {
        if (lo > hi) lo = hi = 0;
        rt_log("kernel: asynchronous preemption off: the lifted code range %#llx-%#llx holds host code",
               (unsigned long long)lo, (unsigned long long)hi);
        K.ap = K.ap_int = 0;
        return;
    }
    K.gen_lo = lo;
    K.gen_hi = hi;
    if (!plat_module_of((uintptr_t)lo, K.gen_lib, sizeof K.gen_lib, &K.gen_base)) K.gen_base = 0;
    kern_host_track = 1;
}

// Gate initialisation, with G held, on the first core request.
bool cores_enabled() {
    if (K.cores_on >= 0) return K.cores_on != 0;
    K.cores_on = cfg_bool("KEZ_FREE_CORES") ? 0 : 1;
    if (!K.cores_on)
        rt_log("kernel: WARNING: free_cores = 1 (KEZ_FREE_CORES) turns the virtual core gate off. This is an "
               "experimental mode and the game crashes or hangs in it, usually at start. Set free_cores = 0 in "
               "kez.ini to play");
    kdiag_core_gate();
    const char* ap = cfg_word("KEZ_ASYNC_PREEMPT");
    const bool all_off = strcmp(ap, "0") == 0, no_int = strcmp(ap, "2") == 0;
    K.ap = all_off ? 0 : 1;
    K.ap_int = all_off || no_int ? 0 : 1;
    strcpy(K.gen_lib, GAME_HOST_LIBRARY);
    if (K.ap || K.ap_int) gen_range();
    if (K.ap_int) {
        // The stub's vector-state area: XSAVE of every component the OS enabled.
        const uint32_t x = std::max<uint32_t>(plat_xsave_size(), 576);
        kern_ap_xsave_bytes = (x + 63) & ~63u;
    }
    const uint64_t lo = K.gen_lo ? K.gen_lo - K.gen_base : 0, hi = K.gen_hi ? K.gen_hi - K.gen_base : 0;
    rt_log("kernel: asynchronous preemption of virtual cores %s, priority inheritance and preemption disable %s; "
           "lifted code %s+%#llx-%s+%#llx",
           K.ap_int ? "on" : "off", K.ap ? "on (KEZ_ASYNC_PREEMPT=0 turns all off)" : "off", K.gen_lib,
           (unsigned long long)lo, K.gen_lib, (unsigned long long)hi);
    return K.cores_on != 0;
}

// A thread's priority, raised to that of any thread waiting for a mutex it owns. Only the
// owner's own waiters are walked: the scheduler asks this for every core owner and waiter.
int eff_prio(const RtThread* t) {
    int p = t->prio;
    if (K.ap <= 0) return p;
    for (const RtThread* w = t->lk_first; w; w = w->lk_next) p = std::min(p, w->prio);
    return p;
}

inline bool allowed(const RtThread* t, int c) { return (t->mask >> c) & 1; }

// A queued thread allowed on core c whose effective priority is strictly better than p.
bool core_better_waiter(int c, int p) {
    for (RtThread* w = K.core_wait; w; w = w->cnext)
        if (allowed(w, c) && eff_prio(w) < p) return true;
    return false;
}

void queue_unlink(RtThread* t) {
    for (RtThread** p = &K.core_wait; *p; p = &(*p)->cnext) {
        if (*p == t) {
            *p = t->cnext;
            t->cnext = nullptr;
            return;
        }
    }
}

void queue_push(RtThread* t) {
    RtThread** p = &K.core_wait;
    while (*p) p = &(*p)->cnext;
    t->cnext = nullptr;
    *p = t;
}

void grant(RtThread* t, int c) {
    rt_store_relaxed(&t->cur_core, c);
    K.core_owner[c] = t;
}

}  // namespace

// Asks the worst core owners to give way to the best waiters.
void kern_int::core_kick() {
    int owner_prio[KERN_CORES];
    for (int c = 0; c < KERN_CORES; c++) owner_prio[c] = K.core_owner[c] ? eff_prio(K.core_owner[c]) : INT_MIN;

    struct Waiter {
        RtThread* t;
        int prio;
    };
    Waiter w[KICK_WAITERS];
    int n = 0;
    for (RtThread* q = K.core_wait; q && n < KICK_WAITERS; q = q->cnext) w[n++] = {q, eff_prio(q)};
    std::sort(w, w + n, [](const Waiter& a, const Waiter& b) {
        return a.prio != b.prio ? a.prio < b.prio : a.t->cseq < b.t->cseq;
    });

    bool chosen[KERN_CORES] = {};
    int nchosen = 0;
    for (int i = 0; i < n && nchosen < KERN_CORES; i++) {
        int best = -1;
        for (int c = 0; c < KERN_CORES; c++) {
            RtThread* o = K.core_owner[c];
            if (chosen[c] || !o || !allowed(w[i].t, c) || owner_prio[c] <= w[i].prio) continue;
            if (best < 0 || owner_prio[c] > owner_prio[best] ||
                (owner_prio[c] == owner_prio[best] && o->preempt && !K.core_owner[best]->preempt))
                best = c;
        }
        if (best < 0) continue;
        chosen[best] = true;
        nchosen++;
        RtThread* o = K.core_owner[best];
        w[i].t->target = o;
        if (!o->preempt) {
            set_preempt(o, 1);
            if (tracing()) {
                o->pre_since = plat_now_ns();
                K.pre_req++;
            }
            if (kdiag_core_on > 0) kdiag_kicked(o);
        }
    }
}

// Gives T's core up and hands it to the best queued thread allowed on it. G held.
void kern_int::core_put(RtThread* t) {
    int c = t->cur_core;
    if (c < 0) return;
    const int asked = t->preempt;
    if (t->preempt) t->npre++;
    if (t->pre_since) {
        uint64_t d = plat_now_ns() - t->pre_since;
        K.pre_n++;
        K.pre_ns += d;
        K.pre_max = std::max(K.pre_max, d);
        t->pre_since = 0;
    }
    rt_store_relaxed(&t->cur_core, -1);
    set_preempt(t, 0);
    K.core_owner[c] = nullptr;
    // Waiters that asked T to give this core up have their answer: T's next core may be one they
    // cannot use, and they must not go on interrupting it there.
    for (RtThread* w = K.core_wait; w; w = w->cnext)
        if (w->target == t) w->target = nullptr;

    RtThread* best = nullptr;
    int best_prio = INT_MAX;
    for (RtThread* w = K.core_wait; w; w = w->cnext) {
        if (!allowed(w, c)) continue;
        int p = eff_prio(w);
        if (!best || p < best_prio || (p == best_prio && w->cseq < best->cseq)) {
            best = w;
            best_prio = p;
        }
    }
    if (kdiag_core_on > 0) kdiag_released(t, best, asked);
    if (!best) return;
    queue_unlink(best);
    grant(best, c);
    if (tracing()) best->grant_at = plat_now_ns();
    plat_cond_signal(&best->cv);
}

namespace {

// The free core T may take: its ideal core, else the lowest allowed one; -1 when none is free.
int free_core(const RtThread* t) {
    if (t->core >= 0 && t->core < KERN_CORES && allowed(t, t->core) && !K.core_owner[t->core]) return t->core;
    for (int i = 0; i < KERN_CORES; i++)
        if (allowed(t, i) && !K.core_owner[i]) return i;
    return -1;
}

inline int guest_disable(RtThread* t) { return *tlr16(t, KERN_TLR_DISABLE); }
inline void guest_pending(RtThread* t) { *tlr16(t, KERN_TLR_PENDING) = 1; }

// Interrupts core owner O, asked by waiter T to give way, when it runs translated code: O goes on
// at kern_ap_stub, which gives the core up. G held; released around the stop, which may wait up
// to 10 ms for O and must not wait for G meanwhile (O may be stopped holding it). A stopped O
// may hold any lock, so nothing between the stop and the resume takes one.
void ap_try(RtThread* o, RtThread* t) {
    if (K.seams.ap_try) K.seams.ap_try(o, t);
    if (!o->hthr || __atomic_load_n(&o->ap_pending, __ATOMIC_SEQ_CST) ||
        __atomic_load_n(&o->host_depth, __ATOMIC_RELAXED) > 0)
        return;
    if (guest_disable(o)) {
        guest_pending(o);  // the guest holds off preemption; it reports back itself
        return;
    }
    const uint64_t now = plat_now_ns();
    if (o->ap_last && now - o->ap_last < AP_EVERY_NS) return;
    o->ap_last = now;
    o->ap_busy++;
    const uint32_t oh = o->handle, th = t->handle;
    const int op = o->prio, tp = t->prio;
    plat_mutex_unlock(&K.G);
    uint64_t rip = 0, rsp = 0;
    bool redirected = false;
    if (plat_intr_stop(o->hthr, &rip, &rsp)) {
        uint64_t to = 0;
        if (rip >= K.gen_lo && rip <= K.gen_hi && __atomic_load_n(&o->host_depth, __ATOMIC_RELAXED) == 0) {
            if (guest_disable(o)) {
                guest_pending(o);
            } else {
                o->ap_rip = rip;
                __atomic_store_n(&o->ap_pending, 1, __ATOMIC_SEQ_CST);
                to = (uint64_t)(uintptr_t)&kern_ap_stub;
            }
        }
        if (!plat_intr_resume(o->hthr, to) && to)
            __atomic_store_n(&o->ap_pending, 0, __ATOMIC_SEQ_CST);
        else
            redirected = to != 0;
    }
    if (redirected && __atomic_add_fetch(&K.ap_n, 1, __ATOMIC_RELAXED) <= AP_LOGGED)
        rt_log("kernel: interrupt %#x p%d at %s+%#llx rsp %#llx for %#x p%d", oh, op, K.gen_lib,
               (unsigned long long)(rip - K.gen_base), (unsigned long long)rsp, th, tp);
    plat_mutex_lock(&K.G);
    if (--o->ap_busy == 0) plat_cond_broadcast(&o->cv);  // its exit may wait for this
}

// Core diagnostics' class of a new wait: its target's owner in host code (1) or game code (0);
// without a target, 3 when an allowed core's owner has a worse priority, else 2. G held.
int dg_class(const RtThread* t) {
    if (const RtThread* o = t->target) return __atomic_load_n(&o->host_depth, __ATOMIC_RELAXED) > 0 ? 1 : 0;
    const int p = eff_prio(t);
    for (int c = 0; c < KERN_CORES; c++)
        if (K.core_owner[c] && allowed(t, c) && eff_prio(K.core_owner[c]) > p) return 3;
    return 2;
}

// One sample of owner O for waiter T: stopped, its instruction pointer read, resumed unchanged.
// A stop that times out (an owner the machine does not run within 10 ms) is logged and tried
// again at the waiter's next look, a few times per wait. G held; released around the stop as in
// ap_try.
void dg_sample(RtThread* o, RtThread* t) {
    if (!o->hthr || !kdiag_sample_take()) {
        t->dg_sampled = 1;
        return;
    }
    o->ap_busy++;
    DgSample s = {o->handle, o->prio, __atomic_load_n(&o->host_depth, __ATOMIC_RELAXED), 0, o->dg_svc,
                  o->cur ? o->cur->x[30] : 0, t->handle, t->prio, t->dg_cls, plat_now_ns() - t->dg_since};
    plat_mutex_unlock(&K.G);
    uint64_t rsp = 0;
    const bool stopped = plat_intr_stop(o->hthr, &s.rip, &rsp);
    if (stopped) plat_intr_resume(o->hthr, 0);
    const int last = !stopped && t->dg_tries + 1 >= DG_SAMPLE_TRIES;
    if (stopped)
        kdiag_sample_log(&s);
    else
        kdiag_sample_failed(&s, last);
    plat_mutex_lock(&K.G);
    if (stopped || last) t->dg_sampled = 1;
    t->dg_tries++;
    if (--o->ap_busy == 0) plat_cond_broadcast(&o->cv);
}

}  // namespace

// Waits until T holds a core. G held; released only while T sleeps.
void kern_int::core_take(RtThread* t) {
    if (t->cur_core >= 0) return;
    if (!cores_enabled()) {
        acct(t, S_RUN);
        return;
    }
    if (!(t->mask & KERN_CORE_MASK))
        rt_fatal("kernel: thread %#x core mask %#llx has no application core", t->handle, (unsigned long long)t->mask);

    const int c = free_core(t);
    if (c >= 0) {
        grant(t, c);
        acct(t, S_RUN);
        return;
    }

    acct(t, S_CORE);
    t->cseq = ++K.wseq;
    queue_push(t);
    t->target = nullptr;
    core_kick();
    if (kdiag_core_on > 0) kdiag_wait_begin(t, dg_class(t));
    if (K.ap_int > 0 && t->target) {
        // The owner asked to give way often does so at its next checkpoint: a short spin is
        // cheaper than the sleep and the interruption.
        plat_mutex_unlock(&K.G);
        const uint64_t start = plat_now_ns();
        while (rt_load_relaxed(&t->cur_core) < 0 && plat_now_ns() - start < AP_SPIN_NS) plat_pause();
        plat_mutex_lock(&K.G);
    }
    while (t->cur_core < 0) {
        RtThread* o = t->target;
        if (K.ap_int > 0 && o && o->cur_core >= 0 && o->preempt) {
            ap_try(o, t);
            if (t->cur_core < 0) plat_cond_wait_ms(&t->cv, &K.G, 1);
        } else if (kdiag_core_on > 0 && o && t->dg_cls <= 1 && !t->dg_sampled) {
            // A waiter for an owner asked to give way looks at what that owner runs after 2 ms.
            plat_cond_wait_ms(&t->cv, &K.G, 2);
            // Read again: the owner may have left its core, or ended, while G was released.
            o = t->target;
            if (o && t->cur_core < 0 && plat_now_ns() - t->dg_since >= DG_SAMPLE_NS) dg_sample(o, t);
        } else {
            plat_cond_wait(&t->cv, &K.G);
        }
    }
    if (kdiag_core_on > 0) kdiag_wait_end(t);
    if (tracing() && t->grant_at) {
        uint64_t d = plat_now_ns() - t->grant_at;
        t->lg_ns += d;
        t->lg_n++;
        t->lg_max = std::max(t->lg_max, d);
        t->grant_at = 0;
    }
    t->target = nullptr;
    acct(t, S_RUN);
}

namespace {

// After T's mask changed while it waits for a core: a core the new mask allows may be free, and
// no hand-over would ever bring it; else the owners it may now displace are asked again. G held.
void core_recheck(RtThread* t) {
    bool queued = false;
    for (RtThread* w = K.core_wait; w && !queued; w = w->cnext) queued = w == t;
    if (!queued) return;
    const int c = free_core(t);
    if (c < 0) {
        core_kick();
        return;
    }
    queue_unlink(t);
    grant(t, c);
    if (tracing()) t->grant_at = plat_now_ns();
    plat_cond_signal(&t->cv);
}

// T was asked to give its core up, and no waiter allowed on that core is better than T any more.
void clear_stale_request(RtThread* t) {
    set_preempt(t, 0);
    t->pre_since = 0;
    K.pre_stale++;
}

// Gives the core up and queues for one again, behind any better or equal thread that waits.
inline void core_requeue(RtThread* t) {
    core_put(t);
    core_take(t);
}

// ---- thread records ----

RtThread* thr_new(int prio, int core, uint64_t mask) {
    RtThread* t = (RtThread*)plat_aligned_alloc(sizeof(RtThread), alignof(RtThread));
    if (!t) rt_fatal("kernel: thread allocation");
    memset((void*)t, 0, sizeof *t);
    t->tlr = (uint8_t*)mem_kernel_alloc(KERN_TLR_SIZE, TLR_ALIGN);
    t->tls = (uint8_t*)mem_kernel_alloc(KERN_TLS_SIZE, TLS_ALIGN);
    *(uint64_t*)(t->tlr + KERN_TLR_SDK) = (uint64_t)(uintptr_t)(t->tlr + 0x200);
    t->cpu.excl_addr = CPU_NO_EXCL;
    t->cpu.tpidrro = (uint64_t)(uintptr_t)t->tlr;
    t->cpu.tpidr = (uint64_t)(uintptr_t)t->tls;
    t->cpu.thread = t;
    t->cur = &t->cpu;
    t->prio = prio;
    t->core = core;
    t->mask = mask;
    t->cur_core = -1;
    if (tracing()) t->st_since = plat_now_ns();
    return t;
}

// Gives the record its handle, id and place in the list. G held.
void thr_link(RtThread* t) {
    t->handle = handle_new(O_THREAD, t);
    t->id = K.next_id++;
    t->all = K.all;
    K.all = t;
    K.created++;
}

}  // namespace

// Once exited and closed. G held.
void kern_int::thr_free(RtThread* t) {
    for (RtThread** p = &K.all; *p; p = &(*p)->all) {
        if (*p == t) {
            *p = t->all;
            break;
        }
    }
    K.created--;
    K.svcs_freed += __atomic_load_n(&t->svcs, __ATOMIC_RELAXED);
    if (K.main == t) K.main = nullptr;
    kdiag_freed(t);
    // Threads still waiting for a mutex it owned stop counting on it.
    while (RtThread* w = t->lk_first) lk_detach(w);
    // Nor does a waiter that asked it to give way try to interrupt it.
    for (RtThread* w = K.core_wait; w; w = w->cnext)
        if (w->target == t) w->target = nullptr;
    mem_kernel_free(t->tlr, KERN_TLR_SIZE);
    mem_kernel_free(t->tls, KERN_TLS_SIZE);
    plat_aligned_free(t);
}

namespace {

// The end of a guest thread, on its own host thread.
void thread_finish(RtThread* t) {
    if (t->base_fiber) {
        plat_fiber_unself();
        t->base_fiber = nullptr;
    }
    tcur = nullptr;
    plat_mutex_lock(&K.G);
    core_put(t);
    acct(t, S_OFF);
    // An interrupter still at work holds the handle (and may send a signal this thread answers).
    while (t->ap_busy) plat_cond_wait(&t->cv, &K.G);
    plat_intr_free(t->hthr);
    t->hthr = nullptr;
    t->exited = 1;
    wake_sync_all();  // its handle is signalled now
    if (t->closed) thr_free(t);
    plat_mutex_unlock(&K.G);
}

const char* describe(uint64_t addr, char* buf, size_t n) { return ldr_describe(addr, buf, n); }

// On the thread itself, before it first takes a core: its interruption handle, when threads are
// interrupted at all.
void open_intr(RtThread* t) {
    plat_mutex_lock(&K.G);
    // Core diagnostics sample owners through the same handle.
    const bool want = cores_enabled() && (K.ap_int > 0 || kdiag_core_on > 0);
    plat_mutex_unlock(&K.G);
    if (!want) return;
    PlatIntr* h = plat_intr_self();
    if (!h) rt_log("kernel: no interruption handle for this thread: it is not preempted asynchronously");
    plat_mutex_lock(&K.G);
    t->hthr = h;
    plat_mutex_unlock(&K.G);
}

// The host thread of a created guest thread.
void thread_main(void* arg) {
    RtThread* t = (RtThread*)arg;
    tcur = t;
    t->tid = plat_thread_id();
    open_intr(t);
    plat_mutex_lock(&K.G);
    while (!t->started && !t->closed) plat_cond_wait(&t->cv, &K.G);
    if (!t->started) {
        // Closed before it was started: nothing can start it now. The host thread ends and
        // takes the record with it.
        tcur = nullptr;
        acct(t, S_OFF);
        t->exited = 1;
        plat_intr_free(t->hthr);  // nobody interrupts a thread that never held a core
        thr_free(t);
        plat_mutex_unlock(&K.G);
        return;
    }
    core_take(t);
    t->entered = 1;
    plat_mutex_unlock(&K.G);
    t->cpu.sp = t->stack_top;
    if (plat_jmp_save(&t->exit_jmp) == 0) {
        t->exit_ready = 1;
        rt_call(&t->cpu, t->entry, 1, t->arg);
        char at[256];
        rt_fatal("guest thread %#x: entry %s returned (Horizon threads end with ExitThread)", t->handle,
                 describe(t->entry, at, sizeof at));
    }
    thread_finish(t);
}

struct MainStart {
    GuestFn fn;
};

void guest_main(void* arg) {
    GuestFn fn = ((MainStart*)arg)->fn;
    Cpu* cpu = nullptr;
    kern_main_thread(&cpu);
    RtThread* t = tcur;
    if (plat_jmp_save(&t->exit_jmp) == 0) {
        t->exit_ready = 1;
        fn(cpu);
    }
    thread_finish(t);
}

// ---- supervisor calls ----

void svc_create_thread(Cpu* c) {
    uint64_t entry = c->x[1], arg = c->x[2], stack = c->x[3];
    int prio = (int32_t)c->x[4], core = (int32_t)c->x[5];
    if (!entry || !stack || prio < KERN_PRIO_HIGHEST || prio > KERN_PRIO_LOWEST || core < -3 || core >= KERN_CORES) {
        ret(c, KERN_ERR_STATE);
        return;
    }
    RtThread* t = core < 0 ? thr_new(prio, 0, KERN_CORE_MASK) : thr_new(prio, core, 1ull << core);
    t->entry = entry;
    t->arg = arg;
    t->stack_top = stack & ~15ull;
    plat_mutex_lock(&K.G);
    thr_link(t);
    // t is not touched once its host thread runs: a close of the handle before the start frees it.
    const uint32_t h = t->handle;
    plat_mutex_unlock(&K.G);
    if (!plat_thread_spawn(thread_main, t, "guest", GUEST_HOST_STACK)) rt_fatal("kernel: cannot start a guest thread");
    if (rt_trace & RT_TRACE_SVC) {
        char at[256];
        rt_log("CreateThread %#x entry %s stack %#llx prio %d core %d", h, describe(entry, at, sizeof at),
               (unsigned long long)stack, prio, core);
    }
    ret(c, KERN_OK);
    c->x[1] = h;
}

void svc_start_thread(Cpu* c) {
    plat_mutex_lock(&K.G);
    RtThread* t = thread_of((uint32_t)c->x[0]);
    if (t) {
        t->started = 1;
        plat_cond_signal(&t->cv);
    }
    plat_mutex_unlock(&K.G);
    ret(c, t ? KERN_OK : KERN_ERR_HANDLE);
}

[[noreturn]] void svc_exit_thread(RtThread* t) {
    // A main thread made by kern_main_thread alone has no frame to return to.
    if (!t->exit_ready) rt_fatal("kernel: ExitThread on thread %#x, which has no exit point", t->handle);
    // On a guest fiber: the exit is finished on the thread's own stack, where exit_jmp lies.
    if (t->fiber) kern_fiber_exit(t);
    plat_jmp_go(&t->exit_jmp);
}

void svc_sleep(RtThread* t, int64_t ns) {
    plat_mutex_lock(&K.G);
    if (ns <= 0) {
        // A yield: an equal or better thread waiting for this core gets it.
        int c = t->cur_core;
        bool give = false;
        if (c >= 0 && K.core_wait) {
            int p = eff_prio(t);
            for (RtThread* w = K.core_wait; w && !give; w = w->cnext) give = allowed(w, c) && eff_prio(w) <= p;
        }
        if (give) {
            core_requeue(t);
            plat_mutex_unlock(&K.G);
        } else {
            plat_mutex_unlock(&K.G);
            plat_yield();
        }
        return;
    }
    core_put(t);
    acct(t, S_SLEEP);
    t->wobj = (uint64_t)ns;
    plat_mutex_unlock(&K.G);
    uint64_t start = plat_now_ns();
    if ((uint64_t)ns > SPIN_SLEEP_MAX_NS) {
        plat_wait_ns((uint64_t)ns);
    } else {
        while (plat_now_ns() - start < (uint64_t)ns) plat_pause();
    }
    uint64_t took = plat_now_ns() - start;
    plat_mutex_lock(&K.G);
    t->sl_n++;
    t->sl_req += (uint64_t)ns;
    t->sl_act += took;
    core_take(t);
    plat_mutex_unlock(&K.G);
}

void svc_get_priority(Cpu* c) {
    plat_mutex_lock(&K.G);
    RtThread* t = thread_of((uint32_t)c->x[1]);
    if (t) c->x[1] = (uint32_t)t->prio;
    plat_mutex_unlock(&K.G);
    ret(c, t ? KERN_OK : KERN_ERR_HANDLE);
}

void svc_set_priority(Cpu* c) {
    int prio = (int32_t)c->x[1];
    plat_mutex_lock(&K.G);
    RtThread* t = thread_of((uint32_t)c->x[0]);
    uint32_t r = KERN_ERR_HANDLE;
    if (t) {
        r = KERN_ERR_STATE;
        if (prio >= KERN_PRIO_HIGHEST && prio <= KERN_PRIO_LOWEST) {
            rt_store_relaxed(&t->prio, prio);
            r = KERN_OK;
        }
    }
    plat_mutex_unlock(&K.G);
    ret(c, r);
}

void svc_get_core_mask(Cpu* c) {
    plat_mutex_lock(&K.G);
    RtThread* t = thread_of((uint32_t)c->x[2]);
    if (t) {
        c->x[1] = (uint32_t)t->core;
        c->x[2] = t->mask;
    }
    plat_mutex_unlock(&K.G);
    ret(c, t ? KERN_OK : KERN_ERR_HANDLE);
}

void svc_set_core_mask(Cpu* c, RtThread* self) {
    int core = (int32_t)c->x[1];
    uint64_t mask = c->x[2];
    plat_mutex_lock(&K.G);
    RtThread* t = thread_of((uint32_t)c->x[0]);
    if (t) {
        if (core >= 0)
            rt_store_relaxed(&t->core, core);
        else if (core == -1)
            rt_store_relaxed(&t->core, 0);
        if (mask) t->mask = mask;
        if (t == self && t->cur_core >= 0 && !allowed(t, t->cur_core)) core_requeue(t);
        else if (t != self) core_recheck(t);
    }
    plat_mutex_unlock(&K.G);
    ret(c, t ? KERN_OK : KERN_ERR_HANDLE);
}

void svc_get_thread_id(Cpu* c) {
    plat_mutex_lock(&K.G);
    RtThread* t = thread_of((uint32_t)c->x[1]);
    if (t) c->x[1] = t->id;
    plat_mutex_unlock(&K.G);
    ret(c, t ? KERN_OK : KERN_ERR_HANDLE);
}

void svc_sync_preemption(Cpu* c, RtThread* t) {
    volatile uint16_t* pending = tlr16(t, KERN_TLR_PENDING);
    __atomic_add_fetch(&K.sync_pre_calls, 1, __ATOMIC_RELAXED);
    if (*pending) __atomic_add_fetch(&K.sync_pre_pending, 1, __ATOMIC_RELAXED);
    *pending = 0;
    plat_mutex_lock(&K.G);
    if (K.ap > 0 && t->cur_core >= 0 && core_better_waiter(t->cur_core, eff_prio(t))) core_requeue(t);
    plat_mutex_unlock(&K.G);
    ret(c, KERN_OK);
}

}  // namespace

// ---- cores ----

void kern_checkpoint() {
    RtThread* t = tcur;
    if (!t || !__atomic_load_n(&t->preempt, __ATOMIC_RELAXED)) return;
    plat_mutex_lock(&K.G);
    if (kdiag_core_on > 0 && t->dg_kick) {
        t->dg_pc = t->cur->pc;
        t->dg_lr = t->cur->x[30];
    }
    int c = t->cur_core;
    if (c >= 0 && core_better_waiter(c, eff_prio(t))) {
        if (K.ap > 0 && *tlr16(t, KERN_TLR_DISABLE) != 0) {
            // The guest holds off preemption; it reports back with SynchronizePreemptionState.
            *tlr16(t, KERN_TLR_PENDING) = 1;
            set_preempt(t, 0);
        } else {
            core_requeue(t);
        }
    } else {
        clear_stale_request(t);
    }
    plat_mutex_unlock(&K.G);
}

int kern_core_away() {
    RtThread* t = tcur;
    if (!t) return 0;
    plat_mutex_lock(&K.G);
    if (t->cur_core < 0) {
        plat_mutex_unlock(&K.G);
        return 0;
    }
    core_put(t);
    acct(t, S_HOST);
    if (tracing()) t->wobj = (uint64_t)(uintptr_t)__builtin_return_address(0) - plat_exe_base();
    plat_mutex_unlock(&K.G);
    return 1;
}

void kern_core_back(int* away) {
    RtThread* t = tcur;
    if (!away || !*away || !t) return;
    plat_mutex_lock(&K.G);
    core_take(t);
    plat_mutex_unlock(&K.G);
    *away = 0;
}

void kern_host_left(RtThread* t) {
    if (kdiag_core_on > 0) __atomic_store_n(&t->dg_host_end, plat_now_ns(), __ATOMIC_RELAXED);
}

uint32_t kern_ap_xsave_bytes = 4096;

void kern_seams(const KernSeams* s) { K.seams = s ? *s : KernSeams{}; }

uint64_t kern_ap_rip() { return tcur->ap_rip; }

void kern_ap_yield() {
    RtThread* t = tcur;
    if (K.seams.ap_yield) K.seams.ap_yield();
    plat_mutex_lock(&K.G);
    __atomic_store_n(&t->ap_pending, 0, __ATOMIC_SEQ_CST);
    const int c = t->cur_core;
    if (t->preempt && c >= 0) {
        if (!core_better_waiter(c, eff_prio(t)))
            clear_stale_request(t);  // as a checkpoint would: nobody is to be interrupted for it again
        else if (K.ap <= 0 || !guest_disable(t))
            core_requeue(t);
    }
    plat_mutex_unlock(&K.G);
}

// Not inlined nor analysed across calls: the address of tcur must not be kept across a fiber
// switch, after which the caller may run on another thread.
[[gnu::noinline, gnu::noipa]] RtThread* kern_self() { return tcur; }

void kern_exit_if_pending(RtThread* t) {
    if (t->exit_pending && !t->fiber) plat_jmp_go(&t->exit_jmp);
}

void kern_settle_started(uint64_t max_ns) {
    int away = kern_core_away();
    uint64_t start = plat_now_ns();
    for (;;) {
        bool pending = false;
        plat_mutex_lock(&K.G);
        for (RtThread* t = K.all; t && !pending; t = t->all) pending = t->started && !t->entered && !t->exited;
        plat_mutex_unlock(&K.G);
        if (!pending || plat_now_ns() - start >= max_ns) break;
        plat_sleep_ms(1);
    }
    plat_sleep_ms(1);
    kern_core_back(&away);
}

// ---- the main thread ----

uint32_t kern_main_thread(Cpu** cpu) {
    if (RtThread* t = tcur) {
        if (!t->is_main) rt_fatal("kern_main_thread on guest thread %#x, not the main thread", t->handle);
        if (cpu) *cpu = &t->cpu;
        return t->handle;
    }
    plat_mutex_lock(&K.G);
    bool exists = K.main != nullptr;
    plat_mutex_unlock(&K.G);
    if (exists) rt_fatal("kern_main_thread: the main thread already runs on another host thread");

    const RtGuestLayout* l = mem_layout();
    uint64_t top = l->stack.base + l->stack.size;
    uint64_t base = top - KERN_MAIN_STACK;
    if (!plat_mem_commit((void*)(uintptr_t)base, KERN_MAIN_STACK))
        rt_fatal("kernel: commit the main thread stack at %#llx failed", (unsigned long long)base);

    RtThread* t = thr_new(KERN_MAIN_PRIO, 0, KERN_CORE_MASK);
    t->started = 1;
    t->is_main = 1;
    t->stack_top = top;
    t->cpu.sp = top;
    t->tid = plat_thread_id();
    open_intr(t);

    plat_mutex_lock(&K.G);
    K.main_stack = base;
    thr_link(t);
    K.main = t;
    core_take(t);
    t->entered = 1;
    plat_mutex_unlock(&K.G);
    tcur = t;
    perf_main_thread();
    if (cpu) *cpu = &t->cpu;
    return t->handle;
}

void kern_main_stack(uint64_t* base, uint64_t* size) {
    plat_mutex_lock(&K.G);
    uint64_t b = K.main_stack;
    plat_mutex_unlock(&K.G);
    if (base) *base = b;
    if (size) *size = b ? KERN_MAIN_STACK : 0;
}

void kern_run_on_guest_main(GuestFn fn) {
    MainStart start = {fn};
    PlatThread* th = plat_thread_new_ex(guest_main, &start, "guest main", GUEST_HOST_STACK);
    if (!th) rt_fatal("kernel: cannot start the guest main thread");
    plat_thread_join(th);
}

// ---- queries ----

Cpu* kern_cpu() { return tcur ? tcur->cur : nullptr; }

uint64_t kern_now_ns() { return plat_now_ns(); }

uint64_t kern_threads_created() {
    plat_mutex_lock(&K.G);
    uint64_t n = K.created;
    plat_mutex_unlock(&K.G);
    return n;
}

uint64_t kern_thread_svcs() {
    plat_mutex_lock(&K.G);
    uint64_t n = K.svcs_freed;
    for (const RtThread* t = K.all; t; t = t->all) n += __atomic_load_n(&t->svcs, __ATOMIC_RELAXED);
    plat_mutex_unlock(&K.G);
    return n;
}

void kern_free_cores_note() {
    if (__atomic_load_n(&K.cores_on, __ATOMIC_RELAXED) == 0)
        rt_log("fatal: free_cores = 1 was on: the game crashes in this experimental mode; set free_cores = 0 in "
               "kez.ini before reporting this crash");
}
RT_FATAL_NOTE(kern_free_cores_note);

int kern_thread_state(uint32_t h) {
    plat_mutex_lock(&K.G);
    RtThread* t = (RtThread*)handle_obj(h, O_THREAD);
    int st = t ? t->st : -1;
    plat_mutex_unlock(&K.G);
    return st;
}

// ---- for the diagnostics (kern_diag.cpp) ----

PlatMutex* kern_lock() { return &K.G; }
RtThread* kern_thread_list() { return K.all; }
RtThread* kern_main_record() { return K.main; }
RtThread* kern_caller() { return tcur; }
void kern_account(RtThread* t, int st) { acct(t, st); }

void kern_stats_take(KernStats* out) {
    *out = {K.pre_req, K.pre_n, K.pre_ns, K.pre_max, K.pre_stale, K.wait_calls, K.wait_blocks};
    K.pre_req = K.pre_n = K.pre_ns = K.pre_max = K.pre_stale = 0;
    K.wait_calls = K.wait_blocks = 0;
}

// ---- supervisor calls ----

namespace {


// The calls that need the lock, out of line so that the trivial ones do not pay for their frame.
[[gnu::noinline]] int kern_svc_locked(Cpu* cpu, uint32_t imm);

}  // namespace

int kern_svc(Cpu* cpu, uint32_t imm) {
    if (RtThread* self = tcur) {
        if (kern_svc_self(cpu, self, imm)) return 1;
        if (kdiag_core_on > 0) self->dg_svc = imm;
    }
    return kern_svc_locked(cpu, imm);
}

namespace {

int kern_svc_locked(Cpu* cpu, uint32_t imm) {
    // Calls that need no calling guest thread.
    switch (imm) {
    case 0x11: ret(cpu, svc_signal_event((uint32_t)cpu->x[0])); return 1;
    case 0x12: ret(cpu, svc_clear_event((uint32_t)cpu->x[0])); return 1;
    case 0x16: ret(cpu, handle_close((uint32_t)cpu->x[0])); return 1;
    case 0x17: ret(cpu, svc_reset_signal((uint32_t)cpu->x[0])); return 1;
    case 0x19: ret(cpu, svc_cancel_sync((uint32_t)cpu->x[0])); return 1;
    case 0x1B: ret(cpu, svc_arbitrate_unlock(cpu->x[0])); return 1;
    case 0x1D: ret(cpu, svc_signal_key(cpu->x[0], (int32_t)cpu->x[1])); return 1;
    case 0x35:
        ret(cpu, svc_signal_address(cpu->x[0], (uint32_t)cpu->x[1], (int32_t)cpu->x[2], (int32_t)cpu->x[3]));
        return 1;
    case 0x45: svc_create_event(cpu); return 1;
    case 0x08: case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x0E: case 0x0F: case 0x10:
    case 0x18: case 0x1A: case 0x1C: case 0x25: case 0x34: case 0x36:
        break;
    default:
        return 0;
    }
    RtThread* self = tcur;
    if (!self) rt_fatal("kernel: svc %#x on a host thread (no guest thread)", imm);
    switch (imm) {
    case 0x08: svc_create_thread(cpu); break;
    case 0x09: svc_start_thread(cpu); break;
    case 0x0A: svc_exit_thread(self);
    case 0x0B: svc_sleep(self, (int64_t)cpu->x[0]); break;
    case 0x0C: svc_get_priority(cpu); break;
    case 0x0D: svc_set_priority(cpu); break;
    case 0x0E: svc_get_core_mask(cpu); break;
    case 0x0F: svc_set_core_mask(cpu, self); break;
    case 0x18: svc_wait_sync(cpu, self); break;
    case 0x1A: ret(cpu, svc_arbitrate_lock(self, (uint32_t)cpu->x[0], cpu->x[1], (uint32_t)cpu->x[2])); break;
    case 0x1C:
        ret(cpu, svc_wait_key(self, cpu->x[0], cpu->x[1], (uint32_t)cpu->x[2], (int64_t)cpu->x[3]));
        break;
    case 0x25: svc_get_thread_id(cpu); break;
    case 0x34:
        ret(cpu, svc_wait_address(self, cpu->x[0], (uint32_t)cpu->x[1], (int32_t)cpu->x[2], (int64_t)cpu->x[3]));
        break;
    case 0x36: svc_sync_preemption(cpu, self); break;
    }
    return 1;
}

}  // namespace

// The guest kernel's synchronisation: the handle table, kernel events, WaitSynchronization and its
// cancellation, guest mutexes and condition variables (mutex waiters lend their priority to the
// owner), address arbitration, and the SDK's system events bound to kernel events so that host
// threads can wake guest threads. Taking and giving up cores is kernel.cpp's; the records the two
// share are in kernel_int.h.
//
// Lock order: G guards handles, waits and events, as it guards threads and cores; a thread blocks
// on its own condition with G released. The system-event table's lock is released before G is
// taken, and the SDK's functions that bind an event run with neither held. Guest memory words
// (mutexes, keys, addresses) are changed only by compare-and-swap: guest code changes them at the
// same time without the kernel.
#include "core/kernel.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/hostfn.h"
#include "core/ipc.h"
#include "core/kern_diag.h"
#include "core/kernel_int.h"
#include "core/ldr.h"
#include "base/log.h"

using namespace kern_int;

namespace {

constexpr uint32_t MUTEX_WAITERS = KERN_MUTEX_WAITERS;

}  // namespace

// ---- handles ----

// Lowest free slot; fatal when the table is full. G held.
uint32_t kern_int::handle_new(int type, void* obj) {
    for (int i = 1; i < KERN_HANDLES; i++) {
        if (K.h[i].type == O_FREE) {
            K.h[i] = {type, obj, K.h[i].gen + 1};
            return 0x1000u | (uint32_t)i;
        }
    }
    rt_fatal("kernel: handle table full (%d handles)", KERN_HANDLES);
}

namespace {

// The slot of a handle, or null. G held.
Handle* handle_slot(uint32_t h) {
    if (h < 0x1001 || h > 0x1FFF) return nullptr;
    Handle* s = &K.h[h & 0xFFF];
    return s->type == O_FREE ? nullptr : s;
}

}  // namespace

void* kern_int::handle_obj(uint32_t h, int kind) {
    if (kind == O_THREAD && h == KERN_CUR_THREAD) return tcur;
    Handle* s = handle_slot(h);
    return s && s->type == kind ? s->obj : nullptr;
}

// A thread handle from the guest, logged when invalid. G held.
RtThread* kern_int::thread_of(uint32_t h) {
    RtThread* t = (RtThread*)handle_obj(h, O_THREAD);
    if (!t) rt_log("kernel: invalid handle %#x (want kind %d)", h, O_THREAD);
    return t;
}

// ---- mutex owners and their waiters ----

// Out of its owner's list. G held.
void kern_int::lk_detach(RtThread* w) {
    RtThread* o = w->lk_owner;
    if (!o) return;
    for (RtThread** p = &o->lk_first; *p; p = &(*p)->lk_next) {
        if (*p == w) {
            *p = w->lk_next;
            break;
        }
    }
    w->lk_owner = nullptr;
    w->lk_next = nullptr;
}

namespace {

// W waits for a mutex whose word names owner_tag (the waiters bit ignored): it joins the list of
// the thread with that handle, if there is one. G held.
void lk_attach(RtThread* w, uint32_t owner_tag) {
    lk_detach(w);
    RtThread* o = (RtThread*)handle_obj(owner_tag & ~MUTEX_WAITERS, O_THREAD);
    if (!o || o == w) return;
    w->lk_owner = o;
    w->lk_next = o->lk_first;
    o->lk_first = w;
}

// ---- events and waits ----

// Shared by an event's writable and readable handles; freed when the last one closes.
struct Event {
    int signaled;
    int refs;
};

Event* event_of(uint32_t h, int kind) { return (Event*)handle_obj(h, kind); }

Event* event_alloc(int refs) {
    Event* e = (Event*)calloc(1, sizeof(Event));
    if (!e) rt_fatal("kernel: event allocation");
    e->refs = refs;
    return e;
}

// Guest memory words, always 4-byte accesses with atomic instructions.
inline uint32_t* word_at(uint64_t addr) { return (uint32_t*)(uintptr_t)addr; }
inline uint32_t word_load(uint64_t addr) { return __atomic_load_n(word_at(addr), __ATOMIC_ACQUIRE); }
// Compare-and-swap from *expect to v; on failure *expect is the value found.
inline bool word_cas(uint64_t addr, uint32_t* expect, uint32_t v) {
    return __atomic_compare_exchange_n(word_at(addr), expect, v, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}
// Replaces the word whatever guest code wrote into it meanwhile.
inline void word_set(uint64_t addr, uint32_t v) {
    uint32_t cur = word_load(addr);
    while (!word_cas(addr, &cur, v)) {
    }
}

int wait_state(int kind) {
    switch (kind) {
    case W_LOCK: return S_LOCK;
    case W_CONDVAR: return S_CV;
    case W_ADDRESS: return S_ADDR;
    default: return S_SYNC;
    }
}

void wait_unlink(RtThread* t) {
    lk_detach(t);
    for (RtThread** p = &K.wait; *p; p = &(*p)->next) {
        if (*p == t) {
            *p = t->next;
            t->next = nullptr;
            return;
        }
    }
}

// A new mutex waiter raises its owner's effective priority. An owner queued for a core the
// waiter's hand-over cannot give it (another mask) would otherwise stay behind worse owners: ask
// them again to give way. G held.
void inherit_kick() {
    if (K.ap > 0 && K.core_wait) core_kick();
}

// Ends the wait of T, already out of the wait list, with res. G held.
void wake_unlinked(RtThread* t, uint32_t res) {
    lk_detach(t);
    t->wkind = W_NONE;
    t->woke = 1;
    t->wres = res;
    t->waker = tcur ? tcur->handle : 0;
    if (tracing()) {
        t->wake_at = plat_now_ns();
        kdiag_wake(t, t->waker, t->wake_at);
    }
    plat_cond_signal(&t->cv);
}

void wake(RtThread* t, uint32_t res) {
    wait_unlink(t);
    wake_unlinked(t, res);
}

// Blocks the calling thread T for at most ns (negative: no limit) until a wake. G held, released
// while T sleeps. The waker's result, or 0xEA01 at the deadline; T holds a core again on return.
uint32_t block(RtThread* t, int kind, int64_t ns) {
    t->waker = 0;
    if (ns == 0) return KERN_ERR_TIMEOUT;
    const uint64_t start = plat_now_ns();
    const bool limited = ns > 0 && (uint64_t)ns <= UINT64_MAX - start;
    const uint64_t deadline = limited ? start + (uint64_t)ns : 0;
    t->wkind = kind;
    t->woke = 0;
    t->wseq = ++K.wseq;
    t->next = K.wait;
    K.wait = t;
    if (kind == W_LOCK) lk_attach(t, (uint32_t)t->wobj);
    t->nblk++;
    // Queued before the core goes, so that the owner of a mutex T now waits for inherits T's
    // priority in this very hand-over.
    core_put(t);
    if (kind == W_LOCK) inherit_kick();
    acct(t, wait_state(kind));
    while (!t->woke) {
        if (!limited) {
            plat_cond_wait(&t->cv, &K.G);
            continue;
        }
        const uint64_t now = plat_now_ns();
        if (now >= deadline) {
            wait_unlink(t);
            t->wkind = W_NONE;
            core_take(t);
            return KERN_ERR_TIMEOUT;
        }
        plat_cond_wait_ms(&t->cv, &K.G, plat_wait_ms_of(deadline - now));
    }
    if (tracing() && t->wake_at) {
        const uint64_t d = plat_now_ns() - t->wake_at;
        t->lw_ns += d;
        t->lw_n++;
        t->lw_max = std::max(t->lw_max, d);
        t->wake_at = 0;
    }
    const uint32_t r = t->wres;
    core_take(t);
    return r;
}

}  // namespace

// Events and thread exits make every WaitSynchronization scan its handles again. G held.
void kern_int::wake_sync_all() {
    RtThread** p = &K.wait;
    while (RtThread* t = *p) {
        if (t->wkind != W_SYNC) {
            p = &t->next;
            continue;
        }
        *p = t->next;
        t->next = nullptr;
        wake_unlinked(t, ~0u);
    }
}

namespace {

// Of the waiters of that kind on addr (the key for condition variables): the smallest priority,
// the earliest arrival on a tie.
RtThread* best_waiter(int kind, uint64_t addr) {
    RtThread* best = nullptr;
    for (RtThread* w = K.wait; w; w = w->next) {
        if (w->wkind != kind || (kind == W_CONDVAR ? w->wkey : w->waddr) != addr) continue;
        if (!best || w->prio < best->prio || (w->prio == best->prio && w->wseq < best->wseq)) best = w;
    }
    return best;
}

int count_waiters(int kind, uint64_t addr) {
    int n = 0;
    for (RtThread* w = K.wait; w; w = w->next)
        if (w->wkind == kind && w->waddr == addr) n++;
    return n;
}

// Gives the mutex at addr to its best waiter, or frees it. G held.
void lock_handoff(uint64_t addr) {
    RtThread* winner = best_waiter(W_LOCK, addr);
    if (!winner) {
        word_set(addr, 0);
        return;
    }
    wake(winner, KERN_OK);
    // The others now wait for the winner, and lend it their priority.
    bool more = false;
    for (RtThread* w = K.wait; w; w = w->next) {
        if (w->wkind != W_LOCK || w->waddr != addr) continue;
        more = true;
        w->wobj = winner->wtag;
        lk_attach(w, winner->wtag);
    }
    word_set(addr, winner->wtag | (more ? MUTEX_WAITERS : 0));
}

void event_signal(Event* e) {
    e->signaled = 1;
    wake_sync_all();
}

// ---- synchronisation supervisor calls ----

void log_event_handle(uint32_t imm, uint32_t h) { rt_log("kernel: event svc %#x: invalid handle %#x", imm, h); }

}  // namespace

void kern_int::svc_create_event(Cpu* c) {
    Event* e = event_alloc(2);
    plat_mutex_lock(&K.G);
    const uint32_t w = handle_new(O_EVENT_W, e);
    const uint32_t r = handle_new(O_EVENT_R, e);
    plat_mutex_unlock(&K.G);
    ret(c, KERN_OK);
    c->x[1] = w;
    c->x[2] = r;
}

uint32_t kern_int::svc_signal_event(uint32_t h) {
    plat_mutex_lock(&K.G);
    Event* e = event_of(h, O_EVENT_W);
    if (e) event_signal(e);
    plat_mutex_unlock(&K.G);
    if (!e) log_event_handle(0x11, h);
    return e ? KERN_OK : KERN_ERR_HANDLE;
}

uint32_t kern_int::svc_clear_event(uint32_t h) {
    plat_mutex_lock(&K.G);
    Event* e = event_of(h, O_EVENT_W);
    if (!e) e = event_of(h, O_EVENT_R);
    if (e) e->signaled = 0;
    plat_mutex_unlock(&K.G);
    if (!e) log_event_handle(0x12, h);
    return e ? KERN_OK : KERN_ERR_HANDLE;
}

uint32_t kern_int::svc_reset_signal(uint32_t h) {
    uint32_t r = KERN_ERR_HANDLE;
    plat_mutex_lock(&K.G);
    if (h == KERN_CUR_THREAD || handle_obj(h, O_THREAD)) {
        r = KERN_ERR_STATE;
    } else if (Event* e = event_of(h, O_EVENT_R)) {
        r = e->signaled ? KERN_OK : KERN_ERR_STATE;
        e->signaled = 0;
    }
    plat_mutex_unlock(&K.G);
    if (r == KERN_ERR_HANDLE) log_event_handle(0x17, h);
    return r;
}

void kern_int::svc_wait_sync(Cpu* c, RtThread* t) {
    const uint64_t array = c->x[1];
    const uint32_t count = (uint32_t)c->x[2];
    const int64_t timeout = (int64_t)c->x[3];
    if (count > (uint32_t)KERN_WAIT_MAX || (!array && count > 0)) {
        ret(c, KERN_ERR_STATE);
        return;
    }
    // Read once: the guest may reuse its array while this thread sleeps.
    uint32_t hs[KERN_WAIT_MAX];
    if (count) memcpy(hs, (const void*)(uintptr_t)array, 4 * (size_t)count);
    const uint64_t start = plat_now_ns();
    uint32_t r = KERN_ERR_TIMEOUT, bad_h = 0;
    int found = -1;
    plat_mutex_lock(&K.G);
    K.wait_calls++;
    for (;;) {
        bool bad = false;
        for (uint32_t i = 0; i < count && found < 0; i++) {
            if (hs[i] == KERN_CUR_THREAD) continue;
            Handle* s = handle_slot(hs[i]);
            if (s && s->type == O_EVENT_R) {
                if (((Event*)s->obj)->signaled) found = (int)i;
            } else if (s && s->type == O_THREAD) {
                if (((RtThread*)s->obj)->exited) found = (int)i;
            } else if (!bad) {
                bad = true;
                bad_h = hs[i];
            }
        }
        if (bad) {
            found = -1;
            r = KERN_ERR_HANDLE;
            break;
        }
        if (found >= 0) {
            r = KERN_OK;
            break;
        }
        if (timeout == 0) {
            r = KERN_ERR_TIMEOUT;
            break;
        }
        if (t->cancel) {
            t->cancel = 0;
            r = KERN_ERR_CANCELLED;
            break;
        }
        int64_t left = -1;
        if (timeout > 0) {
            const uint64_t spent = plat_now_ns() - start;
            if (spent >= (uint64_t)timeout) {
                r = KERN_ERR_TIMEOUT;
                break;
            }
            left = timeout - (int64_t)spent;
        }
        t->wobj = ((uint64_t)count << 32) + (count ? hs[0] : 0);
        K.wait_blocks++;
        const uint32_t w = block(t, W_SYNC, left);
        if (w == KERN_ERR_TIMEOUT) {
            r = w;
            break;
        }
        if (w == KERN_ERR_CANCELLED) {
            t->cancel = 0;
            r = w;
            break;
        }
    }
    plat_mutex_unlock(&K.G);
    if (r == KERN_ERR_HANDLE) log_event_handle(0x18, bad_h);
    ret(c, r);
    c->x[1] = found >= 0 ? (uint32_t)found : 0;
}

uint32_t kern_int::svc_cancel_sync(uint32_t h) {
    plat_mutex_lock(&K.G);
    RtThread* t = thread_of(h);
    if (t) {
        t->cancel = 1;
        if (t->wkind == W_SYNC) wake(t, KERN_ERR_CANCELLED);
    }
    plat_mutex_unlock(&K.G);
    return t ? KERN_OK : KERN_ERR_HANDLE;
}

uint32_t kern_int::svc_arbitrate_lock(RtThread* t, uint32_t owner, uint64_t addr, uint32_t tag) {
    uint32_t r = KERN_OK;
    plat_mutex_lock(&K.G);
    // Otherwise the word changed since the guest looked at it, and the guest tries again.
    if (word_load(addr) == (owner | MUTEX_WAITERS)) {
        t->waddr = addr;
        t->wtag = tag;
        t->wobj = owner;
        r = block(t, W_LOCK, -1);
    }
    plat_mutex_unlock(&K.G);
    return r;
}

uint32_t kern_int::svc_arbitrate_unlock(uint64_t addr) {
    plat_mutex_lock(&K.G);
    lock_handoff(addr);
    plat_mutex_unlock(&K.G);
    return KERN_OK;
}

uint32_t kern_int::svc_wait_key(RtThread* t, uint64_t mutex, uint64_t key, uint32_t tag, int64_t ns) {
    plat_mutex_lock(&K.G);
    // The key is set before the mutex goes: a thread that takes the mutex next and signals the
    // key then finds this thread's wait (G is held until it is queued).
    if (K.seams.cv_key_after_release) {
        lock_handoff(mutex);
        if (K.seams.cv_released) K.seams.cv_released(mutex, key);
        word_set(key, 1);
    } else {
        word_set(key, 1);
        lock_handoff(mutex);
        if (K.seams.cv_released) K.seams.cv_released(mutex, key);
    }
    t->wkey = key;
    t->waddr = mutex;
    t->wtag = tag;
    t->wobj = key;
    const uint32_t r = block(t, W_CONDVAR, ns);
    plat_mutex_unlock(&K.G);
    return r;
}

uint32_t kern_int::svc_signal_key(uint64_t key, int32_t count) {
    plat_mutex_lock(&K.G);
    for (int32_t handled = 0; count <= 0 || handled < count; handled++) {
        RtThread* w = best_waiter(W_CONDVAR, key);
        if (!w) break;
        // Take its mutex on its behalf: free, it runs; taken, it waits for the owner's unlock.
        const uint64_t m = w->waddr;
        uint32_t v = word_load(m);
        for (;;) {
            if (v == 0) {
                if (word_cas(m, &v, w->wtag)) {
                    wake(w, KERN_OK);
                    break;
                }
            } else if (word_cas(m, &v, v | MUTEX_WAITERS)) {
                w->wkind = W_LOCK;
                acct(w, S_LOCK);
                w->wobj = v & ~MUTEX_WAITERS;
                lk_attach(w, v);
                w->wseq = ++K.wseq;
                inherit_kick();
                break;
            }
        }
    }
    if (!best_waiter(W_CONDVAR, key)) word_set(key, 0);
    plat_mutex_unlock(&K.G);
    return KERN_OK;
}

uint32_t kern_int::svc_wait_address(RtThread* t, uint64_t addr, uint32_t type, int32_t value, int64_t ns) {
    if (type > 2) return KERN_ERR_ENUM;
    uint32_t r = KERN_ERR_STATE;
    plat_mutex_lock(&K.G);
    uint32_t v = word_load(addr);
    bool wait;
    if (type == 1) {
        // Decrement while the word stays below value.
        while ((wait = (int32_t)v < value) && !word_cas(addr, &v, v - 1)) {
        }
    } else {
        wait = type == 2 ? (int32_t)v == value : (int32_t)v < value;
    }
    if (wait) {
        t->waddr = addr;
        t->wobj = addr;
        r = block(t, W_ADDRESS, ns);
    }
    plat_mutex_unlock(&K.G);
    return r;
}

uint32_t kern_int::svc_signal_address(uint64_t addr, uint32_t type, int32_t value, int32_t count) {
    if (type > 2) return KERN_ERR_ENUM;
    plat_mutex_lock(&K.G);
    if (type != 0) {
        const int n = count_waiters(W_ADDRESS, addr);
        uint32_t expect = (uint32_t)value, to = expect + 1;
        if (type == 2 && n > 0) to = count <= 0 ? expect - 2 : n <= count ? expect - 1 : expect;
        if (!word_cas(addr, &expect, to)) {
            plat_mutex_unlock(&K.G);
            return KERN_ERR_STATE;
        }
    }
    for (int32_t i = 0; count <= 0 || i < count; i++) {
        RtThread* w = best_waiter(W_ADDRESS, addr);
        if (!w) break;
        wake(w, KERN_OK);
    }
    plat_mutex_unlock(&K.G);
    return KERN_OK;
}

// CloseHandle. Session and transfer-memory objects are handed to the IPC layer after G is
// released.
uint32_t kern_int::handle_close(uint32_t h) {
    int kind = O_FREE;
    void* obj = nullptr;
    plat_mutex_lock(&K.G);
    Handle* s = handle_slot(h);
    if (!s) {
        plat_mutex_unlock(&K.G);
        return KERN_ERR_HANDLE;
    }
    kind = s->type;
    obj = s->obj;
    *s = {O_FREE, nullptr, s->gen};
    if (kind == O_THREAD) {
        RtThread* t = (RtThread*)obj;
        t->closed = 1;
        if (t->exited)
            thr_free(t);
        else if (!t->started)
            plat_cond_signal(&t->cv);  // its host thread waits for a start that cannot come now
    } else if (kind == O_EVENT_R || kind == O_EVENT_W) {
        Event* e = (Event*)obj;
        if (--e->refs == 0) free(e);
    }
    plat_mutex_unlock(&K.G);
    if (kind == O_SESSION || kind == O_TMEM) ipc_handle_closed(kind, obj);
    return KERN_OK;
}

// ---- handles for other modules ----

uint32_t kern_handle_new(int kind, void* obj) {
    if (kind != KERN_SESSION && kind != KERN_TMEM) rt_fatal("kern_handle_new: kind %d", kind);
    plat_mutex_lock(&K.G);
    uint32_t h = handle_new(kind, obj);
    plat_mutex_unlock(&K.G);
    return h;
}

void* kern_handle_get(uint32_t h, int kind) {
    plat_mutex_lock(&K.G);
    void* obj = handle_obj(h, kind);
    plat_mutex_unlock(&K.G);
    return obj;
}

uint32_t kern_handle_gen(uint32_t h, int kind) {
    plat_mutex_lock(&K.G);
    Handle* s = handle_slot(h);
    const uint32_t gen = s && s->type == kind ? s->gen : 0;
    plat_mutex_unlock(&K.G);
    return gen;
}

void kern_handle_close(uint32_t h) {
    if (handle_close(h) != KERN_OK) rt_fatal("kern_handle_close(%#x): bad handle", h);
}

// ---- events and system events for host code ----

uint32_t kern_event_new() {
    Event* e = event_alloc(1);
    plat_mutex_lock(&K.G);
    const uint32_t h = handle_new(O_EVENT_W, e);
    plat_mutex_unlock(&K.G);
    return h;
}

uint32_t kern_event_readable(uint32_t hw) {
    plat_mutex_lock(&K.G);
    Event* e = event_of(hw, O_EVENT_W);
    if (!e) {
        plat_mutex_unlock(&K.G);
        rt_fatal("kern_event_readable: %#x is not a writable event handle", hw);
    }
    e->refs++;
    const uint32_t h = handle_new(O_EVENT_R, e);
    plat_mutex_unlock(&K.G);
    return h;
}

void kern_event_signal(uint32_t hw) {
    plat_mutex_lock(&K.G);
    Event* e = event_of(hw, O_EVENT_W);
    if (!e) {
        plat_mutex_unlock(&K.G);
        rt_fatal("kern_event_signal: %#x is not a writable event handle", hw);
    }
    event_signal(e);
    plat_mutex_unlock(&K.G);
}

void* kern_handle_hold(uint32_t h, int kind) {
    if (kind != KERN_SESSION && kind != KERN_TMEM) rt_fatal("kern_handle_hold: kind %d", kind);
    plat_mutex_lock(&K.G);
    void* o = handle_obj(h, kind);
    // Taken while the handle still holds its own reference, so the count cannot have reached 0.
    if (o) plat_inc32(kind == KERN_SESSION ? &((IpcSession*)o)->refs : &((IpcTransferMemory*)o)->refs);
    plat_mutex_unlock(&K.G);
    return o;
}

namespace {

constexpr const char* SDK_CREATE_SYSTEM_EVENT = "_ZN2nn2os17CreateSystemEventEPNS0_15SystemEventTypeENS0_14EventClearModeEb";
constexpr const char* SDK_WRITABLE_HANDLE = "_ZN2nn2os30GetWritableHandleOfSystemEventEPKNS0_15SystemEventTypeE";

// SDK system events bound to kernel events. Lookups share the lock, insertions take it alone; it
// is released before G is taken.
struct SystemEvents {
    PlatMutex lock;
    struct Entry {
        uint64_t ev;  // guest SystemEventType
        uint32_t wh;  // writable kernel event handle
    } e[KERN_SYSTEM_EVENTS];
    int n;
    uint64_t create_fn, writable_fn;  // the SDK's functions, resolved on the first bind
    int32_t host_drops;               // signals from host threads before the game bound the event
};
SystemEvents SE;

// The writable handle bound to ev, 0 when none.
uint32_t se_lookup(uint64_t ev) {
    uint32_t wh = 0;
    plat_mutex_lock_shared(&SE.lock);
    for (int i = 0; i < SE.n && !wh; i++)
        if (SE.e[i].ev == ev) wh = SE.e[i].wh;
    plat_mutex_unlock_shared(&SE.lock);
    return wh;
}

bool se_initialised(uint64_t ev) { return __atomic_load_n((const uint8_t*)(uintptr_t)(ev + KERN_SE_STATE), __ATOMIC_ACQUIRE) != 0; }

void se_resolve() {
    if (__atomic_load_n(&SE.writable_fn, __ATOMIC_ACQUIRE)) return;
    const uint64_t create = ldr_symbol(SDK_CREATE_SYSTEM_EVENT), writable = ldr_symbol(SDK_WRITABLE_HANDLE);
    if (!create || !writable) rt_fatal("kern_bind_system_event: the SDK's system event functions are not loaded");
    __atomic_store_n(&SE.create_fn, create, __ATOMIC_RELAXED);
    __atomic_store_n(&SE.writable_fn, writable, __ATOMIC_RELEASE);
}

}  // namespace

void kern_bind_system_event(Cpu* cpu, uint64_t ev, int autoclear) {
    if (se_lookup(ev) && se_initialised(ev)) return;
    if (!cpu || !tcur) rt_fatal("kern_bind_system_event(%#llx) on a host thread", (unsigned long long)ev);
    se_resolve();
    // The SDK's functions may change the argument registers; the host function calling this still
    // reads its own afterwards.
    uint64_t args[8];
    memcpy(args, cpu->x, sizeof args);
    const uint32_t r = (uint32_t)rt_call(cpu, SE.create_fn, 3, ev, autoclear ? 1 : 0, 1);
    if (r) rt_fatal("kern_bind_system_event: CreateSystemEvent(%#llx) failed %#x", (unsigned long long)ev, r);
    const uint32_t wh = (uint32_t)rt_call(cpu, SE.writable_fn, 1, ev);
    memcpy(cpu->x, args, sizeof args);

    plat_mutex_lock(&SE.lock);
    int i = 0;
    while (i < SE.n && SE.e[i].ev != ev) i++;
    if (i == KERN_SYSTEM_EVENTS) {
        plat_mutex_unlock(&SE.lock);
        rt_fatal("kern_bind_system_event: table full");
    }
    SE.e[i] = {ev, wh};
    if (i == SE.n) SE.n++;
    plat_mutex_unlock(&SE.lock);
}

void kern_signal_system_event(uint64_t ev) {
    uint32_t wh = se_lookup(ev);
    if (wh) {
        if (se_initialised(ev)) kern_event_signal(wh);
        return;
    }
    RtThread* t = tcur;
    if (!t) {
        // A host thread can race the game's first bind; the event is simply not signalled yet.
        if (plat_inc32(&SE.host_drops) == 1)
            rt_log("kernel: system event %#llx signalled from a host thread before the game bound it; the signal "
                   "is dropped",
                   (unsigned long long)ev);
        return;
    }
    kern_bind_system_event(t->cur, ev, 0);
    wh = se_lookup(ev);
    if (wh && se_initialised(ev)) kern_event_signal(wh);
}

void kern_clear_system_event(uint64_t ev) {
    const uint32_t wh = se_lookup(ev);
    if (!wh || !se_initialised(ev)) return;
    plat_mutex_lock(&K.G);
    if (Event* e = event_of(wh, O_EVENT_W)) e->signaled = 0;
    plat_mutex_unlock(&K.G);
}

// Texture pins.
//
// State, guarded by pin_lock (reader-writer): the map from texture serials to pins, the sweep
// queue, the pin counters and the open recordings (command buffer -> submission count at its
// BeginRecording, plus one so the map's values are never null). Hits of tex_pin hold the lock
// shared; making pins, queueing, sweeping and the open-recording map hold it exclusively. refs
// changes atomically; last_use is an atomic word written by recording threads under the shared
// lock and by reference drops without it. Lock order: the copy lock before pin_lock. A pin is
// freed only by the sweep, under the exclusive lock, and only when it has no references.
#include "nvn/nvn_pin.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "base/cfg.h"
#include "base/log.h"
#include "nvn/nvn_hmap.h"
#include "nvn/nvn_ops.h"
#include "nvn/nvn_submit.h"
#include "platform/platform.h"

namespace {

using ull = unsigned long long;

struct pin_t {
    tex_t t;  // first: the pin's address is the copy's
    uint64_t last_use;
    uint32_t refs;
    uint8_t queued;
};
static_assert(offsetof(pin_t, t) == 0);

struct pin_due {
    pin_t* p;
    uint64_t at;
};

struct PinState {
    PlatMutex lock;  // pin_lock
    nvn_hmap pins = {nullptr, nullptr, 8, 0, 0};
    nvn_hmap open = {nullptr, nullptr, 8, 0, 0};
    pin_due* q;
    uint64_t qh, qn, qcap;
    uint64_t live, freed;
    uint64_t last_report;
    std::atomic<int> sweep_on{-1};  // KEZ_PIN_SWEEP: -1 unread, 0 off, 1 on
};
PinState S;

pin_t* as_pin(const tex_t* t) { return (pin_t*)t; }

// Appends under the exclusive lock.
void enqueue(pin_t* p, uint64_t at) {
    if (S.qh > S.qn / 2) {
        memmove(S.q, S.q + S.qh, (size_t)(S.qn - S.qh) * sizeof(pin_due));
        S.qn -= S.qh;
        S.qh = 0;
    }
    if (S.qn == S.qcap) {
        const uint64_t cap = S.qcap ? S.qcap * 2 : 4096;
        pin_due* q = (pin_due*)realloc(S.q, (size_t)cap * sizeof(pin_due));
        if (!q) {
            plat_mutex_unlock(&S.lock);
            rt_fatal("nvn: out of memory (texture pin queue)");
        }
        S.q = q;
        S.qcap = cap;
    }
    S.q[S.qn++] = pin_due{p, at};
    p->queued = 1;
}

bool sweep_on() {
    int v = S.sweep_on.load(std::memory_order_relaxed);
    if (v < 0) {
        v = strcmp(cfg_word("KEZ_PIN_SWEEP"), "0") == 0 ? 0 : 1;
        int expected = -1;
        if (S.sweep_on.compare_exchange_strong(expected, v) && !v)
            rt_log("nvn: KEZ_PIN_SWEEP=0: texture pin copies are kept for the run (the heap grows in long sessions)");
        v = S.sweep_on.load(std::memory_order_relaxed);
    }
    return v != 0;
}

// The oldest BeginRecording count (plus one) of the open recordings; 0 when none is open.
uint64_t oldest_open() {
    uint64_t oldest = 0;
    for (uint32_t i = 0; i < S.open.cap; i++) {
        const uint64_t v = (uint64_t)(uintptr_t)S.open.vals[i];
        if (v && (!oldest || v < oldest)) oldest = v;
    }
    return oldest;
}

bool in_keep(const pin_t* p, const tex_t* const* keep, int nkeep) {
    for (int i = 0; i < nkeep; i++)
        if (keep[i] == &p->t) return true;
    return false;
}

}  // namespace

const tex_t* tex_pin(const tex_t* nt) {
    if (!nt) return nullptr;
    const uint64_t serial = nt->serial;
    if (!serial) rt_fatal("nvn: a recording references the uninitialized texture object %p", (const void*)nt);
    const uint64_t now = nvn_submit_count();
    plat_mutex_lock_shared(&S.lock);
    pin_t* p = (pin_t*)nvn_hm_get(&S.pins, &serial);
    if (p) __atomic_store_n(&p->last_use, now, __ATOMIC_RELAXED);
    plat_mutex_unlock_shared(&S.lock);
    if (p) return &p->t;
    plat_mutex_lock(&S.lock);
    p = (pin_t*)nvn_hm_get(&S.pins, &serial);
    if (!p) {
        p = (pin_t*)malloc(sizeof(pin_t));
        if (!p) {
            plat_mutex_unlock(&S.lock);
            rt_fatal("nvn: texture pin copy");
        }
        memcpy((void*)&p->t, (const void*)nt, sizeof(tex_t));
        p->last_use = 0;
        p->refs = 0;
        p->queued = 0;
        nvn_hm_put(&S.pins, &serial, p);
        S.live++;
        enqueue(p, now);
    }
    __atomic_store_n(&p->last_use, now, __ATOMIC_RELAXED);
    plat_mutex_unlock(&S.lock);
    return &p->t;
}

int op_pins(uint32_t op, const void* a, const tex_t** out) {
    if (!op_may_pin(op)) return 0;
    int n = 0;
    auto add = [&](const tex_t* t) {
        if (t) out[n++] = t;
    };
    switch (op) {
    case OP_SET_RT: {
        const p_set_rt* r = (const p_set_rt*)a;
        const int k = r->n < 0 ? 0 : r->n > 8 ? 8 : r->n;
        for (int i = 0; i < k; i++) add(r->color[i]);
        add(r->depth);
        break;
    }
    case OP_COPY_B2T:
    case OP_COPY_T2B: add(((const p_copy_b2t*)a)->tex); break;
    case OP_CLEAR_TEX: add(((const p_clear_tex*)a)->tex); break;
    case OP_COPY_T2T:
        add(((const p_copy_t2t*)a)->src);
        add(((const p_copy_t2t*)a)->dst);
        break;
    default: break;
    }
    return n;
}

void pin_ref(const tex_t* t, int delta, uint64_t now) {
    pin_t* p = as_pin(t);
    if (delta > 0) {
        __atomic_add_fetch(&p->refs, 1, __ATOMIC_ACQ_REL);
        return;
    }
    __atomic_store_n(&p->last_use, now, __ATOMIC_RELAXED);
    // The last drop and its queueing happen under the lock, so the sweep cannot free the pin
    // between them.
    plat_mutex_lock(&S.lock);
    if (__atomic_sub_fetch(&p->refs, 1, __ATOMIC_ACQ_REL) == 0 && !p->queued) enqueue(p, now);
    plat_mutex_unlock(&S.lock);
}

void copy_pins_ref(const copy_prefix* pf, int delta) {
    if (!pf->pins) return;
    const uint64_t now = nvn_submit_count();
    if (pf->pin_v) {
        for (uint64_t i = 0; i < pf->pins; i++) pin_ref(pf->pin_v[i], delta, now);
        return;
    }
    const tex_t* got[9];
    for (const op_hdr* h = (const op_hdr*)copy_records(pf); h->op != OP_END; h = nvn_op_next(h)) {
        const int n = op_pins(h->op, nvn_op_payload(h), got);
        for (int i = 0; i < n; i++) pin_ref(got[i], delta, now);
    }
}

void nvn_pins_sweep(uint64_t now, const tex_t* const* keep, int nkeep) {
    if (now < NVN_PIN_GRACE) return;
    if (!sweep_on()) return;
    plat_mutex_lock(&S.lock);
    uint64_t limit = now - NVN_PIN_GRACE;
    // A pin named by a recording still open has no reference yet (they come when it ends): keep
    // everything named since the oldest open recording began.
    const uint64_t open = oldest_open();
    bool frozen = false;
    if (open) {
        if (open - 1 == 0)
            frozen = true;
        else if (open - 2 < limit)
            limit = open - 2;
    }
    for (int k = 0; !frozen && k < NVN_PIN_SWEEP_MAX && S.qh < S.qn && S.q[S.qh].at <= limit; k++) {
        pin_t* p = S.q[S.qh++].p;
        p->queued = 0;
        if (__atomic_load_n(&p->refs, __ATOMIC_ACQUIRE)) continue;
        if (in_keep(p, keep, nkeep)) {
            enqueue(p, now);
            continue;
        }
        const uint64_t last = __atomic_load_n(&p->last_use, __ATOMIC_RELAXED);
        if (last <= limit) {
            const uint64_t serial = p->t.serial;
            nvn_hm_del(&S.pins, &serial);
            free(p);
            S.live--;
            S.freed++;
        } else {
            enqueue(p, last);
        }
    }
    if (now / 7200 != S.last_report) {
        S.last_report = now / 7200;
        rt_log("nvn: texture pins at submit %llu: %llu live, %llu waiting, %llu freed so far", (ull)now, (ull)S.live,
               (ull)(S.qn - S.qh), (ull)S.freed);
    }
    plat_mutex_unlock(&S.lock);
}

void nvn_pin_rec_open(const void* cmd) {
    const uint64_t key = (uint64_t)(uintptr_t)cmd;
    plat_mutex_lock(&S.lock);
    nvn_hm_put(&S.open, &key, (void*)(uintptr_t)(nvn_submit_count() + 1));
    plat_mutex_unlock(&S.lock);
}

void nvn_pin_rec_close(const void* cmd) {
    const uint64_t key = (uint64_t)(uintptr_t)cmd;
    plat_mutex_lock(&S.lock);
    nvn_hm_del(&S.open, &key);
    plat_mutex_unlock(&S.lock);
}

NvnPinStats nvn_pin_stats() {
    plat_mutex_lock_shared(&S.lock);
    const NvnPinStats s{S.live, S.qn - S.qh, S.freed};
    plat_mutex_unlock_shared(&S.lock);
    return s;
}

void nvn_pin_settings_reset() { S.sweep_on.store(-1, std::memory_order_relaxed); }

// Recording copies and command handles.
//
// Locks, in order: copy_lock (reader-writer) guards the two indexes, the counts and the zombie
// list; pin_lock (the pins' module) and big_lock (the large-block cache) come after it. Lookups
// hold copy_lock shared and only raise used_at (atomically, to the larger value); making,
// releasing and sweeping hold it exclusively. A released copy goes to the releasing thread's own
// dead list and is freed after copy_lock is released, or waits in the zombie list while the
// replay may still read it. Inline calls run the game's memory callback (guest code that may
// release the very copy being called) with no lock held, then look the copy up again, and copy
// its records under copy_lock held shared; a submission rewrites a deferred bind in records only
// under copy_lock held exclusively (copy_rewrite), so neither sees the other's half-done work.
#include "nvn/nvn_copy.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "nvn/diag.h"
#include "core/kernel.h"
#include "base/log.h"
#include "nvn/nvn.h"
#include "nvn/nvn_cmd.h"
#include "nvn/nvn_hmap.h"
#include "nvn/nvn_ops.h"
#include "nvn/nvn_pin.h"
#include "nvn/nvn_prep.h"
#include "nvn/nvn_submit.h"
#include "platform/platform.h"
#include "base/rt.h"

namespace {

constexpr size_t PREFIX = sizeof(copy_prefix);
constexpr size_t BIG_LO = 256u << 10;
constexpr size_t BIG_HI = 16u << 20;
constexpr size_t BIG_STEP = 64u << 10;
constexpr int BIG_MAX = 8;
constexpr uint32_t NULL_LOGS = 4;

struct cmd_copy {
    uint64_t lo, hi;  // the control slot
    uint64_t copy;    // the handle
};
struct copy_bucket {
    cmd_copy* v;
    uint32_t n, cap;
};
struct dead_list {
    copy_prefix** v;
    uint32_t n, cap;
};
struct BigBlock {
    copy_prefix* block;
    size_t cap;
};

struct CopyState {
    PlatMutex copy_lock;
    nvn_hmap live = {nullptr, nullptr, 8, 0, 0};
    nvn_hmap pages = {nullptr, nullptr, 8, 0, 0};
    uint64_t ncopies = 0, copy_bytes = 0, copies_made = 0;
    copy_prefix** zombies = nullptr;
    uint32_t nzombies = 0, cap_zombies = 0;
    PlatMutex big_lock;
    BigBlock big[BIG_MAX];
    int nbig = 0;
    uint32_t null_logs = 0;  // nvn_log_first
    std::atomic<uint64_t> clones{0};
};
CopyState S;

thread_local dead_list t_dead;
thread_local const tex_t** t_pins;
thread_local size_t t_pins_cap;

// Up to 16 MiB of records, the prefix apart: a recording of 16 MiB reuses its block too.
bool big_class(size_t n) { return n + PREFIX >= BIG_LO && n <= BIG_HI; }

void raise_used(copy_prefix* pf, uint64_t now) {
    uint64_t cur = __atomic_load_n(&pf->used_at, __ATOMIC_RELAXED);
    while (cur < now && !__atomic_compare_exchange_n(&pf->used_at, &cur, now, true, __ATOMIC_RELAXED,
                                                     __ATOMIC_RELAXED)) {
    }
}

// Under copy_lock held exclusively.
void zombie_add(copy_prefix* pf) {
    if (S.nzombies == S.cap_zombies) {
        const uint32_t cap = S.cap_zombies ? S.cap_zombies * 2 : 64;
        void* v = realloc(S.zombies, cap * sizeof *S.zombies);
        if (!v) rt_fatal("nvn: out of memory (released recording copies)");
        S.zombies = (copy_prefix**)v;
        S.cap_zombies = cap;
    }
    S.zombies[S.nzombies++] = pf;
}

// Under copy_lock held exclusively; a list that cannot grow frees the copy at once (pin_lock and
// big_lock come after copy_lock).
void dead_add(copy_prefix* pf) {
    dead_list& d = t_dead;
    if (d.n == d.cap) {
        const uint32_t cap = d.cap ? d.cap * 2 : 256;
        void* v = realloc(d.v, cap * sizeof *d.v);
        if (!v) {
            copy_free(pf);
            return;
        }
        d.v = (copy_prefix**)v;
        d.cap = cap;
    }
    d.v[d.n++] = pf;
}

// After copy_lock is released.
void dead_free() {
    dead_list& d = t_dead;
    for (uint32_t i = 0; i < d.n; i++) copy_free(d.v[i]);
    d.n = 0;
}

// Under copy_lock held exclusively: zombies the replay has passed move to the dead list.
void sweep_zombies(uint64_t replayed) {
    for (uint32_t i = 0; i < S.nzombies;) {
        copy_prefix* z = S.zombies[i];
        if (__atomic_load_n(&z->used_at, __ATOMIC_RELAXED) <= replayed) {
            S.zombies[i] = S.zombies[--S.nzombies];
            dead_add(z);
        } else {
            i++;
        }
    }
}

// Whether handles[i] also stands at an earlier place of the list.
bool listed_before(const uint64_t* handles, int i) {
    for (int k = 0; k < i; k++)
        if (handles[k] == handles[i]) return true;
    return false;
}

[[noreturn]] void not_live(const char* what, uint64_t h) {
    rt_fatal("nvn: %s: command handle %#llx is not a live recording (released or never recorded)", what,
             (unsigned long long)h);
}

// The pins of one recording being checked.
struct PinWalk {
    uint64_t count;
    size_t listed;
    bool listing;
    uint64_t now;
};

void pin_each(const op_hdr* h, void* ctx) {
    PinWalk* w = (PinWalk*)ctx;
    const tex_t* got[9];
    const int k = op_pins(h->op, nvn_op_payload(h), got);
    if (!k) return;
    for (int i = 0; i < k; i++) pin_ref(got[i], 1, w->now);
    w->count += (uint64_t)k;
    if (!w->listing) return;
    if (w->listed + (size_t)k > t_pins_cap) {
        size_t cap = t_pins_cap ? t_pins_cap : 64;
        while (cap < w->listed + (size_t)k) cap *= 2;
        void* v = realloc(t_pins, cap * sizeof *t_pins);
        if (!v) {
            w->listing = false;
            return;
        }
        t_pins = (const tex_t**)v;
        t_pins_cap = cap;
    }
    memcpy(t_pins + w->listed, got, (size_t)k * sizeof *got);
    w->listed += (size_t)k;
}

}  // namespace

copy_prefix* copy_block(size_t n, int wait, const char* what) {
    const size_t need = n + PREFIX;
    size_t cap = 0;
    if (big_class(n)) {
        plat_mutex_lock(&S.big_lock);
        int best = -1;
        for (int i = 0; i < S.nbig; i++)
            if (S.big[i].cap >= need && S.big[i].cap <= 2 * need && (best < 0 || S.big[i].cap < S.big[best].cap))
                best = i;
        BigBlock got{nullptr, 0};
        if (best >= 0) {
            got = S.big[best];
            S.big[best] = S.big[--S.nbig];
        }
        plat_mutex_unlock(&S.big_lock);
        if (got.block) {
            got.block->cap = got.cap;
            return got.block;
        }
        cap = (need + need / 8 + BIG_STEP - 1) / BIG_STEP * BIG_STEP;
    }
    const size_t size = cap ? cap : need;
    copy_prefix* pf = (copy_prefix*)(wait ? realloc_wait(nullptr, size, what) : malloc(size));
    if (!pf) rt_fatal("nvn: %s allocation (%zu bytes)", what, size);
    pf->cap = cap;
    return pf;
}

void copy_free(copy_prefix* pf) {
    copy_pins_ref(pf, -1);
    free((void*)pf->pin_v);
    pf->pin_v = nullptr;
    if (!pf->cap) {
        free(pf);
        return;
    }
    copy_prefix* drop = pf;
    plat_mutex_lock(&S.big_lock);
    if (S.nbig < BIG_MAX) {
        S.big[S.nbig++] = {pf, pf->cap};
        drop = nullptr;
    } else {
        int s = 0;
        for (int i = 1; i < BIG_MAX; i++)
            if (S.big[i].cap < S.big[s].cap) s = i;
        if (S.big[s].cap < pf->cap) {
            drop = S.big[s].block;
            S.big[s] = {pf, pf->cap};
        }
    }
    plat_mutex_unlock(&S.big_lock);
    free(drop);
}

// Replaces the recording buffers' default: realloc_wait empties this cache too.
void copy_cache_free() {
    BigBlock v[BIG_MAX];
    plat_mutex_lock(&S.big_lock);
    const int n = S.nbig;
    memcpy(v, S.big, sizeof v);
    S.nbig = 0;
    plat_mutex_unlock(&S.big_lock);
    for (int i = 0; i < n; i++) free(v[i].block);
}

copy_prefix* copy_find(uint64_t handle) {
    if (!handle) return nullptr;
    copy_prefix* pf = (copy_prefix*)nvn_hm_get(&S.live, &handle);
    return pf && pf->magic == NVN_COPY_MAGIC ? pf : nullptr;
}

uint64_t copy_end_recording(cmd_t* o) {
    const size_t n = (size_t)(o->cur - o->seg);
    copy_prefix* pf = copy_block(n, 1, "command copy");
    uint8_t* recs = (uint8_t*)(pf + 1);
    PinWalk w{0, 0, true, nvn_submit_count()};
    nvn_ops_copy_check(recs, o->seg, n, NVN_PIN_OPS, pin_each, &w);
    pf->magic = NVN_COPY_MAGIC;
    pf->bytes = n;
    pf->made_at = 0;
    pf->used_at = 0;
    pf->deferred = 0;
    pf->pins = w.count;
    pf->pin_v = nullptr;
    if (w.listing && w.count) {
        if (void* v = malloc(w.listed * sizeof *t_pins)) {
            memcpy(v, t_pins, w.listed * sizeof *t_pins);
            pf->pin_v = (const tex_t**)v;
        }
    }
    const uint64_t off = o->ctl_used < o->ctl_size ? o->ctl_used : 0;
    const uint64_t lo = o->ctl + off;
    const uint64_t hi = o->ctl ? lo + 1 : 0;
    o->ctl_used += 64;
    const uint64_t handle = (uint64_t)(uintptr_t)recs;

    plat_mutex_lock(&S.copy_lock);
    pf->made_at = nvn_submit_count();
    const uint64_t page = lo >> 16;
    copy_bucket* b = (copy_bucket*)nvn_hm_get(&S.pages, &page);
    if (!b) {
        b = (copy_bucket*)calloc(1, sizeof *b);
        if (!b) rt_fatal("nvn: command copy index");
        nvn_hm_put(&S.pages, &page, b);
    }
    if (b->n == b->cap) {
        const uint32_t cap = b->cap ? b->cap * 2 : 8;
        void* v = realloc(b->v, cap * sizeof *b->v);
        if (!v) rt_fatal("nvn: command copy index");
        b->v = (cmd_copy*)v;
        b->cap = cap;
    }
    b->v[b->n++] = {lo, hi, handle};
    nvn_hm_put(&S.live, &handle, pf);
    S.ncopies++;
    S.copies_made++;
    S.copy_bytes += n;
    if (S.copies_made % 20000 == 0 && (rt_trace & RT_TRACE_GFX))
        rt_log("nvn: recording copies: %llu made, %llu live, %.1f MiB, submit %llu", (unsigned long long)S.copies_made,
               (unsigned long long)S.ncopies, (double)S.copy_bytes / (1024.0 * 1024.0),
               (unsigned long long)nvn_submit_count());
    plat_mutex_unlock(&S.copy_lock);
    if (__atomic_load_n(&diag_watch_on, __ATOMIC_ACQUIRE)) diag_watch_end_cmd(o, handle);
    return handle;
}

void copy_release(uint64_t m, uint64_t s) {
    const uint64_t replayed = gfx_replayed_submits();
    const uint64_t end = m + s;
    plat_mutex_lock(&S.copy_lock);
    sweep_zombies(replayed);
    for (uint64_t page = m >> 16; page <= (end - 1) >> 16; page++) {
        copy_bucket* b = (copy_bucket*)nvn_hm_get(&S.pages, &page);
        if (!b) continue;
        for (uint32_t i = 0; i < b->n;) {
            const cmd_copy e = b->v[i];
            if (!(e.lo < end && m < e.hi)) {
                i++;
                continue;
            }
            copy_prefix* pf = (copy_prefix*)nvn_hm_del(&S.live, &e.copy);
            b->v[i] = b->v[--b->n];
            if (!pf) continue;
            S.ncopies--;
            S.copy_bytes -= pf->bytes;
            pf->magic = 0;
            if (__atomic_load_n(&pf->used_at, __ATOMIC_RELAXED) > replayed)
                zombie_add(pf);
            else
                dead_add(pf);
        }
        if (!b->n) {
            nvn_hm_del(&S.pages, &page);
            free(b->v);
            free(b);
        }
    }
    plat_mutex_unlock(&S.copy_lock);
    dead_free();
}

void copy_use(const uint64_t* handles, int n, uint64_t now, const char* what) {
    for (int i = 0; i < n; i++) {
        plat_mutex_lock_shared(&S.copy_lock);
        copy_prefix* pf = copy_find(handles[i]);
        if (!pf) {
            plat_mutex_unlock_shared(&S.copy_lock);
            not_live(what, handles[i]);
        }
        raise_used(pf, now);
        plat_mutex_unlock_shared(&S.copy_lock);
    }
}

void copy_use_async(const uint64_t* handles, uint64_t* out, uint8_t* own, int n, uint64_t now, uint64_t replayed) {
    plat_mutex_lock(&S.copy_lock);
    sweep_zombies(replayed);
    for (int i = 0; i < n; i++) {
        copy_prefix* pf = copy_find(handles[i]);
        if (!pf) {
            plat_mutex_unlock(&S.copy_lock);
            rt_fatal("nvn: QueueSubmitCommands: command handle %#llx is not a live recording (released or never "
                     "recorded)",
                     (unsigned long long)handles[i]);
        }
        out[i] = handles[i];
        own[i] = 1;
        const uint64_t used = pf->used_at;
        // used_at equal to now means an earlier handle of this list took the copy itself, unless
        // an inline call on another thread stamped the copy with this submission's number while it
        // was being prepared (the replay may still read the copy then): the list tells them apart.
        if ((used == now && listed_before(handles, i)) || used <= replayed || pf->deferred == 1) {
            pf->used_at = now;
            continue;
        }
        copy_prefix* c = copy_block(pf->bytes, 0, "recording clone");
        const uint64_t cap = c->cap;
        memcpy(c, pf, PREFIX + pf->bytes);
        c->cap = cap;
        c->pin_v = nullptr;
        if (pf->pin_v && pf->pins) {
            if (void* v = malloc(pf->pins * sizeof *pf->pin_v)) {
                memcpy(v, pf->pin_v, pf->pins * sizeof *pf->pin_v);
                c->pin_v = (const tex_t**)v;
            }
        }
        copy_pins_ref(c, 1);
        c->magic = 0;
        c->used_at = now;
        zombie_add(c);
        out[i] = (uint64_t)(uintptr_t)(c + 1);
        own[i] = 0;
        S.clones.fetch_add(1, std::memory_order_relaxed);
    }
    plat_mutex_unlock(&S.copy_lock);
    dead_free();
}

bool copy_rewrite(void* field, const void* now, size_t n, void* old) {
    plat_mutex_lock(&S.copy_lock);
    const bool differ = memcmp(field, now, n) != 0;
    if (differ) {
        if (old) memcpy(old, field, n);
        memcpy(field, now, n);
    }
    plat_mutex_unlock(&S.copy_lock);
    return differ;
}

NvnCopyStats nvn_copy_stats() {
    NvnCopyStats st{};
    plat_mutex_lock_shared(&S.copy_lock);
    st.live = S.ncopies;
    st.bytes = S.copy_bytes;
    st.made = S.copies_made;
    st.zombies = S.nzombies;
    plat_mutex_unlock_shared(&S.copy_lock);
    st.clones = S.clones.load(std::memory_order_relaxed);
    plat_mutex_lock(&S.big_lock);
    st.cached = (uint64_t)S.nbig;
    plat_mutex_unlock(&S.big_lock);
    return st;
}

// ---- inline calls ----

namespace {

void inline_recording(Cpu* c, cmd_t* o, uint64_t handle, int copy, const char* what) {
    if (!handle) {
        if (nvn_log_first(&S.null_logs, NULL_LOGS))
            rt_log("[RED] nvn: %s with a null handle: nothing called", what);
        return;
    }
    plat_mutex_lock_shared(&S.copy_lock);
    copy_prefix* pf = copy_find(handle);
    if (!pf) {
        plat_mutex_unlock_shared(&S.copy_lock);
        not_live(what, handle);
    }
    raise_used(pf, nvn_submit_count());
    uint64_t bytes = pf->bytes;
    plat_mutex_unlock_shared(&S.copy_lock);
    if (bytes <= 16) return;
    // The callback is guest code: it runs with no lock held, and may release this very copy.
    const uint64_t emulated0 = copy ? bytes - 16 : 16;
    if (o->recording && o->game_size && o->hw_used + emulated0 > o->game_size && nvn_cmd_mem_cb_on() && c &&
        kern_cpu())
        memory_event(c, o, 0, emulated0 > 512 ? emulated0 : 512);
    for (;;) {
        const uint64_t body = bytes - 16;
        cmd_reserve(o, body);
        plat_mutex_lock_shared(&S.copy_lock);
        pf = copy_find(handle);
        if (!pf) {
            plat_mutex_unlock_shared(&S.copy_lock);
            not_live(what, handle);
        }
        if (pf->bytes != bytes) {
            bytes = pf->bytes;
            plat_mutex_unlock_shared(&S.copy_lock);
            if (bytes <= 16) return;
            continue;
        }
        memcpy(o->cur, (const uint8_t*)(pf + 1) + 8, body);
        plat_mutex_unlock_shared(&S.copy_lock);
        o->cur += body;
        o->cmd_used += body;
        o->hw_used += copy ? body : 16;
        return;
    }
}

void inline_all(Cpu* c, int copy, const char* what) {
    cmd_t* o = (cmd_t*)arg_p(c, 0);
    const int32_t count = (int32_t)arg_x(c, 1);
    const uint64_t* handles = (const uint64_t*)arg_p(c, 2);
    for (int32_t i = 0; i < count; i++) inline_recording(c, o, handles[i], copy, what);
}

}  // namespace

NVN_ENTRY(nvnCommandBufferCallCommands) { inline_all(c, 0, "CallCommands"); }
NVN_ENTRY(nvnCommandBufferCopyCommands) { inline_all(c, 1, "CopyCommands"); }

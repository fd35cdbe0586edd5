// Shadow storage for CPU-visible pools.
//
// Locks: shadow_lock guards the sync list, the pending GPU ranges and the counters. It comes after
// pool_lock and before gen_lock: the sync holds it with gen_lock while it queries the write watch
// and copies; a completed GPU write takes pool_lock (shared) to find its pool, then shadow_lock.
// shadow_on is written once on (never back off while pools exist) and read without a lock.
//
// Pending GPU ranges are left out of every copy into a shadow: the GPU's bytes there are newer
// than the guest's until the write-back. The sync sorts and merges them once and sweeps each copy
// over the merged list, so any number of them costs no stack and one search per copied run.
#include "gpu/mem/vk_mem_shadow.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/cfg.h"
#include "base/log.h"
#include "core/mem.h"
#include "platform/platform.h"
#include "gpu/mem/vk_mem_pool.h"
#include "gpu/mem/vk_mem_track.h"
#include "gpu/mem/vk_alloc.h"

namespace {

typedef unsigned long long ull;

constexpr uint64_t PAGE = 4096;

struct SRange {
    uint64_t lo, hi;  // half-open guest range
};

struct Shadow {
    int shadow_on;
    PlatMutex shadow_lock;
    PoolRec** stouch;
    int nstouch, cstouch;
    SRange* spend;
    int nspend, cspend;
    SRange* merged;  // the pending ranges sorted and merged, during a sync
    int nmerged, cmerged;
    int64_t s_live_n, s_live_bytes;
    uint64_t s_syncs, s_queries, s_untracked, s_copied, s_wb_bytes, s_ticks;
};
Shadow S;

template <class T> void grow(T** a, int n, int* cap) {
    if (n < *cap) return;
    const int c = *cap ? *cap * 2 : 16;
    T* p = (T*)realloc(*a, (size_t)c * sizeof(T));
    if (!p) rt_fatal("vk: out of memory (upload bookkeeping)");
    *a = p;
    *cap = c;
}

void log_on(bool setting) {
    rt_log("mem: shadow storage: CPU-visible pools are host-visible copies of guest memory, not imports%s",
           setting ? " (KEZ_SHADOW)" : "");
}

// Sorts the pending ranges that overlap [lo, hi) and merges those that overlap or touch
// (shadow_lock held).
void merge_pending(uint64_t lo = 0, uint64_t hi = ~0ull) {
    S.nmerged = 0;
    if (!S.nspend) return;
    if (S.cmerged < S.nspend) {
        SRange* p = (SRange*)realloc(S.merged, (size_t)S.nspend * sizeof(SRange));
        if (!p) rt_fatal("vk: out of memory (upload bookkeeping)");
        S.merged = p;
        S.cmerged = S.nspend;
    }
    int m = 0;
    for (int i = 0; i < S.nspend; i++)
        if (S.spend[i].lo < hi && lo < S.spend[i].hi) S.merged[m++] = S.spend[i];
    std::sort(S.merged, S.merged + m, [](const SRange& a, const SRange& b) { return a.lo < b.lo; });
    int n = 0;
    for (int i = 0; i < m; i++) {
        if (n && S.merged[i].lo <= S.merged[n - 1].hi) {
            if (S.merged[i].hi > S.merged[n - 1].hi) S.merged[n - 1].hi = S.merged[i].hi;
        } else {
            S.merged[n++] = S.merged[i];
        }
    }
    S.nmerged = n;
}

void copy_in(PoolRec* r, uint64_t a, uint64_t b) {
    memcpy(r->smap + (a - r->import_lo), (const void*)a, b - a);
    S.s_copied += b - a;
}

// Copies guest bytes [a, b) into the shadow, leaving out the merged pending ranges (shadow_lock
// held, merge_pending done).
void shadow_copy(PoolRec* r, uint64_t a, uint64_t b) {
    const SRange* m = S.merged;
    int k = (int)(std::upper_bound(m, m + S.nmerged, a, [](uint64_t v, const SRange& s) { return v < s.hi; }) - m);
    uint64_t cur = a;
    for (; k < S.nmerged && m[k].lo < b && cur < b; k++) {
        if (m[k].lo > cur) copy_in(r, cur, m[k].lo);
        if (m[k].hi > cur) cur = m[k].hi;
    }
    if (cur < b) copy_in(r, cur, b);
}

// Consecutive written pages of one pool, copied as one run.
struct Runs {
    PoolRec* r;
    uint64_t lo, hi;
};

void run_page(void* ctx, uint64_t p) {
    Runs* u = (Runs*)ctx;
    if (p < u->r->import_lo || p >= u->r->import_hi) return;
    if (u->hi == p) {
        u->hi = p + PAGE;
        return;
    }
    if (u->hi > u->lo) shadow_copy(u->r, u->lo, u->hi);
    u->lo = p;
    u->hi = p + PAGE;
}

// Refreshes one pool (shadow_lock and gen_lock held).
void sync_pool(PoolRec* r) {
    const uint64_t g = vk_mem_track_gen_take();
    uint64_t runs = 0;
    const int tracked = vk_mem_track_query_span(r->import_lo, r->import_hi, g, &runs);
    S.s_queries += runs;
    const uint64_t old = r->sgen;
    r->sgen = vk_mem_track_gen_now();
    if (!tracked) {
        S.s_untracked++;
        shadow_copy(r, r->import_lo, r->import_hi);
        return;
    }
    Runs u{r, 0, 0};
    vk_mem_track_pages_since(r->import_lo, r->import_hi, old, run_page, &u);
    if (u.hi > u.lo) shadow_copy(r, u.lo, u.hi);
}

}  // namespace

void vk_mem_shadow_settings() {
    const char* v = cfg_get("KEZ_SHADOW");
    const int on = v && *v ? cfg_bool("KEZ_SHADOW") : plat_is_wine() ? 1 : 0;
    // The device may already have switched it on for good.
    if (on && !__atomic_exchange_n(&S.shadow_on, 1, __ATOMIC_RELAXED)) log_on(v && *v);
}

int vk_mem_shadow_on() { return __atomic_load_n(&S.shadow_on, __ATOMIC_RELAXED); }

void vk_mem_shadow_force_on() {
    if (!__atomic_load_n(&S.shadow_on, __ATOMIC_RELAXED) && !__atomic_exchange_n(&S.shadow_on, 1, __ATOMIC_RELAXED))
        log_on(false);
}

bool vk_mem_shadow_create(VkCtx* c, PoolRec* r) {
    const uint64_t end = r->lo + r->size;
    if (end < r->lo || end > ~0ull - PAGE) return false;
    r->import_lo = r->lo & ~(PAGE - 1);
    r->import_hi = (end + PAGE - 1) & ~(PAGE - 1);
    const uint64_t span = r->import_hi - r->import_lo;
    const VkBufferCreateInfo bi = vk_pool_buffer_info(c, span, nullptr);
    VmaAllocationCreateInfo ai{};
    ai.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT;
    ai.requiredFlags = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    ai.preferredFlags = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
    VmaAllocationInfo info{};
    VkBuffer buf = VK_NULL_HANDLE;
    VmaAllocation al = nullptr;
    const VkResult res = vmaCreateBuffer(c->vma, &bi, &ai, &buf, &al, &info);
    if (res != VK_SUCCESS || !info.pMappedData) {
        rt_log("vk: pool %#llx+%#llx: shadow allocation failed (%d)", (ull)r->lo, (ull)r->size, (int)res);
        if (res == VK_SUCCESS) vmaDestroyBuffer(c->vma, buf, al);
        return false;
    }
    // Lazily reserved guest pages are committed before they are read.
    mem_touch(r->lo, r->size);
    vk_mem_track_lock();
    r->sgen = vk_mem_track_gen_now();
    vk_mem_track_unlock();
    memcpy(info.pMappedData, (const void*)r->import_lo, span);
    r->buf = buf;
    r->salloc = al;
    r->smap = (uint8_t*)info.pMappedData;
    plat_mutex_lock(&S.shadow_lock);
    S.s_live_n++;
    S.s_live_bytes += (int64_t)span;
    plat_mutex_unlock(&S.shadow_lock);
    return true;
}

void shadow_touch(PoolRec* r) {
    plat_mutex_lock(&S.shadow_lock);
    if (!r->stouched) {
        grow(&S.stouch, S.nstouch, &S.cstouch);
        S.stouch[S.nstouch++] = r;
        __atomic_store_n(&r->stouched, 1, __ATOMIC_RELAXED);
    }
    plat_mutex_unlock(&S.shadow_lock);
}

void vk_mem_shadow_forget(PoolRec* r) {
    if (!r->smap) return;
    plat_mutex_lock(&S.shadow_lock);
    if (r->stouched) {
        for (int i = 0; i < S.nstouch; i++)
            if (S.stouch[i] == r) {
                memmove(S.stouch + i, S.stouch + i + 1, (size_t)(S.nstouch - i - 1) * sizeof(PoolRec*));
                S.nstouch--;
                break;
            }
        __atomic_store_n(&r->stouched, 0, __ATOMIC_RELAXED);
    }
    S.s_live_n--;
    S.s_live_bytes -= (int64_t)(r->import_hi - r->import_lo);
    plat_mutex_unlock(&S.shadow_lock);
}

void vk_mem_shadow_sync() {
    if (!vk_mem_shadow_on()) return;
    const uint64_t t0 = plat_now_ns();
    plat_mutex_lock(&S.shadow_lock);
    const int n = S.nstouch;
    if (n) {
        merge_pending();
        vk_mem_track_lock();
        for (int i = 0; i < n; i++) sync_pool(S.stouch[i]);
        vk_mem_track_unlock();
        for (int i = 0; i < n; i++) __atomic_store_n(&S.stouch[i]->stouched, 0, __ATOMIC_RELAXED);
        S.s_syncs += (uint64_t)n;
        S.nstouch = 0;
    }
    S.s_ticks += plat_now_ns() - t0;
    plat_mutex_unlock(&S.shadow_lock);
}

void vk_mem_gpu_pending(uint64_t addr, uint64_t size) {
    if (!size || !vk_mem_shadow_on()) return;
    plat_mutex_lock(&S.shadow_lock);
    grow(&S.spend, S.nspend, &S.cspend);
    const uint64_t end = addr + size < addr ? ~0ull : addr + size;
    S.spend[S.nspend++] = SRange{addr, end};
    plat_mutex_unlock(&S.shadow_lock);
}

void vk_mem_gpu_pending_read(uint64_t addr, uint64_t size) {
    if (!size || !vk_mem_shadow_on()) return;
    const uint64_t end = addr + size;
    if (end < addr) return;
    // The sync before the submission leaves pending ranges out, and a shader reads what it
    // writes: the guest's bytes go in now, as the game left them when it submitted, except under
    // earlier GPU writes still in flight (the shadow holds the newer bytes there).
    vk_mem_pool_lock_shared();
    PoolRec* r = vk_pool_covering_locked(addr, size);
    plat_mutex_lock(&S.shadow_lock);
    if (r && r->smap && addr >= r->import_lo && end <= r->import_hi) {
        merge_pending(addr, end);
        shadow_copy(r, addr, end);
    }
    plat_mutex_unlock(&S.shadow_lock);
    vk_mem_pool_unlock_shared();
    vk_mem_gpu_pending(addr, size);
}

void vk_mem_shadow_written(uint64_t addr, uint64_t size) {
    if (!size || !vk_mem_shadow_on()) return;
    const uint64_t end = addr + size;
    if (end < addr) return;
    vk_mem_pool_lock_shared();
    PoolRec* r = vk_pool_covering_locked(addr, size);
    plat_mutex_lock(&S.shadow_lock);
    if (r && r->smap && addr >= r->import_lo && end <= r->import_hi) {
        // A frozen region is write-protected.
        mem_thaw(addr, size);
        memcpy((void*)addr, r->smap + (addr - r->import_lo), size);
        S.s_wb_bytes += size;
    }
    for (int i = 0; i < S.nspend; i++)
        if (S.spend[i].lo == addr && S.spend[i].hi == end) {
            S.spend[i] = S.spend[--S.nspend];
            break;
        }
    plat_mutex_unlock(&S.shadow_lock);
    vk_mem_pool_unlock_shared();
}

void vk_mem_shadow_stats(VkMemShadowStats* out, int reset) {
    plat_mutex_lock(&S.shadow_lock);
    *out = VkMemShadowStats{S.s_live_n, S.s_live_bytes, S.s_syncs,  S.s_queries, S.s_untracked,
                            S.s_copied, S.s_wb_bytes,   S.s_ticks, S.nspend};
    if (reset) S.s_syncs = S.s_queries = S.s_untracked = S.s_copied = S.s_wb_bytes = S.s_ticks = 0;
    plat_mutex_unlock(&S.shadow_lock);
}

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
Shadow g_shadow;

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
    g_shadow.nmerged = 0;
    if (!g_shadow.nspend) return;
    if (g_shadow.cmerged < g_shadow.nspend) {
        SRange* p = (SRange*)realloc(g_shadow.merged, (size_t)g_shadow.nspend * sizeof(SRange));
        if (!p) rt_fatal("vk: out of memory (upload bookkeeping)");
        g_shadow.merged = p;
        g_shadow.cmerged = g_shadow.nspend;
    }
    int m = 0;
    for (int i = 0; i < g_shadow.nspend; i++)
        if (g_shadow.spend[i].lo < hi && lo < g_shadow.spend[i].hi) g_shadow.merged[m++] = g_shadow.spend[i];
    std::sort(g_shadow.merged, g_shadow.merged + m, [](const SRange& a, const SRange& b) { return a.lo < b.lo; });
    int n = 0;
    for (int i = 0; i < m; i++) {
        if (n && g_shadow.merged[i].lo <= g_shadow.merged[n - 1].hi) {
            if (g_shadow.merged[i].hi > g_shadow.merged[n - 1].hi) g_shadow.merged[n - 1].hi = g_shadow.merged[i].hi;
        } else {
            g_shadow.merged[n++] = g_shadow.merged[i];
        }
    }
    g_shadow.nmerged = n;
}

void copy_in(PoolRec* r, uint64_t a, uint64_t b) {
    memcpy(r->smap + (a - r->import_lo), (const void*)a, b - a);
    g_shadow.s_copied += b - a;
}

// Copies guest bytes [a, b) into the shadow, leaving out the merged pending ranges (shadow_lock
// held, merge_pending done).
void shadow_copy(PoolRec* r, uint64_t a, uint64_t b) {
    const SRange* m = g_shadow.merged;
    int k =
        (int)(std::upper_bound(m, m + g_shadow.nmerged, a, [](uint64_t v, const SRange& s) { return v < s.hi; }) - m);
    uint64_t cur = a;
    for (; k < g_shadow.nmerged && m[k].lo < b && cur < b; k++) {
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
    g_shadow.s_queries += runs;
    const uint64_t old = r->sgen;
    r->sgen = vk_mem_track_gen_now();
    if (!tracked) {
        g_shadow.s_untracked++;
        shadow_copy(r, r->import_lo, r->import_hi);
        return;
    }
    Runs u{r, 0, 0};
    vk_mem_track_pages_since(r->import_lo, r->import_hi, old, run_page, &u);
    if (u.hi > u.lo) shadow_copy(r, u.lo, u.hi);
}

}  // namespace

void vk_mem_shadow_settings() {
    const int set = cfg_is_set("KEZ_SHADOW");
    const int on = set ? cfg_bool("KEZ_SHADOW") : plat_is_wine() ? 1 : 0;
    // The device may already have switched it on for good.
    if (on && !__atomic_exchange_n(&g_shadow.shadow_on, 1, __ATOMIC_RELAXED)) log_on(set);
}

int vk_mem_shadow_on() { return __atomic_load_n(&g_shadow.shadow_on, __ATOMIC_RELAXED); }

void vk_mem_shadow_force_on() {
    if (!__atomic_load_n(&g_shadow.shadow_on, __ATOMIC_RELAXED) &&
        !__atomic_exchange_n(&g_shadow.shadow_on, 1, __ATOMIC_RELAXED))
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
    plat_mutex_lock(&g_shadow.shadow_lock);
    g_shadow.s_live_n++;
    g_shadow.s_live_bytes += (int64_t)span;
    plat_mutex_unlock(&g_shadow.shadow_lock);
    return true;
}

void shadow_touch(PoolRec* r) {
    plat_mutex_lock(&g_shadow.shadow_lock);
    if (!r->stouched) {
        grow(&g_shadow.stouch, g_shadow.nstouch, &g_shadow.cstouch);
        g_shadow.stouch[g_shadow.nstouch++] = r;
        __atomic_store_n(&r->stouched, 1, __ATOMIC_RELAXED);
    }
    plat_mutex_unlock(&g_shadow.shadow_lock);
}

void vk_mem_shadow_forget(PoolRec* r) {
    if (!r->smap) return;
    plat_mutex_lock(&g_shadow.shadow_lock);
    if (r->stouched) {
        for (int i = 0; i < g_shadow.nstouch; i++)
            if (g_shadow.stouch[i] == r) {
                memmove(g_shadow.stouch + i, g_shadow.stouch + i + 1,
                        (size_t)(g_shadow.nstouch - i - 1) * sizeof(PoolRec*));
                g_shadow.nstouch--;
                break;
            }
        __atomic_store_n(&r->stouched, 0, __ATOMIC_RELAXED);
    }
    g_shadow.s_live_n--;
    g_shadow.s_live_bytes -= (int64_t)(r->import_hi - r->import_lo);
    plat_mutex_unlock(&g_shadow.shadow_lock);
}

void vk_mem_shadow_sync() {
    if (!vk_mem_shadow_on()) return;
    const uint64_t t0 = plat_now_ns();
    plat_mutex_lock(&g_shadow.shadow_lock);
    const int n = g_shadow.nstouch;
    if (n) {
        merge_pending();
        vk_mem_track_lock();
        for (int i = 0; i < n; i++) sync_pool(g_shadow.stouch[i]);
        vk_mem_track_unlock();
        for (int i = 0; i < n; i++) __atomic_store_n(&g_shadow.stouch[i]->stouched, 0, __ATOMIC_RELAXED);
        g_shadow.s_syncs += (uint64_t)n;
        g_shadow.nstouch = 0;
    }
    g_shadow.s_ticks += plat_now_ns() - t0;
    plat_mutex_unlock(&g_shadow.shadow_lock);
}

void vk_mem_gpu_pending(uint64_t addr, uint64_t size) {
    if (!size || !vk_mem_shadow_on()) return;
    plat_mutex_lock(&g_shadow.shadow_lock);
    grow(&g_shadow.spend, g_shadow.nspend, &g_shadow.cspend);
    const uint64_t end = addr + size < addr ? ~0ull : addr + size;
    g_shadow.spend[g_shadow.nspend++] = SRange{addr, end};
    plat_mutex_unlock(&g_shadow.shadow_lock);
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
    plat_mutex_lock(&g_shadow.shadow_lock);
    if (r && r->smap && addr >= r->import_lo && end <= r->import_hi) {
        merge_pending(addr, end);
        shadow_copy(r, addr, end);
    }
    plat_mutex_unlock(&g_shadow.shadow_lock);
    vk_mem_pool_unlock_shared();
    vk_mem_gpu_pending(addr, size);
}

void vk_mem_shadow_written(uint64_t addr, uint64_t size) {
    if (!size || !vk_mem_shadow_on()) return;
    const uint64_t end = addr + size;
    if (end < addr) return;
    vk_mem_pool_lock_shared();
    PoolRec* r = vk_pool_covering_locked(addr, size);
    plat_mutex_lock(&g_shadow.shadow_lock);
    if (r && r->smap && addr >= r->import_lo && end <= r->import_hi) {
        // A frozen region is write-protected.
        mem_thaw(addr, size);
        memcpy((void*)addr, r->smap + (addr - r->import_lo), size);
        g_shadow.s_wb_bytes += size;
    }
    for (int i = 0; i < g_shadow.nspend; i++)
        if (g_shadow.spend[i].lo == addr && g_shadow.spend[i].hi == end) {
            g_shadow.spend[i] = g_shadow.spend[--g_shadow.nspend];
            break;
        }
    plat_mutex_unlock(&g_shadow.shadow_lock);
    vk_mem_pool_unlock_shared();
}

void vk_mem_shadow_stats(VkMemShadowStats* out, int reset) {
    plat_mutex_lock(&g_shadow.shadow_lock);
    *out = VkMemShadowStats{g_shadow.s_live_n,   g_shadow.s_live_bytes, g_shadow.s_syncs,
                            g_shadow.s_queries,  g_shadow.s_untracked,  g_shadow.s_copied,
                            g_shadow.s_wb_bytes, g_shadow.s_ticks,      g_shadow.nspend};
    if (reset)
        g_shadow.s_syncs = g_shadow.s_queries = g_shadow.s_untracked = g_shadow.s_copied = g_shadow.s_wb_bytes =
            g_shadow.s_ticks = 0;
    plat_mutex_unlock(&g_shadow.shadow_lock);
}

// The memory census: video-memory usage against the budget, the traffic counters, the dirty census
// of the imported pools the game binds, the periodic lines and the deferred-destruction line of
// the device-fault report.
//
// Locks. The traffic counters take relaxed atomic additions from every recording thread (a plain
// addition would lose counts); quiet counting is the thread's own. dirty_lock guards the dirty
// census's published figures and accumulators. vk_mem_dirty_submit runs under the submission
// lock, as does every vk_mem_bound_note (both during the same submission's recording), and takes
// pool_lock (shared), then gen_lock, then dirty_lock, one at a time. The census runs on the
// presenting thread and takes the other modules' locks one at a time, never nested; its own
// window state (the frames of the last lines) is that thread's alone. The budget limit is read
// once (plat_once).
#include "gpu/mem/vk_mem_census.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/atomics.h"
#include "base/cfg.h"
#include "core/kernel.h"
#include "base/log.h"
#include "core/mem.h"
#include "nvn/nvn_pool.h"
#include "platform/platform.h"
#include "base/rt.h"
#include "gpu/device/vk.h"
#include "gpu/mem/vk_mem_mirror.h"
#include "gpu/mem/vk_mem_pool.h"
#include "gpu/mem/vk_mem_shadow.h"
#include "gpu/mem/vk_mem_track.h"
#include "gpu/mem/vk_mem_upload.h"
#include "gpu/mem/vk_mem_writeback.h"
#include "gpu/device/vk_sync.h"
#include "gpu/mem/vk_alloc.h"
#include "gpu/mem/vk_memory.h"

namespace {

typedef unsigned long long ull;

constexpr double MIB = 1024.0 * 1024.0;
constexpr uint64_t PAGE = 4096;
constexpr uint64_t RUN_GAP = 0x100000;  // pools this close share one write-watch query
constexpr int WIN = 60;                 // frames of a dirty-census window
constexpr int GROUPS = 64;              // (kind, flags) groups of the pool census

// Dirty classes of the imported pools the game binds.
enum : int { DC_CACHED = 0, DC_UNC = 1, DC_OTHER = 2, DC_N = 3 };

// Sums of the dirty census, in bytes per class for the first three. eager is what copying every
// written page at each submission would move, lazy what copying a pool only when a submission
// binds it would move, and first the full size of pools at their first binding. The same record
// serves one frame (dfr) and a window of frames (dwin); frames is counted in dwin only, and
// sub_max is a maximum, not a sum.
struct DirtyAcc {
    uint64_t eager[DC_N], lazy[DC_N], first[DC_N];
    uint64_t submits, queries, scan_ns, sub_max, frames;
};

struct Census {
    int64_t traffic[VK_MCLS_N][VK_MUSE_N];  // bytes bound, by class and use; atomic
    uint64_t mirror_frame;                  // the newest census call's frame; atomic
    // the presenting thread's own
    uint64_t traffic_start;  // frame of the last traffic report
    uint64_t track_last;     // frame of the last tracking report
    uint64_t mirror_last;    // frame of the last mirror line
    // the dirty census
    PlatMutex dirty_lock;
    // Starts at 1 and skips 0 when it wraps, so 0 never names a submission.
    uint32_t dirty_sub = 1;  // atomic: the submission being recorded
    // Read and replaced while the tracking lock is held, so each census starts at the generation
    // where the one before it ended.
    uint64_t dirty_gen;      // the write generation of the previous dirty census
    PoolRec** dlist;         // scratch, under the submission lock
    int dcap;
    // under dirty_lock
    uint64_t ever_n[DC_N], ever_bytes[DC_N], first_pending[DC_N];
    // dfr fills from the submissions of the current frame; dirty_window adds it to dwin once a
    // frame and clears it.
    DirtyAcc dfr, dwin;
    // Eager KiB of each frame in the window; the row is dwin.frames before that frame is counted.
    uint32_t dwin_kib[WIN][DC_N];
    // The state as of the latest submission census. The ever figures are copied in the same step
    // as the live ones, so a report shows both from one moment even if pools have been bound
    // since.
    uint64_t live_n[DC_N], live_bytes[DC_N], ever_snap_n[DC_N], ever_snap_bytes[DC_N], live_untracked;
};
Census g_census;

thread_local int count_quiet;

bool perf_on() { return (rt_trace & RT_TRACE_PERF) != 0; }

// CPU_NO_ACCESS is tested before CPU_CACHED, so a pool carrying both flags counts as other. Pools
// that are not imported do too.
int dirty_class(const PoolRec* r) {
    if (r->kind != POOL_IMPORT || (r->flags & NVN_MEMORY_POOL_FLAGS_CPU_NO_ACCESS)) return DC_OTHER;
    return r->flags & NVN_MEMORY_POOL_FLAGS_CPU_CACHED ? DC_CACHED : DC_UNC;
}

uint64_t page_down(uint64_t a) { return a & ~(PAGE - 1); }
// 0x1001 becomes 0x2000 and 0x1000 stays. Within the last page of the address space the addition
// would wrap to a low address, so the result stops at the last page boundary, 0xFFFFFFFFFFFFF000.
uint64_t page_up(uint64_t a) { return a > ~0ull - (PAGE - 1) ? ~(PAGE - 1) : (a + PAGE - 1) & ~(PAGE - 1); }
// Exclusive end of the pool. When lo + size wraps, the top address stands in, so the end never
// falls below the start.
uint64_t pool_end(const PoolRec* r) { return r->lo + r->size < r->lo ? ~0ull : r->lo + r->size; }

// A count of 0 divides by 1 instead, so a window without submissions or frames prints plain
// numbers and not inf or nan.
double per(uint64_t v, uint64_t n) { return (double)v / (double)(n ? n : 1); }
double mib_per(uint64_t v, uint64_t n) { return per(v, n) / MIB; }

// bytes is written only inside the plat_once call, so a reader has to pass through plat_once on
// the same record first, as both vk_mem_vram_limit and vk_mem_vram do.
struct Limit {
    PlatOnce once;
    uint64_t bytes;  // KEZ_VRAM_LIMIT_MIB in bytes, 0 for none
};
Limit g_vram_limit;

void read_limit(void*) {
    // Beyond 2^44 MiB the bytes would not fit.
    const uint64_t mib = (uint64_t)cfg_num("KEZ_VRAM_LIMIT_MIB", 0, 0, 1ll << 44);
    g_vram_limit.bytes = mib << 20;
    if (mib) rt_log("mem: device-local budget limited to %lld MiB (KEZ_VRAM_LIMIT_MIB)", (long long)mib);
}

}  // namespace

uint64_t vk_mem_vram_limit() {
    plat_once(&g_vram_limit.once, read_limit, nullptr);
    return g_vram_limit.bytes;
}

// Sums usage and budget over the device-local heaps. Returns 0, with the outputs zeroed, when
// there is no device context, and also 0 when the budget comes out as zero. exact is 1 only when
// the figures come from the driver's memory-budget extension.
int vk_mem_vram(uint64_t* used, uint64_t* budget, int* exact) {
    *used = *budget = 0;
    *exact = 0;
    VkCtx* c = vk_ctx();
    if (!c) return 0;
    plat_once(&g_vram_limit.once, read_limit, nullptr);
    const VkPhysicalDeviceMemoryProperties& mp = c->mem_props;
    const uint32_t heaps = mp.memoryHeapCount < 16 ? mp.memoryHeapCount : 16;
    if (c->has_memory_budget) {
        // The driver fills this record because it is chained to p2 through pNext. Its heapUsage
        // covers the process, so memory allocated outside the allocator is counted as well.
        VkPhysicalDeviceMemoryBudgetPropertiesEXT mb{};
        mb.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT;
        VkPhysicalDeviceMemoryProperties2 p2{};
        p2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2;
        p2.pNext = &mb;
        vkGetPhysicalDeviceMemoryProperties2(c->phys, &p2);
        for (uint32_t h = 0; h < heaps; h++)
            if (mp.memoryHeaps[h].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) {
                *used += mb.heapUsage[h];
                *budget += mb.heapBudget[h];
            }
        *exact = 1;
    } else {
        // Without the extension, usage is what the allocator holds in whole blocks, including
        // their free space, and the budget is the full heap size rather than the allocator's own
        // budget estimate.
        VmaBudget b[VK_MAX_MEMORY_HEAPS];
        vmaGetHeapBudgets(c->vma, b);
        for (uint32_t h = 0; h < heaps; h++)
            if (mp.memoryHeaps[h].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) {
                *used += b[h].statistics.blockBytes;
                *budget += mp.memoryHeaps[h].size;
            }
    }
    // The limit can only lower the budget: with 8192 MiB available, a limit of 4096 gives 4096,
    // while 0 or 16384 changes nothing. Usage is left alone, so it may exceed the limited budget.
    if (g_vram_limit.bytes && g_vram_limit.bytes < *budget) *budget = g_vram_limit.bytes;
    return *budget != 0;
}

void vk_mem_fault_log() {
    const VkMemDeferStats s = vk_mem_defer_stats();
    rt_log("vk: deferred frees at the fault: %d pending, stamp %llu, submitted %llu, done %llu; %llu deferred off the "
           "recording thread during a recording (newest stamp %llu)",
           s.pending, (unsigned long long)s.tl_noted, (unsigned long long)vk_sync_issued(),
           (unsigned long long)vk_sync_fence_done(), (unsigned long long)s.n_cross_defer,
           (unsigned long long)s.cross_defer_tl);
}


// ---- traffic ----

void vk_mem_count(int cls, int use, uint64_t bytes) {
    // The casts turn a negative index into a huge one, so one comparison per index rejects both
    // ends. Quiet counting drops the bytes of the calling thread alone.
    if ((unsigned)cls >= VK_MCLS_N || (unsigned)use >= VK_MUSE_N || count_quiet) return;
    __atomic_add_fetch(&g_census.traffic[cls][use], (int64_t)bytes, __ATOMIC_RELAXED);
}

// Sets the state and does not nest: a 0 ends quiet counting however often it was turned on. Code
// that may run inside a quiet stretch should read vk_mem_counting_quiet first and put that value
// back.
void vk_mem_count_quiet(int on) { count_quiet = on; }

int vk_mem_counting_quiet() { return count_quiet; }

// The count since the counters were last taken, not since the start: traffic_lines and the step at
// frame 1200 in vk_mem_census set them back to zero.
uint64_t vk_mem_traffic(int cls, int use) {
    if ((unsigned)cls >= VK_MCLS_N || (unsigned)use >= VK_MUSE_N) return 0;
    return (uint64_t)rt_load_acquire(&g_census.traffic[cls][use]);
}

// ---- the dirty census ----

namespace {

// Callback of the page walk: ctx points to the caller's counter, and the page's address does not
// matter.
void count_page(void* ctx, uint64_t) { ++*(uint64_t*)ctx; }

// Bytes of the pages of [lo, hi) written after generation since (gen_lock held).
uint64_t bytes_newer(uint64_t lo, uint64_t hi, uint64_t since) {
    // Whole pages are counted, so a single written byte adds 4096. An empty or inverted range
    // gives 0 without a walk.
    uint64_t n = 0;
    if (lo < hi) vk_mem_track_pages_since(lo, hi, since, count_page, &n);
    return n * PAGE;
}

// The imported pools bound at least once, in index order, into g_census.dlist; their number.
int collect_bound() {
    // The list and its capacity stay allocated between submissions, so the array grows only when
    // more pools are bound than ever before: to 64 entries, then 128, and so on.
    vk_mem_pool_lock_shared();
    const int32_t n = vk_pool_count_locked();
    int k = 0;
    for (int32_t i = 0; i < n; i++) {
        PoolRec* r = vk_pool_at_locked(i);
        // The acquire load pairs with the release store in vk_mem_bound_note: once bufbound is
        // seen, the synced_gen marker written before it is seen too.
        if (r->kind != POOL_IMPORT || !rt_load_acquire(&r->bufbound)) continue;
        if (k == g_census.dcap) {
            const int cap = g_census.dcap ? g_census.dcap * 2 : 64;
            PoolRec** l = (PoolRec**)realloc(g_census.dlist, (size_t)cap * sizeof(PoolRec*));
            if (!l) {
                vk_mem_pool_unlock_shared();
                rt_fatal("vk: out of memory for the dirty census");
            }
            g_census.dlist = l;
            g_census.dcap = cap;
        }
        g_census.dlist[k++] = r;
    }
    vk_mem_pool_unlock_shared();
    return k;
}

// Queries the write watch once per run of nearby pools (gen_lock held exclusively), and each pool
// of an untracked run alone; sets each pool's untracked. Returns the queries made.
uint64_t query_runs(PoolRec** l, int n, uint64_t g) {
    // Needs the list in ascending order of start address, because a run takes its lower end from
    // its first pool only. Each pool lands in exactly one run, and the runs together cover the
    // list.
    uint64_t queries = 0;
    for (int a = 0; a < n;) {
        const uint64_t lo = page_down(l[a]->lo);
        uint64_t hi = page_up(pool_end(l[a]));
        int b = a + 1;
        for (; b < n; b++) {
            const uint64_t start = page_down(l[b]->lo);
            // With hi at 0x500000, a pool starting at 0x600000 still joins, as the gap equals
            // RUN_GAP, and one at 0x601000 opens a new run. The first test lets overlapping pools
            // join and keeps the unsigned subtraction from wrapping.
            if (start > hi && start - hi > RUN_GAP) break;
            const uint64_t end = page_up(pool_end(l[b]));
            // A pool may lie wholly inside an earlier, larger one, so the end must never move
            // back.
            if (end > hi) hi = end;
        }
        queries++;
        const int tracked = query_stamp(lo, hi, g);
        for (int i = a; i < b; i++) {
            if (tracked) {
                l[i]->untracked = 0;
                continue;
            }
            // The failed query covered the gaps and neighbours too, so each pool is asked for
            // itself and one untracked range does not mark the whole run. Such a run of three
            // pools costs four queries.
            queries++;
            l[i]->untracked = query_stamp(page_down(l[i]->lo), page_up(pool_end(l[i])), g) ? 0 : 1;
        }
        a = b;
    }
    return queries;
}

}  // namespace

// Marks an imported pool as used by the submission being recorded; vk_mem_dirty_submit later
// compares bound_sub with that number. Repeated calls within a submission end at the comparison,
// and dirty_lock is needed only for a pool's very first binding.
void vk_mem_bound_note(void* pool) {
    PoolRec* r = (PoolRec*)pool;
    if (!r || r->kind != POOL_IMPORT) return;
    const uint32_t s = rt_load_acquire(&g_census.dirty_sub);
    if (rt_load_acquire(&r->bound_sub) == s) return;
    rt_store_release(&r->bound_sub, s);
    if (rt_load_acquire(&r->bufbound)) return;
    plat_mutex_lock(&g_census.dirty_lock);
    if (!r->bufbound) {
        // The all-ones generation means bound but not yet seen by a census. It has to be written
        // before bufbound is published, since from then on collect_bound may list the pool.
        r->synced_gen = ~0ull;
        rt_store_release(&r->bufbound, (uint8_t)1);
        const int c = dirty_class(r);
        g_census.ever_n[c]++;
        g_census.ever_bytes[c] += r->size;
        // The first binding is charged with the pool's full size, as a first copy would have to
        // move all of it.
        g_census.first_pending[c] += r->size;
    }
    plat_mutex_unlock(&g_census.dirty_lock);
}

// Measures what keeping copies of the bound pools up to date would cost, without copying anything.
// It closes the submission number, lists the pools, queries the write watch, counts written pages
// under the tracking lock, and then publishes under dirty_lock. It does nothing unless perf
// tracing is on and the mirror is off.
void vk_mem_dirty_submit() {
    if (!perf_on() || rt_load_acquire(&vk_mirror_on)) return;
    const uint64_t t0 = kern_now_ns();
    const uint32_t prev = rt_load_acquire(&g_census.dirty_sub);
    // From here on, bindings belong to the next submission, and prev names the one just recorded.
    // After 0xFFFFFFFF comes 1, not 0.
    rt_store_release(&g_census.dirty_sub, prev + 1 ? prev + 1 : 1u);
    const int n = collect_bound();
    PoolRec** l = g_census.dlist;

    uint64_t live_n[DC_N] = {}, live_bytes[DC_N] = {}, eager[DC_N] = {}, lazy[DC_N] = {};
    uint64_t untracked = 0, counted_hi = 0;
    vk_mem_track_lock();
    // The new generation is taken and the old one read under one hold of the lock, so successive
    // censuses cover adjoining spans of writes with no gap or overlap between them.
    const uint64_t g = vk_mem_track_gen_take();
    const uint64_t since = g_census.dirty_gen;
    g_census.dirty_gen = g;
    const uint64_t queries = n ? query_runs(l, n, g) : 0;
    for (int i = 0; i < n; i++) {
        PoolRec* r = l[i];
        const int c = dirty_class(r);
        live_n[c]++;
        live_bytes[c] += r->size;
        // Its full size is already in first_pending, so counting its written pages as well would
        // charge it twice. This census becomes the starting point for later ones.
        if (r->synced_gen == ~0ull) {  // bound for the first time
            r->synced_gen = g;
            if (r->untracked) untracked += r->size;
            continue;
        }
        const bool bound_prev = rt_load_acquire(&r->bound_sub) == prev;
        // The old value has to be saved before the next line replaces it, because lazy counts from
        // the pool's previous sync. Take a page written before each of three submissions, with the
        // pool bound only in the third: eager counts the page three times, lazy once.
        const uint64_t old = r->synced_gen;
        if (bound_prev) r->synced_gen = g;
        if (r->untracked) {
            untracked += r->size;
            continue;
        }
        // Pages an earlier overlapping pool counted are not counted again.
        const uint64_t lo = page_down(r->lo) > counted_hi ? page_down(r->lo) : counted_hi;
        const uint64_t hi = page_up(pool_end(r));
        // After a pool covering 0x1000 to 0x5000, one covering 0x3000 to 0x8000 counts only from
        // 0x5000. A pool that lies wholly within the counted part is skipped here. Like
        // query_runs, this depends on ascending start addresses.
        if (lo >= hi) continue;
        eager[c] += bytes_newer(lo, hi, since);
        if (bound_prev) lazy[c] += bytes_newer(lo, hi, old);
        counted_hi = hi;
    }
    vk_mem_track_unlock();

    plat_mutex_lock(&g_census.dirty_lock);
    uint64_t total = 0;
    for (int c = 0; c < DC_N; c++) {
        g_census.live_n[c] = live_n[c];
        g_census.live_bytes[c] = live_bytes[c];
        g_census.ever_snap_n[c] = g_census.ever_n[c];
        g_census.ever_snap_bytes[c] = g_census.ever_bytes[c];
        // Several submissions may fall in one frame, so these add up, while the live figures above
        // are simply replaced.
        g_census.dfr.eager[c] += eager[c];
        g_census.dfr.lazy[c] += lazy[c];
        g_census.dfr.first[c] += g_census.first_pending[c];
        g_census.first_pending[c] = 0;
        total += eager[c];
    }
    g_census.live_untracked = untracked;
    g_census.dfr.submits++;
    g_census.dfr.queries += queries;
    if (total > g_census.dfr.sub_max) g_census.dfr.sub_max = total;
    // The time runs from the top of the function, so it includes listing the pools and waiting for
    // the locks, not just the queries.
    g_census.dfr.scan_ns += kern_now_ns() - t0;
    plat_mutex_unlock(&g_census.dirty_lock);
}

// ---- the census ----

namespace {

void vram_line(uint64_t frame) {
    VkCtx* c = vk_ctx();
    if (!c) return;
    const VkPhysicalDeviceMemoryProperties& mp = c->mem_props;
    const uint32_t heaps = mp.memoryHeapCount < 16 ? mp.memoryHeapCount : 16;
    VmaBudget b[VK_MAX_MEMORY_HEAPS];
    vmaGetHeapBudgets(c->vma, b);
    uint64_t blocks = 0, block_bytes = 0, allocs = 0, alloc_bytes = 0;
    for (uint32_t h = 0; h < heaps; h++)
        if (mp.memoryHeaps[h].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) {
            blocks += b[h].statistics.blockCount;
            block_bytes += b[h].statistics.blockBytes;
            allocs += b[h].statistics.allocationCount;
            alloc_bytes += b[h].statistics.allocationBytes;
        }
    VkMirrorCounts m;
    vk_mem_mirror_counts(&m);
    const VkMemDeferStats d = vk_mem_defer_stats();
    VkTexCensus t{};
    const VkMemClients* up = vk_mem_clients();
    // The texture hook is optional; without it the zeroed record prints as zeros.
    if (up->tex_census) up->tex_census(&t);
    rt_log("mem: vram frame %llu: vma %llu blocks %.0f MiB, %llu allocations %.0f MiB; textures live %llu (own "
           "memory %llu, %.0f MiB), released %llu (own memory %llu, %.0f MiB); mirrors %lld %.0f MiB; releases "
           "pending %d",
           (ull)frame, (ull)blocks, (double)block_bytes / MIB, (ull)allocs, (double)alloc_bytes / MIB, (ull)t.live,
           (ull)t.own_live, (double)t.bytes_live / MIB, (ull)t.released, (ull)t.own_released,
           (double)t.bytes_released / MIB, (long long)m.live_n, (double)m.live_bytes / MIB, d.pending);
    if (up->tex_released_log) up->tex_released_log(frame);
}

// The per-frame step of the dirty census, and its lines every 60th frame.
void dirty_window(uint64_t frame) {
    const bool report = frame % WIN == 0;
    DirtyAcc w{};
    uint32_t kib[WIN][DC_N];
    uint64_t live_n[DC_N], live_bytes[DC_N], ever_n[DC_N], ever_bytes[DC_N], untracked = 0;
    plat_mutex_lock(&g_census.dirty_lock);
    // A window can grow past 60 frames when no call comes on a multiple of 60, for instance while
    // the mirror is on. Later frames then have no row of their own but still enter the sums.
    if (g_census.dwin.frames < WIN)
        for (int c = 0; c < DC_N; c++)
            g_census.dwin_kib[g_census.dwin.frames][c] = (uint32_t)(g_census.dfr.eager[c] >> 10);
    for (int c = 0; c < DC_N; c++) {
        g_census.dwin.eager[c] += g_census.dfr.eager[c];
        g_census.dwin.lazy[c] += g_census.dfr.lazy[c];
        g_census.dwin.first[c] += g_census.dfr.first[c];
    }
    g_census.dwin.submits += g_census.dfr.submits;
    g_census.dwin.queries += g_census.dfr.queries;
    g_census.dwin.scan_ns += g_census.dfr.scan_ns;
    if (g_census.dfr.sub_max > g_census.dwin.sub_max) g_census.dwin.sub_max = g_census.dfr.sub_max;
    g_census.dwin.frames++;
    // Added and cleared under one hold of the lock, so a submission's figures land in exactly one
    // frame.
    g_census.dfr = DirtyAcc{};
    if (report) {
        // Everything the report needs is copied here and formatted after the unlock, so a
        // submitting thread does not wait for the logging.
        w = g_census.dwin;
        memcpy(kib, g_census.dwin_kib, sizeof kib);
        memcpy(live_n, g_census.live_n, sizeof live_n);
        memcpy(live_bytes, g_census.live_bytes, sizeof live_bytes);
        memcpy(ever_n, g_census.ever_snap_n, sizeof ever_n);
        memcpy(ever_bytes, g_census.ever_snap_bytes, sizeof ever_bytes);
        untracked = g_census.live_untracked;
        g_census.dwin = DirtyAcc{};
    }
    plat_mutex_unlock(&g_census.dirty_lock);
    if (!report) return;
    // First index: pool flushes, then buffer flushes. Second: the cached, uncached and other
    // class. Third: calls, then bytes.
    uint64_t fl[2][3][2];
    nvn_flush_stats(fl);
    const uint64_t f = w.frames;
    const uint64_t eager = w.eager[0] + w.eager[1] + w.eager[2];
    rt_log("mem: dirty frame %llu: frames %llu submits_per_frame %.2f; per frame, cached/uncached/other: eager_mib "
           "%.3f/%.3f/%.3f lazy_mib %.3f/%.3f/%.3f first_mib %.3f/%.3f/%.3f flush_pool_calls %.1f/%.1f/%.1f "
           "flush_pool_mib %.3f/%.3f/%.3f flush_buf_calls %.1f/%.1f/%.1f flush_buf_mib %.3f/%.3f/%.3f; per submit: "
           "avg_mib %.3f max_mib %.3f; mirror: live_pools %llu/%llu/%llu live_mib %.1f/%.1f/%.1f ever_pools "
           "%llu/%llu/%llu ever_mib %.1f/%.1f/%.1f untracked_mib %.1f; cost: queries_per_frame %.1f "
           "scan_ms_per_frame %.3f",
           (ull)frame, (ull)f, per(w.submits, f), mib_per(w.eager[0], f), mib_per(w.eager[1], f),
           mib_per(w.eager[2], f), mib_per(w.lazy[0], f), mib_per(w.lazy[1], f), mib_per(w.lazy[2], f),
           mib_per(w.first[0], f), mib_per(w.first[1], f), mib_per(w.first[2], f), per(fl[0][0][0], f),
           per(fl[0][1][0], f), per(fl[0][2][0], f), mib_per(fl[0][0][1], f), mib_per(fl[0][1][1], f),
           mib_per(fl[0][2][1], f), per(fl[1][0][0], f), per(fl[1][1][0], f), per(fl[1][2][0], f),
           mib_per(fl[1][0][1], f), mib_per(fl[1][1][1], f), mib_per(fl[1][2][1], f), mib_per(eager, w.submits),
           (double)w.sub_max / MIB, (ull)live_n[0], (ull)live_n[1], (ull)live_n[2], (double)live_bytes[0] / MIB,
           (double)live_bytes[1] / MIB, (double)live_bytes[2] / MIB, (ull)ever_n[0], (ull)ever_n[1], (ull)ever_n[2],
           (double)ever_bytes[0] / MIB, (double)ever_bytes[1] / MIB, (double)ever_bytes[2] / MIB,
           (double)untracked / MIB, per(w.queries, f), per(w.scan_ns, f) / 1e6);
    // Large enough for the full window: the heading takes 44 characters and a frame at most 33
    // (three ten-digit numbers, a space and two slashes), so 60 frames need 44 + 1980 + 1 = 2025
    // bytes.
    char line[2224];
    size_t n = (size_t)snprintf(line, sizeof line, "mem: dirty frames KiB cached/uncached/other:");
    for (uint64_t i = 0; i < f && i < (uint64_t)WIN; i++) {
        const int k = snprintf(line + n, sizeof line - n, " %u/%u/%u", kib[i][0], kib[i][1], kib[i][2]);
        // snprintf returns the length it wanted, not what it wrote. Adding that after a cut would
        // push n past the buffer and make the next remaining size wrap.
        if (k < 0 || (size_t)k >= sizeof line - n) break;
        n += (size_t)k;
    }
    rt_log("%s", line);
}

// Write tracking's counters since the last report, with their line when perf is on.
void tracking_lines(uint64_t frame, bool perf) {
    VkMemTrackStats t;
    vk_mem_track_stats(&t, 1);
    uint64_t frozen = 0, freezes = 0, fault_thaws = 0, other_thaws = 0;
    mem_freeze_stats(&frozen, &freezes, &fault_thaws, &other_thaws);
    // Frames since the last report, at least 1: the comparison also keeps the unsigned difference
    // from wrapping if the frame number has not advanced.
    const uint64_t f = frame > g_census.track_last ? frame - g_census.track_last : 1;
    g_census.track_last = frame;
    // Without perf nothing is printed, but the statistics have been fetched and track_last moved
    // on, so a later line does not reach back over this stretch.
    if (!perf) return;
    // frozen counts units of 2 MiB, so 100 prints as 200 MiB. The tick figures are nanoseconds,
    // divided by 1e6 for milliseconds.
    rt_log("mem: write-watch frame %llu: per frame, every consumer: %.1f queries over %.1f MiB, %.3f ms (%.1f found "
           "%.0f written pages, %.3f ms); frozen %.0f MiB; since the last line: freezes %llu, thaws by a write %llu, "
           "by a file read or mapping change %llu, refused %llu",
           (ull)frame, per(t.ww_calls, f), mib_per(t.ww_bytes, f), per(t.ww_ticks, f) / 1e6, per(t.ww_dirty_calls, f),
           per(t.ww_pages, f), per(t.ww_dirty_ticks, f) / 1e6, (double)frozen * 2, (ull)freezes, (ull)fault_thaws,
           (ull)other_thaws, (ull)t.n_frz_refused);
    if (t.n_frz_gpu || t.n_thaw_gpu)
        rt_log("mem: frame %llu: regions the GPU writes, since the last line: %lld kept from freezing, %lld frozen "
               "ones thawed",
               (ull)frame, (long long)t.n_frz_gpu, (long long)t.n_thaw_gpu);
}

void mirror_lines(uint64_t frame) {
    MirrorAcc a;
    vk_mem_mirror_stats(&a, 1);
    int64_t flush_calls, flush_bytes;
    vk_mem_mirror_flush_take(&flush_calls, &flush_bytes);
    VkMirrorCounts k;
    vk_mem_mirror_counts(&k);
    // The mirror keeps its own last frame because its lines are printed only while it is on, so
    // their spacing can differ from that of the tracking lines.
    const uint64_t r = frame > g_census.mirror_last ? frame - g_census.mirror_last : 1;
    g_census.mirror_last = frame;
    char suffix[160] = "";
    // Only verify mode compares pages; in the other modes the suffix stays empty and the line ends
    // after the timings.
    if (vk_mem_mode() == MEM_VERIFY) {
        VkVerifyCounts v;
        vk_mem_verify_counts(&v, 1);
        snprintf(suffix, sizeof suffix, "; verify: pages compared %lld, skipped %lld (written since), mismatches %lld",
                 (long long)v.pages, (long long)v.skipped, (long long)v.mismatch);
    }
    rt_log("mem: mirror frame %llu: pools %lld, %.1f MiB device-local; stay imported: budget %lld (%.1f MiB), "
           "untracked %lld, overlapping %lld, failed %lld; per frame: submits %.2f, syncs %.1f, upload %.3f MiB in "
           "%.1f ranges, first use %.2f pools %.3f MiB, write-back %.3f MiB in %.1f ranges, merge %.3f MiB in %.1f "
           "dispatches (snapshots %.3f MiB, new buffers %.2f), flush calls %.1f (%.3f MiB), queries %.1f pre-snap "
           "(%.1f MiB) + %.1f sync, prologues %.2f, tracking cpu %.3f ms (pre-snap %.3f, syncs %.3f)%s",
           (ull)frame, (long long)k.live_n, (double)k.live_bytes / MIB, (long long)k.refused_n[MR_BUDGET],
           (double)k.refused_bytes[MR_BUDGET] / MIB, (long long)k.refused_n[MR_UNTRACKED],
           (long long)k.refused_n[MR_OVERLAP], (long long)k.refused_n[MR_ALLOC], per(a.subs, r), per(a.syncs, r),
           mib_per(a.upload_bytes, r), per(a.upload_copies, r), per(a.first_n, r), mib_per(a.first_bytes, r),
           mib_per(a.wb_bytes, r), per(a.wb_copies, r), mib_per(a.merge_bytes, r), per(a.merge_dispatches, r),
           mib_per(a.snap_bytes, r), per(a.snap_allocs, r), per((uint64_t)flush_calls, r),
           mib_per((uint64_t)flush_bytes, r), per(a.presnap_queries, r), mib_per(a.presnap_bytes, r),
           per(a.sync_queries, r), per(a.prologues, r), per(a.presnap_t + a.sync_t, r) / 1e6,
           per(a.presnap_t, r) / 1e6, per(a.sync_t, r) / 1e6, suffix);
    rt_log("mem: mirror frame %llu: upload sources per frame, overlaps counted twice: written pages %.3f MiB; flush "
           "ranges %.2f, %.3f MiB, from %.1f flushes of %.3f MiB",
           (ull)frame, mib_per(a.page_bytes, r), per(a.flush_n, r), mib_per(a.flush_bytes, r), per(a.flush_calls, r),
           mib_per(a.flush_sum, r));
}

// Counts since the last line are totals here, not divided by frames as in the mirror and tracking
// lines.
void shadow_line(uint64_t frame) {
    VkMemShadowStats s;
    vk_mem_shadow_stats(&s, 1);
    rt_log("mem: shadow at frame %llu: %lld pools %.1f MiB; since the last: %llu pool syncs, %llu queries, %.1f MiB "
           "copied in (%llu untracked), %.1f MiB written back, %.2f ms, %d GPU writes pending",
           (ull)frame, (long long)s.live_n, (double)s.live_bytes / MIB, (ull)s.syncs, (ull)s.queries,
           (double)s.copied / MIB, (ull)s.untracked, (double)s.wb_bytes / MIB, (double)s.ticks / 1e6, s.pending);
}

const char* kind_name(int kind) { return kind == POOL_PHYS ? "physical" : kind == POOL_VIRT ? "virtual" : "import"; }

// Adds up the pools by kind and by each pair of kind and flags under the shared pool lock, then
// logs with the lock released. From the 65th distinct pair on, pools enter only the totals by
// kind, so the group lines can add up to less than the first line.
void pool_census(uint64_t frame) {
    struct Group {
        int kind;
        uint32_t flags;
        uint64_t n, bytes;
    } groups[GROUPS];
    int ng = 0;
    uint64_t kn[4] = {}, kb[4] = {};
    vk_mem_pool_lock_shared();
    const int32_t n = vk_pool_count_locked();
    for (int32_t i = 0; i < n; i++) {
        const PoolRec* r = vk_pool_at_locked(i);
        // A kind outside the known range is counted as an import, so it cannot index past the
        // small arrays below.
        const int kind = r->kind >= POOL_IMPORT && r->kind <= POOL_VIRT ? r->kind : POOL_IMPORT;
        kn[kind]++;
        kb[kind] += r->size;
        int g = 0;
        while (g < ng && (groups[g].kind != kind || groups[g].flags != r->flags)) g++;
        if (g == ng) {
            if (ng == GROUPS) continue;  // counted in its kind only
            groups[ng++] = Group{kind, r->flags, 0, 0};
        }
        groups[g].n++;
        groups[g].bytes += r->size;
    }
    vk_mem_pool_unlock_shared();
    int32_t failures = 0;
    vk_pool_import_counts(nullptr, &failures);
    const VkMemDeferStats d = vk_mem_defer_stats();
    rt_log("mem: census at frame %llu: import %llu pools %.1f MiB (%d without a GPU buffer), physical %llu pools %.1f "
           "MiB, virtual %llu pools %.1f MiB of address space; %llu objects deferred off the recording thread during "
           "a recording",
           (ull)frame, (ull)kn[POOL_IMPORT], (double)kb[POOL_IMPORT] / MIB, (int)failures, (ull)kn[POOL_PHYS],
           (double)kb[POOL_PHYS] / MIB, (ull)kn[POOL_VIRT], (double)kb[POOL_VIRT] / MIB, (ull)d.n_cross_defer);
    char names[161];
    for (int g = 0; g < ng; g++) {
        vk_mem_flag_names(groups[g].flags, names, sizeof names);
        rt_log("mem:   %s %#x %s: %llu pools, %.1f MiB", kind_name(groups[g].kind), groups[g].flags, names,
               (ull)groups[g].n, (double)groups[g].bytes / MIB);
    }
}

void traffic_lines(uint64_t frame) {
    static const char* const names[VK_MCLS_N] = {"none", "host CPU_NO_ACCESS", "host CPU_UNCACHED",
                                                   "host CPU_CACHED", "device", "scratch"};
    // The first report, at frame 600, covers 600 frames. The one at 1800 also covers 600, because
    // vk_mem_census restarts the count at 1200.
    const uint64_t frames = frame - g_census.traffic_start;
    rt_log("mem: traffic per frame over %llu frames, MiB (bound ranges, not bytes read): class: vertex index uniform "
           "storage indirect copy-src gpu-write cpu-read",
           (ull)frames);
    // Bytes without a class are not printed, but they are cleared so that this row restarts
    // together with the others.
    for (int u = 0; u < VK_MUSE_N; u++) rt_take_relaxed(&g_census.traffic[VK_MCLS_NONE][u]);
    for (int c = 1; c < VK_MCLS_N; c++) {
        double v[VK_MUSE_N];
        // Taking reads and zeroes a counter in one step, so bytes that recording threads add
        // meanwhile go to the next report instead of being lost.
        for (int u = 0; u < VK_MUSE_N; u++) v[u] = mib_per((uint64_t)rt_take_relaxed(&g_census.traffic[c][u]), frames);
        rt_log("mem:   %s: %.2f %.2f %.2f %.2f %.3f %.2f %.2f %.3f", names[c], v[0], v[1], v[2], v[3], v[4], v[5],
               v[6], v[7]);
    }
    g_census.traffic_start = frame;
}

}  // namespace

// Has to be called every frame, not only on reporting ones, since dirty_window closes one frame of
// its window per call. With perf tracing the periodic lines come every 60 frames and the pool and
// traffic census every 1800; without it, only frames 600 and 1800 report.
void vk_mem_census(uint64_t frame) {
    // Stored ahead of the early return, so vk_mem_census_frame reports frame 0 as well.
    rt_store_release(&g_census.mirror_frame, frame);
    if (!frame) return;
    const bool perf = perf_on(), mirror = rt_load_acquire(&vk_mirror_on) != 0;
    const bool fixed = frame == 600 || frame == 1800;
    if (perf && frame % 600 == 0) vram_line(frame);
    // Matches the condition in vk_mem_dirty_submit: with the mirror on no new submission figures
    // arrive, and mirror_lines reports instead.
    if (perf && !mirror) dirty_window(frame);
    if (perf ? frame % WIN == 0 : fixed) {
        tracking_lines(frame, perf);
        if (mirror) mirror_lines(frame);
        if (vk_mem_shadow_on()) shadow_line(frame);
    }
    // Throws away the traffic counted since frame 600, so the report at 1800 describes only frames
    // 1200 to 1800. Returning here skips no census, as 1200 is neither a fixed frame nor a
    // multiple of 1800.
    if (frame == 1200) {
        for (int c = 0; c < VK_MCLS_N; c++)
            for (int u = 0; u < VK_MUSE_N; u++) rt_take_relaxed(&g_census.traffic[c][u]);
        g_census.traffic_start = 1200;
        return;
    }
    if (fixed || (perf && frame % 1800 == 0)) {
        pool_census(frame);
        traffic_lines(frame);
    }
}

uint64_t vk_mem_census_frame() { return rt_load_acquire(&g_census.mirror_frame); }

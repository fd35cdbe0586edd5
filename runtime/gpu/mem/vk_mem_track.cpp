// Guest write tracking.
//
// gen_lock (reader-writer) guards the page generations, the write-watch result buffer, the
// candidate stack and the counters of the write watch: every stamp, every write-watch query and
// every snapshot runs with it held exclusively; snapshot questions read under it shared. It comes
// after pool_lock and before flush_lock. The per-region values that the GPU-write notices and the
// questions read without it (reg_gpu, snap_at, reg_max, reg_last) are relaxed atomics.
#include "gpu/mem/vk_mem_track.h"

#include <atomic>
#include <cstdlib>

#include "base/atomics.h"
#include "base/cfg.h"
#include "base/log.h"
#include "core/mem.h"
#include "platform/platform.h"
#include "gpu/mem/vk_mem_pool.h"
#include "gpu/mem/vk_mem_writeback.h"
#include "gpu/device/vk_sync.h"
#include "gpu/mem/vk_memory.h"

namespace {

constexpr uint64_t PAGE = 4096;
constexpr int REGION_SHIFT = 21;
constexpr uint64_t TRACK_END = 0x8000000000ull;    // 512 GiB
constexpr uint64_t GPU_ONLY_END = 0x9000000000ull;  // the GPU-only window ends here
// Gives 262144 regions of 2 MiB. Every table with one entry per region has this length, so an
// address must be checked against TRACK_END before its region number is used as an index.
constexpr int NREG = (int)(TRACK_END >> REGION_SHIFT);
constexpr int CHUNK_SHIFT = 28;  // 256 MiB of pages a chunk
constexpr int NCHUNK = (int)(TRACK_END >> CHUNK_SHIFT);
// 65536 pages a chunk, so a chunk's table of 64-bit generations takes 512 KiB and is allocated
// only when a page in it is first stamped.
constexpr uint64_t CHUNK_PAGES = 1ull << (CHUNK_SHIFT - 12);
constexpr uint64_t QMAX = 1024;
constexpr int PASS_MAX = 32;
constexpr int FREEZE_IDLE_DEFAULT = 60;

// The reg_ and snap_ tables are indexed by address >> REGION_SHIFT. Zero means never stamped,
// never announced or never snapshotted.
struct Track {
    PlatMutex gen_lock;
    uint64_t gen_now;
    uint64_t* gen_chunk[NCHUNK];
    // One result buffer for all queries, which is why two queries may not run at the same time.
    uint64_t gen_pages[QMAX];
    // Newest generation stamped in each region. It lets each_newer skip 512 pages with a single
    // comparison.
    uint64_t reg_max[NREG];
    // Write-watch epoch of the region's last stamp; its distance from ww_ep is the region's idle
    // time.
    uint32_t reg_last[NREG];
    // Epoch in which the region was last pushed as a freeze candidate, so that it isn't pushed
    // again at every snapshot.
    uint32_t reg_tried[NREG];
    // Highest timeline value of an announced GPU write; the region may not stay frozen until that
    // value has completed.
    uint64_t reg_gpu[NREG];
    uint32_t snap_at[NREG];
    uint8_t snap_untracked[NREG];
    // Stack of region numbers waiting for freeze_pass, grown by push_candidate.
    uint32_t* fcand;
    int nfcand, cfcand;
    int freeze_idle = FREEZE_IDLE_DEFAULT;
    uint32_t ww_ep = 1;
    uint64_t ww_calls, ww_bytes, ww_ticks, ww_dirty_calls, ww_dirty_ticks, ww_pages;
    uint64_t n_snap_checks, n_snap_calls, n_snap_untracked;
    int64_t n_thaw_gpu;
    uint64_t n_frz_gpu, n_frz_refused;
};
Track g_track;

constexpr VkMemWatchCalls CORE_CALLS = {mem_written_pages, mem_written_peek, mem_freeze, mem_thaw, mem_frozen};
std::atomic<const VkMemWatchCalls*> g_calls{&CORE_CALLS};

const VkMemWatchCalls* W() { return g_calls.load(std::memory_order_acquire); }

uint64_t down(uint64_t v) { return v & ~(PAGE - 1); }
// The end of [addr, addr + size) rounded up to a page; a range that wraps ends at the top.
uint64_t page_end(uint64_t addr, uint64_t size) {
    const uint64_t e = addr + size;
    if (e < addr || e > ~(PAGE - 1)) return ~(PAGE - 1);
    // For example 0x1ff8 with size 0x10 ends at 0x2008 and gives 0x3000; with down(0x1ff8) =
    // 0x1000 the range covers both pages it touches.
    return (e + PAGE - 1) & ~(PAGE - 1);
}

// ---- page generations (gen_lock held) ----

uint64_t page_gen(uint64_t p) {
    // p must lie below TRACK_END. Page 0x10203000 is entry 0x203 of chunk 1. A chunk not allocated
    // yet reads as generation 0, never stamped.
    const uint64_t* c = g_track.gen_chunk[p >> CHUNK_SHIFT];
    return c ? c[(p >> 12) & (CHUNK_PAGES - 1)] : 0;
}

// Exclusive lock only.
void stamp(uint64_t p, uint64_t g) {
    // The write watch may be asked about ranges past the tables, so pages up there are dropped
    // here.
    if (p >= TRACK_END) return;
    uint64_t*& c = g_track.gen_chunk[p >> CHUNK_SHIFT];
    if (!c) {
        c = (uint64_t*)calloc(CHUNK_PAGES, sizeof(uint64_t));
        if (!c) rt_fatal("vk: out of memory for page generations");
    }
    c[(p >> 12) & (CHUNK_PAGES - 1)] = g;
    const uint64_t r = p >> REGION_SHIFT;
    // A plain store, not a maximum: g must be no older than the region's earlier stamps, or
    // each_newer would skip pages that are newer than the recorded value.
    rt_store_relaxed(&g_track.reg_max[r], g);
    rt_store_relaxed(&g_track.reg_last[r], g_track.ww_ep);
}

// Counts before returning, so the first generation is 1 and 0 stays free for pages never stamped.
// Needs the exclusive lock, as the increment isn't atomic.
uint64_t take_gen() { return ++g_track.gen_now; }

// The query loop shared by every collector: 0 when the range is untracked, else 1.
int query_loop(uint64_t lo, uint64_t hi, uint64_t g) {
    const VkMemWatchCalls* w = W();
    for (;;) {
        const uint64_t t0 = plat_now_ns();
        uint64_t n = w->written_pages(lo, hi - lo, g_track.gen_pages, QMAX);
        const uint64_t dt = plat_now_ns() - t0;
        rt_add_relaxed(&g_track.ww_calls, 1);
        rt_add_relaxed(&g_track.ww_bytes, hi - lo);
        rt_add_relaxed(&g_track.ww_ticks, dt);
        // The untracked answer is the largest 64-bit value, so it has to be tested before n is cut
        // down to QMAX.
        if (n == ~0ull) return 0;
        if (n == 0) return 1;
        if (n > QMAX) n = QMAX;
        rt_add_relaxed(&g_track.ww_dirty_calls, 1);
        rt_add_relaxed(&g_track.ww_dirty_ticks, dt);
        rt_add_relaxed(&g_track.ww_pages, n);
        // With 2500 written pages the rounds return 1024, 1024 and 452, all stamped with the same
        // g; the short third answer ends the loop.
        for (uint64_t i = 0; i < n; i++) stamp(g_track.gen_pages[i], g);
        // The query reset what it returned: a full answer may have more behind it.
        if (n < QMAX) return 1;
    }
}

// Each page of [lo, hi) whose generation is above since, in address order, region first (a
// region stamped no later than since is skipped whole), until visit answers true; 1 when it did.
template <class F> int each_newer(uint64_t lo, uint64_t hi, uint64_t since, F visit) {
    // Nothing above TRACK_END has a table entry; a range wholly above it yields no pages.
    if (hi > TRACK_END) hi = TRACK_END;
    while (lo < hi) {
        const uint64_t r = lo >> REGION_SHIFT;
        const uint64_t re = (r + 1) << REGION_SHIFT;
        const uint64_t e = hi < re ? hi : re;
        if (rt_load_relaxed(&g_track.reg_max[r]) > since)
            for (uint64_t p = lo; p < e; p += PAGE)
                if (page_gen(p) > since && visit(p)) return 1;
        lo = e;
    }
    return 0;
}

// 1 at the first page of [lo, hi) whose generation is above since.
int any_newer(uint64_t lo, uint64_t hi, uint64_t since) {
    return each_newer(lo, hi, since, [](uint64_t) { return true; });
}

void push_candidate(uint32_t r) {
    if (g_track.nfcand == g_track.cfcand) {
        const int c = g_track.cfcand ? g_track.cfcand * 2 : 16;
        uint32_t* f = (uint32_t*)realloc(g_track.fcand, (size_t)c * sizeof(uint32_t));
        if (!f) rt_fatal("vk: out of memory (upload bookkeeping)");
        g_track.fcand = f;
        g_track.cfcand = c;
    }
    g_track.fcand[g_track.nfcand++] = r;
}

// Tries to freeze up to 32 candidates, newest first.
void freeze_pass() {
    const VkMemWatchCalls* w = W();
    const uint64_t done = vk_sync_fence_done();
    // Only actual freeze calls count as tries, so one pass can drop many more than 32 entries that
    // are no longer eligible. A popped region comes back only when snap_regions pushes it again.
    for (int tries = 0; g_track.nfcand && tries < PASS_MAX;) {
        const uint32_t j = g_track.fcand[--g_track.nfcand];
        const uint64_t a = (uint64_t)j << REGION_SHIFT;
        // The region may have been stamped since it was pushed, so its idle time is checked again.
        // The unsigned difference stays right when the epoch counter wraps.
        if (g_track.ww_ep - rt_load_relaxed(&g_track.reg_last[j]) < (uint32_t)rt_load_relaxed(&g_track.freeze_idle) ||
            w->frozen(a))
            continue;
        // The GPU write is still outstanding and wouldn't trip the protection. Since done was read
        // once at the start, it can only be too low, which delays a freeze but never allows an
        // early one.
        if (rt_load_relaxed(&g_track.reg_gpu[j]) > done) {
            rt_add_relaxed(&g_track.n_frz_gpu, 1);
            continue;
        }
        tries++;
        if (!w->freeze(a)) {
            rt_add_relaxed(&g_track.n_frz_refused, 1);
            continue;
        }
        // A GPU write announced while the region was being frozen sees the region thawed or
        // frozen; this sees its value when the announcer saw the region not yet frozen.
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        if (rt_load_relaxed(&g_track.reg_gpu[j]) > done) {
            w->thaw(a, 1ull << REGION_SHIFT);
            rt_add_relaxed(&g_track.n_frz_gpu, 1);
            continue;
        }
        // Writes made before the protection took effect are collected now.
        query_stamp(a, a + (1ull << REGION_SHIFT), take_gen());
    }
}

// Zero or less turns freezing off.
int read_freeze_idle() {
    const int64_t n = cfg_num("KEZ_FREEZE_IDLE", FREEZE_IDLE_DEFAULT, -0x7fffffffll - 1, 0x7fffffff);
    return n < 1 ? 0 : (int)n;
}

void gpu_wrote(const VkMemSpan* sp, uint64_t size, int shader) {
    // Runs before the early returns, so mirrors hear of the write even with freezing off; it also
    // receives a null span.
    vk_mem_mirror_wrote(sp, size, shader);
    if (!sp || !sp->pool || !size || !rt_load_relaxed(&g_track.freeze_idle)) return;
    const PoolRec* r = (const PoolRec*)sp->pool;
    if (r->smap) return;
    const uint64_t lo = r->import_lo + sp->offset, hi = lo + size;
    // Rejects sums that wrap and ranges reaching past the region tables.
    if (hi < lo || lo < r->import_lo || hi > TRACK_END) return;
    const auto recording = vk_mem_clients()->replay_recording_fence;
    uint64_t v = recording ? recording() : 0;
    // Outside a recording the command will go into the next submission: with 41 issued, v is 42,
    // and the region can't be frozen until 42 has completed.
    if (!v) v = vk_sync_issued() + 1;
    const VkMemWatchCalls* w = W();
    // hi is exclusive: a range ending exactly at 0x200000 touches only region 0, hence the - 1.
    const uint64_t r0 = lo >> REGION_SHIFT, r1 = (hi - 1) >> REGION_SHIFT;
    for (uint64_t i = r0; i <= r1; i++) {
        // Atomic maximum without the lock: a failed exchange reloads cur, and the loop stops once
        // another thread has stored v or more.
        uint64_t cur = rt_load_relaxed(&g_track.reg_gpu[i]);
        while (cur < v &&
               !__atomic_compare_exchange_n(&g_track.reg_gpu[i], &cur, v, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
        }
    }
    // Pairs with the fence in freeze_pass. Here the value is stored before frozen is read, there
    // the region is frozen before the value is read, so at least one side notices the other and
    // thaws.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    bool frozen = false;
    // One frozen region is enough, as the thaw below covers the whole range in one call.
    for (uint64_t i = r0; i <= r1 && !frozen; i++) frozen = w->frozen(i << REGION_SHIFT);
    if (frozen) {
        w->thaw(lo, size);
        __atomic_add_fetch(&g_track.n_thaw_gpu, 1, __ATOMIC_RELAXED);
    }
}

}  // namespace

void vk_mem_watch_calls_set(const VkMemWatchCalls* calls) {
    // The release store pairs with the acquire load in W, so a thread that sees the new pointer
    // also sees the record's contents.
    g_calls.store(calls ? calls : &CORE_CALLS, std::memory_order_release);
}

void vk_mem_track_settings() { rt_store_relaxed(&g_track.freeze_idle, read_freeze_idle()); }

int vk_mem_freeze_idle() { return rt_load_relaxed(&g_track.freeze_idle); }

void vk_mem_track_lock() { plat_mutex_lock(&g_track.gen_lock); }
void vk_mem_track_unlock() { plat_mutex_unlock(&g_track.gen_lock); }
uint64_t vk_mem_track_gen_now() { return rt_load_relaxed(&g_track.gen_now); }
uint64_t vk_mem_track_gen_take() { return take_gen(); }

void vk_mem_track_gen_advance(uint64_t g) {
    plat_mutex_lock(&g_track.gen_lock);
    if (g_track.gen_now < g) g_track.gen_now = g;
    plat_mutex_unlock(&g_track.gen_lock);
}

void vk_guest_written(uint64_t addr, uint64_t size) {
    if (!size || (addr >= TRACK_END && addr < GPU_ONLY_END)) return;
    uint64_t lo = down(addr), hi = page_end(addr, size);
    if (hi > TRACK_END) hi = TRACK_END;
    plat_mutex_lock(&g_track.gen_lock);
    // One generation for the whole write, taken under the lock so that stamps never go backwards.
    const uint64_t g = take_gen();
    for (uint64_t p = lo; p < hi; p += PAGE) stamp(p, g);
    plat_mutex_unlock(&g_track.gen_lock);
}

int vk_mem_changed(uint64_t addr, uint64_t size, uint64_t since, uint64_t* now) {
    if (!size) {
        *now = since;
        return 0;
    }
    const uint64_t lo = down(addr), hi = page_end(addr, size);
    const VkMemWatchCalls* w = W();
    plat_mutex_lock(&g_track.gen_lock);
    // With since 7 and gen_now 9, g is 10: a page found written is stamped 10 and answers 1. The
    // caller passes 10 next time, and without further writes the answer is 0.
    const uint64_t g = take_gen();
    // A single region that isn't frozen makes the whole range be queried once; only when all are
    // frozen is the query saved.
    for (uint64_t r = lo >> REGION_SHIFT; r <= (hi - 1) >> REGION_SHIFT; r++)
        if (!w->frozen(r << REGION_SHIFT)) {
            if (!query_loop(lo, hi, g)) {
                plat_mutex_unlock(&g_track.gen_lock);
                *now = g;
                return -1;
            }
            break;
        }
    // Looks at the stamps even when no query ran, because host writes and other callers' queries
    // may have stamped pages since.
    const int ans = any_newer(lo, hi, since);
    plat_mutex_unlock(&g_track.gen_lock);
    *now = g;
    return ans;
}

// Within an epoch, a CPU write made after the snapshot stays unseen until something queries the
// watch again, while vk_guest_written's stamps count at once.
int vk_mem_changed_snap(uint64_t addr, uint64_t size, uint64_t since, uint32_t epoch, uint64_t* now) {
    if (!size) {
        *now = since;
        return 0;
    }
    const uint64_t last = addr + size - 1;
    // Epoch 0 can't be used here: it equals the initial snap_at and would make every region look
    // snapshotted.
    if (!epoch || last < addr || last >= TRACK_END) return vk_mem_changed(addr, size, since, now);
    const uint64_t r0 = addr >> REGION_SHIFT, r1 = last >> REGION_SHIFT;
    plat_mutex_lock_shared(&g_track.gen_lock);
    bool exclusive = false;
    for (uint64_t r = r0; r <= r1; r++)
        if (rt_load_relaxed(&g_track.snap_at[r]) != epoch) {
            // The shared hold is released before the exclusive one is taken. Another thread may
            // snapshot the regions in between, which is harmless because snap_regions tests each
            // one again.
            plat_mutex_unlock_shared(&g_track.gen_lock);
            plat_mutex_lock(&g_track.gen_lock);
            exclusive = true;
            rt_add_relaxed(&g_track.n_snap_calls, snap_regions(r0, r1, epoch));
            break;
        }
    int ans = 0;
    // One untracked region makes the whole answer -1, since writes there would go unnoticed.
    for (uint64_t r = r0; r <= r1 && !ans; r++)
        if (g_track.snap_untracked[r]) ans = -1;
    if (!ans) ans = any_newer(down(addr), page_end(addr, size), since);
    *now = rt_load_relaxed(&g_track.gen_now);
    rt_add_relaxed(&g_track.n_snap_checks, 1);
    if (ans < 0) rt_add_relaxed(&g_track.n_snap_untracked, 1);
    if (exclusive) plat_mutex_unlock(&g_track.gen_lock);
    else plat_mutex_unlock_shared(&g_track.gen_lock);
    return ans;
}

uint64_t snap_regions(uint64_t r0, uint64_t r1, uint32_t epoch) {
    const VkMemWatchCalls* w = W();
    // g is taken at the first query and shared by all runs; when nothing needs a query, no
    // generation is used up.
    uint64_t runs = 0, g = 0;
    const uint32_t fi = (uint32_t)rt_load_relaxed(&g_track.freeze_idle);
    for (uint64_t r = r0; r <= r1;) {
        if (rt_load_relaxed(&g_track.snap_at[r]) == epoch) {
            r++;
            continue;
        }
        if (w->frozen(r << REGION_SHIFT)) {
            rt_store_relaxed(&g_track.snap_at[r], epoch);
            g_track.snap_untracked[r] = 0;
            r++;
            continue;
        }
        // Joins neighbouring regions into one query: for regions 5 to 9 with 7 frozen, the runs
        // are 5-6 and 8-9, and 2 is returned.
        uint64_t e = r + 1;
        while (e <= r1 && rt_load_relaxed(&g_track.snap_at[e]) != epoch && !w->frozen(e << REGION_SHIFT)) e++;
        if (!g) g = take_gen();
        const int tracked = query_loop(r << REGION_SHIFT, e << REGION_SHIFT, g);
        for (uint64_t q = r; q < e; q++) {
            rt_store_relaxed(&g_track.snap_at[q], epoch);
            // The watch answers for the run as a whole, so one untracked part marks every region
            // in it.
            g_track.snap_untracked[q] = (uint8_t)!tracked;
            // Tested after the query, so writes just collected already count as recent. The second
            // condition limits a region to one push per fi epochs.
            if (tracked && fi && g_track.ww_ep - rt_load_relaxed(&g_track.reg_last[q]) >= fi &&
                g_track.ww_ep - g_track.reg_tried[q] >= fi) {
                g_track.reg_tried[q] = g_track.ww_ep;
                push_candidate((uint32_t)q);
            }
        }
        runs++;
        r = e;
    }
    return runs;
}

int query_stamp(uint64_t lo, uint64_t hi, uint64_t g) { return query_loop(lo, hi, g); }

int vk_mem_track_query_span(uint64_t lo, uint64_t hi, uint64_t g, uint64_t* runs) {
    const VkMemWatchCalls* w = W();
    int tracked = 1;
    *runs = 0;
    while (lo < hi) {
        // lo may lie inside a region; e is the end of that region, and the first query starts at
        // lo itself.
        uint64_t e = ((lo >> REGION_SHIFT) + 1) << REGION_SHIFT;
        if (e <= lo) e = hi;  // the last region of the address space
        if (w->frozen(lo & ~((1ull << REGION_SHIFT) - 1))) {
            lo = e;
            continue;
        }
        while (e < hi && !w->frozen(e)) e += 1ull << REGION_SHIFT;
        // For [0x1ff000, 0x401000) with region 1 frozen, the queries are [0x1ff000, 0x200000) and
        // [0x400000, 0x401000), so *runs is 2.
        if (e > hi) e = hi;
        // An untracked run doesn't end the walk, so the marks of the other runs are still
        // collected.
        if (!query_loop(lo, e, g)) tracked = 0;
        ++*runs;
        lo = e;
    }
    return tracked;
}

void vk_mem_track_epoch() {
    // The epoch only measures idle time, so it stands still while freezing is off.
    if (!rt_load_relaxed(&g_track.freeze_idle)) return;
    plat_mutex_lock(&g_track.gen_lock);
    vk_mem_track_epoch_locked();
    freeze_pass();
    plat_mutex_unlock(&g_track.gen_lock);
}

void vk_mem_track_epoch_locked() { g_track.ww_ep++; }

void vk_mem_track_freeze_locked() {
    if (rt_load_relaxed(&g_track.freeze_idle)) freeze_pass();
}

void vk_mem_track_lock_shared() { plat_mutex_lock_shared(&g_track.gen_lock); }
void vk_mem_track_unlock_shared() { plat_mutex_unlock_shared(&g_track.gen_lock); }

int vk_mem_track_snapped(uint64_t r0, uint64_t r1, uint32_t epoch) {
    // Regions past the tables count as snapshotted here; vk_mem_track_untracked reports them as
    // untracked instead.
    for (uint64_t r = r0; r <= r1 && r < (uint64_t)NREG; r++)
        if (rt_load_relaxed(&g_track.snap_at[r]) != epoch) return 0;
    return 1;
}

int vk_mem_track_untracked(uint64_t r0, uint64_t r1) {
    for (uint64_t r = r0; r <= r1; r++)
        if (r >= (uint64_t)NREG || g_track.snap_untracked[r]) return 1;
    return 0;
}

void vk_mem_track_pages_since(uint64_t lo, uint64_t hi, uint64_t since, void (*fn)(void*, uint64_t), void* ctx) {
    // lo is rounded down because fn receives page addresses, and the false result keeps the walk
    // going to the end.
    each_newer(down(lo), hi, since, [&](uint64_t p) {
        fn(ctx, p);
        return false;
    });
}

uint64_t vk_mem_track_ww_bytes() { return rt_load_relaxed(&g_track.ww_bytes); }

uint64_t vk_mem_track_page_gen(uint64_t addr) { return addr < TRACK_END ? page_gen(down(addr)) : 0; }

int vk_mem_track_peek(uint64_t addr, uint64_t size) {
    uint64_t page;
    // Room for one page is enough, as only the count matters; an untracked range answers 0, just
    // like an unwritten one.
    const uint64_t n = W()->written_peek(addr, size, &page, 1);
    return n != ~0ull && n > 0;
}

void vk_mem_gpu_wrote(const VkMemSpan* sp, uint64_t size) { gpu_wrote(sp, size, 0); }
void vk_mem_gpu_wrote_shader(const VkMemSpan* sp, uint64_t size) { gpu_wrote(sp, size, 1); }

void vk_mem_snap_stats(uint64_t* checks, uint64_t* calls, uint64_t* untracked) {
    // Each counter is read and cleared in one step, so a concurrent increment isn't lost. All
    // three are cleared even when the caller passes null for some.
    const uint64_t a = __atomic_exchange_n(&g_track.n_snap_checks, 0, __ATOMIC_RELAXED);
    const uint64_t b = __atomic_exchange_n(&g_track.n_snap_calls, 0, __ATOMIC_RELAXED);
    const uint64_t c = __atomic_exchange_n(&g_track.n_snap_untracked, 0, __ATOMIC_RELAXED);
    if (checks) *checks = a;
    if (calls) *calls = b;
    if (untracked) *untracked = c;
}

void vk_mem_track_stats(VkMemTrackStats* out, int reset) {
    plat_mutex_lock(&g_track.gen_lock);
    // The order fixes the indices used to fill the result. n_thaw_gpu is signed, so it is read
    // separately and placed between v[5] and v[6].
    uint64_t* u[] = {&g_track.ww_calls,       &g_track.ww_bytes, &g_track.ww_ticks,  &g_track.ww_dirty_calls,
                     &g_track.ww_dirty_ticks, &g_track.ww_pages, &g_track.n_frz_gpu, &g_track.n_frz_refused};
    uint64_t v[8];
    for (int i = 0; i < 8; i++) v[i] = reset ? rt_take_relaxed(u[i]) : rt_load_relaxed(u[i]);
    const int64_t t = reset ? rt_take_relaxed(&g_track.n_thaw_gpu) : rt_load_relaxed(&g_track.n_thaw_gpu);
    plat_mutex_unlock(&g_track.gen_lock);
    *out = VkMemTrackStats{v[0], v[1], v[2], v[3], v[4], v[5], t, v[6], v[7]};
}

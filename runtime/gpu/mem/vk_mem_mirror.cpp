// Device-local mirrors of imported pools.
//
// Locks, in order: mirror_lock (decisions and syncs, only once vk_mem_threads ran), pool_lock
// (the pool module's: the mirror list changes under it exclusively), gen_lock (write tracking),
// flush_lock innermost (every pool's flush ranges). vk_mem_pool_flushed runs on guest threads and
// meets the syncs only through flush_lock. Without recording threads the recording thread alone
// decides and syncs, and the pending copies are appended by syncs and emptied by the prologue,
// which runs after the recording. A pool's mstate and acc_sub are read without a lock on the fast
// path (decided, and synced in this submission), so they are stored atomically.
#include "gpu/mem/vk_mem_mirror.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/atomics.h"
#include "base/cfg.h"
#include "base/log.h"
#include "platform/platform.h"
#include "base/rt.h"
#include "gpu/mem/vk_mem_census.h"
#include "gpu/mem/vk_mem_pool.h"
#include "gpu/mem/vk_mem_shadow.h"
#include "gpu/mem/vk_mem_track.h"
#include "gpu/mem/vk_mem_writeback.h"
#include "gpu/device/vk_rec.h"
#include "gpu/mem/vk_res_gen.h"
#include "gpu/mem/vk_alloc.h"
#include "gpu/mem/vk_memory.h"

// Keeps device-local copies of imported pools, so that a submission's reads go to GPU memory while
// the CPU goes on writing the imported bytes. The first vk_mem_use of a pool decides for good
// whether it gets a mirror; later uses sync it once per submission, queuing the pages written and
// the ranges flushed since its last sync. vk_mem_mirror_begin opens a submission, recording calls
// vk_mem_use and vk_mem_pick to redirect spans, and vk_mem_mirror_prologue then turns the queued
// ranges into copies. Recording threads and guest threads share the one g_mirror state under the
// locks described above.
int vk_mirror_on;

namespace {

typedef unsigned long long ull;

// Write tracking works in regions of 2 MiB. Code below takes the last region from import_hi - 1,
// as the end is exclusive: a pool at [0x200000, 0x400000) is region 1 alone, because 0x3fffff >>
// 21 is 1.
constexpr int REGION_SHIFT = 21;
constexpr uint64_t PAGE = 4096;
constexpr uint64_t TRACK_END = 0x8000000000ull;  // write tracking covers the low 512 GiB
// Ranges kept per pool between syncs. flush_add holds one more for a moment before it joins two,
// hence the FLUSH_KEPT + 1 entries of the buffer in mirror_sync.
constexpr int FLUSH_KEPT = 32;
// 16 MiB: a flush range of this size or more gets its own log line when the perf trace bit is on.
constexpr uint64_t BIG_FLUSH = 0x1000000;
constexpr int REFUSALS_LOGGED = 4;
constexpr double MIB = 1024.0 * 1024.0;

struct Mirror {
    int mode;
    int verify;
    // Number of the current submission. A pool whose acc_sub equals it is already synced; 0 is
    // skipped on wrap because iw_sub uses 0 for "never written".
    uint32_t msub;
    // The texture epoch taken at the start of the submission, so that its syncs ask for the same
    // snapshot; 0 makes epoch() read the live one.
    uint32_t mepoch;
    // Mirrored pools in ascending import_lo. vk_mem_mirror_begin relies on that order to join
    // neighbours in one pass.
    PoolRec** mlist;
    int nm, mcap;
    uint64_t mirror_gen;
    // Copies from imported memory to mirrors that wait for the next prologue. Entries may overlap,
    // since a page can be both tracked as written and flushed; copy_ranges merges them.
    MRange* pend;
    int npend, cpend;
    // Scratch regions of copy_ranges, reused for each pool in turn and grown as needed.
    VkBufferCopy* mregions;
    int cregions;
    PlatMutex mirror_lock;
    int mem_workers;
    PlatMutex flush_lock;
    int flush_cap = FLUSH_KEPT;
    int mirror_gap = 2;
    // Commit that must remain available after a mirror is allocated; 0 turns the check off.
    uint64_t commit_headroom_bytes = 512ull << 20;
    int64_t m_live_n, m_live_bytes;
    int64_t m_refused_n[MR_N], m_refused_bytes[MR_N];
    int64_t m_flush_calls, m_flush_bytes;
    // Counts since the last fold, added to without stat_lock by the recording side; macc holds the
    // folded totals under stat_lock.
    MirrorAcc mrep;
    MirrorAcc macc;
    PlatMutex stat_lock;
};
Mirror g_mirror;


// ---- settings ----

// A count of 0 and more; def when unset, empty or refused.
int read_count(const char* name, int def) { return (int)cfg_num(name, def, 0, 0x7fffffff); }

// A number of MiB, as bytes.
uint64_t read_mib(const char* name, uint64_t def) { return (uint64_t)cfg_num(name, (int64_t)def, 0, 1ll << 43) << 20; }

// ---- statistics ----

void fold_stats() {
    plat_mutex_lock(&g_mirror.stat_lock);
    // Adds the two structs as plain arrays of 64-bit words, so MirrorAcc may hold nothing but
    // uint64_t counters. A field of another type or width would be summed wrongly.
    uint64_t* a = (uint64_t*)&g_mirror.macc;
    uint64_t* r = (uint64_t*)&g_mirror.mrep;
    for (size_t i = 0; i < sizeof(MirrorAcc) / sizeof(uint64_t); i++) a[i] += r[i];
    plat_mutex_unlock(&g_mirror.stat_lock);
    // Cleared after the lock is released, since the lock guards macc alone. No sync may be adding
    // to mrep on another thread while this runs.
    memset(&g_mirror.mrep, 0, sizeof g_mirror.mrep);
}

// ---- decisions ----

}  // namespace

// Joins the names of the set bits with "|": f = 3 gives "CPU_NO_ACCESS|CPU_UNCACHED". Bits above 9
// are ignored, and "none" is written when no name was. cap must be at least 1, as the terminator
// is stored first.
void vk_mem_flag_names(uint32_t f, char* out, size_t cap) {
    static const char* const names[] = {"CPU_NO_ACCESS", "CPU_UNCACHED", "CPU_CACHED",   "GPU_NO_ACCESS",
                                        "GPU_UNCACHED",  "GPU_CACHED",   "SHADER_CODE",  "COMPRESSIBLE",
                                        "PHYSICAL",      "VIRTUAL"};
    size_t n = 0;
    out[0] = 0;
    for (int b = 0; b < 10; b++)
        if (f >> b & 1) {
            const int k = snprintf(out + n, cap - n, "%s%s", n ? "|" : "", names[b]);
            if (k < 0 || (size_t)k >= cap - n) break;
            n += (size_t)k;
        }
    if (!n) snprintf(out, cap, "none");
}

namespace {

// Leaves the pool imported for good, as vk_mem_use returns at once on MS_REFUSED. Each refusal is
// counted under its reason, but only the first REFUSALS_LOGGED of a reason are logged.
void refuse(PoolRec* r, int why, const char* fmt, ...) RT_PRINTF(3, 4);
void refuse(PoolRec* r, int why, const char* fmt, ...) {
    rt_store_release(&r->mstate, (uint8_t)MS_REFUSED);
    const int64_t n = __atomic_add_fetch(&g_mirror.m_refused_n[why], 1, __ATOMIC_RELAXED);
    rt_add_relaxed(&g_mirror.m_refused_bytes[why], (int64_t)(r->import_hi - r->import_lo));
    if (n > REFUSALS_LOGGED) return;
    char what[256], flags[161];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(what, sizeof what, fmt, ap);
    va_end(ap);
    vk_mem_flag_names(r->flags, flags, sizeof flags);
    rt_log("mem: pool %#llx+%#llx (%s) stays imported: %s", (ull)r->lo, (ull)r->size, flags, what);
}

// The texture cache's submission epoch (vk_texture_epoch), 0 without one.
uint32_t tex_epoch() {
    const auto f = vk_mem_clients()->tex_epoch;
    return f ? f() : 0;
}

// Falls back to the live epoch while none has been captured, as before the first
// vk_mem_mirror_begin.
uint32_t epoch() { return g_mirror.mepoch ? g_mirror.mepoch : tex_epoch(); }

// The pool's first use: refused for good, or mirrored with a whole-span copy queued.
void decide(PoolRec* r) {
    // Refused is the starting answer, so each early return below leaves the pool imported. MS_ON
    // replaces it once the buffer exists and the pool is listed.
    rt_store_release(&r->mstate, (uint8_t)MS_REFUSED);
    __atomic_add_fetch(&g_mirror.mirror_gen, 1, __ATOMIC_RELEASE);
    vk_res_gen_bump();
    // A pool without a buffer or with an empty import span is refused without a count or a log
    // line, and so is one with a negative overlap answer.
    if (!r->buf || r->import_hi <= r->import_lo) return;
    const uint64_t span = r->import_hi - r->import_lo;
    vk_mem_pool_lock_shared();
    const int where = vk_pool_overlaps_locked(r);
    vk_mem_pool_unlock_shared();
    if (where < 0) return;
    if (where) return refuse(r, MR_OVERLAP, "it overlaps another pool");
    if (r->import_hi > TRACK_END) return refuse(r, MR_UNTRACKED, "outside the write-watched address space");
    uint64_t used = 0, budget = 0;
    int exact = 0;
    // An eighth of the budget stays free. With a budget of 8192 MiB and a span of 512 MiB, the
    // mirror is refused once more than 6656 MiB are in use. An unknown budget skips the test.
    if (vk_mem_vram(&used, &budget, &exact) && used + budget / 8 + span > budget)
        return refuse(r, MR_BUDGET, "its %.1f MiB mirror does not fit the VRAM budget (%.0f of %.0f MiB in use)",
                      (double)span / MIB, (double)used / MIB, (double)budget / MIB);
    uint64_t avail = 0;
    // avail < span is tested first because the unsigned subtraction would wrap. With 800 MiB
    // available and the default headroom of 512 MiB, a 300 MiB mirror is refused: 500 MiB would
    // remain.
    if (g_mirror.commit_headroom_bytes && plat_mem_avail_commit(&avail) &&
        (avail < span || avail - span < g_mirror.commit_headroom_bytes))
        return refuse(r, MR_BUDGET, "its %.1f MiB mirror would cross the memory commit headroom (%.0f MiB available)",
                      (double)span / MIB, (double)avail / MIB);
    const uint64_t r0 = r->import_lo >> REGION_SHIFT, r1 = (r->import_hi - 1) >> REGION_SHIFT;
    // The snapshot and mgen are taken under one hold of the track lock. The whole-span copy queued
    // below covers what was written up to mgen, and the first sync asks for the pages written
    // after it.
    vk_mem_track_lock();
    g_mirror.mrep.sync_queries += snap_regions(r0, r1, epoch());
    r->mgen = vk_mem_track_gen_now();
    const int untracked = vk_mem_track_untracked(r0, r1);
    vk_mem_track_unlock();
    if (untracked) return refuse(r, MR_UNTRACKED, "its range is not write-watched");
    VkCtx* c = vk_ctx();
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = span;
    bi.usage = vk_pool_buffer_usage(c);
    bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    // The usage above merely prefers device memory. Requiring the flag makes the allocation fail,
    // and the pool be refused, instead of placing the mirror in host memory.
    ai.requiredFlags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    VkBuffer b = VK_NULL_HANDLE;
    VmaAllocation a = nullptr;
    const VkResult res = vmaCreateBuffer(c->vma, &bi, &ai, &b, &a, nullptr);
    if (res != VK_SUCCESS)
        return refuse(r, MR_ALLOC, "device-local allocation of %.1f MiB failed (%d)", (double)span / MIB, (int)res);
    r->mbuf = b;
    r->malloc_ = a;
    // Exclusive, because readers walk the mirror list under the shared lock and growing it may
    // move the array.
    vk_mem_pool_lock();
    vk_mem_grow(&g_mirror.mlist, &g_mirror.mcap, g_mirror.nm + 1);
    // Insertion from the end keeps the list sorted by import_lo.
    int at = g_mirror.nm;
    while (at > 0 && g_mirror.mlist[at - 1]->import_lo > r->import_lo) at--;
    memmove(g_mirror.mlist + at + 1, g_mirror.mlist + at, (size_t)(g_mirror.nm - at) * sizeof(PoolRec*));
    g_mirror.mlist[at] = r;
    g_mirror.nm++;
    // Stored before mstate: a thread that sees MS_ON without a lock must also see the buffer and a
    // current acc_sub, or it would start a sync that isn't due.
    rt_store_release(&r->acc_sub, g_mirror.msub);
    rt_store_release(&r->mstate, (uint8_t)MS_ON);
    vk_mem_pool_unlock();
    range_add(&g_mirror.pend, &g_mirror.npend, &g_mirror.cpend, r, 0, span);
    g_mirror.mrep.first_n++;
    g_mirror.mrep.first_bytes += span;
    rt_add_relaxed(&g_mirror.m_live_n, 1);
    rt_add_relaxed(&g_mirror.m_live_bytes, (int64_t)span);
}

// ---- syncs ----

struct PageCtx {
    PoolRec* r;
};

// Callback for one written page. The first and last pages may reach outside the import span, so
// the copy is clipped to it, while page_bytes counts the whole page.
void queue_page(void* ctx, uint64_t page) {
    PoolRec* r = ((PageCtx*)ctx)->r;
    const uint64_t lo = page > r->import_lo ? page : r->import_lo;
    const uint64_t hi = page + PAGE < r->import_hi ? page + PAGE : r->import_hi;
    if (lo >= hi) return;
    range_add(&g_mirror.pend, &g_mirror.npend, &g_mirror.cpend, r, lo - r->import_lo, hi - lo);
    g_mirror.mrep.page_bytes += PAGE;
}

// Brings a mirror up to date for this submission: the pages written since its last sync and the
// ranges flushed meanwhile join the pending copies.
void mirror_sync(PoolRec* r) {
    const uint64_t t0 = plat_now_ns();
    // Marked as synced before the ranges are queued. Another recording thread may then take the
    // mirror at once, which holds because the copies run in the prologue, ahead of the recorded
    // commands.
    rt_store_release(&r->acc_sub, g_mirror.msub);
    const uint64_t r0 = r->import_lo >> REGION_SHIFT, r1 = (r->import_hi - 1) >> REGION_SHIFT;
    const uint32_t ep = epoch();
    vk_mem_track_lock_shared();
    bool exclusive = false;
    // The shared lock suffices when the snapshot at the start of the submission covered these
    // regions. Otherwise it is released before the exclusive one is taken, as waiting for that
    // while holding a share would block on itself.
    if (!vk_mem_track_snapped(r0, r1, ep)) {
        vk_mem_track_unlock_shared();
        vk_mem_track_lock();
        exclusive = true;
        g_mirror.mrep.sync_queries += snap_regions(r0, r1, ep);
    }
    PageCtx pc{r};
    vk_mem_track_pages_since(r->import_lo, r->import_hi, r->mgen, queue_page, &pc);
    // Moved forward under the same lock as the page walk, so that no write falls between the pages
    // just queued and those the next sync will ask for.
    r->mgen = vk_mem_track_gen_now();
    if (exclusive)
        vk_mem_track_unlock();
    else
        vk_mem_track_unlock_shared();
    // A look without the lock to spare pools with no flushes. A flush that arrives just after it
    // stays in the list for the next sync.
    if (__atomic_load_n(&r->fl_n, __ATOMIC_RELAXED)) {
        FlushRange fl[FLUSH_KEPT + 1];
        // The ranges are copied out and the list emptied in one hold, so a flush lands either in
        // this sync or in the next. The rest runs unlocked to keep guest threads from waiting.
        plat_mutex_lock(&g_mirror.flush_lock);
        const int n = r->fl_n;
        memcpy(fl, r->fl, (size_t)n * sizeof(FlushRange));
        const uint64_t calls = r->fl_calls, sum = r->fl_sum;
        __atomic_store_n(&r->fl_n, 0, __ATOMIC_RELAXED);
        r->fl_calls = r->fl_sum = 0;
        plat_mutex_unlock(&g_mirror.flush_lock);
        g_mirror.mrep.flush_calls += calls;
        g_mirror.mrep.flush_sum += sum;
        const uint64_t span = r->import_hi - r->import_lo;
        for (int i = 0; i < n; i++) {
            // Flushes were rounded out to whole pages and may reach past the import span; what
            // lies outside has no place in the mirror.
            const uint64_t lo = fl[i].lo > r->import_lo ? fl[i].lo : r->import_lo;
            const uint64_t hi = fl[i].hi < r->import_hi ? fl[i].hi : r->import_hi;
            if (lo >= hi) continue;
            range_add(&g_mirror.pend, &g_mirror.npend, &g_mirror.cpend, r, lo - r->import_lo, hi - lo);
            g_mirror.mrep.flush_n++;
            g_mirror.mrep.flush_bytes += hi - lo;
            if (hi - lo >= BIG_FLUSH && (rt_trace & RT_TRACE_PERF))
                rt_log("mem: mirror frame %llu: flush range %.1f MiB at +%.1f MiB of a %.1f MiB pool (%d ranges from "
                       "%llu flushes of %.3f MiB)",
                       (ull)vk_mem_census_frame(), (double)(hi - lo) / MIB,
                       (double)(lo - r->import_lo) / MIB, (double)span / MIB, n, (ull)calls, (double)sum / MIB);
        }
    }
    g_mirror.mrep.syncs++;
    g_mirror.mrep.sync_t += plat_now_ns() - t0;
}

// Flush ranges of one pool, sorted and disjoint (flush_lock held): the new range absorbs the
// kept ranges it overlaps or touches; past flush_cap the closest neighbours join.
void flush_add(PoolRec* r, uint64_t lo, uint64_t hi) {
    // With [0x1000, 0x2000) and [0x5000, 0x6000) kept, adding [0x2000, 0x3000) touches the first:
    // i is 0, j ends at 1, and the list becomes [0x1000, 0x3000), [0x5000, 0x6000).
    FlushRange* f = r->fl;
    int n = r->fl_n, i = 0;
    while (i < n && f[i].hi < lo) i++;
    int j = i;
    while (j < n && f[j].lo <= hi) {
        if (f[j].lo < lo) lo = f[j].lo;
        if (f[j].hi > hi) hi = f[j].hi;
        j++;
    }
    // Ranges i..j-1 are absorbed; the new one takes their place.
    memmove(f + i + 1, f + j, (size_t)(n - j) * sizeof(FlushRange));
    f[i] = FlushRange{lo, hi};
    // One range comes in and j - i go out. With none absorbed the list grows by one, which is the
    // sole way to pass flush_cap.
    n += 1 - (j - i);
    // Joining the pair with the smallest gap adds the fewest unflushed bytes to the copy. One join
    // is enough, since a call adds at most one range. With a cap of 1 the result is a single span
    // from lowest to highest.
    if (n > g_mirror.flush_cap) {
        int best = 0;
        for (int k = 1; k + 1 < n; k++)
            if (f[k + 1].lo - f[k].hi < f[best + 1].lo - f[best].hi) best = k;
        f[best].hi = f[best + 1].hi;
        memmove(f + best + 1, f + best + 2, (size_t)(n - best - 2) * sizeof(FlushRange));
        n--;
    }
    __atomic_store_n(&r->fl_n, n, __ATOMIC_RELAXED);
}

}  // namespace

// ---- settings ----

void vk_mem_mirror_settings(int discrete, uint32_t vendor) {
    const char* v = cfg_word("KEZ_MEMORY");  // a refused value is named there, and reads as auto
    int mode = discrete ? MEM_MIRROR : MEM_IMPORT;
    const char* desc = discrete ? "auto, discrete gpu" : "auto, uma";
    if (!strcmp(v, "import"))
        mode = MEM_IMPORT, desc = "KEZ_MEMORY=import";
    else if (!strcmp(v, "mirror"))
        mode = MEM_MIRROR, desc = "KEZ_MEMORY=mirror";
    else if (!strcmp(v, "verify"))
        mode = MEM_VERIFY, desc = "KEZ_MEMORY=verify";
    g_mirror.mode = mode;
    g_mirror.verify = mode == MEM_VERIFY;
    // Import mode leaves this 0, which turns vk_mem_use and vk_mem_pool_flushed into early
    // returns. Verify mode mirrors too.
    __atomic_store_n(&vk_mirror_on, mode != MEM_IMPORT ? 1 : 0, __ATOMIC_RELEASE);
    g_mirror.mirror_gap = read_count("KEZ_MIRROR_GAP", 2);
    g_mirror.flush_cap = FLUSH_KEPT;
    if (rt_knob("FLUSH_SPAN", "0")) {
        g_mirror.flush_cap = 1;
        rt_log("mem: a pool's flushes copy one span from the lowest to the highest (KEZ_FLUSH_SPAN=1)");
    }
    vk_mem_track_settings();
    vk_mem_shadow_settings();
    // Indexed by mode, so the order must follow the values of MEM_IMPORT, MEM_MIRROR and
    // MEM_VERIFY.
    static const char* const names[] = {"import", "mirror", "verify"};
    rt_log("mem: mode %s (%s): %s", names[mode], desc,
           mode != MEM_IMPORT ? "pools used as buffers get a device-local mirror"
                              : "every CPU-visible pool is imported host memory");
    if (discrete && mode == MEM_IMPORT)
        rt_log("mem: warning: import on a discrete GPU: the GPU reads the game's pools over PCIe on every draw, far "
               "slower than mirror (the auto default on a discrete GPU); use memory = auto unless testing");
    if (mode != MEM_IMPORT) vk_mem_sparse_settings(vendor);
    g_mirror.commit_headroom_bytes = read_mib("KEZ_COMMIT_HEADROOM_MIB", 512);
    if (mode != MEM_IMPORT)
        rt_log("mem: memory commit headroom %llu MiB (KEZ_COMMIT_HEADROOM_MIB)",
               (ull)(g_mirror.commit_headroom_bytes >> 20));
}

int vk_mem_mode() { return g_mirror.mode; }

// ---- use ----

void vk_mem_use(VkMemSpan* sp) {
    PoolRec* r = sp ? (PoolRec*)sp->pool : nullptr;
    if (!r || !rt_load_acquire(&vk_mirror_on)) return;
    const uint8_t ms = rt_load_acquire(&r->mstate);
    if (ms == MS_REFUSED) return;
    // The fast path skips the lock when the pool is mirrored and already synced in this
    // submission. The state is read again under the lock, as another thread may have decided or
    // synced meanwhile.
    if (ms != MS_ON || rt_load_acquire(&r->acc_sub) != g_mirror.msub) {
        const bool locked = rt_load_acquire(&g_mirror.mem_workers) != 0;
        if (locked) plat_mutex_lock(&g_mirror.mirror_lock);
        const uint8_t now = rt_load_acquire(&r->mstate);
        // The prologue fills a new mirror before the submission runs: a pool the GPU already
        // wrote in this submission is read where the write went, and decided by the first use of
        // a later one, a copy or fill into it too (which then writes the mirror).
        const uint32_t written = rt_load_acquire(&r->iw_sub);  // 0: never (submissions count from 1)
        if (now == MS_NONE && written && written == g_mirror.msub)
            rt_store_release(&r->mwant, (uint8_t)1);
        else if (now == MS_NONE)
            decide(r);
        else if (now == MS_ON && rt_load_acquire(&r->acc_sub) != g_mirror.msub)
            mirror_sync(r);
        if (locked) plat_mutex_unlock(&g_mirror.mirror_lock);
    }
    if (rt_load_acquire(&r->mstate) == MS_ON) sp->buffer = r->mbuf;
}

// Follows a decision already made rather than making one: an undecided pool keeps its imported
// buffer unless vk_mem_use had to put its decision off.
void vk_mem_pick(VkMemSpan* sp) {
    PoolRec* r = sp ? (PoolRec*)sp->pool : nullptr;
    if (!r) return;
    if (rt_load_acquire(&r->mstate) == MS_NONE && rt_load_acquire(&r->mwant)) return vk_mem_use(sp);
    if (rt_load_acquire(&r->mstate) != MS_ON) return;
    if (rt_load_acquire(&r->acc_sub) != g_mirror.msub) {
        const bool locked = rt_load_acquire(&g_mirror.mem_workers) != 0;
        if (locked) plat_mutex_lock(&g_mirror.mirror_lock);
        if (rt_load_acquire(&r->acc_sub) != g_mirror.msub) mirror_sync(r);
        if (locked) plat_mutex_unlock(&g_mirror.mirror_lock);
    }
    sp->buffer = r->mbuf;
}

// Must run before a second thread records, since until then vk_mem_use and vk_mem_pick decide and
// sync without mirror_lock. Nothing here switches it back.
void vk_mem_threads() { rt_store_release(&g_mirror.mem_workers, 1); }

void vk_mem_pool_flushed(pool_t* p, uint64_t off, uint64_t size) {
    if (!size || !rt_load_acquire(&vk_mirror_on) || !p || !p->mem) return;
    // Counted for every non-empty flush while mirroring is on, whether or not the pool has a
    // mirror.
    rt_add_relaxed(&g_mirror.m_flush_calls, 1);
    rt_add_relaxed(&g_mirror.m_flush_bytes, (int64_t)size);
    vk_mem_pool_lock_shared();
    PoolRec* r = vk_pool_record_locked(p);
    // Flushes of a pool without a mirror can be dropped: if it gets one later, the whole-span copy
    // brings those bytes along.
    if (r && rt_load_acquire(&r->mstate) == MS_ON) {
        const uint64_t a = (uint64_t)p->mem + off;
        // Rounded out to pages: 0x100 bytes at 0x12345 become [0x12000, 0x13000). An end that
        // wraps is taken as the highest address, and the upper bound stops at the last page
        // boundary, where rounding up would wrap to 0.
        const uint64_t lo = a & ~(PAGE - 1);
        const uint64_t end = a + size < a ? ~0ull : a + size;
        const uint64_t hi = end > ~(PAGE - 1) ? ~(PAGE - 1) : (end + PAGE - 1) & ~(PAGE - 1);
        plat_mutex_lock(&g_mirror.flush_lock);
        flush_add(r, lo, hi);
        r->fl_calls++;
        // Sums the sizes as flushed, before rounding and joining, so the log can set them against
        // the bytes copied.
        r->fl_sum += size;
        plat_mutex_unlock(&g_mirror.flush_lock);
    }
    vk_mem_pool_unlock_shared();
}

// ---- submissions ----

void vk_mem_mirror_begin() {
    // Without mirrors a submission still has to advance the write-tracking epoch.
    if (!rt_load_acquire(&vk_mirror_on)) {
        vk_mem_track_epoch();
        return;
    }
    const uint64_t t0 = plat_now_ns();
    fold_stats();
    vk_mem_snap_reset();
    const uint32_t prev = g_mirror.msub;
    // Wraps from 0xffffffff to 1, skipping 0.
    g_mirror.msub = g_mirror.msub + 1 ? g_mirror.msub + 1 : 1;
    __atomic_add_fetch(&g_mirror.mirror_gen, 1, __ATOMIC_RELEASE);
    vk_res_gen_bump();
    g_mirror.mepoch = tex_epoch();
    // The pool lock is taken before the track lock, in the order given at the top; the list is
    // read under the first and the snapshots are made under the second.
    vk_mem_pool_lock_shared();
    vk_mem_track_lock();
    vk_mem_track_epoch_locked();
    const uint64_t q0 = vk_mem_track_ww_bytes();
    // The pools used in the previous submission are snapshotted in few runs, joined across gaps of
    // up to mirror_gap regions, so that their syncs find their regions done.
    uint64_t run0 = 0, run1 = 0;
    bool open = false;
    for (int i = 0; i < g_mirror.nm; i++) {
        const PoolRec* r = g_mirror.mlist[i];
        if (rt_load_acquire(&r->acc_sub) != prev) continue;
        const uint64_t a = r->import_lo >> REGION_SHIFT, b = (r->import_hi - 1) >> REGION_SHIFT;
        // With a gap of 2 and a run ending at region 10, a pool starting at 13 joins and one
        // starting at 14 opens a new run. The list is sorted, so a run's start never has to move
        // down.
        if (open && a <= run1 + (uint64_t)g_mirror.mirror_gap + 1) {
            if (b > run1) run1 = b;
            continue;
        }
        if (open) g_mirror.mrep.presnap_queries += snap_regions(run0, run1, g_mirror.mepoch);
        run0 = a, run1 = b, open = true;
    }
    if (open) g_mirror.mrep.presnap_queries += snap_regions(run0, run1, g_mirror.mepoch);
    g_mirror.mrep.presnap_bytes += vk_mem_track_ww_bytes() - q0;
    vk_mem_track_freeze_locked();
    vk_mem_track_unlock();
    vk_mem_pool_unlock_shared();
    g_mirror.mrep.subs++;
    g_mirror.mrep.presnap_t += plat_now_ns() - t0;
}

// Tells whether the prologue has anything to record, be it mirror copies or snapshots of the write
// merging.
int vk_mem_mirror_pending() { return g_mirror.npend > 0 || vk_mem_snap_pending(); }

void vk_mem_mirror_prologue(VkCommandBuffer cb) {
    const int snaps = vk_mem_snap_pending();
    if (!g_mirror.npend && !snaps) return;
    // Earlier GPU writes must be finished and visible before the copies read the pools and
    // overwrite mirrors that earlier work may still use.
    rec_memory_barrier(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT,
                       VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT | VK_ACCESS_2_TRANSFER_WRITE_BIT);
    copy_ranges(cb, g_mirror.pend, g_mirror.npend, 1, &g_mirror.mrep.upload_bytes, &g_mirror.mrep.upload_copies, 0);
    // The snapshots of the write merging see the mirrors brought up to date.
    if (snaps) vk_mem_snap_prologue(cb, g_mirror.npend > 0);
    // Makes the copied bytes visible to the commands of the submission, which read the mirrors and
    // may write them.
    rec_memory_barrier(cb, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                       VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
    g_mirror.npend = 0;
    g_mirror.mrep.prologues++;
    fold_stats();
}

// Copies ranges between pools and mirrors, up to the mirror or back by to_mirror, with one copy
// command per pool. It sorts the caller's array in place, adds to *bytes and *copies, and returns
// the number of commands.
int copy_ranges(VkCommandBuffer cb, MRange* ranges, int n, int to_mirror, uint64_t* bytes, uint64_t* copies,
                uint64_t fence) {
    if (n <= 0) return 0;
    qsort(ranges, (size_t)n, sizeof(MRange), range_cmp);
    int commands = 0;
    for (int i = 0; i < n;) {
        PoolRec* r = ranges[i].r;
        const uint64_t span = r->import_hi - r->import_lo;
        int nreg = 0;
        for (; i < n && ranges[i].r == r; i++) {
            uint64_t lo = ranges[i].off, hi = lo + ranges[i].size;
            // A range that wraps or runs past the pool is cut at its end.
            if (hi < lo || hi > span) hi = span;
            if (lo >= hi) continue;
            if (nreg) {
                VkBufferCopy& last = g_mirror.mregions[nreg - 1];
                // Sorted offsets mean that only the last region can overlap or touch. Ranges of
                // 4096 bytes at 0, 4096 and 12288 become two regions: 8192 bytes at 0 and 4096 at
                // 12288.
                if (lo <= last.srcOffset + last.size) {
                    if (hi > last.srcOffset + last.size) last.size = hi - last.srcOffset;
                    continue;
                }
            }
            vk_mem_grow(&g_mirror.mregions, &g_mirror.cregions, nreg + 1);
            g_mirror.mregions[nreg++] = VkBufferCopy{lo, lo, hi - lo};
        }
        if (!nreg || !r->mbuf) continue;
        if (!to_mirror) {
            // On the way back, wb_sparse_copy sees the regions first and may lower nreg; the plain
            // copy takes what is left.
            commands += wb_sparse_copy(cb, r, g_mirror.mregions, &nreg, n, bytes, copies);
            if (!nreg) continue;
        }
        rc_vkCmdCopyBuffer(cb, to_mirror ? r->buf : r->mbuf, to_mirror ? r->mbuf : r->buf, (uint32_t)nreg,
                           g_mirror.mregions);
        commands++;
        for (int k = 0; k < nreg; k++) *bytes += g_mirror.mregions[k].size;
        *copies += (uint64_t)nreg;
    }
    if (!to_mirror) wb_sparse_finish(fence);
    return commands;
}

// Extends the newest entry when the new range starts exactly where it ends, so a walk over
// consecutive pages yields one entry: 4096 bytes at 0 and at 4096 become 8192 at 0. Anything else
// is appended and left to copy_ranges.
void range_add(MRange** a, int* n, int* cap, PoolRec* r, uint64_t off, uint64_t size) {
    if (*n) {
        MRange& last = (*a)[*n - 1];
        if (last.r == r && last.off + last.size == off) {
            last.size += size;
            return;
        }
    }
    vk_mem_grow(a, cap, *n + 1);
    (*a)[(*n)++] = MRange{r, off, size};
}

// Groups entries by pool, then orders them by offset; copy_ranges needs both. The order among
// pools is by address and has no meaning.
int range_cmp(const void* x, const void* y) {
    const MRange* a = (const MRange*)x;
    const MRange* b = (const MRange*)y;
    if (a->r != b->r) return (uintptr_t)a->r < (uintptr_t)b->r ? -1 : 1;
    return a->off < b->off ? -1 : a->off > b->off ? 1 : 0;
}

// ---- the pool module's hooks and the counters ----

void mirror_forget(PoolRec* r) {
    for (int i = 0; i < g_mirror.nm; i++)
        if (g_mirror.mlist[i] == r) {
            memmove(g_mirror.mlist + i, g_mirror.mlist + i + 1, (size_t)(g_mirror.nm - i - 1) * sizeof(PoolRec*));
            g_mirror.nm--;
            rt_add_relaxed(&g_mirror.m_live_n, -1);
            rt_add_relaxed(&g_mirror.m_live_bytes, -(int64_t)(r->import_hi - r->import_lo));
            break;
        }
    __atomic_add_fetch(&g_mirror.mirror_gen, 1, __ATOMIC_RELEASE);
    vk_res_gen_bump();
}

uint64_t vk_mem_mirror_gen() { return rt_load_acquire(&g_mirror.mirror_gen); }

void vk_mem_bookkeeping_oom() { rt_fatal("vk: out of memory (upload bookkeeping)"); }

uint32_t vk_mem_mirror_sub() { return g_mirror.msub; }
MirrorAcc* vk_mem_mirror_rep() { return &g_mirror.mrep; }
void vk_mem_mirror_fold() { fold_stats(); }
int vk_mem_mirror_verify() { return g_mirror.verify; }

// The array is the live one, so it may be used only while the pool lock is held: a new mirror can
// move it.
PoolRec* const* vk_mem_mirror_list_locked(int* n) {
    *n = g_mirror.nm;
    return g_mirror.mlist;
}

void vk_mem_mirror_counts(VkMirrorCounts* out) {
    out->live_n = rt_load_acquire(&g_mirror.m_live_n);
    out->live_bytes = rt_load_acquire(&g_mirror.m_live_bytes);
    for (int i = 0; i < MR_N; i++) {
        out->refused_n[i] = rt_load_acquire(&g_mirror.m_refused_n[i]);
        out->refused_bytes[i] = rt_load_acquire(&g_mirror.m_refused_bytes[i]);
    }
    out->flush_calls = rt_load_acquire(&g_mirror.m_flush_calls);
    out->flush_bytes = rt_load_acquire(&g_mirror.m_flush_bytes);
}

// Each counter is read and zeroed in one step, so no flush is lost, but the two are taken
// separately and a flush between them may be split across two reports.
void vk_mem_mirror_flush_take(int64_t* calls, int64_t* bytes) {
    *calls = __atomic_exchange_n(&g_mirror.m_flush_calls, 0, __ATOMIC_RELAXED);
    *bytes = __atomic_exchange_n(&g_mirror.m_flush_bytes, 0, __ATOMIC_RELAXED);
}

// Gives the folded totals; counts still in mrep appear after the next vk_mem_mirror_fold,
// submission start or prologue.
void vk_mem_mirror_stats(MirrorAcc* out, int reset) {
    plat_mutex_lock(&g_mirror.stat_lock);
    *out = g_mirror.macc;
    if (reset) memset(&g_mirror.macc, 0, sizeof g_mirror.macc);
    plat_mutex_unlock(&g_mirror.stat_lock);
}

// Returns how many ranges are kept, which can exceed max; at most max are written to out.
int vk_mem_mirror_flushes(const PoolRec* r, FlushRange* out, int max) {
    plat_mutex_lock(&g_mirror.flush_lock);
    const int n = r->fl_n;
    for (int i = 0; i < n && i < max; i++) out[i] = r->fl[i];
    plat_mutex_unlock(&g_mirror.flush_lock);
    return n;
}

// Reads the queue without a lock, so no sync may be adding to it. The answer is the full count,
// even above max.
int vk_mem_mirror_pend(MRange* out, int max) {
    for (int i = 0; i < g_mirror.npend && i < max; i++) out[i] = g_mirror.pend[i];
    return g_mirror.npend;
}

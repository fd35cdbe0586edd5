// Device-local mirrors of imported pools: in mirror mode an imported pool that the replay binds as
// a buffer gets a device-local copy, brought up to date before each submission from the pages
// write tracking reports as written and the ranges the game flushed. The memory mode is chosen at
// device bring-up (vk_mem_class_log): import, mirror, or verify (mirror plus sampled comparison).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "gpu/device/vk.h"

struct pool_t;

struct PoolRec;
struct FlushRange;

// Memory modes.
enum : int { MEM_IMPORT = 0, MEM_MIRROR = 1, MEM_VERIFY = 2 };
// Refusal reasons (indexes of the refusal counters).
enum : int { MR_BUDGET = 0, MR_UNTRACKED = 1, MR_OVERLAP = 2, MR_ALLOC = 3, MR_N = 4 };

// 1 in mirror and verify mode; set at device bring-up, read by the replay without a lock.
extern int vk_mirror_on;

// A byte range of a pool's buffers (imported buffer and mirror share offsets).
struct MRange {
    PoolRec* r;
    uint64_t off, size;
};

// Per-submission statistics of the mirrors, added into the accumulated copy once a submission's
// prologue is recorded (or the next submission begins).
struct MirrorAcc {
    uint64_t subs, syncs, upload_bytes, upload_copies, first_n, first_bytes, wb_bytes, wb_copies, wb_ranges,
        presnap_queries, sync_queries, presnap_t, sync_t, prologues, presnap_bytes, snap_bytes, merge_bytes,
        merge_dispatches, snap_allocs, page_bytes, flush_n, flush_bytes, flush_calls, flush_sum;
};

// Steps of the bring-up's memory log after the class: the mode from KEZ_MEMORY (discrete: the
// class is "discrete"), KEZ_MIRROR_GAP, KEZ_FLUSH_SPAN, KEZ_FREEZE_IDLE, KEZ_COMMIT_HEADROOM_MIB,
// KEZ_SPARSE_MIRROR_COPY (vendor: the device's vendor id), and their lines.
void vk_mem_mirror_settings(int discrete, uint32_t vendor);
// The current mode (MEM_*).
int vk_mem_mode();

// For a span with a pool, in mirror mode: decides at the pool's first use, brings the mirror up
// to date once per submission, and on a mirrored pool puts the mirror in the span's buffer (the
// offset stays). A pool the GPU wrote earlier in the same submission (a copy or fill into its
// imported buffer) is not decided then: the prologue would fill its mirror before that write.
void vk_mem_use(VkMemSpan* sp);
// As vk_mem_use for pools already mirrored; decides only a pool whose decision a draw put off.
void vk_mem_pick(VkMemSpan* sp);
// Switches decisions and syncs to mirror_lock: called before parallel recording threads start.
void vk_mem_threads();
// The game flushed [off, off + size) of the pool (the Vulkan back end's pool_flushed): on a
// mirrored pool the range joins its flush ranges; nothing otherwise.
void vk_mem_pool_flushed(pool_t* p, uint64_t off, uint64_t size);

// 1 when copies into mirrors or snapshot copies wait for the next prologue.
int vk_mem_mirror_pending();
// Records the prologue (barriers, the pending copies into mirrors, then the snapshot copies of
// the write merging) into cb.
void vk_mem_mirror_prologue(VkCommandBuffer cb);

// Records copies of the ranges between imported buffers and mirrors (into the mirrors when
// to_mirror, else back), touching and overlapping ranges of a pool merged into the regions of one
// copy command; adds the bytes and regions to the counters; returns the commands recorded.
// Sorts ranges in place. Back into the imported buffers, many small regions of a pool may go
// through one compute dispatch instead (the sparse copy), whose batch completes at fence.
int copy_ranges(VkCommandBuffer cb, MRange* ranges, int n, int to_mirror, uint64_t* bytes, uint64_t* copies,
                uint64_t fence);
// Appends a range, or extends the last one when it is the same pool and ends exactly at off.
void range_add(MRange** a, int* n, int* cap, PoolRec* r, uint64_t off, uint64_t size);
// qsort order of MRange: pool record address, then offset.
int range_cmp(const void* x, const void* y);

// ---- the memory module's own use ----

// The pool module removes a mirrored record (pool_lock held exclusively): off the mirror list,
// live counters down, mirror generation up. Its buffer goes with the record in pool_retire.
void mirror_forget(PoolRec* r);
// Moves on every mirror decision, removal and submission begun; part of vk_mem_gen.
uint64_t vk_mem_mirror_gen();
// For the write-back (recording thread): the mirror submission counter, this submission's
// statistics, folding them into the accumulated ones, verify mode, and the mirror list (pool_lock
// held) with its length.
uint32_t vk_mem_mirror_sub();
MirrorAcc* vk_mem_mirror_rep();
void vk_mem_mirror_fold();
int vk_mem_mirror_verify();
PoolRec* const* vk_mem_mirror_list_locked(int* n);
// Grows a bookkeeping list to hold need entries (16 first, doubled); failure is fatal.
[[noreturn]] void vk_mem_bookkeeping_oom();
template <class T> void vk_mem_grow(T** a, int* cap, int need) {
    if (need <= *cap) return;
    int c = *cap ? *cap : 16;
    while (c < need) c *= 2;
    T* n = (T*)realloc((void*)*a, (size_t)c * sizeof(T));
    if (!n) vk_mem_bookkeeping_oom();
    *a = n;
    *cap = c;
}
// A pool's NVN flag names joined with "|", at most 160 characters; "none" without a bit.
void vk_mem_flag_names(uint32_t f, char* out, size_t cap);

// Counters since the process began.
struct VkMirrorCounts {
    int64_t live_n, live_bytes;
    int64_t refused_n[MR_N], refused_bytes[MR_N];
    int64_t flush_calls, flush_bytes;
};
void vk_mem_mirror_counts(VkMirrorCounts* out);
// Takes the flush counters (calls and bytes of the game's flushes into mirrored pools) and zeroes
// them.
void vk_mem_mirror_flush_take(int64_t* calls, int64_t* bytes);
// The accumulated statistics; reset when asked.
void vk_mem_mirror_stats(MirrorAcc* out, int reset);
// Copies of a pool's kept flush ranges (at most max) and of the pending copies; their counts.
int vk_mem_mirror_flushes(const PoolRec* r, FlushRange* out, int max);
int vk_mem_mirror_pend(MRange* out, int max);

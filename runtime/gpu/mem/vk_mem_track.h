// Guest write tracking: a write generation for every 4 KiB page below 512 GiB, stamped by the
// host's own writes, by the runtime core's write watch and by per-epoch snapshots, so that the
// texture cache, the mirrors and the shadow copies can ask whether a guest range changed since
// they last looked. Idle 2 MiB regions are frozen (write-protected by the runtime core): a region
// still frozen cannot have been written and needs no write-watch query.
//
// Answers: 1 written since the caller's generation, 0 not written, -1 untracked (outside the
// write-watched memory). Generations are 64-bit and only grow; 0 means never stamped.
#pragma once

#include <cstdint>

#include "gpu/device/vk.h"

// The runtime core's write-watch and freezing calls. By default mem_written_pages,
// mem_written_peek, mem_freeze, mem_thaw and mem_frozen; tests script them.
struct VkMemWatchCalls {
    uint64_t (*written_pages)(uint64_t addr, uint64_t size, uint64_t* pages, uint64_t max);
    uint64_t (*written_peek)(uint64_t addr, uint64_t size, uint64_t* pages, uint64_t max);
    int (*freeze)(uint64_t addr);
    void (*thaw)(uint64_t addr, uint64_t size);
    int (*frozen)(uint64_t addr);
};
// Replaces the calls; null goes back to the runtime core's. The record must outlive its use.
void vk_mem_watch_calls_set(const VkMemWatchCalls* calls);

// KEZ_FREEZE_IDLE (decimal, default 60, below 1 gives 0): epochs without a write before a region
// may be frozen; 0 switches freezing off. Read at device bring-up.
void vk_mem_track_settings();
int vk_mem_freeze_idle();

// The host wrote guest memory: stamps every page of the range with a new generation. Nothing for
// size 0 or a range starting in the GPU-only window.
void vk_guest_written(uint64_t addr, uint64_t size);
// Collects pending write-watch marks for the range and answers whether a page is newer than
// since; *now receives the generation to pass as since next time.
int vk_mem_changed(uint64_t addr, uint64_t size, uint64_t since, uint64_t* now);
// The same question answered from a snapshot of the range's regions taken once per epoch (epoch
// 0 asks vk_mem_changed). *now receives the newest generation handed out.
int vk_mem_changed_snap(uint64_t addr, uint64_t size, uint64_t since, uint32_t epoch, uint64_t* now);
// Returns and resets the snapshot questions, the snapshot query runs and the untracked answers.
void vk_mem_snap_stats(uint64_t* checks, uint64_t* calls, uint64_t* untracked);

// A recorded GPU command will write size bytes at the span: for an imported pool without a
// shadow, its regions are kept from freezing until that submission completes, and thawed when
// frozen (a write that bypasses the CPU would not be seen by the protection); a write into a
// mirror is written back (vk_mem_writeback.h), shader writes merged where they can be.
void vk_mem_gpu_wrote(const VkMemSpan* sp, uint64_t size);
void vk_mem_gpu_wrote_shader(const VkMemSpan* sp, uint64_t size);

// One submission epoch begins: advances the write-watch epoch and, with freezing on, tries to
// freeze up to 32 idle candidate regions.
void vk_mem_track_epoch();

// The memory module's own use. snap_regions and query_stamp run with the generation lock held
// exclusively (vk_mem_track_lock): snap_regions brings regions r0..r1 up to date for epoch and
// returns the query runs made; query_stamp queries the write watch over [lo, hi) and stamps what
// it finds with g (0 when untracked, else 1).
void vk_mem_track_lock();
void vk_mem_track_unlock();
uint64_t vk_mem_track_gen_now();
uint64_t vk_mem_track_gen_take();  // a new generation; under the lock
uint64_t snap_regions(uint64_t r0, uint64_t r1, uint32_t epoch);
int query_stamp(uint64_t lo, uint64_t hi, uint64_t g);
// With the lock held exclusively: queries every run of consecutive regions of [lo, hi) that are
// not frozen, clamped to the range, stamping what it finds with g; a frozen region cannot have
// been written unseen and costs no query. *runs receives the queries made; 0 when any run is
// untracked, else 1.
int vk_mem_track_query_span(uint64_t lo, uint64_t hi, uint64_t g, uint64_t* runs);
// Shared holds of the same lock (questions read the tables under it).
void vk_mem_track_lock_shared();
void vk_mem_track_unlock_shared();
// With the lock held: 1 when every region r0..r1 was snapshotted for epoch; 1 when any of them
// was found outside the write watch by its last snapshot.
int vk_mem_track_snapped(uint64_t r0, uint64_t r1, uint32_t epoch);
int vk_mem_track_untracked(uint64_t r0, uint64_t r1);
// With the lock held: calls fn(ctx, page) for every page of [lo, hi) whose generation is above
// since, in address order, looking only into regions stamped since then.
void vk_mem_track_pages_since(uint64_t lo, uint64_t hi, uint64_t since, void (*fn)(void*, uint64_t), void* ctx);
// With the lock held exclusively: a new write-watch epoch; with freezing on, a freeze pass.
void vk_mem_track_epoch_locked();
void vk_mem_track_freeze_locked();
// The bytes the write watch was asked about so far (read under the lock).
uint64_t vk_mem_track_ww_bytes();
// With the lock held (shared will do): the write generation of the page holding addr.
uint64_t vk_mem_track_page_gen(uint64_t addr);
// 1 when the write watch holds marks for a page of [addr, addr + size) that no query collected yet
// (the marks stay).
int vk_mem_track_peek(uint64_t addr, uint64_t size);
// Moves the generation counter forward to at least g (generations only grow): lets a test start
// past 2^32.
void vk_mem_track_gen_advance(uint64_t g);

// Write-watch counters (queries, bytes queried, nanoseconds, queries that found pages, their
// nanoseconds, pages found) and the freezing counters; taken, and reset when asked, by the census.
struct VkMemTrackStats {
    uint64_t ww_calls, ww_bytes, ww_ticks, ww_dirty_calls, ww_dirty_ticks, ww_pages;
    int64_t n_thaw_gpu;
    uint64_t n_frz_gpu, n_frz_refused;
};
void vk_mem_track_stats(VkMemTrackStats* out, int reset);

// Shadow storage for CPU-visible pools: where host memory cannot be imported (or importing is not
// wanted), a CPU-visible pool gets a host-visible buffer of its own holding a copy of its guest
// span. The copy is refreshed before each submission from the pages written since, for the pools
// used since the last refresh, and what the GPU writes into it goes back into guest memory when
// the writing submission completes.
#pragma once

#include <cstdint>

#include "gpu/device/vk.h"

struct PoolRec;

// KEZ_SHADOW, read at device bring-up: unset gives on exactly under Wine; a value starting with
// "0" is off unless it is longer than one character; anything else on. Logs when it ends up on.
void vk_mem_shadow_settings();
// 1 while CPU-visible pools get shadows rather than imports. No lock.
int vk_mem_shadow_on();
// Shadow storage on for this and every later pool (the device imports no host memory); logged
// once when it was off.
void vk_mem_shadow_force_on();

// Gives a CPU-visible pool its shadow: the span from mem aligned down to 4 KiB to its end aligned
// up, copied whole from guest memory. false (logged) when the allocation fails; the pool then has
// no buffer.
bool vk_mem_shadow_create(VkCtx* c, PoolRec* r);
// A resolution landed in a shadowed pool: it is refreshed by the next sync.
void shadow_touch(PoolRec* r);
// The pool left the index: off the sync list and out of the live counters.
void vk_mem_shadow_forget(PoolRec* r);

// Refreshes every pool used since the last sync from the guest pages written since, leaving out
// the ranges of pending GPU writes, and empties the list. Nothing while shadow storage is off.
// Called first in every submission's prologue.
void vk_mem_shadow_sync();
// A recorded command will write the guest range [addr, addr + size): a sync does not copy over
// it until vk_mem_shadow_written removes it.
void vk_mem_gpu_pending(uint64_t addr, uint64_t size);
// As vk_mem_gpu_pending for a command that also reads the range (a shader's storage binding):
// the range's guest bytes are copied into its shadow first.
void vk_mem_gpu_pending_read(uint64_t addr, uint64_t size);
// That GPU write completed: with the range inside a shadow, its bytes are copied from the shadow
// into guest memory; the pending entry equal to the range, if any, is removed. (vk_gpu_written
// calls it, then stamps the pages.)
void vk_mem_shadow_written(uint64_t addr, uint64_t size);

// Counters: live shadows and their bytes, and since the last reset pools synced, write-watch
// queries, pools synced whole because untracked, bytes copied in, bytes written back, nanoseconds
// in the sync; pending GPU ranges now.
struct VkMemShadowStats {
    int64_t live_n, live_bytes;
    uint64_t syncs, queries, untracked, copied, wb_bytes, ticks;
    int pending;
};
void vk_mem_shadow_stats(VkMemShadowStats* out, int reset);

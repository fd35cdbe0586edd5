// Mirror write-back: what the GPU writes into a device-local mirror reaches guest memory by the
// end of the submission that writes it. Announced writes are collected while a submission is
// recorded; vk_mem_mirror_end appends to its command buffer plain copies back into the imported
// buffers, a merge for small shader-written ranges (only the 32-bit words that differ from a
// snapshot taken in the prologue are written back, so the CPU's own writes meanwhile survive),
// optionally one compute dispatch a pool for very many small ranges, and in verify mode copies of
// sampled mirror pages compared with guest memory once the submission completes.
#pragma once

#include <cstdint>

#include "gpu/device/vk.h"

struct PoolRec;

// The mirror half of vk_mem_gpu_wrote (shader 0) and vk_mem_gpu_wrote_shader (shader 1): a
// command being recorded writes size bytes at a span whose buffer is a mirror (vk_mem_use or
// vk_mem_pick switched it). Shader writes of whole words up to 4 MiB are merged when merging is
// on; everything else is copied back whole.
void vk_mem_mirror_wrote(const VkMemSpan* sp, uint64_t size, int shader);
// Records the write-back of the submission being recorded at the end of cb; fence is its
// timeline value. Returns the commands recorded (0 outside mirror mode).
int vk_mem_mirror_end(VkCommandBuffer cb, uint64_t fence);
// Device teardown: the sparse copy's batches and pipeline go.
void vk_mem_sparse_release();

// Verify mode's counters (pages compared, pages skipped as written since, mismatches); reset
// when asked.
struct VkVerifyCounts {
    int64_t pages, skipped, mismatch;
};
void vk_mem_verify_counts(VkVerifyCounts* out, int reset);

// ---- the memory module's own use ----

// KEZ_SPARSE_MIRROR_COPY at device bring-up, in mirror and verify mode (vendor: the device's).
void vk_mem_sparse_settings(uint32_t vendor);
// 1 when snapshot copies of this submission wait for the prologue; records them into cb (after a
// barrier when the prologue copied into mirrors first).
int vk_mem_snap_pending();
void vk_mem_snap_prologue(VkCommandBuffer cb, int after_copies);
// A new mirror submission: the snapshot lists start empty.
void vk_mem_snap_reset();
// Write-back of one pool's regions by the compute copy, when it is on and pays: the regions it
// takes are removed from regions (*nreg shrinks) and counted in *bytes and *copies; nranges is
// the whole call's range count. Returns the commands recorded. wb_sparse_finish hands the call's
// batch to its completion at fence.
int wb_sparse_copy(VkCommandBuffer cb, PoolRec* r, VkBufferCopy* regions, int* nreg, int nranges, uint64_t* bytes,
                   uint64_t* copies);
void wb_sparse_finish(uint64_t fence);

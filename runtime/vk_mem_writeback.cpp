// Mirror write-back, write merging and verification.
#include "vk_mem_writeback.h"

#include "vk_mem_census.h"
#include "vk_mem_mirror.h"

// No mirror work is done here: the calls with a result answer 0 and nothing is recorded into a
// command buffer. Only vk_mem_verify_counts writes to its caller, resetting the record to its
// initial values.
void vk_mem_mirror_wrote(const VkMemSpan*, uint64_t, int) {}
int vk_mem_mirror_end(VkCommandBuffer, uint64_t) { return 0; }
void vk_mem_sparse_release() {}
void vk_mem_verify_counts(VkVerifyCounts* out, int) { *out = VkVerifyCounts{}; }
void vk_mem_sparse_settings(uint32_t) {}
int vk_mem_snap_pending() { return 0; }
void vk_mem_snap_prologue(VkCommandBuffer, int) {}
void vk_mem_snap_reset() {}
int wb_sparse_copy(VkCommandBuffer, PoolRec*, VkBufferCopy*, int*, int) { return 0; }
void wb_sparse_finish(uint64_t) {}

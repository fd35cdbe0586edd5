// Uniform snapshots: before a submission is recorded, every uniform-buffer range its records bind
// is copied from guest memory into a GPU buffer of the replay's own (an arena), so that the game
// may overwrite its constants for the next frame while the GPU still runs this one. The draw path
// binds the copy; GPU writes noted during the walk drop the regions they touch, which then bind
// live memory. With object motion vectors on, the snapshots of recent submissions are kept so that
// the previous frame's values can be looked up.
#pragma once

#include <cstdint>

#include <vulkan/vulkan.h>

// The replay of a submission: begin before its records are walked (handles are its command
// handles; null entries are skipped), end after.
void vk_usnap_begin(const uint64_t* handles, int n, uint64_t fence);
void vk_usnap_end(uint64_t fence);
// [addr, addr + n) from the current snapshot: 1 with out filled ({arena, offset, n}, the offset a
// multiple of align), 0 when the range is not snapshotted, is dropped for this thread's view, or
// would be misaligned.
int vk_usnap_find(uint64_t addr, uint64_t n, uint64_t align, VkDescriptorBufferInfo* out);
// The copy's bytes of [addr, addr + n) for CPU readers, or null.
const uint8_t* vk_usnap_bytes(uint64_t addr, uint64_t n);
// The same range in a kept snapshot of the previous DLSS evaluation, with the copy's bytes.
int vk_usnap_prev_find(uint64_t addr, uint64_t n, uint64_t align, VkDescriptorBufferInfo* out, const uint8_t** bytes);
// A GPU write into guest memory noted during the walk: drops the regions it touches and is kept
// until its submission completes, so that the next snapshots leave the range out.
void vk_usnap_drop(uint64_t addr, uint64_t n);
// Moves at every begin, end and newly dropped region: cached snapshot bindings are stale.
uint64_t vk_usnap_gen();
// The drop sequence so far (a pass begun in slices notes it).
uint64_t vk_usnap_drops();
// A slice worker's view: drops numbered upto or later stay invisible to its lookups (0: every
// drop counts); quiet lookups leave the statistics alone. Both per thread.
void vk_usnap_view(uint64_t upto);
void vk_usnap_quiet(int on);
// The current arena's bytes (its host copy when it has one), or null.
const uint8_t* vk_usnap_map();

// One region of the current snapshot (diagnostics and tests): guest [lo, hi), its offset in the
// arena and the drop number that invalidated it (0: none).
struct VkUsnapReg {
    uint64_t lo, hi, off, dropped;
};
// The current snapshot's regions in address order (null and 0 without a snapshot), and the size
// of its arena (0 without one).
const VkUsnapReg* vk_usnap_regions(int* n);
uint64_t vk_usnap_arena_size();

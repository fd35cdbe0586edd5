// The memory module: the memory class of the device and its log lines, chosen at bring-up with
// the memory mode (import, or device-local mirrors: vk_mem_mirror.h), the allocator made and the
// headroom thread started and stopped with the device (through its VK_DEVICE_CLIENT row), the
// start of each submission's recording and the completion of the GPU's writes.
#pragma once

#include "base/rows.h"
#include "gpu/device/vk.h"

// Logs the memory class (discrete or uma, and why), the heaps and the memory types of the chosen
// device, chooses the memory mode and reads the memory settings. Called once per bring-up
// attempt, after the device is chosen.
void vk_mem_class_log(const VkPhysicalDeviceProperties* p, const VkPhysicalDeviceMemoryProperties* m);
// Called before a submission is recorded: a new write-watch epoch and, with freezing on, a pass
// freezing idle regions; in mirror mode a new mirror submission, whose syncs find the regions of
// the pools used in the previous one already snapshotted.
void vk_mem_mirror_begin();
// A recorded GPU write of size bytes at the guest address has completed (a completion callback):
// in a shadowed pool its bytes are first copied from the shadow into guest memory; then its pages
// are stamped as a guest write, so copies and textures see the GPU's data.
void vk_gpu_written(uint64_t addr, uint64_t size);

// A texture census: entries and their own memory (allocation sizes), for the memory census.
struct VkTexCensus {
    uint64_t live, released;          // entries
    uint64_t own_live, own_released;  // of those, with own memory
    uint64_t bytes_live, bytes_released;
};
// What the memory module asks of the sub-layers above it: slots filled at link time by their
// modules' rows (VK_MEM_CLIENT), each slot by one row, called on the caller's thread. A slot nobody
// fills answers as if that sub-layer had nothing (no textures, no walk recording).
struct VkMemClients {
    // The texture cache (gpu/tex): its census, for the periodic video-memory line, and its
    // released-textures lines after it; the current submission epoch (the mirrors' epoch while
    // they have none of their own); a pool's range [lo, lo + size) or allocation alloc is going:
    // the entries stored there go.
    void (*tex_census)(VkTexCensus* s) = nullptr;
    void (*tex_released_log)(uint64_t frame) = nullptr;
    uint32_t (*tex_epoch)() = nullptr;
    void (*tex_range_gone)(uint64_t lo, uint64_t size, VmaAllocation alloc) = nullptr;
    // The replay (gpu/replay): the timeline value of the submission the calling thread records,
    // else 0 (GPU writes are tagged with it).
    uint64_t (*replay_recording_fence)() = nullptr;
};
#define VK_MEM_CLIENT(...) RT_ROW(kez_vk_mem_client, VkMemClients) = __VA_ARGS__
// The merged slots, made on the first call (a slot filled twice stops the process); read-only after.
const VkMemClients* vk_mem_clients();

// The memory module: the memory class of the device and its log lines, chosen at bring-up with
// the memory mode (import, or device-local mirrors: vk_mem_mirror.h), the allocator made and the
// headroom thread started and stopped with the device (through its VK_DEVICE_CLIENT row), the
// start of each submission's recording and the completion of the GPU's writes.
#pragma once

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

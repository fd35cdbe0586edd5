// The memory module: so far the memory class of the device and its log lines, chosen at bring-up,
// and the start of each submission's recording.
// Every CPU-visible pool is read where it lies (import mode) until device-local mirrors exist.
#pragma once

#include "vk.h"

// Logs the memory class (discrete or uma, and why), the heaps and the memory types of the chosen
// device, and reads the memory settings (KEZ_FREEZE_IDLE). Called once per bring-up attempt,
// after the device is chosen.
void vk_mem_class_log(const VkPhysicalDeviceProperties* p, const VkPhysicalDeviceMemoryProperties* m);
// Called before a submission is recorded: a new write-watch epoch and, with freezing on, a pass
// freezing idle regions.
void vk_mem_mirror_begin();

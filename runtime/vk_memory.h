// The memory module: so far the memory class of the device and its log lines, chosen at bring-up.
// Every CPU-visible pool is read where it lies (import mode) until device-local mirrors exist.
#pragma once

#include "vk.h"

// Logs the memory class (discrete or uma, and why), the heaps and the memory types of the chosen
// device. Called once per bring-up attempt, after the device is chosen.
void vk_mem_class_log(const VkPhysicalDeviceProperties* p, const VkPhysicalDeviceMemoryProperties* m);

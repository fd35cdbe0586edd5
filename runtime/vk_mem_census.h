// The memory module's census: how much device-local memory is in use against the budget, and the
// line on deferred destruction that the device-fault report writes. (The traffic counters and the
// periodic census lines join this file with the pools they count.)
#pragma once

#include <cstdint>

// Device-local usage and budget, summed over the device-local heaps among the first 16. With the
// memory-budget extension they are the driver's figures and *exact is 1; without it, the
// allocator's block bytes against the heap sizes and *exact is 0. KEZ_VRAM_LIMIT_MIB (read once,
// logged when set) caps the budget. Answers 1 when a budget is known; 0, with all three zero,
// before the device is up.
int vk_mem_vram(uint64_t* used, uint64_t* budget, int* exact);
// Logs the state of deferred destruction at a device fault: "vk: deferred frees at the fault: ...".
void vk_mem_fault_log();

// Quiet traffic counting for the calling thread (set while it records a parallel slice): while on,
// the thread's traffic counts are ignored, and GPU writes it announces into mirrors go to its own
// write-back list.
void vk_mem_count_quiet(int on);
int vk_mem_counting_quiet();

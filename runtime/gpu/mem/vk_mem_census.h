// The memory module's census and traffic logs: how much device-local memory is in use against the
// budget, how many bytes each kind of binding reads per frame, what write tracking, the mirrors
// and the shadows cost, and what the imported pools the game binds get written between
// submissions. Most lines need the perf trace bit (RT_TRACE_PERF); the pool census and traffic
// lines are written at frames 600 and 1800 of every run.
#pragma once

#include <cstdint>

// Device-local usage and budget, summed over the device-local heaps among the first 16. With the
// memory-budget extension they are the driver's figures and *exact is 1; without it, the
// allocator's block bytes against the heap sizes and *exact is 0. KEZ_VRAM_LIMIT_MIB (read once,
// logged when set) caps the budget. Answers 1 when a budget is known; 0, with all three zero,
// before the device is up.
int vk_mem_vram(uint64_t* used, uint64_t* budget, int* exact);
// KEZ_VRAM_LIMIT_MIB in bytes, 0 for none; read and logged once, at the device's bring-up in
// every memory mode.
uint64_t vk_mem_vram_limit();
// Logs the state of deferred destruction at a device fault: "vk: deferred frees at the fault: ...".
void vk_mem_fault_log();

// Adds bytes to the traffic counter of memory class cls (VK_MCLS_*) and use (VK_MUSE_*): called
// for every range the replay binds or copies. Ignored for a class above 5, a use above 7, or while
// the calling thread counts quietly. Any thread; the addition is atomic (relaxed).
void vk_mem_count(int cls, int use, uint64_t bytes);
// Sets the calling thread's quiet counting (set while it records a parallel slice): while on, the
// thread's traffic counts are ignored, and GPU writes it announces into mirrors go to its own
// write-back list.
void vk_mem_count_quiet(int on);
int vk_mem_counting_quiet();
// The traffic counter as it stands (bytes since it was last reported or zeroed).
uint64_t vk_mem_traffic(int cls, int use);

// An imported pool (its PoolRec) was bound in the submission being recorded; the replay calls it
// with the perf trace bit on. Any recording thread.
void vk_mem_bound_note(void* pool);
// The dirty census of one submission: with the perf trace bit on and outside mirror mode, what
// the CPU wrote in the imported pools bound so far since the previous submission. Called by the
// submission path first, under its lock.
void vk_mem_dirty_submit();
// Called once per presented frame with its number, on the presenting thread: writes the periodic
// lines on their schedule.
void vk_mem_census(uint64_t frame);
// The frame of the newest census call (0 before the first).
uint64_t vk_mem_census_frame();

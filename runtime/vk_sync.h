// Timeline submission and completion (the replay engine's), the part built so far: the timeline
// state, submissions that signal the next timeline value, fence waits, and the "vk completion"
// thread that runs completion callbacks and collects deferred destructions. A submission's
// command buffer holds what the stand-in replay walk records (buffer copies; nothing is drawn),
// and there is no watchdog thread yet.
#pragma once

#include <cstdint>

// Starts the Vulkan side once: brings the device up (stopping the process when it cannot come
// up), creates the submission command pool and the timeline state, notes the timeline's first
// value for deferred destruction and starts the "vk completion" thread. Later calls return at once.
void vk_sync_start();
// Under the submission lock: takes the next timeline value (the last issued + 1), runs the memory
// census's dirty census of the submission (vk_mem_dirty_submit), notes the value for
// deferred destruction, records the n command handles into a command buffer (vk_exec_record),
// flushes the upload batch ahead of it, refreshes the shadows of the pools it used (vk_mem_shadow_sync)
// and submits the command buffer signalling the value, behind a command buffer of the mirror
// prologue when copies into mirrors wait;
// returns the value. With no handles it still submits and signals one value.
uint64_t vk_sync_submit(const uint64_t* handles, int n);
// The timeline value of the newest submission handed to the queue. No lock.
uint64_t vk_sync_issued();
// The newest timeline value the completion thread has published as finished (its callbacks run,
// deferred objects collected). No lock.
uint64_t vk_sync_fence_done();
// 1 once the completion thread has published value; 0 on time-out or when value was never issued.
// A time-out above 2^62 - 1 ns means no limit.
int vk_sync_fence_wait(uint64_t value, uint64_t timeout_ns);
// Waits without limit for the last issued value, then flushes the uploads and waits for them.
void vk_sync_finish();
// Queues fn(arg) for the "vk completion" thread: callbacks run in queue order, each once the
// timeline reached its fence (a callback waits behind an earlier one with a higher value), one at
// a time, with no lock of this module held; they may queue further callbacks.
void vk_completion_add(uint64_t fence, void (*fn)(void*), void* arg);

// Timeline submission and completion (the replay engine's): every replay and present submission
// signals the next value of the one timeline semaphore, and that value is the game's fence. The
// module keeps the timeline's bookkeeping (issued, done, reserved), the submission command
// buffers, the order of steps of a submission (memory prologue, the replay walk, splits into
// parts), the "vk completion" thread that runs callbacks in order once the GPU passed their value,
// GPU timing of every part, and the "vk watchdog" thread that reports a stalled timeline.
#pragma once

#include <cstdint>

#include <vulkan/vulkan.h>

#include "base/rows.h"

// Starts the Vulkan side once: brings the device up (stopping the process when it cannot come
// up), creates the submission command pool and the timeline state, sets up GPU timing when it is
// wanted, and starts the "vk completion" and "vk watchdog" threads. Later calls return at once.
void vk_sync_start();
// A value handed out in advance: max(reserved, issued) + 1. Later submissions consume the
// reserved values in order, one each.
uint64_t vk_sync_reserve();
// One submission under the submission lock: takes the next value (the last issued + 1), records
// the n command handles with the replay walk (which may split it into parts), puts the memory
// prologue and the upload batch ahead of it and submits, signalling the value; returns the value.
// With no handles it still consumes and signals one value. A failed queue submission stops the
// process.
uint64_t vk_sync_submit(const uint64_t* handles, int n);
// Only inside the replay walk of vk_sync_submit: submits the part recorded so far without a
// signal and returns a fresh command buffer, already begun, for the rest of the same value.
VkCommandBuffer vk_sync_split();
// The timeline value of the newest submission handed to the queue. No lock.
uint64_t vk_sync_issued();
// The newest value the completion thread has published as finished (its callbacks run, deferred
// objects collected). No lock.
uint64_t vk_sync_fence_done();
// 1 once value is done; 0 at once for a value neither issued nor reserved, else 0 when timeout_ns
// passed first (0 answers without waiting; 2^62 or more waits without limit).
int vk_sync_fence_wait(uint64_t value, uint64_t timeout_ns);
// Waits without limit for the last issued value, then flushes the uploads and waits for them.
void vk_sync_finish();
// Queues fn(arg) for the "vk completion" thread: callbacks run in queue order, each once the
// timeline reached its fence (a callback waits behind an earlier one with a higher value), one at
// a time, with no lock of this module held; they may queue further callbacks. One queued for a
// value already done runs without further GPU progress.
void vk_completion_add(uint64_t fence, void (*fn)(void*), void* arg);

// Host counter ticks at hz ticks a second in nanoseconds, exact over the whole 64-bit range of
// either.
uint64_t vk_sync_ticks_ns(uint64_t ticks, uint64_t hz);

// Test seam: the watchdog's check period (one second in normal runs); set before vk_sync_start.
void vk_sync_watchdog_period(uint64_t ns);

// ---- pieces exposed for tests: GPU timing of one part ----
// Opens a timing pair in cb (a query reset and the start timestamp): the pair, or -1 when timing
// is off or the next pair is still in flight (counted as missed).
int vk_sync_ts_open(VkCommandBuffer cb);
// Closes it (the end timestamp; its reading is queued for fence): at most four pairs closed
// between two submissions wait for a submit time.
void vk_sync_ts_close(VkCommandBuffer cb, int pair, uint64_t fence);
// Stamps the waiting pairs with the submit time (done right before each queue submission), and
// the time a pair was stamped with (0: none).
void vk_sync_ts_stamp();
uint64_t vk_sync_ts_submit_ns(int pair);

// What the timeline asks of the sub-layers above it: slots filled at link time by their modules'
// rows (VK_SYNC_CLIENT), each slot by one row, called where a submission, its parts and their
// completion need them, on the calling thread of each step. A slot nobody fills does nothing (0: no
// prologue waits, no budget known, nothing recorded).
struct VkSyncClients {
    // The memory module (gpu/mem): a submission took its value (at start: the first value); the
    // step before it takes it (the dirty census); the upload batch flushed (wait: and waited for);
    // ahead of each part the shadows synced, 1 when mirror copies wait, which the prologue then
    // records into cb; the completion thread passed a value (deferred destruction); the
    // device-local usage against the budget, for the GPU statistics.
    void (*mem_note)(uint64_t fence) = nullptr;
    void (*mem_before)() = nullptr;
    uint64_t (*mem_flush)(int wait) = nullptr;
    int (*mem_prologue_due)() = nullptr;
    void (*mem_prologue)(VkCommandBuffer cb) = nullptr;
    void (*mem_collect)() = nullptr;
    int (*mem_vram)(uint64_t* used, uint64_t* budget, int* exact) = nullptr;
    // The texture cache (gpu/tex): the timeline started; the ASTC decode path is settled before
    // the first submission needs it.
    void (*tex_start)() = nullptr;
    // The replay (gpu/replay): the walk that records the n command handles of a submission into cb
    // for value fence (vk_sync_split may cut it into parts); the number of commands recorded.
    int (*replay_record)(VkCommandBuffer cb, const uint64_t* handles, int n, uint64_t fence) = nullptr;
};
#define VK_SYNC_CLIENT(...) RT_ROW(kez_vk_sync_client, VkSyncClients) = __VA_ARGS__

// The memory module's upload batches, staging buffers and deferred destruction.
//
// Commands recorded outside the game's submissions (pool zero-fills, texture uploads, texel reads,
// GPU decodes, substitute images) go into upload batches: one open command buffer at a time,
// submitted on the graphics queue with a fence of its own before the next submission and whenever
// a caller needs the result. Staging buffers attached to a batch are freed when it finishes.
//
// Objects a recorded command may still use are handed to deferred destruction: each is destroyed
// once the timeline has passed the newest submission value noted when it was deferred and the
// upload batch open (or last begun) then has finished.
//
// One recursive lock (the upload lock) serialises all of it; the graphics queue's lock is taken
// inside it. The texture cache's lock and the pool-level locks are taken before it, never inside.
#pragma once

#include <cstdint>

#include "gpu/device/vk.h"

// Kinds of deferred destruction.
enum : int {
    DEAD_IMAGE = 1,       // vkDestroyImage
    DEAD_IMAGE_VMA = 2,   // vmaDestroyImage: the image and its allocation
    DEAD_VIEW = 3,        // vkDestroyImageView
    DEAD_BUFFER_VMA = 4,  // vmaDestroyBuffer: the buffer and its allocation (which may be null)
    DEAD_HOST = 5,        // free
};

// Staging buffers of at most this size come from the staging pool, larger ones from the
// allocator's default pools.
inline constexpr VkDeviceSize VK_STAGING_POOLED_MAX = 0x2000000;

// The open batch's command buffer, beginning a batch when none is open, with the upload lock
// taken (held until the matching vk_upload_end). Nested calls on one thread get the same buffer.
// Stops the process before the device is up ("vk: upload before vk_init").
VkCommandBuffer vk_upload_begin();
// Releases the upload lock once.
void vk_upload_end();
// Submits the open batch, if any; with wait, waits until every batch up to it has finished; frees
// finished deferred objects. Returns the sequence number of the newest batch begun (0 before the
// first).
uint64_t vk_upload_flush(int wait);

// A mapped staging buffer of size bytes (0 is taken as 16), usable as copy source and destination.
// With alloc null it belongs to the open batch (the caller holds the upload lock with a batch
// open) and is freed when the batch finishes; otherwise *alloc receives its allocation and the
// caller owns both.
void* vk_staging(VkDeviceSize size, VkBuffer* buf, VmaAllocation* alloc);

// Deferred destruction; a null handle is ignored. An image with an allocation is destroyed with it.
void vk_defer_image(VkImage img, VmaAllocation alloc);
void vk_defer_view(VkImageView view);
void vk_defer_buffer(VkBuffer buf, VmaAllocation alloc);
void vk_defer_free(void* p);

// Notes the timeline value of a submission about to be recorded (also the timeline's first value).
void vk_mem_note_fence(uint64_t timeline_value);
// Frees what is finished: retires finished batches and destroys deferred objects whose batch and
// timeline value have both passed. The completion thread calls it after each completed value.
void vk_mem_collect();
// The same two steps with the upload lock held by the caller: collect_locked retires and destroys,
// retire only moves finished batches to the spare list and frees their staging. Neither blocks.
void collect_locked(VkCtx* c);
void retire(VkCtx* c);

// The timeline value after which an object removed now is unused by every submission issued or
// being recorded: the larger of vk_sync_issued() + 1 and the newest noted value.
uint64_t vk_mem_retire_value();

// What deferred destruction holds, for the memory census and the device-fault report. Read
// without the upload lock, so that a report after a fault never waits for it; each value is whole
// but they may be of slightly different moments.
struct VkMemDeferStats {
    int pending;              // deferred destructions not yet done
    uint64_t tl_noted;        // the newest noted timeline value
    uint64_t n_cross_defer;   // GPU objects deferred off the recording thread during a recording
    uint64_t cross_defer_tl;  // the newest value such a deferral waited for
    uint64_t next_seq;        // the newest batch begun
    uint64_t done_seq;        // the newest batch finished
};
VkMemDeferStats vk_mem_defer_stats();

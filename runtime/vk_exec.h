// Replay state and the command-record walk (the replay engine's), shared with the memory and
// texture code and the transfer ops. A stand-in until the replay engine records draws: the walk
// visits every record of a submission, resolves what the records bind and runs the records whose
// effects the game sees in its own memory (vk_exec_op_xfer); nothing is drawn.
#pragma once

#include <cstdint>

#include <vulkan/vulkan.h>

#include "nvn_ops.h"

// The replay state of the submission being recorded; render targets and pools carry over from
// one submission to the next.
struct VkExec {
    VkCommandBuffer cb;  // null outside vk_exec_record
    uint64_t fence;      // the timeline value of the submission
    int recorded;        // commands recorded into cb
    int barrier_at;      // recorded right after the last full barrier; -1: none yet
    p_set_rt rt;         // render targets as the last SET_RT set them
    const dpool_t* tex_pool;
    const dpool_t* samp_pool;
};

// Records a submission of n command handles into cb (begun by the caller) for the timeline value
// fence: walks each handle's records in order (JUMP followed, CALL at most 8 deep), resolves the
// bound buffer ranges, textures and render targets, and runs the transfer ops. A null handle, a
// broken record header or a deeper CALL stops the process. Returns the commands recorded.
int vk_exec_record(VkCommandBuffer cb, const uint64_t* handles, int n, uint64_t fence);
// Records one global memory barrier, unless nothing was recorded since the last one.
void vk_exec_barrier(VkExec* ex);

// The transfer ops (vk_xfer): buffer copies (COPY_B2B) recorded on the GPU, announced to the
// memory module and stamped as guest writes when they complete; events, counter reports and
// buffer fills carried out on the CPU as the null back end does, each stamped as a guest write.
// The texture copies and clears and the rendering switches are not replayed yet.
void vk_exec_op_xfer(VkExec* ex, uint32_t op, const void* payload);
// The null back end's CPU work for a record (events, counters, uniform updates, fills) followed
// by the stamp of what it wrote; 0 for an op it does not cover.
int vk_exec_cpu_op(uint32_t op, const void* payload);

// The timeline value of the submission the calling thread is recording (inside the walk or a pass
// slice), else 0. The memory and texture code tag GPU writes with it.
uint64_t vk_exec_recording_fence();

// Inline uploads for the texture code: a command buffer to record copies into (null when the
// caller must use its own upload path; *reopen tells inline_end what to restore), a transfer
// buffer of size bytes freed once those commands have run (null handle on failure), and the end
// of the inline commands. Until the walk has inline command buffers of its own they go into an
// upload batch, which runs before the submission being recorded.
VkCommandBuffer vk_exec_inline_begin(int* reopen);
VkBuffer vk_exec_inline_buffer(VkDeviceSize size);
void vk_exec_inline_end(int reopen);
// The texture cache is about to destroy the image: cached views of it must go. None are kept yet.
void vk_exec_image_gone(VkImage image);

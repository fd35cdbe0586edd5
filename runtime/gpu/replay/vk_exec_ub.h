// Uniform-buffer updates inside passes and attachment feedback loops, the draw module's files
// vk_exec_ub and vk_exec_fb. An update inside a pass is overlaid: its bytes go to transient
// memory, draws of the pass bind them from there (ub_bind), and the copies into the real buffers
// are recorded in one batch at the next barrier. The overlay list, the update list and the
// feedback memo belong to the recording thread's draw context (dc_cur).
#pragma once

#include <cstddef>
#include <cstdint>

#include <vulkan/vulkan.h>

#include "nvn/nvn_ops.h"
#include "gpu/device/vk.h"
#include "gpu/replay/vk_exec.h"
#include "gpu/replay/vk_exec_draw_int.h"

// The capacities of the draw context's lists.
inline constexpr uint32_t OV_MAX = sizeof(OvState::o) / sizeof(OvEntry);         // overlays, pending copies
inline constexpr uint32_t OV_FOREIGN = sizeof(OvState::f) / sizeof(Range);       // ranges other writers wrote
inline constexpr uint32_t UPD_RING = sizeof(UpdList::u) / sizeof(UpdEntry);      // updates a list remembers
inline constexpr int FM_N = (int)(sizeof(DrawCtx::FM) / sizeof(FbMemo));         // feedback memo entries

// ---- uniform updates (vk_exec_ub) ----

// OP_UPDATE_UB, from the draw op handler.
void vk_draw_ub_update(VkExec* ex, const p_update_ub* u);
// Records the pending copies of overlaid updates (the barrier calls it once the pass has ended).
void vk_exec_ub_flush(VkExec* ex);
// Another GPU writer (a transfer, a storage write) writes [addr, addr + n) in this submission.
void vk_exec_ub_foreign(VkExec* ex, uint64_t addr, uint64_t n);
// Serial of the newest overlay overlapping [addr, addr + n); 0 when none.
uint64_t ov_at(const VkExec* ex, uint64_t addr, uint64_t n);
// Uniform data as the GPU sees it at this point of the replay. Result bits: 2 from a uniform
// snapshot, 4 from guest memory (0: not backed or not readable by the host, nothing copied),
// 1 changed by an update of this submission.
int vk_exec_ub_peek(const VkExec* ex, uint64_t addr, void* out, size_t n);
// List maintenance of the calling thread's context.
void ov_sub(const VkExec* ex);
void ov_add(uint64_t lo, uint64_t hi, VkBuffer buf, VkDeviceSize off, const VkMemSpan* sp);
void ov_retire(uint64_t lo, uint64_t hi);
void ov_span();
void upd_note(const VkExec* ex, const p_update_ub* u);

// ---- attachment feedback loops (vk_exec_fb) ----

// The attachments (bits 0-7 colour, 8 depth) that fs samples and that are in the feedback-loop
// layout after the call; restarts the pass when a sampled attachment was written in it.
uint32_t feedback_prepare(VkExec* ex, const GfxShader* fs);
// The by-region barrier between attachment writes and the next draw's sampling.
void feedback_barrier(VkExec* ex);
// The attachments a draw with state s may write join fb_dirty.
void feedback_written(VkExec* ex, const VkPipeState* s);

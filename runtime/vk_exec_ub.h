// Uniform-buffer updates inside passes and attachment feedback loops, the draw module's files
// vk_exec_ub and vk_exec_fb. An update inside a pass is overlaid: its bytes go to transient
// memory, draws of the pass bind them from there (ub_bind), and the copies into the real buffers
// are recorded in one batch at the next barrier. The overlay list, the update list and the
// feedback memo belong to the recording thread's context (ub_cur).
#pragma once

#include <cstddef>
#include <cstdint>

#include <vulkan/vulkan.h>

#include "nvn_ops.h"
#include "vk.h"
#include "vk_exec.h"

inline constexpr uint32_t OV_MAX = 2048;      // overlays, and pending copies
inline constexpr uint32_t OV_FOREIGN = 4096;  // ranges other GPU writers wrote in a submission
inline constexpr uint32_t UPD_RING = 4096;    // updates an update list remembers
inline constexpr int FM_N = 8192;             // feedback memo entries

// Guest range [lo, hi) whose newest bytes are in buf at off.
struct OvEntry {
    uint64_t lo, hi, serial;
    VkBuffer buf;
    VkDeviceSize off;
};
// A copy to record at the next barrier, from transient memory into the resolved span.
struct OvCopy {
    uint64_t dst;
    VkBuffer src;
    VkDeviceSize soff;
    VkMemSpan sp;
    uint64_t size;
};
struct OvRange {
    uint64_t lo, hi;
};
struct OvState {
    int mode;  // -1 not read yet; 0 off; 1 on; 2 decided per call by rt_ab()
    uint64_t fence;
    uint64_t serial;
    uint64_t lo, hi;  // union of the overlays (UINT64_MAX, 0 when none)
    uint32_t n, np, nf;
    int f_over;
    OvEntry o[OV_MAX];  // newest last
    OvCopy p[OV_MAX];
    OvRange f[OV_FOREIGN];
    uint64_t c_update, c_overlaid, c_flush, c_bind, c_merged, c_mixed, c_inpass, c_outside, c_early;
};

// The updates of one submission, a ring indexed by n mod UPD_RING; data points into the command
// record, which lives until the submission completes.
struct UpdEntry {
    uint64_t lo, hi;
    const uint8_t* data;
};
struct UpdList {
    uint64_t fence;
    uint32_t n;  // not capped
    UpdEntry u[UPD_RING];
};

// The subresource a texture handle samples: image, levels [l0, l1), layers [a0, a1).
struct SubRange {
    VkImage image;
    uint32_t l0, l1, a0, a1;
};
struct FbMemo {
    uint64_t h, tok, gen;
    SubRange r;
};

// The groups of a recording thread's draw context kept here.
struct UbCtx {
    OvState OV;
    UpdList UPD;
    const UpdList* updv;  // the list the context reads; null: its own UPD
    FbMemo FM[FM_N];
    VkExecFrame* frame;   // where the feedback counters go
};
// The calling thread's context (the replay's own, set up on first use).
UbCtx* ub_cur();

// ---- uniform updates (vk_exec_ub) ----

// OP_UPDATE_UB, from the draw op handler.
void ub_update(VkExec* ex, const p_update_ub* u);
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

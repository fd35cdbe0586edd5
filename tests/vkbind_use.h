// A stand-in for a draw that reads what the pool tests bind, without a pipeline: the walk's bind
// handler is wrapped at link time (-Wl,--wrap of vk_exec_op_draw), and while a test sets
// draw_reads::on, each uniform or storage bind is followed by the descriptor code's own source
// for it, as a draw's descriptor build calls it: ubo_info for the uniform block at that slot and
// ssbo_info for a read-only storage buffer whose address the stage's c0 bank holds. So the
// device's offset alignment and range limits, the uniform snapshots and the overlays apply as in
// a real draw (a misaligned or snapshotted uniform range is bound from a copy and does not use
// its pool). No descriptor is written and nothing is drawn. Included by one source of each such
// test program; a real draw is in vkpool_mirror_test.
#pragma once

#include <cstdint>

#include "gpu/pipe/gfx_shader.h"
#include "nvn/nvn_ops.h"
#include "gpu/device/vk.h"
#include "gpu/replay/vk_exec.h"
#include "gpu/replay/vk_exec_desc.h"
#include "gpu/replay/vk_exec_draw_int.h"

namespace draw_reads {
inline bool on;  // set by the test that wants its binds read
}  // namespace draw_reads

extern "C" void __real__Z15vk_exec_op_drawP6VkExecjPKv(VkExec* ex, uint32_t op, const void* payload);
extern "C" void __wrap__Z15vk_exec_op_drawP6VkExecjPKv(VkExec* ex, uint32_t op, const void* payload) {
    __real__Z15vk_exec_op_drawP6VkExecjPKv(ex, op, payload);
    if (!draw_reads::on || (op != OP_BIND_UBO && op != OP_BIND_SSBO)) return;
    const p_bind_buf* b = (const p_bind_buf*)payload;
    if (op == OP_BIND_UBO) {
        ubo_info(ex, b->stage, 3 + b->index);
        return;
    }
    // The storage buffer's record in the stage's c0 bank.
    GfxShaderRes r{};
    r.cbuf_slot = 0;
    r.handle = (uint16_t)((vk_c0_ssbo_base(b->stage) + 16 * b->index) / 4);
    r.count = 1;
    ssbo_info(ex, b->stage, &r, 0);
}

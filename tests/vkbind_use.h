// The pool tests' hand-laid binds stand for draws that read what they bind: the walk's bind
// handler is wrapped at link time (-Wl,--wrap of vk_exec_op_draw), and after it every uniform or
// storage range bound is bound from its pool by the descriptor code (bind_range, read-only, any
// alignment), as a draw's descriptor build does: the pool is used (mirrored, synced) and the
// traffic counted. Included by one source of each such test program.
#pragma once

#include <cstdint>

#include "nvn_ops.h"
#include "vk.h"
#include "vk_exec.h"
#include "vk_exec_desc.h"

extern "C" void __real__Z15vk_exec_op_drawP6VkExecjPKv(VkExec* ex, uint32_t op, const void* payload);
extern "C" void __wrap__Z15vk_exec_op_drawP6VkExecjPKv(VkExec* ex, uint32_t op, const void* payload) {
    __real__Z15vk_exec_op_drawP6VkExecjPKv(ex, op, payload);
    if (op != OP_BIND_UBO && op != OP_BIND_SSBO) return;
    const p_bind_buf* b = (const p_bind_buf*)payload;
    VkDescriptorBufferInfo out;
    bind_range(ex, b->addr, b->size, 1, ~0ull, op == OP_BIND_UBO ? VK_MUSE_UBO : VK_MUSE_SSBO, 0, &out);
}

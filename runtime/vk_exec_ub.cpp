// Uniform updates inside passes and attachment feedback loops of the draw code. A stand-in until
// updates are overlaid: an update runs on the CPU as the null back end runs it, and no feedback
// loop is detected (no draw samples an attachment of its pass in the feedback-loop layout).
#include "vk_exec_draw_int.h"

void ub_update(VkExec*, const p_update_ub* u) { vk_exec_cpu_op(OP_UPDATE_UB, u); }

uint32_t feedback_prepare(VkExec*, const GfxShader*) { return 0; }

void feedback_barrier(VkExec* ex) { ex->fb_dirty = 0; }

void feedback_written(VkExec*, const VkPipeState*) {}

void vk_exec_ub_perf() {}

// Occlusion queries of the replay (the transfer module's): the game's samples-passed counter is
// measured with one Vulkan occlusion query per pass instance while counting is on (from a reset
// of the counter to its report). The draw path and the pass code call these hooks; the counter
// ops themselves go through vk_exec_op_xfer.
#pragma once

#include <cstdint>

#include <vulkan/vulkan.h>

struct VkExec;

// Right before each draw the draw path records: opens a query when counting and none is open.
void vk_exec_oq_draw(VkExec* ex);
// For each draw the draw path skips for any reason but disabled rendering: while counting, the
// segment's report is at least 1.
void vk_exec_oq_dropped();
// vk_exec_pass_end, right before the end of rendering: ends the query opened inside the pass.
void vk_exec_oq_pass_end(VkExec* ex);
// vk_exec_pass_end right after the end of rendering, and the walk when a sliced pass could not
// begin: ends the query begun outside a sliced pass.
void vk_exec_oq_pass_ended(VkExec* ex);
// Before slicing a pass: 0 when counting and queries cannot be inherited, else 1.
int vk_exec_oq_sliceable();
// 1 while an occlusion query counts the draws (the replay thread's).
int vk_exec_oq_counting();
// After ending the current pass and before beginning a sliced one: 0 not counting (slice freely);
// -1 counting without query inheritance (do not slice); 1 slice, the secondary command buffers
// inheriting the occlusion query with *flags when *open is 1.
int vk_exec_oq_begin_outside(VkExec* ex, VkQueryControlFlags* flags, int* open);
// Occlusion queries begun so far (diagnostics and tests).
uint32_t vk_exec_oq_begun();

// Pipelines and shaders: the start-up prewarm that the boot runs before the first guest
// instruction. The pipeline cache is not part of this build yet: the prewarm brings the GPU device
// up, unless the null back end is configured.
#pragma once

#include <cstdint>

#include <vulkan/vulkan.h>

#include "vk.h"

// Decides from the settings and the GPU whether pipelines are built on worker threads, and turns
// that on when so; called once by the boot before it starts the prewarm.
void vk_pipeline_async_enable();
// Brings up the GPU device and builds the pipelines recorded by earlier runs; the body of the
// boot's "prewarm" thread.
void vk_pipeline_prewarm();

// The number of the latest queue submission (0 before the first).
uint64_t nvn_submit_count();

// ---- graphics and compute pipelines ----

// NVN draw primitive to Vulkan topology; values above 14 give TRIANGLE_LIST.
VkPrimitiveTopology vk_pipeline_topology(uint32_t prim);

struct GfxShader;
struct VkPipeState;
struct VkPipeInfo;

// The pipeline of a draw's state: found in the table or built at once on this thread. *info (may
// be null) receives the entry whenever one exists; null with *info set means the pipeline failed
// and is never built again; null with *info clear means no vertex shader, no device or no memory.
// *pending (may be null) stays 0: nothing is ever left building. wait_ms is not used here.
VkPipeline vk_pipeline_graphics_async(const VkPipeState* s, VkPipeInfo* info, int* pending, uint32_t wait_ms);
// The pipeline of a compute shader, built on first use under the module lock; *info as above.
VkPipeline vk_pipeline_compute(const GfxShader* cs, VkPipeInfo* info);
// A copy of the statistics.
void vk_pipeline_stats(VkPipeStats* out);

// ---- dynamic state ----

// Records every dynamic state of s into cb; returns the vertex bindings the pipeline reads (bit i
// for stream i, bit 16 for the zero binding; all 17 without a vertex shader or device).
uint32_t vk_pipeline_set_dynamic(VkCommandBuffer cb, const VkPipeState* s);
// Records only what differs from what this thread last recorded; valid 0 (the start of a command
// buffer or slice) records everything. *cmds (may be null) gets the number of commands recorded.
uint32_t vk_pipeline_set_dynamic_delta(VkCommandBuffer cb, const VkPipeState* s, int valid, int* cmds);
// The device's descriptor-writing functions once the module is up (the template ones only while
// update templates are in use), else null.
PFN_vkCmdPushDescriptorSetKHR vk_pipeline_push_fn();
PFN_vkCmdPushDescriptorSetWithTemplateKHR vk_pipeline_push_tpl_fn();
PFN_vkUpdateDescriptorSetWithTemplate vk_pipeline_update_tpl_fn();
// The write mask of colour target i as the pipeline applies it.
VkColorComponentFlags vk_pipeline_target_wmask(const VkPipeState* s, int i);

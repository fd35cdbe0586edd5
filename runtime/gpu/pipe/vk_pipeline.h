// Pipelines and shaders: the pipeline state and its keys, the pipeline module's start-up with the
// pipeline files it keeps beside the executable, and the start-up prewarm that the boot runs before
// the first guest instruction.
#pragma once

#include <cstdint>

#include "gpu/pipe/gfx_shader.h"
#include "gpu/device/vk.h"

// Decides from the settings and the GPU whether pipelines are built on worker threads, and turns
// that on when so; called once by the boot before it starts the prewarm.
void vk_pipeline_async_enable();
// 1 while pipelines are built on worker threads, else 0.
int vk_pipeline_async_on();
// Brings up the GPU device and builds the pipelines recorded by earlier runs; the body of the
// boot's "prewarm" thread.
void vk_pipeline_prewarm();

// Writes new pipeline keys and the pipeline cache file; any thread, any number of times; nothing
// before the module is up.
void vk_pipeline_save();
// Per presented frame: the first call once the module is up starts the "pipe autosave" thread.
void vk_pipeline_autosave();
// Starts the module if needed; 1 when pipelines take their vertex input as dynamic state.
int vk_pipeline_vertex_input_dynamic();

// ---- the pipeline state ----

// Resets s to NVN's defaults (triangles, one sample, no blending, all channels written, depth
// write on with LESS, stencil ops KEEP).
void vk_pipe_state_defaults(VkPipeState* s);
// What the state says its vertex shader (attribute types) and fragment shader (output types)
// will meet; either output may be null. Only those fields are written.
void vk_pipeline_answers(const VkPipeState* s, GfxShaderAnswers* vs, GfxShaderAnswers* fs);
// NVN draw primitive to Vulkan topology; above 14 TRIANGLE_LIST.
VkPrimitiveTopology vk_pipeline_topology(int prim);
// NVN texture target to the shader's texture-type code; above 10 the 2D code.
int vk_pipeline_tex_type(int target);
// The Vulkan format a vertex attribute of that NVN vertex format is read in, 0 when unusable;
// *type (may be null) gets its GFX_TYPE_*.
VkFormat vk_vertex_format(int nvn_format, uint8_t* type);

// The NVN vertex format table: 155 rows by NVN code, 0 where no format.
struct VtxFmt {
    VkFormat vk = VK_FORMAT_UNDEFINED;
    uint8_t type = 0;  // GFX_TYPE_*
};
extern const VtxFmt vtx_formats[155];

// Vertex-format features in place of the device's (tests fake a GPU without some formats):
// returns 1 with the buffer and optimal-tiling features of f. Null goes back to the device. The
// cache of features is emptied either way.
typedef int (*VkPipeFormatQuery)(VkFormat f, VkFormatFeatureFlags* buffer, VkFormatFeatureFlags* optimal);
void vk_pipeline_format_query_set(VkPipeFormatQuery q);

// ---- the device rules of the start-up, as a pure function ----

// What the start-up's vendor rules look at.
struct VkPipeDevice {
    uint32_t vendor;
    uint32_t api;   // the device's API version
    int vids;       // VK_EXT_vertex_input_dynamic_state enabled
    int gpl;        // graphics pipeline libraries in use
    int amd_sc;     // AMD's driver for RDNA 2 and older
};
struct VkPipeRules {
    int dyn_vi_asked;       // dynamic vertex input wanted (if the device has it)
    const char* vi_off;     // why it was turned off while the extension is there; null when not
    int a2c_dyn;            // the dynamic form of alpha to coverage may be used
    const char* a2c_off;    // why it was turned off; null when not
    int sync;               // pipelines are built on the drawing thread
    const char* sync_why;   // why, null when builds stay asynchronous
};
// The rules for that device under the settings (null: unset): KEZ_VK_DYN_VERTEX, KEZ_VK_DYN_A2C
// and KEZ_PIPE_SYNC.
VkPipeRules vk_pipeline_rules(const VkPipeDevice* d, const char* dyn_vertex, const char* dyn_a2c,
                              const char* pipe_sync);

// The number of the latest queue submission (0 before the first).
uint64_t nvn_submit_count();

// ---- graphics and compute pipelines ----

// The pipeline of a draw's state: found in the table, built at once on this thread, or (in the
// asynchronous mode) queued for the "pipe worker" threads. *info (may be null) receives the entry
// whenever one exists and is not pending; null with *info set means the pipeline failed and is
// never built again; *pending (may be null) is set to 1 only when null comes back because the
// pipeline is still building; null with both clear means no vertex shader, no device or no
// memory. wait_ms bounds how long this call may wait for a building pipeline (0: never).
// *waited_ns (may be null) receives the time the call spent on a pipeline that was not built when
// it looked: building it, linking it or waiting for it; 0 for one found built, however long the
// call took on a loaded machine.
VkPipeline vk_pipeline_graphics_async(const VkPipeState* s, VkPipeInfo* info, int* pending, uint32_t wait_ms,
                                      uint64_t* waited_ns = nullptr);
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
// same: what the caller knows to be as it was at this thread's last call (VK_DYN_SAME_*), which is
// then neither compared nor kept again.
enum : uint32_t {
    VK_DYN_SAME_VINPUT = 1,   // the vertex shader, attributes and streams
    VK_DYN_SAME_TARGETS = 2,  // the fragment shader, the targets' formats, blend, colour and channel masks
};
uint32_t vk_pipeline_set_dynamic_delta(VkCommandBuffer cb, const VkPipeState* s, int valid, int* cmds,
                                       uint32_t same = 0);
// The same for a state that differs from this thread's last call only in the polygon word's
// dynamic fields (cull mode, front face, offset enables), the caller knowing the serial below as
// that call left it: only those values are made and compared.
uint32_t vk_pipeline_set_dynamic_poly(VkCommandBuffer cb, const VkPipeState* s, int* cmds);
// Moves whenever this thread records dynamic state: a caller's knowledge of the last call holds
// while it reads the same.
uint64_t vk_pipeline_dynamic_serial();
// The device's descriptor-writing functions once the module is up (the template ones only while
// update templates are in use), else null.
PFN_vkCmdPushDescriptorSetKHR vk_pipeline_push_fn();
PFN_vkCmdPushDescriptorSetWithTemplateKHR vk_pipeline_push_tpl_fn();
PFN_vkUpdateDescriptorSetWithTemplate vk_pipeline_update_tpl_fn();
// The write mask of colour target i as the pipeline applies it.
VkColorComponentFlags vk_pipeline_target_wmask(const VkPipeState* s, int i);

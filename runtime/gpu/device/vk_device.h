// Vulkan device bring-up and its diagnostics: the instance, the chosen GPU, the logical device,
// queues, allocator and timeline semaphore held in the one VkCtx (vk.h), the debug messenger's
// validation messages and address-binding events, and the NVIDIA checkpoint entry point.
#pragma once

#include <cstdint>

#include "base/rows.h"
#include "gpu/device/vk.h"

// The graphics queue's lock: recursive, process-wide, held around one queue operation (a
// submission, a present) or one device-idle wait, and the innermost lock of the program: the
// display's start lock, the presenter's lock and the upload lock come before it, nothing is taken
// under it.
void vk_queue_lock();
void vk_queue_unlock();
// Waits until device d is idle, under the queue lock.
void vk_device_idle(VkDevice d);
// Waits until the graphics queue is idle, under the queue lock (nothing without a device).
void vk_queue_idle();
// vkQueueSubmit2 on q under the queue lock; the Vulkan result.
VkResult vk_queue_submit(VkQueue q, uint32_t n, const VkSubmitInfo2* s, VkFence f);
// Waits up to timeout ns for fence f; the Vulkan result.
VkResult vk_fence_wait(VkDevice d, VkFence f, uint64_t timeout);
// Submits cb alone to the graphics queue and waits until it has run, with a fence of its own; the
// Vulkan result of the first step that failed.
VkResult vk_queue_submit_wait(VkCommandBuffer cb);
// The chosen GPU's properties of format f (all zero without a device).
void vk_format_props(VkFormat f, VkFormatProperties* out);
// The names of up to min(cap, 8) physical devices of instance, in enumeration order; their count,
// 0 when the listing fails.
int vk_gpu_names(VkInstance instance, char (*names)[256], int cap);
// What the telemetry says of GPU phys: its name, PCI bus (VK_EXT_pci_bus_info, else -1) and
// device-local memory in MiB.
void vk_gpu_describe(VkPhysicalDevice phys, char* name, size_t cap, int* pci_bus, float* local_mib);

// Start-up, before any thread: sets MESA_SHADER_CACHE_DIR to "mesa-cache" beside the executable
// unless it is set (so the driver's shader cache stays with the program). Unless that folder is
// the root of a file system of its own, larger than the cache's limit (MESA_SHADER_CACHE_MAX_SIZE,
// 1 GiB unset) and VK_MESA_CACHE_ROOM more, with VK_MESA_CACHE_ROOM free, sets
// MESA_SHADER_CACHE_DISABLE (unless set: a decision already made stays), and the device's bring-up
// logs "vk: the driver's shader cache is left off: its folder <dir> <why>, and a disk that filled
// under the cache's mapped index would end the run; the program's pipeline cache keeps the built
// pipelines" (why: "shares its file system with other files", "cannot be made (<error>)", ...).
inline constexpr int64_t VK_MESA_CACHE_ROOM = 64ll << 20;
void vk_mesa_cache_beside_exe();
// That line (without "[host] "), "" while the cache is on.
const char* vk_mesa_cache_off();

// ---- the device choice, as pure functions over device descriptions ----

// What the choice looks at of one physical device.
struct VkDevDesc {
    const char* name;
    int type;  // VkPhysicalDeviceType
    uint32_t api;
    const char* const* exts;  // the device extensions offered
    int n_exts;
    int has_gfx_family;  // a family with GRAPHICS and COMPUTE that can present
};
// The extensions every device must offer, in the order they are tested.
extern const char* const k_required_ext[3];
// The device to use of n in enumeration order, or -1, logging each device and why one was skipped
// or none qualified. index: KEZ_GPU_INDEX (-1 when unset); name: KEZ_GPU_NAME (null or "" when
// unset), matched anywhere in the device name without regard to ASCII case. An index or name that
// no usable device meets is named, and the device is chosen as without it.
int vk_pick_device(const VkDevDesc* devs, int n, int index, const char* name);
// The first required extension the device lacks, or null.
const char* vk_missing_required(const VkDevDesc* d);
// The graphics family: the first with GRAPHICS and COMPUTE whose entry of presents is non-zero;
// all ones when none.
uint32_t vk_find_gfx_family(const VkQueueFamilyProperties* f, uint32_t n, const int* presents);

// Vulkan 1.3 names it; older headers do not have it.
struct VkLocalReadFeatures {
    VkStructureType sType;
    void* pNext;
    VkBool32 dynamicRenderingLocalRead;
};

// The feature structures queried for the device and passed to its creation. f2 to clip are
// always linked; the others only with their extensions, in the order they were added.
struct FeatureChain {
    VkPhysicalDeviceFeatures2 f2;
    VkPhysicalDeviceVulkan11Features f11;
    VkPhysicalDeviceVulkan12Features f12;
    VkPhysicalDeviceVulkan13Features f13;
    VkPhysicalDeviceDepthClipControlFeaturesEXT clip;
    VkPhysicalDeviceCustomBorderColorFeaturesEXT cbc;
    VkPhysicalDeviceExtendedDynamicStateFeaturesEXT eds;
    VkPhysicalDeviceExtendedDynamicState2FeaturesEXT eds2;
    VkPhysicalDeviceExtendedDynamicState3FeaturesEXT eds3;
    VkPhysicalDeviceVertexInputDynamicStateFeaturesEXT vids;
    VkPhysicalDeviceConditionalRenderingFeaturesEXT cond;
    VkPhysicalDeviceTransformFeedbackFeaturesEXT xfb;
    VkPhysicalDeviceProvokingVertexFeaturesEXT pv;
    VkPhysicalDeviceRobustness2FeaturesEXT rob2;
    VkPhysicalDeviceFaultFeaturesEXT fault;
    VkPhysicalDeviceFragmentShaderInterlockFeaturesEXT fsi;
    VkPhysicalDeviceGraphicsPipelineLibraryFeaturesEXT gpl;
    VkPhysicalDeviceAttachmentFeedbackLoopLayoutFeaturesEXT fbl;
    VkLocalReadFeatures lr;
    VkPhysicalDeviceAddressBindingReportFeaturesEXT abr;
};
// Every structure's sType set, f2 to clip linked, the rest unlinked.
void vk_feature_chain_init(FeatureChain* c);
// The first required feature the chain lacks ("timelineSemaphore", "dynamicRendering",
// "synchronization2", "shaderStorageImageWriteWithoutFormat", "depthClipControl", "shaderInt64",
// "samplerAnisotropy", "independentBlend", "geometryShader", "textureCompressionBC"), logged with
// the device's name; null when none is missing.
const char* vk_missing_feature(const FeatureChain* c, const char* device);
// The feedback-loop handling for KEZ_FEEDBACK (null or empty when unset) where the layout way is usable
// or not: unset LAYOUT where usable, "0" OFF, "restart" or no layout way RESTART, else LAYOUT.
int vk_feedback_mode(int usable, const char* setting);

// ---- validation and device-lost diagnostics ----

// One address-binding event of the ring. Every field is read and written with atomic builtins:
// a writer stores seq 0, then the fields (release), then the event's number (release); a reader
// takes seq, the fields and seq again (acquire), and uses the event only when both are the number
// it expects.
struct AbEvent {
    uint64_t seq;  // 0 while being written, then the event's number from 1
    uint64_t base, size;
    uint64_t handle;  // the message's first object, 0 without
    uint64_t issued, done;  // submissions issued and completed when it arrived
    int32_t type;     // the first object's VkObjectType
    uint32_t unbind;  // 1 for an unbind
};
inline constexpr uint64_t AB_RING_EVENTS = 32768;

// The debug messenger's callback: counts and logs validation warnings and errors (the first 500
// of the process are logged), records address-binding events.
VKAPI_ATTR VkBool32 VKAPI_CALL debug_cb(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                        VkDebugUtilsMessageTypeFlagsEXT types,
                                        const VkDebugUtilsMessengerCallbackDataEXT* data, void* user);
// Validation errors of every device context so far: the failed ones and, while up, the live one.
long vk_validation_errors_total();
// vkCmdSetCheckpointNV, or null without NV checkpoints.
PFN_vkCmdSetCheckpointNV vk_nv_checkpoint_fn();
// A GPU checkpoint carrying id in cb when the device offers NVIDIA checkpoints; else nothing.
// end is not used.
void vk_pass_mark_cmd(VkCommandBuffer cb, uint32_t id, int end);
// A command pool on the graphics family whose buffers are reset one by one, and one primary
// command buffer from such a pool; the Vulkan result.
VkResult vk_command_pool_new(VkCommandPool* out);
VkResult vk_command_buffer_new(VkCommandPool pool, VkCommandBuffer* out);
// A push-descriptor set layout of n (at most 8) storage buffers at bindings 0 to n - 1 and a
// pipeline layout with it and push bytes of constants, all for the compute stage; false when either
// fails (what was made stays in *dsl and *layout for the caller to destroy).
bool vk_push_layout_new(VkDevice d, uint32_t n, uint32_t push, VkDescriptorSetLayout* dsl, VkPipelineLayout* layout);
// The same with descriptors of the n types at bindings 0 to n - 1, for the stages given.
bool vk_push_layout_types_new(VkDevice d, uint32_t n, const VkDescriptorType* types, VkShaderStageFlags stage,
                              uint32_t push, VkDescriptorSetLayout* dsl, VkPipelineLayout* layout);
// The same with the push constants for push_stage, the descriptors pushed or (pushed false) from a
// pool's sets.
bool vk_layout_new(VkDevice d, uint32_t n, const VkDescriptorType* types, VkShaderStageFlags stage, uint32_t push,
                   VkShaderStageFlags push_stage, bool pushed, VkDescriptorSetLayout* dsl, VkPipelineLayout* layout);
// A 2D colour view of level 0, layer 0 of img in fmt; the Vulkan result (*out null on failure).
VkResult vk_view_2d_new(VkDevice d, VkImage img, VkFormat fmt, VkImageView* out);
// An 8-bit sRGB format: sampling, blits and stores convert between its codes and linear values.
bool vk_format_srgb8(VkFormat f);
// A compute pipeline of the SPIR-V words (entry "main") on layout; the shader module is destroyed
// after. On failure *out is null.
VkResult vk_compute_pipeline_new(VkDevice d, const uint32_t* words, size_t bytes, VkPipelineLayout layout,
                                 VkPipeline* out);
// The same specialised by spec (may be null).
VkResult vk_compute_pipeline_spec_new(VkDevice d, const uint32_t* words, size_t bytes, const VkSpecializationInfo* spec,
                                      VkPipelineLayout layout, VkPipeline* out);
// A graphics pipeline on layout that draws triangle lists into one colour attachment of fmt inside
// a dynamic rendering, blending by the source's alpha over what is there: the vertex and fragment
// SPIR-V (entry "main"), the vertex input (null: none), no culling, viewport and scissor set with
// their counts when recording. The shader modules are destroyed after. On failure *out is null.
struct VkSpirv {
    const uint32_t* words;
    size_t bytes;
};
VkResult vk_blend_pipeline_new(VkDevice d, VkSpirv vs, VkSpirv fs, const VkPipelineVertexInputStateCreateInfo* vi,
                               VkFormat fmt, VkPipelineLayout layout, VkPipeline* out);
// The same without vertex input, and either without blending (the fragments replace what is there)
// or, premultiplied, adding the source to the destination times one less the source's alpha.
VkResult vk_overlay_pipeline_new(VkDevice d, VkSpirv vs, VkSpirv fs, VkFormat fmt, VkPipelineLayout layout,
                                 bool premultiplied, VkPipeline* out);
// The same without blending or vertex input, the fragment stage specialised by fs_spec (may be
// null): what it draws replaces what is there.
VkResult vk_draw_pipeline_new(VkDevice d, VkSpirv vs, VkSpirv fs, const VkSpecializationInfo* fs_spec, VkFormat fmt,
                              VkPipelineLayout layout, VkPipeline* out);
// A sampler of filter f that clamps to the edge, its one level sampled; false (*out null) on failure.
bool vk_clamp_sampler_new(VkDevice d, VkFilter f, VkSampler* out);
// A recorded barrier of level 0, layer 0 of a colour image from one layout to another.
void vk_image_barrier(VkCommandBuffer cb, VkImage img, VkImageLayout from, VkImageLayout to, VkPipelineStageFlags2 s0,
                      VkAccessFlags2 a0, VkPipelineStageFlags2 s1, VkAccessFlags2 a1);
// The device-lost report, called with the result of a failed Vulkan call (submissions, waits,
// presents): only VK_ERROR_DEVICE_LOST writes it, and only the first call of the process. It logs
// the breadcrumbs, the NVIDIA queue checkpoints, the memory module's fault line, the driver's
// VK_EXT_device_fault records and the address-binding events that match each faulting address.
// Weak, so that a test may watch the callers.
void vk_device_fault_report(VkResult r);
// The address-binding ring (null until a bring-up wanted events) and the events recorded.
const AbEvent* vk_ab_ring();
uint64_t vk_ab_head();

// ---- the report's steps over explicit state (the ring's and the report's tests) ----

// Records the message's last address-binding structure, if any, as event number *head + 1 in a
// ring of AB_RING_EVENTS slots; any thread, no lock.
void vk_ab_record(AbEvent* ring, uint64_t* head, const VkDebugUtilsMessengerCallbackDataEXT* d);
// Logs the newest events (at most 6) of the last min(*head, AB_RING_EVENTS) whose range overlaps
// the faulting address's window: [address, +1) for a precision below 2, else the precision-sized
// span holding it; or one line that none does. A slot rewritten meanwhile is skipped.
void vk_ab_report(const AbEvent* ring, const uint64_t* head, uint64_t address, uint64_t precision);

// What the device-lost report asks of the device; vk_device_fault_report fills it from the context.
struct VkFaultSource {
    int ready;             // the device context is up
    int has_device_fault;  // VK_EXT_device_fault enabled with its feature
    VkDevice device;
    VkQueue queue;  // the graphics queue, whose NV checkpoints are read
    PFN_vkGetDeviceFaultInfoEXT fault_info;      // null: no entry point
    PFN_vkGetQueueCheckpointDataNV checkpoints;  // null: no NV checkpoints
    const AbEvent* ring;                         // null: no address-binding events
    const uint64_t* head;
};
// The report's steps, in order; each skips its part on a missing entry point, a failed query or a
// failed allocation.
void vk_device_fault_steps(const VkFaultSource* s);

// The bring-up's clients above it (the memory module and the texture cache of gpu/, the window,
// HDR output, the upscaler): slots filled at link time by their modules' rows (VK_DEVICE_CLIENT),
// each slot by one row, called by vk_init where their extensions, queues, start-up and release
// belong. Without a window: no extensions and every family presentable; without an upscaler or HDR
// output: nothing added and nothing started.
struct VkDeviceClients {
    // The window's instance extensions (at most cap; <0 counts as none).
    int (*window_exts)(const char** names, int cap) = nullptr;
    // 1 when the queue family can present to the window.
    int (*window_presentable)(VkInstance instance, VkPhysicalDevice phys, uint32_t family) = nullptr;
    // The window's presenter lets go of the device (first step of tearing it down).
    void (*window_release)() = nullptr;
    // The upscaler's instance and device extensions, appended while *count stays below cap.
    void (*up_instance_exts)(const char** names, int* count, int cap) = nullptr;
    void (*up_device_exts)(const VkExtensionProperties* offered, int n_offered, const char** names, int* count,
                           int cap) = nullptr;
    // The device is up and published: the upscaler starts on it.
    void (*up_ready)() = nullptr;
    // 1 when the upscaler runs on the device (the recommended preset's first tier).
    int (*up_available)() = nullptr;
    // HDR output wanted: the swapchain colour-space and HDR metadata extensions are asked for.
    int (*hdr_wanted)() = nullptr;
    // The memory module (gpu/mem): the GPU is chosen (its memory class, mode and VRAM limit); the
    // allocator made on the new device (the Vulkan result, c->vma null on failure); the context is
    // published (the headroom thread starts); the device, idle, is about to go (what the module
    // made on it, the allocator last); the device-lost report's line on deferred destruction.
    void (*mem_chosen)(const VkCtx* c) = nullptr;
    VkResult (*mem_allocator)(VkCtx* c) = nullptr;
    void (*mem_ready)() = nullptr;
    void (*mem_release)(VkCtx* c) = nullptr;
    void (*mem_fault_log)() = nullptr;
    // The texture cache (gpu/tex): the device, idle, is about to go (the ASTC decoder's objects).
    void (*tex_release)() = nullptr;
};
#define VK_DEVICE_CLIENT(...) RT_ROW(kez_vk_device_client, VkDeviceClients) = __VA_ARGS__

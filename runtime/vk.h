// The one Vulkan device context and the device's capability switches, shared by the GPU side.
#pragma once

#include <cstdint>

#include <vulkan/vulkan.h>

#include "vk_alloc.h"

// How a pass that samples its own attachment is handled.
enum : int {
    VK_FEEDBACK_OFF = 0,
    VK_FEEDBACK_RESTART = 1,  // restart the pass with a full barrier
    VK_FEEDBACK_LAYOUT = 2,   // the feedback-loop layout with a by-region barrier
};

// The device context: zeroed before every bring-up attempt and after a failed one; once up it
// lives for the rest of the process. Every field is written before vk_ctx() hands it out and
// only read afterwards, except validation_errors (atomic increments from any thread).
struct VkCtx {
    VkInstance instance;
    VkPhysicalDevice phys;
    VkDevice device;
    VkPhysicalDeviceProperties props;  // minStorageBufferOffsetAlignment as raised by KEZ_VK_SSBO_ALIGN
    VkPhysicalDeviceMemoryProperties mem_props;
    uint32_t gfx_family;   // the first family with GRAPHICS and COMPUTE that presents
    uint32_t xfer_family;  // the first transfer-only family, else gfx_family
    VkQueue gfx_queue;
    VkQueue xfer_queue;
    int xfer_shared;  // xfer_family == gfx_family
    VmaAllocator vma;
    VkSemaphore timeline;  // of all submissions, from 0
    VkDebugUtilsMessengerEXT messenger;
    volatile int32_t validation_errors;  // since this context came up
    int validation;                      // the validation layer is on
    int has_custom_border_color;
    int has_eds;
    int has_eds2;
    int has_eds3;
    int has_vertex_input_dynamic_state;
    int has_conditional_rendering;
    int has_transform_feedback;
    int has_provoking_vertex;
    int has_device_fault;
    int has_memory_budget;
    int has_swapchain_mutable;
    int has_gs_passthrough;
    int has_viewport_array2;
    int has_multi_viewport;
    int use_multi_viewport_shadows;  // multiViewport without viewport_array2: cascades lowered
    int has_robustness2;
    int has_buffer_device_address;
    int has_fragment_shader_interlock;
    int has_buffer_marker;
    int has_nv_checkpoints;
    int has_astc_ldr;
    int has_calibrated;  // 2 VK_KHR_calibrated_timestamps, 1 the EXT one, 0 neither
    int has_hdr_metadata;
    int feedback;  // VK_FEEDBACK_*
    uint32_t min_imported_host_alignment;  // 0 without VK_EXT_external_memory_host
    int device_index;  // in the enumeration order
};

// Brings the device up once (serialised); 1 when the context is ready, 0 after a failed attempt,
// which is undone: the next call tries the whole bring-up again.
int vk_init();
// The context once it is up, else null. No lock.
VkCtx* vk_ctx();

// What the chosen device can do for shaders and pipelines; written during each bring-up attempt
// on the thread inside vk_init, read-only once the context is up.
struct VkCaps {
    int float64;          // shaders may use 64-bit floats (else "softfloat64")
    uint32_t sbuf_align;  // storage-buffer offset alignment in use, never below 16
    uint32_t sg_size;     // subgroup size pipelines are built for
    VkShaderStageFlags sg_pin_stages;  // stages pinned to sg_size, 0 for none
    int gpl;     // graphics pipeline libraries are used
    int amd;     // vendor 0x1002
    int amd_sc;  // AMD's proprietary driver whose info names its "shader compiler"
};
extern VkCaps vk_caps;

// Memory classes: where a resolved span's bytes live (also the rows of the traffic counters).
enum : int {
    VK_MCLS_NONE = 0,         // not resolved
    VK_MCLS_HOST_NOACC = 1,   // imported guest memory the CPU does not access
    VK_MCLS_HOST_UNC = 2,     // imported guest memory, CPU-uncached
    VK_MCLS_HOST_CACHED = 3,  // imported guest memory, CPU-cached
    VK_MCLS_DEVICE = 4,       // device-local memory of a physical pool (also through a virtual one)
    VK_MCLS_SCRATCH = 5,      // the callers' own scratch buffers
    VK_MCLS_N = 6,
};

// The answer to "which buffer holds [addr, addr + size)": callers keep it as a local value.
struct VkMemSpan {
    VkBuffer buffer;           // holds the first byte
    VkDeviceSize offset;       // of addr in buffer
    VkDeviceSize avail;        // bytes from addr to the end of what buffer maps contiguously
    VmaAllocation alloc;       // device-local memory behind buffer; null for imported guest memory
    VkDeviceSize alloc_offset; // of addr in alloc (equals offset); 0 without alloc
    int cls;                   // VK_MCLS_*
    void* pool;                // the imported pool's record; null for device-local memory
};

// How ASTC textures reach the GPU, decided once per device (vk_astc).
enum : int {
    VK_ASTC_CPU = 0,     // decoded on the CPU
    VK_ASTC_GPU = 1,     // decoded by a compute shader
    VK_ASTC_NATIVE = 2,  // sampled as ASTC where the device can
    VK_ASTC_CHECK = 3,   // decoded by the compute shader, every result compared with the CPU decoder
};

// One rectangle of one mip level and layer to decode from ASTC blocks.
struct VkAstcRegion {
    VkDeviceSize src;  // the region's first block in the source buffer; ceil(w / bw) blocks a row,
                       // ceil(h / bh) block rows a slice, tightly packed
    uint32_t w, h;     // texels
    uint32_t slices;   // depth slices
    uint32_t level;
    uint32_t layer;
    VkOffset3D offset;  // where the region lands in the image
};

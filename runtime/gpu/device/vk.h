// The one Vulkan device context and the device's capability switches, shared by the GPU side.
#pragma once

#include <cstdint>

#include <vulkan/vulkan.h>

#include "nvn/nvn_program.h"

// The allocator's handles (gpu/mem/vk_alloc.h declares the same).
VK_DEFINE_HANDLE(VmaAllocator)
VK_DEFINE_HANDLE(VmaAllocation)

struct GfxShader;
struct GfxShaderRes;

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
    uint32_t sg_min, sg_max;           // the device's subgroup size range (1.3 properties)
    VkShaderStageFlags sg_required;    // its requiredSubgroupSizeStages
    uint32_t max_push;                 // maxPushDescriptors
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
// Uses of a bound range: the columns of the traffic counters (vk_mem_census.h).
enum : int {
    VK_MUSE_VB = 0,         // vertex buffer
    VK_MUSE_IB = 1,         // index buffer
    VK_MUSE_UBO = 2,        // uniform buffer
    VK_MUSE_SSBO = 3,       // storage buffer
    VK_MUSE_IND = 4,        // indirect arguments
    VK_MUSE_COPY_SRC = 5,   // transfer source
    VK_MUSE_GPU_WRITE = 6,  // written by the GPU
    VK_MUSE_CPU_READ = 7,   // read back by the CPU
    VK_MUSE_N = 8,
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
    uint32_t level_w, level_h;  // the level's extent in the image; 0: where the region ends
};

// One draw's graphics pipeline state with its shaders: what a pipeline is keyed and built on. The
// pipeline-keys file stores it from byte 72 of each record (shader pointers and prim_restart
// zeroed), so the layout is fixed: see the offsets asserted below.
struct VkPipeState {
    const GfxShader* vs;   // required for a graphics pipeline
    const GfxShader* fs;
    const GfxShader* gs;
    const GfxShader* tcs;  // tcs and tes are both set or both null
    const GfxShader* tes;
    uint8_t patch_size;    // control points per patch with tcs, else 0
    int32_t color_fmt[8];  // NVN format of each colour target, 0 = none
    int32_t depth_fmt;     // NVN format of the depth/stencil target, 0 = none
    uint8_t samples;       // 0 reads as 1
    uint8_t prim;          // NVN draw primitive, 0 to 14
    uint8_t depth_minus_w;
    uint8_t depth_clamp;
    uint8_t raster_discard;
    uint8_t y_flip;        // kept and stored, not read here
    uint8_t prim_restart;
    uint8_t feedback;      // bit 0 colour target sampled, bit 1 depth target sampled
    blend_st blend[8];
    color_st color;
    chmask_st chmask;
    ms_st ms;
    poly_st poly;
    ds_st ds;
    va_st vattr[16];
    vs_st vstream[16];
};
static_assert(sizeof(VkPipeState) == 376);
// Offsets inside the state; the keys file's record adds 72 to each.
static_assert(offsetof(VkPipeState, vs) == 0 && offsetof(VkPipeState, fs) == 8 && offsetof(VkPipeState, gs) == 16 &&
              offsetof(VkPipeState, tcs) == 24 && offsetof(VkPipeState, tes) == 32);
static_assert(offsetof(VkPipeState, patch_size) == 40 && offsetof(VkPipeState, color_fmt) == 44 &&
              offsetof(VkPipeState, depth_fmt) == 76);
static_assert(offsetof(VkPipeState, samples) == 80 && offsetof(VkPipeState, prim) == 81 &&
              offsetof(VkPipeState, depth_minus_w) == 82 && offsetof(VkPipeState, depth_clamp) == 83 &&
              offsetof(VkPipeState, raster_discard) == 84 && offsetof(VkPipeState, y_flip) == 85 &&
              offsetof(VkPipeState, prim_restart) == 86 && offsetof(VkPipeState, feedback) == 87);
static_assert(offsetof(VkPipeState, blend) == 88 && offsetof(VkPipeState, color) == 152 &&
              offsetof(VkPipeState, chmask) == 156 && offsetof(VkPipeState, ms) == 160 &&
              offsetof(VkPipeState, poly) == 172 && offsetof(VkPipeState, ds) == 176 &&
              offsetof(VkPipeState, vattr) == 184 && offsetof(VkPipeState, vstream) == 248);

// One descriptor binding of a pipeline.
struct VkPipeBinding {
    uint16_t binding;  // in its set
    uint8_t stage;     // GFX_STAGE_* of the shader that declared it
    uint8_t kind;      // GFX_RES_*; 4 for the shared uniform buffer at binding 0
    VkDescriptorType type;
    uint16_t count;    // at least 1
    VkShaderStageFlags stages;
    const GfxShaderRes* res;  // null for kind 4
    uint8_t set;              // 0 or 1
};

// What a caller gets for a built pipeline; lives as long as the process.
struct VkPipeInfo {
    VkPipeline pipeline;
    VkPipelineLayout layout;
    VkDescriptorSetLayout set_layout;  // set 0
    int push;                          // set 0 is written with push descriptors
    VkPipelineBindPoint bind_point;
    int n_bindings;
    const VkPipeBinding* bindings;  // sorted by set and binding
    uint32_t vs_inputs;             // the vertex shader's input location mask
    VkDescriptorSetLayout set_layout1;  // set 1 of a two-set layout, else null
    int push1;
    int n_sets;  // 1 or 2
    VkDescriptorUpdateTemplate tpl[2];  // per set; null when written with write structs
};

// Pipeline counters of the process.
struct VkPipeStats {
    uint64_t graphics;  // graphics pipelines built
    uint64_t compute;
    uint64_t failures;
    uint64_t hits;      // lookups that found a finished entry
    uint64_t layouts;
    uint64_t push_layouts;
    uint64_t async_built;    // built by the workers
    uint64_t pending_skips;  // lookups answered with pending
};

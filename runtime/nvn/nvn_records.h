// NVN host records: what the front end keeps inside the storage of the game's NVN objects. The
// recorder, the back ends and the texture code read the same records, so every size and offset
// is pinned below. Pointers are guest addresses, which host code dereferences directly.
#pragma once

#include <cstddef>
#include <cstdint>

// Sizes of the game's opaque storage that the records must fit.
inline constexpr size_t NVN_DEVICE_STORAGE = 12288;
inline constexpr size_t NVN_MEMORY_POOL_STORAGE = 256;
inline constexpr size_t NVN_TEXTURE_STORAGE = 128;
inline constexpr size_t NVN_TEXTURE_VIEW_STORAGE = 16;
inline constexpr size_t NVN_COMMAND_BUFFER_STORAGE = 160;

// Magic words: the first 32-bit word of a record, little-endian ("DEV" ends in a zero byte).
inline constexpr uint32_t NVN_MAGIC_DEV = 0x00564544;
inline constexpr uint32_t NVN_MAGIC_POOL = 0x4C4F4F50;
inline constexpr uint32_t NVN_MAGIC_BUF = 0x00465542;
inline constexpr uint32_t NVN_MAGIC_TEX = 0x00584554;
inline constexpr uint32_t NVN_MAGIC_SMP = 0x00504D53;
inline constexpr uint32_t NVN_MAGIC_PROG = 0x474F5250;
inline constexpr uint32_t NVN_MAGIC_SYNC = 0x434E5953;
inline constexpr uint32_t NVN_MAGIC_QUEU = 0x55455551;
inline constexpr uint32_t NVN_MAGIC_EVNT = 0x544E5645;
inline constexpr uint32_t NVN_MAGIC_WIND = 0x444E4957;
inline constexpr uint32_t NVN_MAGIC_CMDB = 0x42444D43;

// NVN texture targets, flags and swizzles used by the records.
enum : int32_t {
    NVN_TEXTURE_TARGET_1D = 0,
    NVN_TEXTURE_TARGET_2D = 1,
    NVN_TEXTURE_TARGET_3D = 2,
    NVN_TEXTURE_TARGET_1D_ARRAY = 3,
    NVN_TEXTURE_TARGET_2D_ARRAY = 4,
    NVN_TEXTURE_TARGET_2D_MULTISAMPLE = 5,
    NVN_TEXTURE_TARGET_2D_MULTISAMPLE_ARRAY = 6,
    NVN_TEXTURE_TARGET_RECTANGLE = 7,
    NVN_TEXTURE_TARGET_CUBEMAP = 8,
    NVN_TEXTURE_TARGET_CUBEMAP_ARRAY = 9,
    NVN_TEXTURE_TARGET_BUFFER = 10,
};
enum : int32_t {
    NVN_TEXTURE_FLAGS_DISPLAY = 1,
    NVN_TEXTURE_FLAGS_VIDEO_DECODE = 2,
    NVN_TEXTURE_FLAGS_IMAGE = 4,
    NVN_TEXTURE_FLAGS_COMPRESSIBLE = 8,
    NVN_TEXTURE_FLAGS_LINEAR = 16,
    NVN_TEXTURE_FLAGS_SPARSE = 32,
    NVN_TEXTURE_FLAGS_LINEAR_RENDER_TARGET = 64,
    NVN_TEXTURE_FLAGS_ADAPTIVE_ZCULL = 128,
    NVN_TEXTURE_FLAGS_DEPTH16_PREFER_FAST_CLEAR = 256,
    NVN_TEXTURE_FLAGS_MINIMAL_LAYOUT = 512,
    NVN_TEXTURE_FLAGS_ZCULL_SUPPORT_STENCIL = 1024,
};
enum : uint32_t {
    NVN_TEXTURE_SWIZZLE_ZERO = 0,
    NVN_TEXTURE_SWIZZLE_ONE = 1,
    NVN_TEXTURE_SWIZZLE_R = 2,
    NVN_TEXTURE_SWIZZLE_G = 3,
    NVN_TEXTURE_SWIZZLE_B = 4,
    NVN_TEXTURE_SWIZZLE_A = 5,
};
// NVN memory pool flags.
enum : uint32_t {
    NVN_MEMORY_POOL_FLAGS_CPU_NO_ACCESS = 1,
    NVN_MEMORY_POOL_FLAGS_CPU_UNCACHED = 2,
    NVN_MEMORY_POOL_FLAGS_CPU_CACHED = 4,
    NVN_MEMORY_POOL_FLAGS_GPU_NO_ACCESS = 8,
    NVN_MEMORY_POOL_FLAGS_GPU_UNCACHED = 16,
    NVN_MEMORY_POOL_FLAGS_GPU_CACHED = 32,
    NVN_MEMORY_POOL_FLAGS_SHADER_CODE = 64,
    NVN_MEMORY_POOL_FLAGS_COMPRESSIBLE = 128,
    NVN_MEMORY_POOL_FLAGS_PHYSICAL = 256,
    NVN_MEMORY_POOL_FLAGS_VIRTUAL = 512,
};
// NVN depth modes.
enum : uint32_t {
    NVN_DEPTH_MODE_NEAR_IS_MINUS_W = 0,
    NVN_DEPTH_MODE_NEAR_IS_ZERO = 1,
};

// A texture's description, as the builder collected it.
struct nvn_texdesc {
    int32_t target;
    int32_t format;
    int32_t flags;
    int32_t samples;
    uint32_t width, height, depth, levels, stride;
    // 0 without a packaged layout, else its first byte + 1 (modulo 256).
    uint32_t pkg_block_h : 8;
    uint32_t swizzle_r : 3;
    uint32_t swizzle_g : 3;
    uint32_t swizzle_b : 3;
    uint32_t swizzle_a : 3;
    uint32_t : 12;
};
static_assert(sizeof(nvn_texdesc) == 40);
static_assert(offsetof(nvn_texdesc, width) == 16 && offsetof(nvn_texdesc, stride) == 32);

// A texture's computed memory layout (filled by the texture code from the description alone).
struct nvn_texlayout {
    uint64_t size;        // bytes of all layers
    uint64_t layer_size;  // distance from one array layer to the next
    uint32_t align;
    uint32_t layers;
    uint32_t bpb;         // bytes per block; 0 for an unknown format
    uint32_t tileH, tileD;
};
static_assert(sizeof(nvn_texlayout) == 40);
static_assert(offsetof(nvn_texlayout, align) == 16 && offsetof(nvn_texlayout, tileD) == 32);

struct pool_t;

// Texture record: fills the game's 128-byte NVNtexture exactly (the Vulkan back end copies all of
// it).
struct tex_t {
    uint32_t magic;  // NVN_MAGIC_TEX
    nvn_texdesc d;
    uint8_t has_layout;
    uint8_t layout[8];   // packaged texture layout bytes, zero when none
    uint16_t pool_flags; // low 16 bits of the pool's flags at initialisation
    nvn_texlayout L;
    uint8_t* mem;        // pool address + off; null without a pool or pool address
    pool_t* pool;
    int64_t off;
    uint64_t serial;     // taken at every initialisation; kept by Finalize
};
static_assert(sizeof(tex_t) == NVN_TEXTURE_STORAGE);
static_assert(offsetof(tex_t, d) == 4 && offsetof(tex_t, has_layout) == 44 && offsetof(tex_t, layout) == 45);
static_assert(offsetof(tex_t, pool_flags) == 54 && offsetof(tex_t, L) == 56);
static_assert(offsetof(tex_t, mem) == 96 && offsetof(tex_t, pool) == 104 && offsetof(tex_t, off) == 112);
static_assert(offsetof(tex_t, serial) == 120);

// Texture view: the game's 16-byte NVNtextureView itself, without a magic word. A view whose flag
// bits are all 0 changes nothing.
struct view_t {
    uint8_t set_levels : 1;
    uint8_t set_layers : 1;
    uint8_t set_format : 1;
    uint8_t set_target : 1;
    uint8_t set_swizzle : 1;
    uint8_t set_dsmode : 1;
    uint8_t dsmode : 2;
    uint8_t base_level;
    uint8_t nlevels;
    uint8_t target;
    uint16_t min_layer;
    uint16_t nlayers;
    uint16_t format;
    uint8_t swz[4];
    uint8_t zero[2];
};
static_assert(sizeof(view_t) == NVN_TEXTURE_VIEW_STORAGE);
static_assert(offsetof(view_t, base_level) == 1 && offsetof(view_t, target) == 3);
static_assert(offsetof(view_t, min_layer) == 4 && offsetof(view_t, nlayers) == 6);
static_assert(offsetof(view_t, format) == 8 && offsetof(view_t, swz) == 10 && offsetof(view_t, zero) == 14);

// Memory pool record, at the start of the game's NVNmemoryPool.
struct pool_t {
    uint32_t magic;  // NVN_MAGIC_POOL
    uint32_t flags;
    uint8_t* mem;       // GPU address: the game's storage, or the span in the GPU-only window
    uint64_t size;
    uint8_t* game_mem;  // storage the game gave, null for a virtual pool
    uint8_t* host;      // unused by the front end: null
    uint64_t span;      // bytes reserved in the GPU-only window, 0 for none
};
static_assert(sizeof(pool_t) == 48 && sizeof(pool_t) <= NVN_MEMORY_POOL_STORAGE);
static_assert(offsetof(pool_t, mem) == 8 && offsetof(pool_t, size) == 16 && offsetof(pool_t, game_mem) == 24);
static_assert(offsetof(pool_t, host) == 32 && offsetof(pool_t, span) == 40);

// Texture pool or sampler pool record.
struct dpool_t {
    pool_t* pool;  // the memory pool that holds the descriptors
    int64_t off;
    int32_t n;
    uint32_t zero;
};
static_assert(sizeof(dpool_t) == 24 && offsetof(dpool_t, off) == 8 && offsetof(dpool_t, n) == 16);

// One shader stage as the game passes it.
struct NVNshaderData {
    uint64_t data;        // NVNbufferAddress of the shader code
    const void* control;  // the stage's control section
};
static_assert(sizeof(NVNshaderData) == 16 && offsetof(NVNshaderData, control) == 8);

// Program record.
struct prog_t {
    uint32_t magic;  // NVN_MAGIC_PROG
    uint32_t nstage;
    NVNshaderData sd[6];
    uint64_t serial;   // 0 while no shaders are set
    uint32_t ctl_own;  // bit i: stage i's control is a copy the program owns
};
static_assert(sizeof(prog_t) == 120);
static_assert(offsetof(prog_t, sd) == 8 && offsetof(prog_t, serial) == 104 && offsetof(prog_t, ctl_own) == 112);

// Sampler parameters, inside the sampler and the sampler builder.
struct samp_par {
    uint8_t minf, magf, ws, wt, wr, cmp_mode, cmp_func, reduction;
    float lod_min, lod_max, lod_bias, aniso;
    float border[4];
    float lod_snap;
};
static_assert(sizeof(samp_par) == 44);
static_assert(offsetof(samp_par, lod_min) == 8 && offsetof(samp_par, aniso) == 20);
static_assert(offsetof(samp_par, border) == 24 && offsetof(samp_par, lod_snap) == 40);

// A texel region.
struct NVNcopyRegion {
    int32_t xoffset, yoffset, zoffset, width, height, depth;
};
static_assert(sizeof(NVNcopyRegion) == 24);

// What a counter report writes into guest memory.
struct NVNcounterData {
    uint64_t counter;
    uint64_t timestamp;
};
static_assert(sizeof(NVNcounterData) == 16 && offsetof(NVNcounterData, timestamp) == 8);

// Device builder and device.
struct dev_builder_t {
    uint32_t flags;
};
static_assert(sizeof(dev_builder_t) == 4);

struct dev_t_ {
    uint32_t magic;  // NVN_MAGIC_DEV
    uint32_t flags;
    uint32_t origin;      // window origin mode
    uint32_t depth_mode;  // NVN depth mode
    void* dbg_cb;         // installed debug callback, never called
    void* dbg_data;
};
static_assert(sizeof(dev_t_) == 32 && sizeof(dev_t_) <= NVN_DEVICE_STORAGE);
static_assert(offsetof(dev_t_, depth_mode) == 12 && offsetof(dev_t_, dbg_cb) == 16 && offsetof(dev_t_, dbg_data) == 24);

// Descriptors of the draw code: the binding of a draw's or dispatch's descriptor sets, the buffer
// sources (uniform and storage buffers, the c0 bank, the support buffer), the texture sources
// (sampled and storage views, the texture-descriptor memo, depth twins) and the placeholder
// resources that stand in for anything unbound or unusable.
#include "vk_exec_desc.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "cfg.h"
#include "gfx.h"
#include "gfx_shader.h"
#include "log.h"
#include "mem.h"
#include "nvn_pool.h"
#include "nvn_tex.h"
#include "platform/platform.h"
#include "start.h"
#include "vk_caps.h"
#include "vk_dlaa.h"
#include "vk_mem_census.h"
#include "vk_memory.h"
#include "vk_mem_mirror.h"
#include "vk_mem_pool.h"
#include "vk_mem_shadow.h"
#include "vk_mem_track.h"
#include "vk_mem_upload.h"
#include "vk_pipeline.h"
#include "vk_rec.h"
#include "vk_sync.h"
#include "vk_tex_gpu.h"
#include "vk_tex_sampler.h"
#include "vk_tex_upload.h"
#include "vk_texture.h"
#include "vk_mvobj.h"
#include "vk_usnap.h"

// Turns the bindings of a pipeline into Vulkan descriptors and binds them for a draw or dispatch.
// bind_resources fills one payload slot per descriptor, taking buffers from ubo_info and ssbo_info
// and textures from tex_info, then pushes the payloads or writes them into a set, reusing what the
// last draw left when the bytes match. A source that cannot be resolved ends in the shared zero
// resources or, for written storage, in a sink, so a descriptor is not left empty;
// dummies_init_once has to run before any of them is handed out. The caches of the last draw live
// in the current DrawCtx, while the texture functions, the depth twins and the on-demand
// placeholders rely on the texture lock being held.
Placeholders Z;

namespace {

typedef unsigned long long ull;

// ---- settings and limits, read once ----

struct Limits {
    uint64_t ubo_max, ubo_align, sbo_max, sbo_align;
};
Limits LIM;
PlatOnce g_lim_once;

// Runs once through lim(). Without a Vulkan context it settles on fixed limits (64 KiB uniform
// ranges, 128 MiB storage ranges, 256-byte alignment), and these then stay for the life of the
// process.
void lim_read(void*) {
    const VkCtx* c = vk_ctx();
    if (!c) {
        LIM = {65536, 256, 1u << 27, 256};
        return;
    }
    const VkPhysicalDeviceLimits& l = c->props.limits;
    LIM.ubo_max = l.maxUniformBufferRange;
    // An alignment of 0 is stored as 1, because bind_range takes offsets modulo this value.
    LIM.ubo_align = l.minUniformBufferOffsetAlignment ? l.minUniformBufferOffsetAlignment : 1;
    LIM.sbo_max = l.maxStorageBufferRange;
    LIM.sbo_align = l.minStorageBufferOffsetAlignment ? l.minStorageBufferOffsetAlignment : 1;
}
const Limits& lim() {
    plat_once(&g_lim_once, lim_read, nullptr);
    return LIM;
}

// Reads a knob on first use; -1 in *v means not read yet. Two threads that race here both read the
// knob and store the result, which is harmless while the knob gives the same answer, so relaxed
// ordering is enough. A negative knob value would not be cached and would be read again on the
// next call.
int knob_once(std::atomic<int>* v, const char* name, const char* def) {
    int x = v->load(std::memory_order_relaxed);
    if (x < 0) {
        x = rt_knob(name, def);
        v->store(x, std::memory_order_relaxed);
    }
    return x;
}
std::atomic<int> g_fix_c0{-1}, g_push_skip{-1}, g_tex_memo{-1}, g_twin_on{-1};

int fix_c0() { return knob_once(&g_fix_c0, "FIX_C0", "1"); }
int push_skip_on() { return knob_once(&g_push_skip, "PUSH_SKIP", "1"); }

// The NVN stage of a store stage code.
int nvn_stage_of(int s) {
    // The result indexes ex->ubo, ex->ssbo, ex->tex and ex->img. The numbering is not pipeline
    // order: fragment is 1 and geometry 2, ahead of the two tessellation stages. Any other code,
    // compute included, becomes 5.
    switch (s) {
    case GFX_STAGE_VS: return 0;
    case GFX_STAGE_TCS: return 3;
    case GFX_STAGE_TES: return 4;
    case GFX_STAGE_GS: return 2;
    case GFX_STAGE_FS: return 1;
    default: return 5;
    }
}

// ---- placeholders ----

DescSinks SINK;
PlatOnce g_zero_once;
// Nonzero while this thread builds the descriptors of a dispatch; tex_info then sends compare
// sampling of colour depth copies through depth_twin. bind_resources sets it for a dispatch and
// puts the old value back afterwards.
thread_local int tls_twin;

// How to create the placeholder of one kind: image type, view type, layer count, sample count and
// creation flags.
struct DInfo {
    VkImageType image;
    VkImageViewType view;
    uint32_t layers;
    VkSampleCountFlagBits samples;
    VkImageCreateFlags flags;
};
// Indexed by the DV_ constants, so the rows must stay in their order. The cube kinds need six
// layers and the cube-compatible flag, or their cube views could not be created.
const DInfo dinfo[DV_COUNT] = {
    {VK_IMAGE_TYPE_1D, VK_IMAGE_VIEW_TYPE_1D, 1, VK_SAMPLE_COUNT_1_BIT, 0},
    {VK_IMAGE_TYPE_1D, VK_IMAGE_VIEW_TYPE_1D_ARRAY, 1, VK_SAMPLE_COUNT_1_BIT, 0},
    {VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_2D, 1, VK_SAMPLE_COUNT_1_BIT, 0},
    {VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_2D_ARRAY, 1, VK_SAMPLE_COUNT_1_BIT, 0},
    {VK_IMAGE_TYPE_3D, VK_IMAGE_VIEW_TYPE_3D, 1, VK_SAMPLE_COUNT_1_BIT, 0},
    {VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_CUBE, 6, VK_SAMPLE_COUNT_1_BIT, VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT},
    {VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_CUBE_ARRAY, 6, VK_SAMPLE_COUNT_1_BIT, VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT},
    {VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_2D, 1, VK_SAMPLE_COUNT_4_BIT, 0},
    {VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_2D_ARRAY, 1, VK_SAMPLE_COUNT_4_BIT, 0},
};

// Storage placeholders of other formats, made on demand: written storage bindings land here, never
// in the sampled placeholders.
struct SDummy {
    // Set last, once the image exists; a slot with 0 here is free for placeholder() to take.
    int used;
    // The DV_ kind of the image; together with fmt it is the key of the slot.
    int di;
    VkFormat fmt;
    DummyImg d;
};
// Filled on demand by placeholder() and not evicted. Once all 48 slots are taken, further formats
// fall back to the R8G8B8A8 image of storage_zero.
SDummy SD[48];
// Storage placeholders of R8G8B8A8 per kind (not the multisampled ones), made on demand.
DummyImg SZ[DV_COUNT];

// Indexed by the format number of a shader resource (GfxShaderRes::format). Numbers 0 and 25 both
// give R8G8B8A8_UNORM, which is why placeholder() leaves them to storage_zero instead of spending
// an SD slot.
const VkFormat tex_format[40] = {
    VK_FORMAT_R8G8B8A8_UNORM,
    VK_FORMAT_R8_UNORM,
    VK_FORMAT_R8_SNORM,
    VK_FORMAT_R8_UINT,
    VK_FORMAT_R8_SINT,
    VK_FORMAT_R16_SFLOAT,
    VK_FORMAT_R16_UNORM,
    VK_FORMAT_R16_SNORM,
    VK_FORMAT_R16_UINT,
    VK_FORMAT_R16_SINT,
    VK_FORMAT_R32_SFLOAT,
    VK_FORMAT_R32_UINT,
    VK_FORMAT_R32_SINT,
    VK_FORMAT_R8G8_UNORM,
    VK_FORMAT_R8G8_SNORM,
    VK_FORMAT_R8G8_UINT,
    VK_FORMAT_R8G8_SINT,
    VK_FORMAT_R16G16_SFLOAT,
    VK_FORMAT_R16G16_UNORM,
    VK_FORMAT_R16G16_SNORM,
    VK_FORMAT_R16G16_UINT,
    VK_FORMAT_R16G16_SINT,
    VK_FORMAT_R32G32_SFLOAT,
    VK_FORMAT_R32G32_UINT,
    VK_FORMAT_R32G32_SINT,
    VK_FORMAT_R8G8B8A8_UNORM,
    VK_FORMAT_R8G8B8A8_SNORM,
    VK_FORMAT_R8G8B8A8_UINT,
    VK_FORMAT_R8G8B8A8_SINT,
    VK_FORMAT_R16G16B16A16_SFLOAT,
    VK_FORMAT_R16G16B16A16_UNORM,
    VK_FORMAT_R16G16B16A16_SNORM,
    VK_FORMAT_R16G16B16A16_UINT,
    VK_FORMAT_R16G16B16A16_SINT,
    VK_FORMAT_R32G32B32A32_SFLOAT,
    VK_FORMAT_R32G32B32A32_UINT,
    VK_FORMAT_R32G32B32A32_SINT,
    VK_FORMAT_A2B10G10R10_UNORM_PACK32,
    VK_FORMAT_A2B10G10R10_UINT_PACK32,
    VK_FORMAT_B10G11R11_UFLOAT_PACK32,
};
// Holds the indices of the UINT and SINT rows of tex_format, for example 3 for R8_UINT and 38 for
// A2B10G10R10_UINT_PACK32. The two lists have to change together.
bool format_is_int(int f) {
    switch (f) {
    case 3: case 4: case 8: case 9: case 11: case 12: case 15: case 16: case 20: case 21:
    case 23: case 24: case 27: case 28: case 32: case 33: case 35: case 36: case 38: return true;
    default: return false;
    }
}

// Whether the device can make storage images of a format (a placeholder of one it cannot would
// be invalid).
bool format_storage(VkFormat f) {
    VkFormatProperties p;
    vkGetPhysicalDeviceFormatProperties(vk_ctx()->phys, f, &p);
    return (p.optimalTilingFeatures & VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT) != 0;
}

// Returns a null handle on failure and leaves the reaction to the caller. A host buffer comes back
// persistently mapped through *map; for a device buffer the mapping is not requested, so callers
// pass a null map.
VkBuffer make_buffer(uint64_t size, VkBufferUsageFlags usage, bool host, VmaAllocation* alloc, void** map) {
    VkBufferCreateInfo bi = {};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = size;
    bi.usage = usage;
    VmaAllocationCreateInfo ai = {};
    ai.usage = host ? VMA_MEMORY_USAGE_AUTO_PREFER_HOST : VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    if (host) {
        ai.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;
        // Coherent memory is required so that a plain memset through the mapping, as in zero_init,
        // reaches the GPU without a flush.
        ai.requiredFlags = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    }
    VkBuffer b = VK_NULL_HANDLE;
    VmaAllocationInfo info = {};
    if (vmaCreateBuffer(vk_ctx()->vma, &bi, &ai, &b, alloc, &info) != VK_SUCCESS) return VK_NULL_HANDLE;
    if (map) *map = info.pMappedData;
    return b;
}

// The view covers ZERO_BUFFER_SIZE bytes from offset 0, so the buffer must be at least that large.
VkBufferView make_texel_view(VkBuffer b) {
    VkBufferViewCreateInfo ci = {};
    ci.sType = VK_STRUCTURE_TYPE_BUFFER_VIEW_CREATE_INFO;
    ci.buffer = b;
    ci.format = VK_FORMAT_R32G32B32A32_SFLOAT;
    ci.range = (uint64_t)ZERO_BUFFER_SIZE;
    VkBufferView v = VK_NULL_HANDLE;
    if (vkCreateBufferView(vk_ctx()->device, &ci, nullptr, &v) != VK_SUCCESS) return VK_NULL_HANDLE;
    return v;
}

constexpr VkBufferUsageFlags ZERO_USAGE =
    VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT |
    VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_UNIFORM_TEXEL_BUFFER_BIT |
    VK_BUFFER_USAGE_STORAGE_TEXEL_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT;

// Builds the resources that exist from the start; any failure stops the process, so later code
// uses Z and SINK without testing them. It runs under plat_once by way of dummies_init_once.
// Storage images are left to storage_zero and placeholder, which create them at their first use.
void zero_init(void*) {
    void* map = nullptr;
    Z.zbuf = make_buffer((uint64_t)ZERO_BUFFER_SIZE, ZERO_USAGE, true, &Z.zalloc, &map);
    if (!Z.zbuf || !map) rt_fatal("vk: zero buffer failed");
    memset(map, 0, (uint64_t)ZERO_BUFFER_SIZE);
    Z.zview = make_texel_view(Z.zbuf);
    if (!Z.zview) rt_fatal("vk: zero buffer view failed");
    // The sink that written storage fallbacks get: its contents are never read as "zero".
    SINK.buf = make_buffer((uint64_t)ZERO_BUFFER_SIZE, ZERO_USAGE, false, &SINK.alloc, nullptr);
    if (!SINK.buf) rt_fatal("vk: zero buffer failed");
    SINK.view = make_texel_view(SINK.buf);
    if (!SINK.view) rt_fatal("vk: zero buffer view failed");
    // Both default samplers come from one zeroed parameter block with a wide LOD range; the shadow
    // one differs just in its compare mode and function. tex_lookup picks between them by whether
    // the shader's resource compares.
    samp_par p;
    memset(&p, 0, sizeof p);
    p.lod_max = 1000.0f;
    Z.samp = vk_sampler_for(&p);
    p.cmp_mode = 1;
    p.cmp_func = 8;
    Z.samp_shadow = vk_sampler_for(&p);
    // One sampled placeholder per DV_ kind, so that placeholder() can return a view of the type
    // the shader declared without creating anything.
    for (int k = 0; k < DV_COUNT; k++)
        make_dummy(k, VK_FORMAT_R8G8B8A8_UNORM, &Z.img[k].image, &Z.img[k].alloc, &Z.img[k].view, &Z.img[k].sview);
    Z.ready = 1;
}

// The storage placeholder of a kind in R8G8B8A8 (texture lock held).
VkImageView storage_zero(int kind) {
    // Multisampled kinds have no storage usage, so their sampled view is all there is to return.
    // The other kinds get an image apart from Z.img: a shader that writes to its placeholder must
    // not change what sampled placeholders read.
    if (kind == DV_2D_MS || kind == DV_2D_MS_ARRAY) return Z.img[kind].view;
    DummyImg& d = SZ[kind];
    if (!d.image) make_dummy(kind, VK_FORMAT_R8G8B8A8_UNORM, &d.image, &d.alloc, &d.view, &d.sview);
    return d.sview;
}

// The placeholder view of a resource (texture lock held).
VkImageView placeholder(const GfxShaderRes* r, int storage) {
    // The low byte of type is the dimension; 256 marks an array and 512 a multisampled resource.
    // Type 261 is 5 + 256 and therefore a cube array. Without a resource a plain 2D view is
    // assumed.
    const int dim = r ? (r->type & 0xff) : 2;
    const bool arr = r && (r->type & 256);
    const bool ms = r && (r->type & 512);
    int kind;
    // The dimension is tested before the multisample flag, so that flag matters just for the 2D
    // kinds, and a 3D resource ignores the array flag.
    if (dim == 1) kind = arr ? DV_1D_ARRAY : DV_1D;
    else if (dim == 4) kind = DV_3D;
    else if (dim == 5) kind = arr ? DV_CUBE_ARRAY : DV_CUBE;
    else if (ms) kind = arr ? DV_2D_MS_ARRAY : DV_2D_MS;
    else kind = arr ? DV_2D_ARRAY : DV_2D;
    if (!storage) return Z.img[kind].view;
    const int f = r ? r->format : 0;
    // A storage view should match the format the shader declares, so formats 1 to 39 get their own
    // image if the device can store them. Multisampled kinds, format 25 and unsupported formats go
    // to storage_zero.
    if (f >= 1 && f <= 39 && f != 25 && kind != DV_2D_MS && kind != DV_2D_MS_ARRAY &&
        format_storage(tex_format[f])) {
        // One pass looks for an existing image of this kind and format and remembers the first
        // free slot on the way, so a new image is made only after the whole table has been
        // searched.
        int free_at = -1;
        for (int i = 0; i < 48; i++) {
            if (SD[i].used && SD[i].di == kind && SD[i].fmt == tex_format[f]) return SD[i].d.sview;
            if (!SD[i].used && free_at < 0) free_at = i;
        }
        if (free_at >= 0) {
            SDummy& s = SD[free_at];
            make_dummy(kind, tex_format[f], &s.d.image, &s.d.alloc, &s.d.view, &s.d.sview);
            s.di = kind;
            s.fmt = tex_format[f];
            s.used = 1;
            return s.d.sview;
        }
    }
    return storage_zero(kind);
}

// ---- depth twins ----

int g_twin_answer_seam = -1;
// The create info of the latest view asked for by texture_view, written under the texture lock and
// read through desc_last_view.
VkImageViewCreateInfo g_last_view;
// -1 means not asked yet, 0 and 1 are cached answers of device_compares. desc_twin_compares_seam
// sets both back to -1.
int twin_compares[2] = {-1, -1};  // R16_UNORM, R32_SFLOAT

}  // namespace

// KEZ_TEX_MEMO, read once for the texture-descriptor and feedback memos.
int tex_memo_mode() {
    // Gives 0 for no memo, 1 for the memo, and 2 for the memo with each hit compared against a
    // full lookup. Only the exact text "check" gives 2 and only "0" turns the memo off; unset,
    // empty or any other text gives 1.
    int x = g_tex_memo.load(std::memory_order_relaxed);
    if (x < 0) {
        const char* v = cfg_get("KEZ_TEX_MEMO");
        x = !v || !*v ? 1 : !strcmp(v, "check") ? 2 : !strcmp(v, "0") ? 0 : 1;
        g_tex_memo.store(x, std::memory_order_relaxed);
    }
    return x;
}

const DescSinks* desc_sinks() { return &SINK; }

// Sets the calling thread's dispatch mark directly, so that tex_info can be called outside
// bind_resources and still take the depth-twin path. The mark stays until it is changed.
void desc_twin_dispatch(int on) { tls_twin = on; }

int desc_fix_c0() { return fix_c0(); }

int desc_nvn_stage(int s) { return nvn_stage_of(s); }

// The setting is read once, but its value is copied into the current draw context on every call,
// because the static is shared while each DrawCtx has a flag of its own.
int bind_stats_on() {
    static std::atomic<int> on{-1};
    int x = on.load(std::memory_order_relaxed);
    if (x < 0) {
        const char* v = cfg_get("KEZ_BIND_STATS");
        x = v && *v && strcmp(v, "0") ? 1 : 0;
        on.store(x, std::memory_order_relaxed);
    }
    dc_cur()->BS.on = x;
    return x;
}

// ---- placeholders ----

void dummies_init_once() { plat_once(&g_zero_once, zero_init, nullptr); }

// Counts the slots in use in SD; the R8G8B8A8 images in SZ are not included.
int desc_storage_dummies() {
    int n = 0;
    for (const SDummy& s : SD) n += s.used;
    return n;
}

// Creates a one-texel image of the given kind and format with its views, and records its clear to
// zero into an upload batch. kind must be a valid DV_ index. The results go straight into the
// caller's variables, and a failed image or view creation stops the process, so there is no
// failure to check for.
void make_dummy(int kind, VkFormat fmt, VkImage* image, VmaAllocation* alloc, VkImageView* view, VkImageView* sview) {
    const DInfo& di = dinfo[kind];
    const bool ms = di.samples != VK_SAMPLE_COUNT_1_BIT;
    VkImageCreateInfo ci = {};
    ci.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ci.flags = di.flags;
    ci.imageType = di.image;
    ci.format = fmt;
    ci.extent = {1, 1, 1};
    ci.mipLevels = 1;
    ci.arrayLayers = di.layers;
    ci.samples = di.samples;
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    // Cleared once after creation, hence a transfer destination; multisampled ones are only sampled.
    ci.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | (ms ? 0 : VK_IMAGE_USAGE_STORAGE_BIT);
    VmaAllocationCreateInfo ai = {};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    if (vmaCreateImage(vk_ctx()->vma, &ci, &ai, image, alloc, nullptr) != VK_SUCCESS)
        rt_fatal("vk: stand-in image %d failed", kind);
    VkImageViewCreateInfo vi = {};
    vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    vi.image = *image;
    vi.viewType = di.view;
    vi.format = fmt;
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, di.layers};
    if (vkCreateImageView(vk_ctx()->device, &vi, nullptr, view) != VK_SUCCESS) rt_fatal("vk: stand-in view failed");
    *sview = *view;
    // Storage access to cubes is done through a 2D array view throughout this code (texture_view
    // makes the same change), so cubes get a second view over the same six layers. For the other
    // kinds sview is the same handle as view and must not be destroyed twice.
    if (kind == DV_CUBE || kind == DV_CUBE_ARRAY) {
        vi.viewType = VK_IMAGE_VIEW_TYPE_2D_ARRAY;
        if (vkCreateImageView(vk_ctx()->device, &vi, nullptr, sview) != VK_SUCCESS)
            rt_fatal("vk: stand-in view failed");
    }
    // GENERAL for life, and zero texels: a placeholder reads as 0, never as undefined memory.
    VkCommandBuffer cb = vk_upload_begin();
    // The first barrier takes the image from UNDEFINED to GENERAL, which the clear needs; its old
    // contents do not matter.
    VkImageMemoryBarrier2 ib = {};
    ib.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
    ib.srcStageMask = VK_PIPELINE_STAGE_2_NONE;
    ib.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    ib.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    ib.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    ib.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    ib.srcQueueFamilyIndex = ib.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    ib.image = *image;
    ib.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, di.layers};
    VkDependencyInfo dep = {};
    dep.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    dep.imageMemoryBarrierCount = 1;
    dep.pImageMemoryBarriers = &ib;
    rc_vkCmdPipelineBarrier2(cb, &dep);
    VkClearColorValue zero = {};
    const VkImageSubresourceRange all = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, di.layers};
    rc_vkCmdClearColorImage(cb, *image, VK_IMAGE_LAYOUT_GENERAL, &zero, 1, &all);
    // The same structure serves again after the clear. It now waits for the clear's write and
    // keeps the layout, and since the destination fields are unchanged, any later command sees the
    // zeros.
    ib.srcStageMask = VK_PIPELINE_STAGE_2_CLEAR_BIT;
    ib.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    ib.oldLayout = VK_IMAGE_LAYOUT_GENERAL;
    rc_vkCmdPipelineBarrier2(cb, &dep);
    vk_upload_end();
}

// ---- buffer sources ----


int desc_read_host(uint64_t addr, uint64_t n, void* dst) {
    // Copies n guest bytes for the CPU and returns 1, or zeroes dst and returns 0, so a caller
    // that ignores the result still gets defined bytes. The comparison addr + n > addr turns away
    // an empty range and one that wraps around the address space, and both ends are tested against
    // the GPU-only window.
    VkMemSpan sp;
    // Only an imported pool's bytes live in host memory; device-local pools and the GPU-only
    // window have nothing the CPU could read.
    if (n && addr + n > addr && !nvn_gpu_only(addr) && !nvn_gpu_only(addr + n - 1) && vk_mem_resolve(addr, n, &sp) &&
        !sp.alloc && sp.pool) {
        // For an imported pool the guest address is itself the host pointer, so no translation is
        // needed.
        memcpy(dst, (const void*)(uintptr_t)addr, n);
        return 1;
    }
    memset(dst, 0, n);
    return 0;
}

// Gathers the three inputs of the support buffer: width, height and point size. bind_resources
// compares them with the last ones and calls support_fill only when they differ.
void support_inputs(const VkExec* ex, float in[3]) {
    if (ex->in_pass && ex->has_vp) {
        // Inside a pass the size is that of viewport 0 times the pass scale, with a scale of 0
        // counting as 1: a 1280 wide viewport at scale 2 gives 2560. A size of exactly 0 becomes
        // 1, while a negative size is passed on as it is.
        const float sc = ex->pass_scale ? (float)ex->pass_scale : 1.0f;
        in[0] = ex->vp[0][2] * sc;
        in[1] = ex->vp[0][3] * sc;
        if (in[0] == 0) in[0] = 1;
        if (in[1] == 0) in[1] = 1;
    } else {
        in[0] = (float)ex->pass_w;
        in[1] = (float)ex->pass_h;
    }
    in[2] = ex->point_size > 0 ? ex->point_size : 1.0f;
}

// Builds the whole support block in b, which must hold DESC_SUPPORT_BYTES. The settings are read
// on the first call and kept in statics; the release store to ready, paired with the acquire load,
// makes pcss and inv_shadow visible to other threads before they skip this part.
void support_fill(uint8_t* b, float w, float h, float point_size) {
    static std::atomic<int> ready{0};
    static float pcss, inv_shadow;
    if (!ready.load(std::memory_order_acquire)) {
        const char* v = cfg_get("KEZ_PCSS");
        int pct = v && *v ? atoi(v) : 0;
        pct = pct < 0 ? 0 : pct > 200 ? 200 : pct;
        const char* k = cfg_get("KEZ_PCSS_K");
        const float factor = k && *k ? (float)atof(k) : 0.5f;
        // The percentage is clamped to 0 to 200 before the factor applies: 100 with the default
        // factor 0.5 gives 0.5.
        pcss = (float)pct * factor / 100.0f;
        const char* s = cfg_get("KEZ_SHADOW_SCALE");
        int sc = s && *s ? atoi(s) : 2;
        sc = sc < 1 ? 1 : sc > 4 ? 4 : sc;
        // The scale is clamped to 1 to 4, which also rules out a division by zero. The default of
        // 2 gives 0.5.
        inv_shadow = 1.0f / (float)sc;
        // The exchange lets a single thread write the log line when several arrive here together.
        if (pct > 0 && !ready.exchange(1)) rt_log("vk: soft shadows (PCSS) at %d%% (depth factor %g)", pct, (double)pcss);
        ready.store(1, std::memory_order_release);
    }
    // Everything not written below must read as 0, and bind_resources compares whole blocks with
    // memcmp, so the block is cleared first.
    memset(b, 0, DESC_SUPPORT_BYTES);
    auto put = [b](int off, float f) { memcpy(b + off, &f, 4); };
    auto putu = [b](int off, uint32_t u) { memcpy(b + off, &u, 4); };
    // Two divided by the size scales pixels to the clip-space width of 2: a width of 1280 gives
    // 0.0015625. A size of 0 or less gives 0 instead of an infinite or negative scale.
    put(144, w > 0 ? 2.0f / w : 0.0f);
    put(148, h > 0 ? 2.0f / h : 0.0f);
    put(160, w);
    put(164, h);
    // 73 entries 16 bytes apart, from offset 192 to 1344, with just the first float of each set to
    // 1.
    for (int k = 0; k < 73; k++) put(192 + 16 * k, 1.0f);
    put(1392, point_size);
    put(1408, pcss);
    putu(1412, 0x39bf258cu);
    putu(1416, 0x3baaaaabu);
    putu(1420, 0x3b888889u);
    put(1424, inv_shadow);
    // Without HDR the 16 bytes at 1440 stay zero from the memset.
    if (vk_hdr_wanted()) {
        float hdr[4];
        vk_hdr_support(hdr);
        memcpy(b + 1440, hdr, 16);
    }
}

// Resolves a guest range to something that can be bound. It returns 1 with *out filled, or 0 when
// the caller has to use its fallback. The order is: a substitute from ub_bind for ranges that are
// not written, then a scratch copy for a misaligned host range, then the pool buffer itself.
int bind_range(VkExec* ex, uint64_t addr, uint64_t size, uint64_t align, uint64_t max, int use, int written,
               VkDescriptorBufferInfo* out) {
    VkMemSpan sp;
    // Only the first byte has to resolve. A range that runs past the end of its pool is then
    // shortened below instead of being refused.
    if (!addr || !vk_mem_resolve(addr, 1, &sp)) return 0;
    // A size of 0 means up to the end of the pool. With 4096 bytes available, a size of 65536
    // becomes 4096, and the device limit may shorten it further.
    uint64_t n = size && size < sp.avail ? size : sp.avail;
    if (n > max) n = max;
    if (!n) return 0;
    if (!written && ub_bind(ex, addr, n, align, out)) {
        count_use(VK_MCLS_SCRATCH, use, n);
        return 1;
    }
    if (align > 1 && sp.offset % align) {
        // Device-local bytes cannot be read by the CPU, so no copy can be made and the caller
        // falls back.
        if (sp.alloc) return 0;
        // A misaligned host range: bound from a copy.
        VkBuffer buf;
        VkDeviceSize off;
        uint8_t* p = scratch(ex, n, &buf, &off);
        desc_read_host(addr, n, p);
        // Set on both paths that bind a fresh copy of guest bytes, here and in ub_merged_copy.
        // Such a copy shows memory as it was at this bind, not as it may be at the next.
        dc_cur()->RS.volatile_ = 1;
        vk_mem_count(sp.cls, VK_MUSE_CPU_READ, n);
        vk_mem_count(VK_MCLS_SCRATCH, use, n);
        *out = {buf, off, n};
        return 1;
    }
    // This has to come before *out is filled: vk_mem_use may switch the span to the mirror, and
    // with it the buffer and offset read from sp.
    if (vk_mirror_on && sp.pool) vk_mem_use(&sp);
    if (written) ub_write_order(ex, addr, n);
    *out = {sp.buffer, sp.offset, n};
    // A shader write makes older knowledge of these bytes stale. The memory module is told about
    // the write and snapshots of the range are dropped, so that a later uniform bind does not pick
    // up the bytes from before it.
    if (written) {
        vk_mem_gpu_wrote_shader(&sp, n);
        ub_snap_drop(addr, n);
        vk_exec_ub_foreign(ex, addr, n);
    }
    count_use(sp.cls, use, n);
    if ((rt_trace & RT_TRACE_PERF) && sp.pool) vk_mem_bound_note(sp.pool);
    return 1;
}

// Fetches a storage buffer's address that the game keeps in one of its uniform buffers. Slots 3 to
// 20 map to entries 0 to 17 of ex->ubo, and handle counts 32-bit words: handle 4 reads the 8 bytes
// at offset 16. It returns 0 if nothing is bound or the 8 bytes do not fit in the buffer.
uint64_t ubo_ptr(const VkExec* ex, int stage, const GfxShaderRes* r) {
    if (stage < 0 || stage > 5 || r->cbuf_slot < 3 || r->cbuf_slot > 20) return 0;
    const p_bind_buf& b = ex->ubo[stage][r->cbuf_slot - 3];
    const uint64_t o = 4ull * r->handle;
    if (!b.addr || b.size < o + 8) return 0;
    uint64_t v = 0;
    // A value known from a recorded uniform update goes before guest memory, since memory may not
    // hold what the shader would see at this point of the command stream.
    if (ub_upd_value(ex, b.addr + o, &v)) return v;
    return desc_read_host(b.addr + o, 8, &v) ? v : 0;
}

namespace {

// The zero buffer, shortened to max so that the range stays within the device's limit.
VkDescriptorBufferInfo zero_info(uint64_t max) {
    return {Z.zbuf, 0, max < (uint64_t)ZERO_BUFFER_SIZE ? max : (uint64_t)ZERO_BUFFER_SIZE};
}

// The c0 bank of a stage, made again only when its inputs or bytes change.
VkDescriptorBufferInfo c0_bank(VkExec* ex, int stage) {
    DrawCtx* d = dc_cur();
    // There are three cache entries: stage 0, stage 1, and one shared by the remaining stages.
    const int k = stage == 0 ? 0 : stage == 1 ? 1 : 2;
    // The block of everything the bank depends on, cleared first so that parts a stage does not
    // use compare equal. Stage 5 fills bytes 768 to 779 with its dimensions and the others use 780
    // onwards, so the two do not overlap.
    uint8_t in[DESC_C0_IN_BYTES];
    memset(in, 0, sizeof in);
    const int st = stage < 0 || stage > 5 ? 5 : stage;
    memcpy(in, ex->ssbo[st], 16 * sizeof(p_bind_buf));
    if (stage == 5) {
        memcpy(in + 384, ex->ubo[5], 16 * sizeof(p_bind_buf));
        memcpy(in + 768, d->c0_dim, 12);
    } else {
        memcpy(in + 780, &d->c0_binst, 4);
    }
    BoundState& B = d->B;
    // Two checks save work. Equal inputs skip the fill altogether; different inputs that still
    // produce the same bank keep the old scratch range, so the descriptor does not change and the
    // later payload comparisons in bind_resources can still match.
    if (!B.c0_valid[k] || memcmp(in, B.c0_in[k], sizeof in)) {
        memcpy(B.c0_in[k], in, sizeof in);
        uint8_t bank[DESC_C0_BYTES];
        vk_c0_fill(bank, stage, ex->ssbo[st], ex->ubo[st], d->c0_dim, d->c0_binst);
        if (!B.c0_valid[k] || memcmp(bank, B.c0[k], sizeof bank)) {
            uint8_t* p = scratch(ex, DESC_C0_BYTES, &B.c0_buf[k], &B.c0_off[k]);
            memcpy(p, bank, sizeof bank);
            // This CPU copy is what the next bank is compared with, so the scratch memory does not
            // have to be read back.
            memcpy(B.c0[k], bank, sizeof bank);
            B.c0_valid[k] = 1;
        }
    }
    return {B.c0_buf[k], B.c0_off[k], DESC_C0_BYTES};
}

}  // namespace

VkDescriptorBufferInfo ubo_info(VkExec* ex, int stage, int slot) {
    // An override for stage 0 or 1 goes before everything else. Without one the slot decides: 0 is
    // the c0 bank, 1 the shader's own constants, 3 to 20 the game's buffers. Whatever is left, or
    // cannot be bound, gets the zero buffer, so this function has no failure result.
    if (mo_ovr_on && stage >= 0 && stage < 2 && slot >= 0 && slot < 44 && mo_ovr[stage][slot].buffer)
        return mo_ovr[stage][slot];
    const Limits& L = lim();
    VkDescriptorBufferInfo out;
    if (slot == 0 && fix_c0()) return c0_bank(ex, stage);
    if (slot == 1 && ex->prog) {
        // c1: the shader's own constant section, inside its code.
        const uint8_t* ctl = nullptr;
        const uint8_t* code = nullptr;
        uint32_t len = 0;
        if (find_stage(ex->prog, stage, &ctl, &code, &len) && ctl && code) {
            // The offset of the constant section is stored in the control block at a place that
            // depends on its format: byte 64 with NVN2_MAGIC, byte 1792 without. The section runs
            // from there to the end of the code, and an offset at or beyond the code's length is
            // refused.
            uint32_t magic, c1;
            memcpy(&magic, ctl, 4);
            memcpy(&c1, ctl + (magic == NVN2_MAGIC ? 64 : 1792), 4);
            if (c1 < len &&
                bind_range(ex, (uint64_t)(uintptr_t)code + c1, len - c1, L.ubo_align, L.ubo_max, VK_MUSE_UBO, 0, &out))
                return out;
        }
    }
    if (slot >= 3 && slot <= 20 && stage >= 0 && stage <= 5) {
        const p_bind_buf& b = ex->ubo[stage][slot - 3];
        // With a known size, a range rebuilt by ub_bind or a snapshot of this submission is
        // preferred to live memory. A size of 0 gives nothing to look up, so it goes straight to
        // bind_range, which takes it as the rest of the pool.
        if (b.size) {
            const uint64_t n = b.size < L.ubo_max ? b.size : L.ubo_max;
            if (ub_bind(ex, b.addr, n, L.ubo_align, &out) || ub_snap_find(b.addr, n, L.ubo_align, &out)) {
                count_use(VK_MCLS_SCRATCH, VK_MUSE_UBO, out.range);
                return out;
            }
        }
        if (bind_range(ex, b.addr, b.size, L.ubo_align, L.ubo_max, VK_MUSE_UBO, 0, &out)) return out;
    }
    return zero_info(L.ubo_max);
}

// Finds the address of a storage buffer from the place where the shader would load it, then binds
// it. With cbuf_slot 3 to 20 the address lies in a uniform buffer of the game; with 0 it comes
// from the buffer tables in the c0 bank, which are answered from ex->ssbo and ex->ubo without
// reading the bank.
VkDescriptorBufferInfo ssbo_info(VkExec* ex, int stage, const GfxShaderRes* r, int written) {
    const Limits& L = lim();
    const int st = stage < 0 || stage > 5 ? 5 : stage;
    uint64_t addr = 0, size = 0;
    int use = VK_MUSE_SSBO;
    // Says that the place of the address was understood, not that an address was found. An unbound
    // buffer has ok set and addr 0, and takes the fallback without a warning.
    bool ok = false;
    if (r->cbuf_slot >= 3 && r->cbuf_slot <= 20) {
        addr = ubo_ptr(ex, st, r);
        ok = true;
    } else if (r->cbuf_slot == 0) {
        const uint32_t c = 4u * r->handle;
        const uint32_t base = vk_c0_ssbo_base(st);
        // For stage 5, bytes 528 to 783 of c0 are 16 entries of 16 bytes that describe uniform
        // buffers. Handle 136 is byte 544, so entry (544 - 528) / 16 = 1; a handle that is not a
        // multiple of 4 does not point at the start of an entry.
        if (st == 5 && !(r->handle & 3) && c >= 528 && c < 784) {
            const p_bind_buf& b = ex->ubo[5][(c - 528) / 16];
            addr = b.addr;
            size = b.size;
            use = VK_MUSE_UBO;
            ok = true;
        } else if (base && c >= base && c < base + 256 && !((c - base) % 16)) {
            // The same layout for storage buffers: 16 entries of 16 bytes starting at the stage's
            // own base. A base of 0 means that the stage has no such table.
            const p_bind_buf& b = ex->ssbo[st][(c - base) / 16];
            addr = b.addr;
            size = b.size;
            ok = true;
        }
    }
    // A written binding gets the sink, so that stray shader writes cannot put anything into the
    // zero buffer that other bindings read as zeros.
    const VkDescriptorBufferInfo fallback =
        written ? VkDescriptorBufferInfo{SINK.buf, 0, L.sbo_max < (uint64_t)ZERO_BUFFER_SIZE ? L.sbo_max : (uint64_t)ZERO_BUFFER_SIZE}
                : zero_info(L.sbo_max);
    if (!ok) {
        warn_once(W_SSBO_SLOT, "a storage buffer whose address is at c%d+%#x (stage %d) is not replayed: a zero buffer is bound",
                (int)r->cbuf_slot, 4u * r->handle, stage);
        return fallback;
    }
    // Moves the start down to the alignment and widens the size by the same amount, so the range
    // still ends at the same byte. With an alignment of 16, address 0x1234 has a lead of 4 and is
    // bound from 0x1230. A size of 0 is left alone, as it stands for the rest of the pool.
    const uint64_t lead = vk_caps.sbuf_align ? addr & (uint64_t)(vk_caps.sbuf_align - 1) : 0;
    if (size) size += lead;
    VkDescriptorBufferInfo out;
    if (addr && bind_range(ex, addr - lead, size, L.sbo_align, L.sbo_max, use, written, &out)) {
        // out.range is passed on instead of size, because bind_range may have shortened the range
        // or worked it out from a size of 0.
        if (written && out.buffer) note_written(ex, addr - lead, out.range);
        return out;
    }
    if (addr) warn_once(W_SSBO_ALIGN, "storage buffer %#llx is not backed or not aligned: a zero buffer is bound", (ull)addr);
    return fallback;
}

// Builds a scratch copy of a uniform range as the shader should see it. The base is the snapshot
// of this submission if there is one, else live memory. The recorded updates must go on last, or
// the base would overwrite them. The result is 1 in all cases, since unreadable memory is copied
// as zeros.
int ub_merged_copy(VkExec* ex, uint64_t addr, uint64_t n, VkDescriptorBufferInfo* out) {
    VkBuffer buf;
    VkDeviceSize off;
    uint8_t* p = scratch(ex, n, &buf, &off);
    dc_cur()->RS.volatile_ = 1;
    const void* snap = ub_snap_bytes(addr, n);
    if (snap) memcpy(p, snap, n);
    else desc_read_host(addr, n, p);
    ub_upd_apply(ex, addr, n, p);
    *out = {buf, off, n};
    return 1;
}

// ---- texture sources ----

namespace {

// An image that is also an attachment of the current pass must be sampled in the feedback-loop
// layout; other images stay in GENERAL. The bound of 9 allows for eight colour targets and a depth
// target.
VkImageLayout sampled_layout(const VkExec* ex, VkImage image) {
    for (int i = 0; i < ex->nfbl && i < 9; i++)
        if (ex->fbl_img[i] == image) return VK_IMAGE_LAYOUT_ATTACHMENT_FEEDBACK_LOOP_OPTIMAL_EXT;
    return VK_IMAGE_LAYOUT_GENERAL;
}

// True only if the device supports all the bits in need, not just one of them.
bool optimal_has(VkFormat f, VkFormatFeatureFlags need) {
    VkFormatProperties p;
    vkGetPhysicalDeviceFormatProperties(vk_ctx()->phys, f, &p);
    return (p.optimalTilingFeatures & need) == need;
}

// Turns the swizzle codes used in view_t and VkTexImage into Vulkan's: 0 and 1 are the constants,
// 2 to 5 are red to alpha.
VkComponentSwizzle comp_of(uint8_t c) {
    switch (c) {
    case 0: return VK_COMPONENT_SWIZZLE_ZERO;
    case 1: return VK_COMPONENT_SWIZZLE_ONE;
    case 2: return VK_COMPONENT_SWIZZLE_R;
    case 3: return VK_COMPONENT_SWIZZLE_G;
    case 4: return VK_COMPONENT_SWIZZLE_B;
    case 5: return VK_COMPONENT_SWIZZLE_A;
    default: return VK_COMPONENT_SWIZZLE_IDENTITY;
    }
}

// The view of a texture image that the resource and the handle's NVN view ask for; null when the
// two do not fit together (the caller takes a placeholder). Texture lock held.
VkImageView texture_view(const GfxShaderRes* r, const VkTexImage* img, const view_t& v, int hv, int storage) {
    // The type bits are read as in placeholder(), so that a placeholder taken after a null result
    // has the view type the shader expects.
    const int dim = r ? r->type & 0xff : 2;
    const bool arr = r && (r->type & 256);
    const bool ms = r && (r->type & 512);
    VkImageViewType vt;
    if (dim == 5) vt = arr ? VK_IMAGE_VIEW_TYPE_CUBE_ARRAY : VK_IMAGE_VIEW_TYPE_CUBE;
    else if (dim == 4) vt = VK_IMAGE_VIEW_TYPE_3D;
    else if (dim == 1) vt = arr ? VK_IMAGE_VIEW_TYPE_1D_ARRAY : VK_IMAGE_VIEW_TYPE_1D;
    else vt = arr ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D;
    // The storage view of a cube addresses its faces as layers, so the cube rules for layer counts
    // below no longer apply to it.
    if (storage && (vt == VK_IMAGE_VIEW_TYPE_CUBE || vt == VK_IMAGE_VIEW_TYPE_CUBE_ARRAY)) vt = VK_IMAGE_VIEW_TYPE_2D_ARRAY;
    const bool cube = vt == VK_IMAGE_VIEW_TYPE_CUBE || vt == VK_IMAGE_VIEW_TYPE_CUBE_ARRAY;
    // The shader's dimension and the image must agree, because Vulkan does not allow such a view
    // or such an access otherwise. Null sends the caller to a placeholder.
    if (ms != (img->samples > 1)) return VK_NULL_HANDLE;
    if ((vt == VK_IMAGE_VIEW_TYPE_1D || vt == VK_IMAGE_VIEW_TYPE_1D_ARRAY) && img->type != VK_IMAGE_TYPE_1D)
        return VK_NULL_HANDLE;
    if (vt == VK_IMAGE_VIEW_TYPE_3D && img->type != VK_IMAGE_TYPE_3D) return VK_NULL_HANDLE;
    if ((vt == VK_IMAGE_VIEW_TYPE_2D || vt == VK_IMAGE_VIEW_TYPE_2D_ARRAY) && img->type != VK_IMAGE_TYPE_2D)
        return VK_NULL_HANDLE;
    if (cube && (img->type != VK_IMAGE_TYPE_2D || !img->cube_views)) return VK_NULL_HANDLE;
    if (storage && (ms || !(img->usage & VK_IMAGE_USAGE_STORAGE_BIT))) {
        // The image was not created for storage use, so this bind fails, but the texture cache is
        // still told that storage was asked for.
        vk_texture_storage_bound_locked(img);
        return VK_NULL_HANDLE;
    }
    // levels
    uint32_t l0 = 0, ln = img->levels;
    if (hv && v.set_levels) {
        // A level count of 0 means the rest of the chain. With 10 levels and base level 3, both a
        // count of 0 and a count of 9 end up as 7.
        l0 = v.base_level;
        if (l0 >= img->levels) return VK_NULL_HANDLE;
        ln = v.nlevels ? v.nlevels : img->levels - l0;
        if (ln > img->levels - l0) ln = img->levels - l0;
    }
    if (!ln) return VK_NULL_HANDLE;
    // A storage view addresses a single mip level, which is the base level chosen above.
    if (storage) ln = 1;
    // layers
    uint32_t a0 = 0, an = 1;
    if (vt != VK_IMAGE_VIEW_TYPE_3D) {
        // A 3D view keeps layer 0 and a count of 1, since its depth slices are not array layers.
        if (hv && v.set_layers) {
            a0 = v.min_layer;
            if (a0 >= img->layers) return VK_NULL_HANDLE;
        }
        an = hv && v.set_layers && v.nlayers ? v.nlayers : img->layers - a0;
        if (an > img->layers - a0) an = img->layers - a0;
        // The view type has the last word on the count: 1 for plain views, 6 for a cube, and whole
        // cubes for a cube array, so that 14 layers become 12.
        if (vt == VK_IMAGE_VIEW_TYPE_1D || vt == VK_IMAGE_VIEW_TYPE_2D) an = 1;
        else if (vt == VK_IMAGE_VIEW_TYPE_CUBE) an = 6;
        else if (vt == VK_IMAGE_VIEW_TYPE_CUBE_ARRAY) an -= an % 6;
        // Forcing 6 for a cube can run past the end of the image: first layer 4 of 8 would need
        // layers up to 9, so the view is refused.
        if (!an || a0 + an > img->layers) return VK_NULL_HANDLE;
    }
    const uint32_t aspect = vk_exec_view_aspect(img, &v, hv);
    // swizzle
    uint8_t sw[4] = {2, 3, 4, 5};
    // Storage views keep the identity swizzle set above, as Vulkan demands. For sampled views the
    // handle's own swizzle replaces the texture's instead of being combined with it.
    if (!storage) {
        if (hv && v.set_swizzle) memcpy(sw, v.swz, 4);
        else memcpy(sw, img->swz, 4);
        for (int i = 0; i < 4; i++) {
            // The order counts here. Alpha becomes the constant 1 first, and the channel remap
            // then touches just codes 2 to 5, so it leaves that constant alone. A zero in chan[0]
            // means that the image has no remap.
            if (img->alpha_one && sw[i] == 5) sw[i] = 1;
            if (img->chan[0] && sw[i] >= 2 && sw[i] <= 5) sw[i] = img->chan[sw[i] - 2];
        }
    }
    // format
    VkFormat fmt = img->format;
    if (hv && v.set_format && v.format != img->nvn_format && aspect == VK_IMAGE_ASPECT_COLOR_BIT && !img->block_views &&
        !img->chan[0]) {
        TexVkFormat own, want;
        int bw0 = 0, bh0 = 0, bw1 = 0, bh1 = 0;
        // Viewing the texels in another format makes sense only if the image holds them exactly as
        // its NVN format lays them out: no substitute format, no expanded RGB, and the same block
        // size in bytes and texels. If a condition fails, the view keeps the image's own format.
        if (tex_vk_format(img->nvn_format, &own) && own.vk == img->format && own.vk == own.ideal && !own.expand_rgb &&
            tex_vk_format(v.format, &want) && want.vk &&
            nvn_fmt_bpb(img->nvn_format, &bw0, &bh0) == nvn_fmt_bpb(v.format, &bw1, &bh1) && bw0 == bw1 && bh0 == bh1 &&
            optimal_has(want.vk, storage ? VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT : VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT))
            fmt = want.vk;
    }
    // The shader declares a non-integer format while the image is a 32-bit integer one. The float
    // format has the same texel size, so the view matches the shader's type and the bits stay as
    // they are.
    if (storage && (img->format == VK_FORMAT_R32_UINT || img->format == VK_FORMAT_R32_SINT) && r &&
        !format_is_int(r->format) && !(img->aspect & 6) && !img->block_views)
        fmt = VK_FORMAT_R32_SFLOAT;
    VkImageViewUsageCreateInfo usage = {};
    usage.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_USAGE_CREATE_INFO;
    // Restricts the view to sampling. Without this it would inherit all usages of the image, and a
    // view format that lacks one of them would be invalid.
    usage.usage = VK_IMAGE_USAGE_SAMPLED_BIT;
    VkImageViewCreateInfo ci = {};
    ci.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    ci.pNext = img->block_views ? &usage : nullptr;
    ci.image = img->image;
    ci.viewType = vt;
    ci.format = fmt;
    ci.components = {comp_of(sw[0]), comp_of(sw[1]), comp_of(sw[2]), comp_of(sw[3])};
    ci.subresourceRange = {aspect, l0, ln, a0, an};
    // The four codes in one word, red's in the lowest byte: the identity 2, 3, 4, 5 packs to
    // 0x05040302.
    const uint32_t packed = (uint32_t)sw[0] | (uint32_t)sw[1] << 8 | (uint32_t)sw[2] << 16 | (uint32_t)sw[3] << 24;
    g_last_view = ci;
    // The usage structure lives on this stack frame, so its pointer must not outlive the call.
    g_last_view.pNext = nullptr;
    return vk_exec_sampled_view(img, &ci, packed);
}

// Depth twins: a depth-format copy of a colour depth copy for a compute pass's compare sampler,
// on devices that cannot compare the colour format themselves.
struct Twin {
    // The image the twin copies. This handle is just a search key, together with the size, layer
    // count and format; the twin does not own it.
    VkImage src;
    VkImage img;
    VmaAllocation mem;
    VkImageView view[2];  // 2D, 2D array
    uint32_t w, h, layers;
    VkFormat fmt;
};
// Carries a staging buffer that has been replaced to its deferred destruction.
struct TwinBuf {
    VkBuffer buf;
    VmaAllocation mem;
};
// A ring of eight: a twin for a new source takes the next position and pushes out the one there.
Twin* twins[8];
uint32_t twin_next;
// One staging buffer shared by all twins. It only grows, and depth_twin reuses it for each copy,
// relying on its barriers to keep the copies in order.
VkBuffer twin_buf;
VmaAllocation twin_buf_mem;
uint64_t twin_buf_cap;
uint32_t twins_made;

// Destroys a twin that is finished or only partly built; calloc left the handles that were not
// created at null. It also runs as a completion callback, when the GPU has no more use for the
// twin.
void twin_free_cb(void* p) {
    Twin* t = (Twin*)p;
    for (VkImageView v : t->view)
        if (v) vkDestroyImageView(vk_ctx()->device, v, nullptr);
    if (t->img) vmaDestroyImage(vk_ctx()->vma, t->img, t->mem);
    free(t);
}
void twin_buf_free_cb(void* p) {
    TwinBuf* b = (TwinBuf*)p;
    vmaDestroyBuffer(vk_ctx()->vma, b->buf, b->mem);
    free(b);
}

// Whether the device compares f under a compare sampler; asked once per format.
bool device_compares(VkFormat f) {
    // Tells just two formats apart, so callers must have ruled out everything but R16_UNORM and
    // R32_SFLOAT.
    const int i = f == VK_FORMAT_R16_UNORM ? 0 : 1;
    if (twin_compares[i] < 0) {
        // An answer set through desc_twin_compares_seam replaces the question to the device, so
        // either path can be chosen on any GPU.
        if (g_twin_answer_seam >= 0) {
            twin_compares[i] = g_twin_answer_seam;
        } else {
            VkFormatProperties3 p3 = {};
            p3.sType = VK_STRUCTURE_TYPE_FORMAT_PROPERTIES_3;
            VkFormatProperties2 p2 = {};
            p2.sType = VK_STRUCTURE_TYPE_FORMAT_PROPERTIES_2;
            p2.pNext = &p3;
            vkGetPhysicalDeviceFormatProperties2(vk_ctx()->phys, f, &p2);
            twin_compares[i] = (p3.optimalTilingFeatures & VK_FORMAT_FEATURE_2_SAMPLED_IMAGE_DEPTH_COMPARISON_BIT) ? 1 : 0;
        }
        rt_log("vk_exec: %s under a compare sampler: %s", i ? "R32_SFLOAT" : "R16_UNORM",
               twin_compares[i] ? "compared by the driver" : "sampled through a depth twin in compute passes");
    }
    return twin_compares[i] == 1;
}

// The twin's view for a compare-sampled colour depth copy, with its copy recorded; null when no
// twin applies. Texture lock held.
VkImageView depth_twin(VkExec* ex, const GfxShaderRes* r, const VkTexImage* img) {
    // A twin is made for a single-sampled 2D colour image in one of two formats, and only if the
    // device cannot compare that format. In all other cases null leaves the caller's descriptor as
    // it was.
    if (!knob_once(&g_twin_on, "DEPTH_TWIN", "1")) return VK_NULL_HANDLE;
    if ((img->aspect & 6) || img->samples != 1 || img->depth != 1) return VK_NULL_HANDLE;
    if (img->format != VK_FORMAT_R16_UNORM && img->format != VK_FORMAT_R32_SFLOAT) return VK_NULL_HANDLE;
    if (device_compares(img->format)) return VK_NULL_HANDLE;
    const bool r16 = img->format == VK_FORMAT_R16_UNORM;
    const uint32_t layers = img->layers ? img->layers : 1;
    // Tightly packed size of all layers at mip 0. Four layers of 2048 x 2048 in R32_SFLOAT come to
    // exactly 0x4000000 bytes, the largest copy still accepted.
    const uint64_t bytes = (uint64_t)layers * img->width * img->height * (r16 ? 2 : 4);
    if (bytes > 0x4000000) return VK_NULL_HANDLE;
    const VkCtx* c = vk_ctx();
    if (twin_buf_cap < bytes) {
        // Growing by doubling keeps replacements rare: from nothing, a need of 2,000,000 bytes
        // ends at 2,097,152.
        uint64_t cap = twin_buf_cap ? twin_buf_cap * 2 : 65536;
        while (cap < bytes) cap *= 2;
        VmaAllocation m;
        VkBuffer b = make_buffer(cap, VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT, false, &m, nullptr);
        if (!b) return VK_NULL_HANDLE;
        if (twin_buf) {
            TwinBuf* old = (TwinBuf*)malloc(sizeof(TwinBuf));
            if (!old) rt_fatal("vk: out of memory (depth twin)");
            *old = {twin_buf, twin_buf_mem};
            // Commands already recorded may still use the old buffer, so it is freed only when the
            // timeline value after the last one issued has completed.
            vk_completion_add(vk_sync_issued() + 1, twin_buf_free_cb, old);
        }
        twin_buf = b;
        twin_buf_mem = m;
        twin_buf_cap = cap;
    }
    const VkFormat tf = r16 ? VK_FORMAT_D16_UNORM : VK_FORMAT_D32_SFLOAT;
    Twin* t = nullptr;
    for (Twin* x : twins)
        if (x && x->src == img->image && x->w == img->width && x->h == img->height && x->layers == layers && x->fmt == tf)
            t = x;
    if (!t) {
        // Positions are taken in turn, without regard to recent use. The twin that is pushed out
        // may still be referenced by recorded commands, so its destruction is deferred too.
        const uint32_t at = twin_next++ & 7;
        if (twins[at]) vk_completion_add(vk_sync_issued() + 1, twin_free_cb, twins[at]);
        // Cleared before the new twin is built, so that a failure below leaves an empty position
        // and not a pointer to a twin that is due to be freed.
        twins[at] = nullptr;
        t = (Twin*)calloc(1, sizeof(Twin));
        if (!t) rt_fatal("vk: out of memory (depth twin)");
        VkImageCreateInfo ci = {};
        ci.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        ci.imageType = VK_IMAGE_TYPE_2D;
        ci.format = tf;
        ci.extent = {img->width, img->height, 1};
        ci.mipLevels = 1;
        ci.arrayLayers = layers;
        ci.samples = VK_SAMPLE_COUNT_1_BIT;
        ci.tiling = VK_IMAGE_TILING_OPTIMAL;
        ci.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
        VmaAllocationCreateInfo ai = {};
        ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
        bool ok = vmaCreateImage(c->vma, &ci, &ai, &t->img, &t->mem, nullptr) == VK_SUCCESS;
        // View 0 is plain 2D and shows layer 0, view 1 is an array over all layers; the choice
        // between them is made at the end from the shader's type.
        for (int i = 0; ok && i < 2; i++) {
            VkImageViewCreateInfo vi = {};
            vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
            vi.image = t->img;
            vi.viewType = i ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D;
            vi.format = tf;
            vi.subresourceRange = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0, i ? layers : 1};
            ok = vkCreateImageView(c->device, &vi, nullptr, &t->view[i]) == VK_SUCCESS;
        }
        if (!ok) {
            twin_free_cb(t);
            return VK_NULL_HANDLE;
        }
        t->src = img->image;
        t->w = img->width;
        t->h = img->height;
        t->layers = layers;
        t->fmt = tf;
        // Stored once everything exists, so the search above cannot find a twin without its views.
        twins[at] = t;
        if (twins_made++ < 8)
            rt_log("vk_exec: depth twin %ux%ux%u %s for a compute pass's compare sampler", t->w, t->h, layers,
                   r16 ? "D16_UNORM" : "D32_SFLOAT");
    }
    // Refreshed in every such dispatch: colour copy -> staging buffer -> depth twin.
    VkCommandBuffer cb = ex->cb;
    // Makes earlier writes to the colour copy visible to the copy below, and keeps the shared
    // staging buffer from being overwritten before an earlier use of it has finished.
    VkMemoryBarrier2 mb = {};
    mb.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2;
    mb.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    mb.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
    mb.dstStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
    mb.dstAccessMask = VK_ACCESS_2_TRANSFER_READ_BIT | VK_ACCESS_2_TRANSFER_WRITE_BIT;
    VkImageMemoryBarrier2 ib = {};
    ib.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
    ib.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    ib.dstStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
    ib.dstAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    // The old contents may be discarded on each refresh because the copy below overwrites the
    // whole image.
    ib.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    ib.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    ib.srcQueueFamilyIndex = ib.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    ib.image = t->img;
    ib.subresourceRange = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0, layers};
    VkDependencyInfo dep = {};
    dep.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    dep.memoryBarrierCount = 1;
    dep.pMemoryBarriers = &mb;
    dep.imageMemoryBarrierCount = 1;
    dep.pImageMemoryBarriers = &ib;
    rc_vkCmdPipelineBarrier2(cb, &dep);
    VkBufferImageCopy reg = {};
    // The row length and image height stay 0, which Vulkan takes as tightly packed and which
    // matches the size worked out above. The region is used twice; only its aspect changes from
    // colour to depth, and the buffer in between is what allows that change.
    reg.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, layers};
    reg.imageExtent = {img->width, img->height, 1};
    rc_vkCmdCopyImageToBuffer(cb, img->image, VK_IMAGE_LAYOUT_GENERAL, twin_buf, 1, &reg);
    // Without this barrier the second copy could read the staging buffer before the first has
    // filled it.
    rec_memory_barrier(cb, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_COPY_BIT,
                       VK_ACCESS_2_TRANSFER_READ_BIT);
    reg.imageSubresource.aspectMask = VK_IMAGE_ASPECT_DEPTH_BIT;
    rc_vkCmdCopyBufferToImage(cb, twin_buf, t->img, VK_IMAGE_LAYOUT_GENERAL, 1, &reg);
    rec_memory_barrier(cb, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                       VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
    // Three barriers and two copies. vk_exec_barrier compares this count with its value at the
    // last barrier, so recorded commands have to be added to it.
    ex->recorded += 5;
    return (r && (r->type & 256)) ? t->view[1] : t->view[0];
}

}  // namespace

void desc_last_view(VkImageViewCreateInfo* out) {
    vk_texture_lock();
    *out = g_last_view;
    vk_texture_unlock();
}

// Both cached answers are dropped so that the next device_compares call sees the change. A
// negative answer goes back to asking the device.
void desc_twin_compares_seam(int answer) {
    g_twin_answer_seam = answer;
    twin_compares[0] = twin_compares[1] = -1;
}

namespace {

// The full lookup; own: the view is one of the image's (a placeholder keeps its own layout).
void tex_lookup(VkExec* ex, const GfxShaderRes* r, uint64_t h, int storage, int separate, VkDescriptorImageInfo* out,
                VkImage* image, bool* own) {
    *image = VK_NULL_HANDLE;
    // Storage and separate bindings carry no sampler in their descriptor, so none is looked up for
    // them.
    const bool want_samp = !separate && !storage;
    const bool cmp = r && (r->type & 1024);
    VkSampler samp = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    VkImageLayout layout = VK_IMAGE_LAYOUT_GENERAL;
    if (h) {
        // A handle holds the texture ID in its low 20 bits and the sampler ID in the 12 bits
        // above: 0x500012 is texture 0x12 with sampler 5.
        const int sid = (int)(h >> 20 & 0xfff);
        view_t v;
        memset(&v, 0, sizeof v);
        int hv = 0;
        const VkTexImage* img = vk_texture_by_id_locked((int)(h & 0xfffff), &v, &hv);
        if (img) {
            *image = img->image;
            view = texture_view(r, img, v, hv, storage);
            if (view) {
                if (storage) vk_texture_storage_bound_locked(img);
                else layout = sampled_layout(ex, img->image);
                if (want_samp) {
                    // A depth image read without a compare gets a point sampler, so that depth
                    // values are not blended. Compare sampling and stencil views keep the sampler
                    // of the handle.
                    const bool stencil_view = vk_exec_view_aspect(img, &v, hv) == VK_IMAGE_ASPECT_STENCIL_BIT;
                    samp = (img->aspect & VK_IMAGE_ASPECT_DEPTH_BIT) && !cmp && !stencil_view
                               ? vk_sampler_point_by_id_locked(sid)
                               : vk_sampler_by_id_locked(sid);
                }
            }
        }
        // Reached when the texture gave no usable view: the placeholder is still sampled with the
        // sampler the handle names.
        if (want_samp && !samp) samp = vk_sampler_by_id_locked(sid);
    }
    *own = view != VK_NULL_HANDLE;
    if (!view) {
        view = placeholder(r, storage);
        layout = VK_IMAGE_LAYOUT_GENERAL;
    }
    if (want_samp && !samp) samp = cmp ? Z.samp_shadow : Z.samp;
    *out = {want_samp ? samp : VK_NULL_HANDLE, view, layout};
}

}  // namespace

void tex_info_full(VkExec* ex, const GfxShaderRes* r, uint64_t h, int storage, int separate,
                   VkDescriptorImageInfo* out, VkImage* image) {
    // The lookup without the memo, for storage images, null handles and the memo's check mode.
    bool own;
    tex_lookup(ex, r, h, storage, separate, out, image, &own);
}

void tex_info(VkExec* ex, const GfxShaderRes* r, uint64_t h, int storage, int separate, VkDescriptorImageInfo* out) {
    // Produces one image descriptor; the caller holds the texture lock. Sampled handles go through
    // a memo in the draw context. The two replacements at the end, for DLAA and for depth twins,
    // depend on the current pass or dispatch, so they are applied after the memo and are not
    // stored in it.
    const int mode = tex_memo_mode();
    DrawCtx* d = dc_cur();
    VkImage image = VK_NULL_HANDLE;
    const uint16_t type = r ? r->type : 0;
    if (h && !storage && mode) {
        // Multiplying and keeping the top 13 bits spreads the handles over 8192 entries. Each
        // handle has one possible entry, and a colliding handle simply overwrites it.
        TexMemo& e = d->TD[(h * 0x9e3779b97f4a7c15ull) >> 51];
        const int id = (int)(h & 0xfffff);
        const uint32_t gen = vk_texture_slots_gen();
        const uint32_t sgen = vk_sampler_gen();
        bool hit = e.valid && e.h == h && e.type == type && e.separate == (uint8_t)separate && e.sgen == sgen;
        // Some texture slot has changed since the entry was made. The token tells whether it was
        // this ID's slot; if not, the entry takes on the new generation and skips this check next
        // time. A token of 0 does not count as a match.
        if (hit && e.gen != gen) {
            const uint64_t tok = vk_texture_slot_token(id);
            hit = tok && tok == e.tok;
            if (hit) e.gen = gen;
        }
        if (hit) {
            const uint32_t ep = vk_texture_epoch();
            // On a hit the texture is still looked up once per epoch, because the lookup is what
            // uploads changed texels; without it the memo would keep showing old contents.
            if (ep != e.epoch) {
                vk_texture_by_id_locked(id, nullptr, nullptr);
                e.epoch = ep;
            }
            *out = e.out;
            image = e.image;
            // The layout depends on which images are attachments of the current pass, so it is
            // worked out again on each hit. A placeholder (own is 0) keeps its stored layout.
            if (image && e.own) out->imageLayout = sampled_layout(ex, image);
            if (mode == 2) {
                VkDescriptorImageInfo full;
                VkImage fi;
                tex_info_full(ex, r, h, storage, separate, &full, &fi);
                if (memcmp(&full, out, sizeof full) || fi != image)
                    rt_fatal("vk_exec: texture descriptor memo of handle %#llx type %#x differs from a lookup", (ull)h,
                             (unsigned)type);
            }
        } else {
            // The token and generation are taken before the lookup. If the lookup itself changes
            // the slot, the entry carries the old values and misses next time instead of passing
            // for current.
            const uint64_t tok = vk_texture_slot_token(id);
            bool own;
            tex_lookup(ex, r, h, storage, separate, out, &image, &own);
            e.own = own;
            e.h = h;
            e.tok = tok;
            e.gen = gen;
            e.epoch = vk_texture_epoch();
            e.sgen = sgen;
            e.type = type;
            e.separate = (uint8_t)separate;
            e.image = image;
            e.out = *out;
            e.valid = 1;
        }
    } else {
        tex_info_full(ex, r, h, storage, separate, out, &image);
    }
    // The image DLAA swapped is sampled through its replacement in passes wider than it.
    if (vk_dlaa_swap_img && image == vk_dlaa_swap_img && h && !storage && ex->in_pass) {
        const VkTexImage* img = vk_texture_by_id_locked((int)(h & 0xfffff), nullptr, nullptr);
        // The pass must be at least two pixels wider than the image: with a 1280 wide image, a
        // pass of 1281 keeps the original and one of 1282 gets the replacement.
        if (img && ex->pass_w > img->width + 1) {
            out->imageView = vk_dlaa_swap_view;
            out->imageLayout = VK_IMAGE_LAYOUT_GENERAL;
        }
    }
    // A compute pass's compare sampling of a colour depth copy goes through a depth twin.
    if (h && !storage && !separate && tls_twin && r && (r->type & 1024) && (r->type & 0xff) != 1 &&
        (r->type & 0xff) != 4 && (r->type & 0xff) != 5 && image) {
        // Only 2D resources get this far. The image is looked up again because a memo hit yields
        // just its handle, and it must still be the image in the descriptor.
        const VkTexImage* img = vk_texture_by_id_locked((int)(h & 0xfffff), nullptr, nullptr);
        if (img && img->image == image) {
            // Called for each such binding, even with a memo hit, because depth_twin also records
            // the copy that brings the twin up to date.
            const VkImageView tv = depth_twin(ex, r, img);
            if (tv) {
                out->imageView = tv;
                out->imageLayout = VK_IMAGE_LAYOUT_GENERAL;
            }
        }
    }
}

// ---- binding ----

namespace {

// Makes room for an element at index n. It grows once, to twice the capacity or to 8 at first,
// which is enough as long as elements are added one at a time: n = 8 with capacity 8 gives 16.
template <typename T> void grow(T** a, uint32_t* cap, uint32_t n) {
    if (n < *cap) return;
    const uint32_t nc = *cap ? *cap * 2 : 8;
    T* p = (T*)realloc(*a, sizeof(T) * (size_t)nc);
    if (!p) rt_fatal("vk: out of memory");
    *a = p;
    *cap = nc;
}

// Created without the flag for freeing single sets, so its sets go back only with the whole pool.
// alloc_set takes another pool when one of these limits is reached.
VkDescriptorPool new_pool() {
    const VkDescriptorPoolSize sizes[7] = {
        {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 4096},       {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 2048},
        {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 4096}, {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1024},
        {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1024},        {VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER, 256},
        {VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER, 256},
    };
    VkDescriptorPoolCreateInfo ci = {};
    ci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    ci.maxSets = 256;
    ci.poolSizeCount = 7;
    ci.pPoolSizes = sizes;
    VkDescriptorPool p = VK_NULL_HANDLE;
    if (vkCreateDescriptorPool(vk_ctx()->device, &ci, nullptr, &p) != VK_SUCCESS) rt_fatal("vk: descriptor pool failed");
    return p;
}

void stats_draw(DrawCtx* d, const VkPipeInfo* info) {
    BindStats& S = d->BS;
    for (int i = 0; i < info->n_bindings; i++) {
        const VkPipeBinding& b = info->bindings[i];
        // With one descriptor set, bindings visible to the vertex stage count as vertex and the
        // rest as fragment. With two, the set number decides.
        const int at = info->n_sets < 2 ? ((b.stages & VK_SHADER_STAGE_VERTEX_BIT) ? 0 : 1) : (b.set ? 1 : 0);
        S.bind[at] += 1;
        S.desc[at] += b.count ? b.count : 1;
    }
    // Logs at every 20,000th draw. The counters are not reset, so the figures are averages since
    // counting began.
    if (++S.draws % 20000) return;
    const double n = (double)S.draws;
    rt_log("vk_exec: per draw over %llu draws: vertex %.2f bindings %.2f descriptors, fragment %.2f bindings %.2f "
           "descriptors",
           (ull)S.draws, (double)S.bind[0] / n, (double)S.desc[0] / n, (double)S.bind[1] / n, (double)S.desc[1] / n);
    rt_log("vk_exec: per draw: pushes %.3f skipped %.3f, sets written %.3f reused %.3f, texture types %.3f; same "
           "program and state as the draw before %.3f, also same buffers %.3f; descriptor builds skipped %.3f",
           (double)S.push / n, (double)S.push_skip / n, (double)S.set_new / n, (double)S.set_reuse / n,
           (double)S.ac_miss / n, (double)S.same_prog / n, (double)S.same_all / n, (double)S.bind_skip / n);
}

bool texel_type(VkDescriptorType t) {
    return t == VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER || t == VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER;
}

// Writes a new set of layout from the payloads (template) or the write records of its bindings.
VkDescriptorSet write_set(VkExec* ex, const VkPipeInfo* info, int s, VkDescriptorSetLayout layout, const VkDescSlot* data,
                          VkWriteDescriptorSet* w, uint32_t nw) {
    // Each call takes a fresh set, because a set that recorded commands refer to must not be
    // updated. A layout without bindings still gets its set, left unwritten.
    const VkDescriptorSet set = alloc_set(ex, layout);
    if (!nw) return set;
    if (info->tpl[s]) {
        vk_pipeline_update_tpl_fn()(vk_ctx()->device, set, info->tpl[s], data);
    } else {
        // The write records were prepared before the set existed, so its handle is filled in here.
        for (uint32_t i = 0; i < nw; i++) w[i].dstSet = set;
        vkUpdateDescriptorSets(vk_ctx()->device, nw, w, 0, nullptr);
    }
    return set;
}

}  // namespace

VkDescriptorSet alloc_set(VkExec* ex, VkDescriptorSetLayout layout) {
    // Sets come from the newest pool of the current command buffer and are not freed one by one. A
    // full or fragmented pool is expected and leads to another pool, a spare one if possible; any
    // other error, or a failure with the fresh pool, stops the process.
    CbRes* c = cb_res(ex);
    VkDescriptorSetAllocateInfo ai = {};
    ai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    ai.descriptorSetCount = 1;
    ai.pSetLayouts = &layout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    if (c->npools) {
        ai.descriptorPool = c->pools[c->npools - 1];
        const VkResult r = vkAllocateDescriptorSets(vk_ctx()->device, &ai, &set);
        if (r == VK_SUCCESS) return set;
        if (r != VK_ERROR_OUT_OF_POOL_MEMORY && r != VK_ERROR_FRAGMENTED_POOL)
            rt_fatal("vk: descriptor set allocation failed (%d)", (int)r);
    }
    grow(&c->pools, &c->cpools, c->npools);
    VkDescriptorPool fresh = spare_pool_take();
    c->pools[c->npools++] = fresh ? fresh : new_pool();
    ai.descriptorPool = c->pools[c->npools - 1];
    if (vkAllocateDescriptorSets(vk_ctx()->device, &ai, &set) != VK_SUCCESS)
        rt_fatal("vk: descriptor set allocation failed twice");
    return set;
}

// Works in three steps: split the bindings into sets, build all payloads, then push or bind set by
// set. A draw may leave early through skip_begin or skip single sets whose payload is unchanged,
// while a dispatch goes through all of it and leaves the draw caches of bound sets alone.
void bind_resources(VkExec* ex, const VkPipeInfo* info) {
    DrawCtx* d = dc_cur();
    cb_res(ex);  // a new command buffer forgets what was bound before the payloads are made
    const uint32_t nb = info->n_bindings > 0 ? (uint32_t)info->n_bindings : 0;
    if (nb > (uint32_t)DESC_MAX_BINDINGS)
        rt_fatal("vk: %u descriptor bindings exceed the replay's %d", nb, DESC_MAX_BINDINGS);
    const bool gfx = info->bind_point == VK_PIPELINE_BIND_POINT_GRAPHICS;
    if (gfx && bind_stats_on()) stats_draw(d, info);
    d->RS.cmds = 0;
    if (gfx && skip_begin(ex, info)) return;
    const int nsets = info->n_sets >= 2 ? 2 : 1;
    // The binding ranges of the two sets. Bindings of set 0 must come first in the list: with
    // three of them among five, set 0 is 0 to 3 and set 1 is 3 to 5. With a single set the second
    // range is empty.
    uint32_t lo[2] = {0, nb}, hi[2] = {nb, nb};
    if (nsets == 2) {
        uint32_t k = 0;
        while (k < nb && info->bindings[k].set == 0) k++;
        hi[0] = lo[1] = k;
    }
    // Templates read the payloads directly, so write records are built only if a set with bindings
    // has no template.
    bool need_w = false;
    for (int s = 0; s < nsets; s++)
        if (hi[s] > lo[s] && !info->tpl[s]) need_w = true;
    // Bindings and descriptors are counted apart, since an array binding takes several payload
    // slots; first[1] is the payload slot where set 1 begins.
    uint32_t first[2] = {0, 0}, total = 0;
    const int twin0 = tls_twin;
    if (!gfx) tls_twin = 1;  // a dispatch's compare sampling of colour depth copies uses twins
    for (uint32_t i = 0; i < nb; i++) {
        const VkPipeBinding& b = info->bindings[i];
        if (nsets == 2 && i == lo[1]) first[1] = total;
        const uint32_t cnt = b.count ? b.count : 1;
        const uint32_t at = total;
        total += cnt;
        if (total > (uint32_t)DESC_MAX) rt_fatal("vk: %u descriptors exceed the replay's %d", total, DESC_MAX);
        if (b.kind > 4) rt_fatal("vk: binding %u has an unknown kind %d", i, (int)b.kind);
        const int stage = nvn_stage_of(b.stage);
        const GfxShaderRes* r = b.res;
        VkDescSlot* p = d->bind_d + at;
        // Payloads are compared as raw bytes further down, so unused fields and padding must have
        // a fixed value.
        memset(p, 0, sizeof(VkDescSlot) * cnt);
        switch (b.kind) {
        case 0:
            // An array of uniform buffers covers consecutive slots, starting at the resource's
            // own.
            for (uint32_t k = 0; k < cnt; k++) p[k].buffer = ubo_info(ex, stage, (r ? r->slot : 0) + (int)k);
            break;
        case 1: {
            static const GfxShaderRes none = {};
            const VkDescriptorBufferInfo bi = ssbo_info(ex, stage, r ? r : &none, r ? r->flags & 1 : 0);
            for (uint32_t k = 0; k < cnt; k++) p[k].buffer = bi;
            break;
        }
        case 4: {
            BoundState& B = d->B;
            float in[3];
            support_inputs(ex, in);
            // The same two checks as in c0_bank: unchanged inputs skip the fill, and an unchanged
            // block keeps its scratch range and with it the descriptor.
            if (!B.sup_valid || memcmp(in, B.sup_in, sizeof in)) {
                memcpy(B.sup_in, in, sizeof in);
                uint8_t blk[DESC_SUPPORT_BYTES];
                support_fill(blk, in[0], in[1], in[2]);
                if (!B.sup_valid || memcmp(blk, B.support, sizeof blk)) {
                    uint8_t* m = scratch(ex, DESC_SUPPORT_BYTES, &B.sup_buf, &B.sup_off);
                    memcpy(m, blk, sizeof blk);
                    memcpy(B.support, blk, sizeof blk);
                    B.sup_valid = 1;
                }
            }
            p[0].buffer = {B.sup_buf, B.sup_off, DESC_SUPPORT_BYTES};
            break;
        }
        default:
            if (texel_type(b.type)) {
                // Texel buffers are not replayed: the zero view, or the sink when the shader writes.
                const bool sink = b.type == VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER && r && (r->flags & 1);
                for (uint32_t k = 0; k < cnt; k++) {
                    p[k].view = sink ? SINK.view : Z.zview;
                    if (need_w) d->bind_bv[at + k] = p[k].view;
                }
                break;
            }
            // tex_info and the placeholder functions need this lock; it is held across the whole
            // array instead of being taken for each element.
            vk_texture_lock();
            for (uint32_t k = 0; k < cnt; k++) {
                int slot = r && r->slot >= 0 ? r->slot + (int)k : -1;
                if (cnt > 1 && r && r->slot < 0) {
                    // An array without a slot gets its slots from its byte offset in the constant
                    // bank, 8 bytes per handle starting at byte 32. Handle 10 with k = 1 gives 40
                    // + 8 - 32 = 16, so slot 2. An offset below 32 wraps to a huge unsigned number
                    // and fails the test against 256.
                    const uint32_t off = 4u * r->handle + 8u * k - 32u;
                    slot = off < 256 ? (int)(off / 8) : -1;
                }
                // A handle that stays 0, from an empty or out-of-range slot, makes tex_info return
                // a placeholder.
                uint64_t h = 0;
                if (b.kind == 3 && slot >= 0 && slot < 32) h = ex->img[stage][slot];
                else if (b.kind == 2 && slot >= 0 && slot < 128) h = ex->tex[stage][slot];
                VkDescriptorImageInfo ii;
                tex_info(ex, r, h, b.kind == 3, r ? r->separate : 0, &ii);
                // Copied field by field, not as a structure: the 4 bytes of padding after the
                // layout would otherwise hold stray values and spoil the memcmp of equal payloads.
                // Writing w[2] as a whole word sets them to 0.
                p[k].image.sampler = ii.sampler;
                p[k].image.imageView = ii.imageView;
                p[k].w[2] = (uint64_t)(uint32_t)ii.imageLayout;
            }
            vk_texture_unlock();
            break;
        }
        if (need_w) {
            // There is one record per binding, while payloads are per descriptor. The record
            // points into bind_d or bind_bv, so these must stay untouched until the set has been
            // pushed or written.
            VkWriteDescriptorSet& w = d->bind_w[i];
            memset(&w, 0, sizeof w);
            w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
            w.dstBinding = b.binding;
            w.descriptorCount = cnt;
            w.descriptorType = b.type;
            if (b.kind == 0 || b.kind == 1 || b.kind == 4) w.pBufferInfo = &p[0].buffer;
            else if (texel_type(b.type)) w.pTexelBufferView = &d->bind_bv[at];
            else w.pImageInfo = &p[0].image;
        }
    }
    tls_twin = twin0;
    // With an empty set 1 the loop does not reach its first binding, so its start is put at the
    // end and set 0 counts all payloads.
    if (nsets == 2 && lo[1] == nb) first[1] = total;
    const VkCommandBuffer cb = ex->cb;
    BoundState& B = d->B;
    bool set1_first = false;
    // Sets bound under another pipeline layout cannot be relied on any more, so both are forgotten
    // and will be bound or pushed again.
    if (gfx && info->layout != B.ds_layout) {
        B.ds_layout = info->layout;
        B.ds_bound[0] = B.ds_bound[1] = VK_NULL_HANDLE;
        B.ds_pushed[0] = B.ds_pushed[1] = 0;
        if (nsets == 2 && vk_ctx()->validation) {
            // The validation layer wants every set of the layout bound, an empty one too.
            set1_first = true;
            if (hi[1] == lo[1]) {
                const VkDescriptorSet e = alloc_set(ex, info->set_layout1);
                rc_vkCmdBindDescriptorSets(cb, info->bind_point, info->layout, 1, 1, &e, 0, nullptr);
                B.ds_bound[1] = e;
                B.ds_pushed[1] = 0;
                d->RS.cmds++;
            }
        }
    }
    for (int step = 0; step < nsets; step++) {
        const int s = set1_first ? 1 - step : step;
        // An empty set 1 and an empty push set need no command. An empty set 0 of the ordinary
        // kind goes on and gets a set without writes.
        if (hi[s] == lo[s] && (s == 1 || (s == 0 ? info->push : info->push1))) continue;
        // With 7 payloads and first[1] = 4, set 0 has 4 of them (96 bytes) and set 1 has 3 (72
        // bytes), at 24 bytes per slot.
        const uint32_t npay = (s == 0 ? (nsets == 2 ? first[1] : total) : total - first[1]);
        const uint32_t bytes = 24 * npay;
        const VkDescSlot* data = d->bind_d + first[s];
        VkWriteDescriptorSet* w = d->bind_w + lo[s];
        const uint32_t nw = hi[s] - lo[s];
        const VkDescriptorSetLayout sl = s == 0 ? info->set_layout : info->set_layout1;
        if (s == 0 ? info->push : info->push1) {
            const bool skip_on = gfx && push_skip_on();
            // The push is left out if the last thing done to this set number was a push of the
            // same bytes under the same layout; a layout change or a bound set clears ds_pushed.
            if (skip_on && bytes && B.ds_pushed[s] && d->DS.pn[s] == bytes && !memcmp(d->DS.psig[s], data, bytes)) {
                d->BS.push_skip++;
                continue;
            }
            if (info->tpl[s]) rec_push_tpl(vk_pipeline_push_tpl_fn(), cb, info->tpl[s], info->layout, (uint32_t)s, data, bytes);
            else rec_push(vk_pipeline_push_fn(), cb, info->bind_point, info->layout, (uint32_t)s, nw, w);
            d->BS.push++;
            d->RS.cmds++;
            if (gfx) {
                // A push replaces whatever set was bound at this number, so the handle is
                // forgotten and a later bind is not skipped by mistake. ds_pushed is set only if
                // the payload is also saved for comparison.
                B.ds_bound[s] = VK_NULL_HANDLE;
                B.ds_pushed[s] = skip_on ? 1 : 0;
                if (skip_on) {
                    d->DS.pn[s] = bytes;
                    memcpy(d->DS.psig[s], data, bytes);
                }
            }
            continue;
        }
        // The caches in B and d->DS describe the graphics bind point, so a dispatch writes and
        // binds a fresh set without touching them.
        if (!gfx) {
            const VkDescriptorSet set = write_set(ex, info, s, sl, data, w, nw);
            rc_vkCmdBindDescriptorSets(cb, info->bind_point, info->layout, (uint32_t)s, 1, &set, 0, nullptr);
            d->RS.cmds++;
            continue;
        }
        VkDescriptorSet set;
        // The last set for this number can serve again if its layout and payload bytes are the
        // same, since sets are not changed after they are written.
        if (B.ds_last[s] && B.ds_last_layout[s] == sl && d->DS.n[s] == bytes && !memcmp(d->DS.sig[s], data, bytes)) {
            set = B.ds_last[s];
            d->BS.set_reuse++;
        } else {
            set = write_set(ex, info, s, sl, data, w, nw);
            B.ds_last[s] = set;
            B.ds_last_layout[s] = sl;
            d->DS.n[s] = bytes;
            memcpy(d->DS.sig[s], data, bytes);
            d->BS.set_new++;
            d->RS.cmds++;
        }
        // A reused set may still be bound from the draw before, in which case no command is
        // needed.
        if (B.ds_bound[s] != set) {
            rc_vkCmdBindDescriptorSets(cb, info->bind_point, info->layout, (uint32_t)s, 1, &set, 0, nullptr);
            B.ds_bound[s] = set;
            B.ds_pushed[s] = 0;
            d->RS.cmds++;
        }
    }
    // Hands over the payloads so that skip_begin can judge the next draw against this one.
    // Dispatches take no part in it.
    if (gfx) skip_end(ex, info, d->bind_d, total);
    // Adds 1 no matter how many commands were recorded; for vk_exec_barrier it only matters that
    // the count has moved.
    ex->recorded += 1;
}

// ---- stand-ins of the snapshot and draw code ----

// The snapshot of this submission's uniform ranges (vk_usnap).
int ub_snap_find(uint64_t addr, uint64_t n, uint64_t align, VkDescriptorBufferInfo* out) {
    return vk_usnap_find(addr, n, align, out);
}

const void* ub_snap_bytes(uint64_t addr, uint64_t n) { return vk_usnap_bytes(addr, n); }

void ub_snap_drop(uint64_t addr, uint64_t n) {
    // Outside a slice the range is dropped from the snapshots at once. Within a slice it is queued
    // in the slice's own context, because the snapshots are shared and must not be changed from
    // there.
    DrawCtx* d = dc_cur();
    if (!d->slice) {
        vk_usnap_drop(addr, n);
        return;
    }
    // Slices only look snapshots up (their view ends at the pass start anyway).
    auto& q = d->drops;
    // The queue holds address and size as two words per drop, so room for both is checked
    // together. The first allocation of 64 words holds 32 drops.
    if (q.n + 2 > q.cap) {
        const uint32_t cap = q.cap ? q.cap * 2 : 64;
        uint64_t* r = (uint64_t*)realloc(q.r, sizeof(uint64_t) * cap);
        if (!r) rt_fatal("vk: out of memory");
        q.r = r, q.cap = cap;
    }
    q.r[q.n++] = addr;
    q.r[q.n++] = n;
}

void ub_write_order(VkExec*, uint64_t, uint64_t) {}

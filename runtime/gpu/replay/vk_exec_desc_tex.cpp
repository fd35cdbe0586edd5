// Descriptors of the draw code, the texture side: the texture sources (a handle's sampled or storage
// view, layout and sampler; the per-thread texture-descriptor memo; depth twins for a compute
// pass's compare sampling of a colour depth copy) and the placeholder resources that stand in for
// anything unbound or unusable (the zero buffer and its view, the write sinks, the placeholder
// images and samplers, the storage placeholders). The binding and the buffer sources are
// vk_exec_desc.cpp's; the file-level state the two share is in vk_exec_desc_int.h.
//
// Locks: the placeholder record Z and the sinks are made once under their once-guard, before any
// draw binds, and only read afterwards. The storage placeholders (SD, SZ), the depth twins and
// their staging buffer, the per-format compare answers and the last view described are
// process-wide and used under the texture lock, which bind_resources holds around every texture
// descriptor (tex_info's callers hold it). The memo (DrawCtx.TD) belongs to the calling thread.
// Replaced twins and staging buffers are freed by completion callbacks once the GPU has passed the
// next issued fence.
#include "gpu/replay/vk_exec_desc.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "base/cfg.h"
#include "gpu/pipe/gfx_shader.h"
#include "base/log.h"
#include "nvn/nvn_tex.h"
#include "platform/platform.h"
#include "gpu/replay/vk_draw_hooks.h"
#include "gpu/replay/vk_exec_desc_int.h"
#include "gpu/mem/vk_mem_upload.h"
#include "gpu/device/vk_rec.h"
#include "gpu/device/vk_sync.h"
#include "gpu/tex/vk_tex_gpu.h"
#include "gpu/tex/vk_tex_sampler.h"
#include "gpu/tex/vk_tex_upload.h"
#include "gpu/tex/vk_texture.h"
#include "gpu/mem/vk_alloc.h"

using namespace vk_exec_desc_int;

// Written in zero_init alone and read without a lock afterwards. Its images are indexed by the
// same DV_ kind as dinfo.
Placeholders Z;
DescSinks vk_exec_desc_int::SINK;
thread_local constinit int vk_exec_desc_int::tls_twin;

// While this is null, tex_info redirects nothing. The image is what a looked-up handle is compared
// with and the view is what replaces it, so the two have to be set and cleared as a pair.
VkImage vk_dlaa_swap_img = VK_NULL_HANDLE;
VkImageView vk_dlaa_swap_view = VK_NULL_HANDLE;

namespace {

// -1 means not read yet. Relaxed order is enough because two threads racing on the first read
// store the same value.
std::atomic<int> g_tex_memo{-1}, g_twin_on{-1};

// ---- placeholders ----

PlatOnce g_zero_once;

// What make_dummy needs to know to create one placeholder kind. A view type must fit its image
// type, and cube views need a multiple of six layers plus the cube-compatible flag, so the fields
// of a row only change together.
struct DInfo {
    VkImageType image;
    VkImageViewType view;
    uint32_t layers;
    VkSampleCountFlagBits samples;
    VkImageCreateFlags flags;
};
// Indexed directly by the DV_ kind, so the rows must stay in the order of those constants. A new
// kind needs its row here and a case in placeholder.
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
    // 0 or 1, because desc_storage_dummies adds these up to get its count.
    int used;
    int di;
    VkFormat fmt;
    DummyImg d;
};
// Slots are filled in order and never released. Once all 48 are taken, a further kind and format
// pair gets the R8G8B8A8 placeholder from storage_zero instead.
SDummy SD[48];
// Storage placeholders of R8G8B8A8 per kind (not the multisampled ones), made on demand.
DummyImg SZ[DV_COUNT];

// Indexed by the format number of a shader resource. Entries 0 and 25 are the same Vulkan format,
// which is why placeholder leaves both to storage_zero. The case labels in format_is_int are
// indices into this table, so reordering it means changing them too.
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
// The cases are the UINT and SINT entries of tex_format. Number 0 and anything outside the table
// count as not integer, which texture_view relies on when it picks a float view for an R32 integer
// image.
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
    // Only the optimal-tiling features matter, since make_dummy creates its images with that
    // tiling.
    VkFormatProperties p;
    vkGetPhysicalDeviceFormatProperties(vk_ctx()->phys, f, &p);
    return (p.optimalTilingFeatures & VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT) != 0;
}

// Returns null on failure and then leaves *map alone. A host buffer stays mapped for its whole
// life and is coherent, so plain writes through *map need no flush. The caller owns the buffer and
// its allocation.
VkBuffer make_buffer(uint64_t size, VkBufferUsageFlags usage, bool host, VmaAllocation* alloc, void** map) {
    VkBufferCreateInfo bi = {};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = size;
    bi.usage = usage;
    VmaAllocationCreateInfo ai = {};
    ai.usage = host ? VMA_MEMORY_USAGE_AUTO_PREFER_HOST : VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    if (host) {
        ai.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;
        ai.requiredFlags = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    }
    VkBuffer b = VK_NULL_HANDLE;
    VmaAllocationInfo info = {};
    if (vmaCreateBuffer(vk_ctx()->vma, &bi, &ai, &b, alloc, &info) != VK_SUCCESS) return VK_NULL_HANDLE;
    if (map) *map = info.pMappedData;
    return b;
}

// The range is always the full ZERO_BUFFER_SIZE, so the buffer passed in must be at least that
// large; both callers create theirs with exactly that size.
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

// Shared by the zero buffer and the write sink, so that either can replace a buffer in whatever
// role the binding has. The two texel-buffer bits are also what make_texel_view needs.
constexpr VkBufferUsageFlags ZERO_USAGE =
    VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT |
    VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_UNIFORM_TEXEL_BUFFER_BIT |
    VK_BUFFER_USAGE_STORAGE_TEXEL_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT;

// Runs once through g_zero_once. Every failure here is fatal, so later code uses Z and SINK
// without null checks. The placeholder images are cleared through the upload command buffer, so
// uploads must already work when this is called.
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
    // The maximum level is raised because Z.samp is not only paired with one-level placeholders:
    // tex_lookup also combines it with a real view when the handle's sampler does not resolve, and
    // a maximum of 0 would hold that image to its first level.
    samp_par p;
    memset(&p, 0, sizeof p);
    p.lod_max = 1000.0f;
    Z.samp = vk_sampler_for(&p);
    // The shadow sampler differs from the plain one in the two compare fields only. It goes to
    // resources with the compare flag, whose shader code expects a comparing sampler.
    p.cmp_mode = 1;
    p.cmp_func = 8;
    Z.samp_shadow = vk_sampler_for(&p);
    for (int k = 0; k < DV_COUNT; k++)
        make_dummy(k, VK_FORMAT_R8G8B8A8_UNORM, &Z.img[k].image, &Z.img[k].alloc, &Z.img[k].view, &Z.img[k].sview);
    // Stored last and with release order, so a thread that reads it as set with acquire order also
    // sees every handle written above.
    __atomic_store_n(&Z.ready, 1, __ATOMIC_RELEASE);
}

// The storage placeholder of a kind in R8G8B8A8 (texture lock held).
VkImageView storage_zero(int kind) {
    if (kind == DV_2D_MS || kind == DV_2D_MS_ARRAY) return Z.img[kind].view;
    // Made on first use and kept. The storage view is returned, which for the cube kinds is a 2D
    // array, the same view type texture_view chooses for a storage cube.
    DummyImg& d = SZ[kind];
    if (!d.image) make_dummy(kind, VK_FORMAT_R8G8B8A8_UNORM, &d.image, &d.alloc, &d.view, &d.sview);
    return d.sview;
}

// The placeholder view of a resource (texture lock held).
VkImageView placeholder(const GfxShaderRes* r, int storage) {
    // The low byte of type is the dimension, 256 marks an array, 512 multisampling and 1024
    // compare sampling. For example 261 is 5 + 256, a cube array. No resource at all counts as
    // plain 2D. texture_view decodes the bits the same way, so the placeholder has the view type
    // the shader expects.
    const int dim = r ? (r->type & 0xff) : 2;
    const bool arr = r && (r->type & 256);
    const bool ms = r && (r->type & 512);
    int kind;
    if (dim == 1) kind = arr ? DV_1D_ARRAY : DV_1D;
    else if (dim == 4) kind = DV_3D;
    else if (dim == 5) kind = arr ? DV_CUBE_ARRAY : DV_CUBE;
    else if (ms) kind = arr ? DV_2D_MS_ARRAY : DV_2D_MS;
    else kind = arr ? DV_2D_ARRAY : DV_2D;
    if (!storage) return Z.img[kind].view;
    const int f = r ? r->format : 0;
    // The range check keeps the index inside tex_format. Multisampled kinds are excluded because
    // make_dummy gives them no storage usage, and formats the device cannot store to are excluded
    // because the image itself would be invalid.
    if (f >= 1 && f <= 39 && f != 25 && kind != DV_2D_MS && kind != DV_2D_MS_ARRAY &&
        format_storage(tex_format[f])) {
        // One pass does both jobs: it returns an existing match, and otherwise remembers the first
        // unused slot for the new placeholder.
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
    // Reached when the format needs no placeholder of its own, cannot be used for storage, or
    // finds the table full.
    return storage_zero(kind);
}

// ---- depth twins ----

int g_twin_answer_seam = -1;
// Written by texture_view with pNext cleared, so the copy never points at a structure on a
// finished stack frame.
VkImageViewCreateInfo g_last_view;
// -1 until the device has been asked, then 0 or 1. device_compares picks the slot.
int twin_compares[2] = {-1, -1};  // R16_UNORM, R32_SFLOAT

}  // namespace

// KEZ_TEX_MEMO, read once for the texture-descriptor and feedback memos.
int vk_draw_tex_memo_mode() {
    int x = g_tex_memo.load(std::memory_order_relaxed);
    if (x < 0) {
        const char* v = cfg_word("KEZ_TEX_MEMO");
        // Only the words check and 0 are special; any other value turns the memo on. Mode 2 makes
        // tex_info repeat every memo hit as a full lookup and stop on a difference.
        x = !strcmp(v, "check") ? 2 : !strcmp(v, "0") ? 0 : 1;
        g_tex_memo.store(x, std::memory_order_relaxed);
    }
    return x;
}

const DescSinks* desc_sinks() { return &SINK; }

// The flag is per thread and stays as set until the next call. It may only be on while no render
// pass is open, because depth_twin records image copies into the command buffer and Vulkan forbids
// those inside one.
void desc_twin_dispatch(int on) { tls_twin = on; }

// ---- placeholders ----

void vk_draw_dummies_make() { plat_once(&g_zero_once, zero_init, nullptr); }

int desc_storage_dummies() {
    int n = 0;
    for (const SDummy& s : SD) n += s.used;
    return n;
}

// Failure is fatal, so callers need not test the results. For every kind except the two cube ones
// *view and *sview are the same handle, so code that destroys them must not destroy both blindly.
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
    // Storage access to a cube goes through a 2D array view of its six faces. Only the view type
    // changes; the subresource range set above already covers all six layers.
    if (kind == DV_CUBE || kind == DV_CUBE_ARRAY) {
        vi.viewType = VK_IMAGE_VIEW_TYPE_2D_ARRAY;
        if (vkCreateImageView(vk_ctx()->device, &vi, nullptr, sview) != VK_SUCCESS)
            rt_fatal("vk: stand-in view failed");
    }
    // GENERAL for life, and zero texels: a placeholder reads as 0, never as undefined memory.
    VkCommandBuffer cb = vk_upload_begin();
    // Nothing has used the new image yet, so there is no source stage to wait for, and starting
    // from the undefined layout is fine because the clear overwrites every texel.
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
    // All bits zero is the value 0 for float, normalized and integer formats alike, so one clear
    // value serves every format passed in.
    VkClearColorValue zero = {};
    const VkImageSubresourceRange all = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, di.layers};
    rc_vkCmdClearColorImage(cb, *image, VK_IMAGE_LAYOUT_GENERAL, &zero, 1, &all);
    // The same barrier is reused with the clear as its source. The destination stage and access
    // are kept from above, so any later read or write waits for the zeros. The layout stays
    // GENERAL on both sides.
    ib.srcStageMask = VK_PIPELINE_STAGE_2_CLEAR_BIT;
    ib.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    ib.oldLayout = VK_IMAGE_LAYOUT_GENERAL;
    rc_vkCmdPipelineBarrier2(cb, &dep);
    vk_upload_end();
}

// ---- texture sources ----

namespace {

// An image that is also an attachment of the current feedback loop must be described in the
// feedback-loop layout, every other one in GENERAL. The answer depends on the pass and not on the
// texture, so tex_info asks again on each memo hit.
VkImageLayout sampled_layout(const VkExec* ex, VkImage image) {
    for (int i = 0; i < ex->nfbl && i < 9; i++)
        if (ex->fbl_img[i] == image) return VK_IMAGE_LAYOUT_ATTACHMENT_FEEDBACK_LOOP_OPTIMAL_EXT;
    return VK_IMAGE_LAYOUT_GENERAL;
}

// True only when every bit in need is supported, not just one of them.
bool optimal_has(VkFormat f, VkFormatFeatureFlags need) {
    VkFormatProperties p;
    vkGetPhysicalDeviceFormatProperties(vk_ctx()->phys, f, &p);
    return (p.optimalTilingFeatures & need) == need;
}

// Codes 2 to 5 are the red, green, blue and alpha channels. texture_view does arithmetic on these
// codes before they are translated here, so the four must stay consecutive.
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
    // The checks run from the view type through samples, levels and layers to swizzle and format,
    // and any mismatch returns null early. The fields of v count only when hv is set; otherwise
    // the view covers what the image itself has.
    const int dim = r ? r->type & 0xff : 2;
    const bool arr = r && (r->type & 256);
    const bool ms = r && (r->type & 512);
    VkImageViewType vt;
    if (dim == 5) vt = arr ? VK_IMAGE_VIEW_TYPE_CUBE_ARRAY : VK_IMAGE_VIEW_TYPE_CUBE;
    else if (dim == 4) vt = VK_IMAGE_VIEW_TYPE_3D;
    else if (dim == 1) vt = arr ? VK_IMAGE_VIEW_TYPE_1D_ARRAY : VK_IMAGE_VIEW_TYPE_1D;
    else vt = arr ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D;
    // Done before cube is computed, so a storage cube needs no cube-capable image and is not cut
    // to multiples of six layers.
    if (storage && (vt == VK_IMAGE_VIEW_TYPE_CUBE || vt == VK_IMAGE_VIEW_TYPE_CUBE_ARRAY)) vt = VK_IMAGE_VIEW_TYPE_2D_ARRAY;
    const bool cube = vt == VK_IMAGE_VIEW_TYPE_CUBE || vt == VK_IMAGE_VIEW_TYPE_CUBE_ARRAY;
    // A multisampled shader type needs a multisampled image and the reverse; Vulkan allows no view
    // that bridges the two.
    if (ms != (img->samples > 1)) return VK_NULL_HANDLE;
    if ((vt == VK_IMAGE_VIEW_TYPE_1D || vt == VK_IMAGE_VIEW_TYPE_1D_ARRAY) && img->type != VK_IMAGE_TYPE_1D)
        return VK_NULL_HANDLE;
    if (vt == VK_IMAGE_VIEW_TYPE_3D && img->type != VK_IMAGE_TYPE_3D) return VK_NULL_HANDLE;
    if ((vt == VK_IMAGE_VIEW_TYPE_2D || vt == VK_IMAGE_VIEW_TYPE_2D_ARRAY) && img->type != VK_IMAGE_TYPE_2D)
        return VK_NULL_HANDLE;
    if (cube && (img->type != VK_IMAGE_TYPE_2D || !img->cube_views)) return VK_NULL_HANDLE;
    // The image is reported as storage-bound even though no view can be made from it now. The
    // successful case is reported by tex_lookup, so both outcomes reach the texture code.
    if (storage && (ms || !(img->usage & VK_IMAGE_USAGE_STORAGE_BIT))) {
        vk_texture_storage_bound_locked(img);
        return VK_NULL_HANDLE;
    }
    // levels
    uint32_t l0 = 0, ln = img->levels;
    // The base level is checked first so that the unsigned subtraction cannot wrap. With 10 levels
    // and a base of 3, a count of 0 means the remaining 7, and a count of 9 is cut to 7.
    if (hv && v.set_levels) {
        l0 = v.base_level;
        if (l0 >= img->levels) return VK_NULL_HANDLE;
        ln = v.nlevels ? v.nlevels : img->levels - l0;
        if (ln > img->levels - l0) ln = img->levels - l0;
    }
    if (!ln) return VK_NULL_HANDLE;
    // A storage descriptor reaches a single level, which is the base level chosen above.
    if (storage) ln = 1;
    // layers
    uint32_t a0 = 0, an = 1;
    // A 3D image has one array layer in Vulkan and its depth slices are not layers, so it keeps
    // the range 0, 1 and ignores the view's layer fields.
    if (vt != VK_IMAGE_VIEW_TYPE_3D) {
        if (hv && v.set_layers) {
            a0 = v.min_layer;
            if (a0 >= img->layers) return VK_NULL_HANDLE;
        }
        // A count of 0 means all layers from a0 on. With 14 layers and a first layer of 0, a cube
        // array gets 14 - 14 % 6 = 12 of them.
        an = hv && v.set_layers && v.nlayers ? v.nlayers : img->layers - a0;
        if (an > img->layers - a0) an = img->layers - a0;
        if (vt == VK_IMAGE_VIEW_TYPE_1D || vt == VK_IMAGE_VIEW_TYPE_2D) an = 1;
        else if (vt == VK_IMAGE_VIEW_TYPE_CUBE) an = 6;
        else if (vt == VK_IMAGE_VIEW_TYPE_CUBE_ARRAY) an -= an % 6;
        // A plain cube always asks for six layers, so one starting at layer 10 of 14 ends at 16
        // and is refused here. A cube array with fewer than six layers left has been rounded down
        // to 0 and is refused too.
        if (!an || a0 + an > img->layers) return VK_NULL_HANDLE;
    }
    const uint32_t aspect = vk_exec_view_aspect(img, &v, hv);
    // swizzle
    uint8_t sw[4] = {2, 3, 4, 5};
    // Storage views keep the initial red, green, blue, alpha order, because Vulkan requires an
    // identity swizzle for storage image descriptors.
    if (!storage) {
        if (hv && v.set_swizzle) memcpy(sw, v.swz, 4);
        else memcpy(sw, img->swz, 4);
        for (int i = 0; i < 4; i++) {
            // The constant-one alpha must be applied before the channel remap: once the code is 1
            // it is outside 2 to 5 and the next step leaves it alone.
            if (img->alpha_one && sw[i] == 5) sw[i] = 1;
            // chan says where the image really holds each channel. If chan starts with 4, a view
            // asking for red (2) ends up reading blue (4). A first entry of 0 means there is no
            // remap.
            if (img->chan[0] && sw[i] >= 2 && sw[i] <= 5) sw[i] = img->chan[sw[i] - 2];
        }
    }
    // format
    VkFormat fmt = img->format;
    // The view's own format is used only as a plain reinterpretation of the same bits: the image
    // must be stored in its ideal Vulkan format without expansion, both formats must have equal
    // block size and bits per block, and the device must support the wanted use. If any of this
    // fails, the image's format stays.
    if (hv && v.set_format && v.format != img->nvn_format && aspect == VK_IMAGE_ASPECT_COLOR_BIT && !img->block_views &&
        !img->chan[0]) {
        TexVkFormat own, want;
        int bw0 = 0, bh0 = 0, bw1 = 0, bh1 = 0;
        if (tex_vk_format(img->nvn_format, &own) && own.vk == img->format && own.vk == own.ideal && !own.expand_rgb &&
            tex_vk_format(v.format, &want) && want.vk &&
            nvn_fmt_bpb(img->nvn_format, &bw0, &bh0) == nvn_fmt_bpb(v.format, &bw1, &bh1) && bw0 == bw1 && bh0 == bh1 &&
            optimal_has(want.vk, storage ? VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT : VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT))
            fmt = want.vk;
    }
    // The shader declares a non-integer format for an R32 integer image, so it gets a float view
    // of the same 32 bits. The mask 6 is the depth and stencil aspect bits. This comes last and
    // overrides a format picked above.
    if (storage && (img->format == VK_FORMAT_R32_UINT || img->format == VK_FORMAT_R32_SINT) && r &&
        !format_is_int(r->format) && !(img->aspect & 6) && !img->block_views)
        fmt = VK_FORMAT_R32_SFLOAT;
    // Without this structure a view inherits every usage of its image. For block_views images the
    // view is narrowed to sampling, so its format only has to support that.
    VkImageViewUsageCreateInfo usage = {};
    usage.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_USAGE_CREATE_INFO;
    usage.usage = VK_IMAGE_USAGE_SAMPLED_BIT;
    VkImageViewCreateInfo ci = {};
    ci.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    ci.pNext = img->block_views ? &usage : nullptr;
    ci.image = img->image;
    ci.viewType = vt;
    ci.format = fmt;
    ci.components = {comp_of(sw[0]), comp_of(sw[1]), comp_of(sw[2]), comp_of(sw[3])};
    ci.subresourceRange = {aspect, l0, ln, a0, an};
    // One byte per component with red lowest, so the plain order 2, 3, 4, 5 packs to 0x05040302.
    const uint32_t packed = (uint32_t)sw[0] | (uint32_t)sw[1] << 8 | (uint32_t)sw[2] << 16 | (uint32_t)sw[3] << 24;
    g_last_view = ci;
    g_last_view.pNext = nullptr;
    return vk_exec_sampled_view(img, &ci, packed);
}

// Depth twins: a depth-format copy of a colour depth copy for a compute pass's compare sampler,
// on devices that cannot compare the colour format themselves.
struct Twin {
    // Only compared, never used to reach the image; the twin does not own its source.
    VkImage src;
    VkImage img;
    VmaAllocation mem;
    VkImageView view[2];  // 2D, 2D array
    uint32_t w, h, layers;
    VkFormat fmt;
};
// Carries a replaced staging buffer to its completion callback, since twin_buf and twin_buf_mem
// already hold the new one by then.
struct TwinBuf {
    VkBuffer buf;
    VmaAllocation mem;
};
// Filled round robin through twin_next. An entry is null until a twin has been completely built in
// it.
Twin* twins[8];
uint32_t twin_next;
VkBuffer twin_buf;
VmaAllocation twin_buf_mem;
// Size in bytes, 0 before the first twin. One staging buffer serves all twins, which works because
// each refresh starts with a barrier that waits for the earlier copies.
uint64_t twin_buf_cap;
uint32_t twins_made;

// Also accepts a half-built twin. The record comes from calloc, so whatever was not created is
// still null and is skipped.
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
    // Every format other than R16_UNORM lands in slot 1, so callers may pass only the two formats
    // depth_twin lets through.
    const int i = f == VK_FORMAT_R16_UNORM ? 0 : 1;
    if (twin_compares[i] < 0) {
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
    // A null result is no error: tex_info then keeps the colour view. The tests run from cheap to
    // costly, and nothing is allocated or recorded until all have passed.
    if (!knob_once(&g_twin_on, "DEPTH_TWIN", "1")) return VK_NULL_HANDLE;
    if ((img->aspect & 6) || img->samples != 1 || img->depth != 1) return VK_NULL_HANDLE;
    if (img->format != VK_FORMAT_R16_UNORM && img->format != VK_FORMAT_R32_SFLOAT) return VK_NULL_HANDLE;
    if (device_compares(img->format)) return VK_NULL_HANDLE;
    const bool r16 = img->format == VK_FORMAT_R16_UNORM;
    const uint32_t layers = img->layers ? img->layers : 1;
    // Widened to 64 bits before multiplying so large images cannot overflow. The limit is
    // inclusive: four layers of 2048 x 2048 at 4 bytes are exactly 0x4000000 and still get a twin.
    const uint64_t bytes = (uint64_t)layers * img->width * img->height * (r16 ? 2 : 4);
    if (bytes > 0x4000000) return VK_NULL_HANDLE;
    const VkCtx* c = vk_ctx();
    // Grows by doubling from 65536. A first request of 300000 bytes passes 131072 and 262144 and
    // ends at 524288. The old buffer may still be used by commands already recorded, so it is
    // retired and not destroyed here.
    if (twin_buf_cap < bytes) {
        uint64_t cap = twin_buf_cap ? twin_buf_cap * 2 : 65536;
        while (cap < bytes) cap *= 2;
        VmaAllocation m;
        VkBuffer b = make_buffer(cap, VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT, false, &m, nullptr);
        // The old buffer and its capacity are untouched at this point, so a failed growth loses
        // nothing.
        if (!b) return VK_NULL_HANDLE;
        if (twin_buf) {
            TwinBuf* old = (TwinBuf*)malloc(sizeof(TwinBuf));
            if (!old) rt_fatal("vk: out of memory (depth twin)");
            *old = {twin_buf, twin_buf_mem};
            vk_completion_add(vk_sync_issued() + 1, twin_buf_free_cb, old);
        }
        twin_buf = b;
        twin_buf_mem = m;
        twin_buf_cap = cap;
    }
    // Each depth format has the same texel size and encoding as its colour format, so the bytes
    // can pass through the staging buffer without conversion.
    const VkFormat tf = r16 ? VK_FORMAT_D16_UNORM : VK_FORMAT_D32_SFLOAT;
    Twin* t = nullptr;
    // Size, layers and format are compared as well as the handle, because Vulkan may hand out the
    // handle of a destroyed image again for a different one.
    for (Twin* x : twins)
        if (x && x->src == img->image && x->w == img->width && x->h == img->height && x->layers == layers && x->fmt == tf)
            t = x;
    if (!t) {
        // The oldest slot is reused; the mask keeps the index in 0 to 7 even when the counter
        // wraps. The slot is emptied before the new twin is built, so a failure below cannot leave
        // a pointer to a twin that is already queued for freeing.
        const uint32_t at = twin_next++ & 7;
        if (twins[at]) vk_completion_add(vk_sync_issued() + 1, twin_free_cb, twins[at]);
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
        for (int i = 0; ok && i < 2; i++) {
            VkImageViewCreateInfo vi = {};
            vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
            vi.image = t->img;
            vi.viewType = i ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D;
            vi.format = tf;
            // The 2D view sees layer 0 only, the array view all layers.
            vi.subresourceRange = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0, i ? layers : 1};
            ok = vkCreateImageView(c->device, &vi, nullptr, &t->view[i]) == VK_SUCCESS;
        }
        if (!ok) {
            // Freed at once, without waiting for a fence, because no command has used this twin.
            twin_free_cb(t);
            return VK_NULL_HANDLE;
        }
        t->src = img->image;
        t->w = img->width;
        t->h = img->height;
        t->layers = layers;
        t->fmt = tf;
        twins[at] = t;
        // Only the first eight twins are logged, so constant replacement does not flood the log.
        if (twins_made++ < 8)
            rt_log("vk_exec: depth twin %ux%ux%u %s for a compute pass's compare sampler", t->w, t->h, layers,
                   r16 ? "D16_UNORM" : "D32_SFLOAT");
    }
    // Refreshed in every such dispatch: colour copy -> staging buffer -> depth twin.
    VkCommandBuffer cb = ex->cb;
    // Makes earlier writes to the colour image visible to the copy, and also orders this use of
    // the shared staging buffer after any earlier twin's copies through it.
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
    // Every layer is overwritten below, so the old contents may be dropped on each refresh. That
    // also makes a new twin and a reused one take the same path.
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
    // The copy goes through a buffer because the aspects differ: one side is colour, the other
    // depth. Row length and image height stay 0, which means tightly packed and matches the size
    // computed in bytes. Only level 0 is copied.
    VkBufferImageCopy reg = {};
    reg.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, layers};
    reg.imageExtent = {img->width, img->height, 1};
    rc_vkCmdCopyImageToBuffer(cb, img->image, VK_IMAGE_LAYOUT_GENERAL, twin_buf, 1, &reg);
    rec_memory_barrier(cb, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_COPY_BIT,
                       VK_ACCESS_2_TRANSFER_READ_BIT);
    // The same region serves both directions; only the aspect changes, so every layer returns from
    // the offset it was written to.
    reg.imageSubresource.aspectMask = VK_IMAGE_ASPECT_DEPTH_BIT;
    rc_vkCmdCopyBufferToImage(cb, twin_buf, t->img, VK_IMAGE_LAYOUT_GENERAL, 1, &reg);
    // The dispatch that samples the twin follows in the same command buffer and must see the
    // finished copy.
    rec_memory_barrier(cb, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                       VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
    // Three barriers and two copies.
    ex->recorded += 5;
    return (r && (r->type & 256)) ? t->view[1] : t->view[0];
}

}  // namespace

// Takes the texture lock itself, as texture_view writes the record under it. A memo hit in mode 1
// builds no view and so leaves the record unchanged.
void desc_last_view(VkImageViewCreateInfo* out) {
    vk_texture_lock();
    *out = g_last_view;
    vk_texture_unlock();
}

// The cached answers are dropped as well, otherwise a format already asked about would keep its
// old one.
void desc_twin_compares_seam(int answer) {
    g_twin_answer_seam = answer;
    twin_compares[0] = twin_compares[1] = -1;
}

namespace {

// The full lookup; own: the view is one of the image's (a placeholder keeps its own layout).
void tex_lookup(VkExec* ex, const GfxShaderRes* r, uint64_t h, int storage, int separate, VkDescriptorImageInfo* out,
                VkImage* image, bool* own) {
    *image = VK_NULL_HANDLE;
    // Separate and storage descriptors carry no sampler, so the sampler field is null for them.
    const bool want_samp = !separate && !storage;
    const bool cmp = r && (r->type & 1024);
    VkSampler samp = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    VkImageLayout layout = VK_IMAGE_LAYOUT_GENERAL;
    if (h) {
        // For example handle 0x500123 splits into sampler 5 and texture 0x123.
        const int sid = (int)(h >> 20 & 0xfff);
        view_t v;
        memset(&v, 0, sizeof v);
        int hv = 0;
        const VkTexImage* img = vk_texture_by_id_locked((int)(h & 0xfffff), &v, &hv);
        if (img) {
            *image = img->image;
            view = texture_view(r, img, v, hv, storage);
            if (view) {
                // A storage image is always described in GENERAL; the feedback-loop layout is
                // considered for sampled views only.
                if (storage) vk_texture_storage_bound_locked(img);
                else layout = sampled_layout(ex, img->image);
                if (want_samp) {
                    // A depth image read without comparison takes the point variant of its
                    // sampler. Compare sampling and stencil views keep the sampler as it is.
                    const bool stencil_view = vk_exec_view_aspect(img, &v, hv) == VK_IMAGE_ASPECT_STENCIL_BIT;
                    samp = (img->aspect & VK_IMAGE_ASPECT_DEPTH_BIT) && !cmp && !stencil_view
                               ? vk_sampler_point_by_id_locked(sid)
                               : vk_sampler_by_id_locked(sid);
                }
            }
        }
        // Also reached when the texture did not resolve, so a placeholder is still sampled with
        // the handle's own sampler where there is one.
        if (want_samp && !samp) samp = vk_sampler_by_id_locked(sid);
    }
    *own = view != VK_NULL_HANDLE;
    // *image stays set if the texture exists but no view fits it. Callers therefore need own, not
    // a non-null image, to tell whether the view is a placeholder.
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
    bool own;
    tex_lookup(ex, r, h, storage, separate, out, image, &own);
}

void tex_info(VkExec* ex, const GfxShaderRes* r, uint64_t h, int storage, int separate, VkDescriptorImageInfo* out) {
    const int mode = vk_draw_tex_memo_mode();
    DrawCtx* d = dc_cur();
    VkImage image = VK_NULL_HANDLE;
    const uint16_t type = r ? r->type : 0;
    // Storage descriptors bypass the memo, so each storage binding is reported to the texture code
    // again. Handle 0 has nothing worth remembering.
    if (h && !storage && mode) {
        // The multiplication spreads the handle's bits and the shift keeps the top 13, giving 0 to
        // 8191, the size DESC_TD. Each handle has exactly one place, and a colliding one simply
        // replaces it.
        TexMemo& e = d->TD[(h * 0x9e3779b97f4a7c15ull) >> 51];
        const int id = (int)(h & 0xfffff);
        const uint32_t gen = vk_texture_slots_gen();
        const uint32_t sgen = vk_sampler_gen();
        // Any change of the sampler generation drops the entry, since there is no finer check per
        // sampler as there is per texture.
        bool hit = e.valid && e.h == h && e.type == type && e.separate == (uint8_t)separate && e.sgen == sgen;
        // The generation moves when any texture slot changes, the token tells whether this one
        // did. An equal, nonzero token keeps the entry and adopts the new generation, so the next
        // hit skips the token check.
        if (hit && e.gen != gen) {
            const uint64_t tok = vk_texture_slot_token(id);
            hit = tok && tok == e.tok;
            if (hit) e.gen = gen;
        }
        if (hit) {
            // The lookup is repeated once per epoch and entry for its effect on the texture code
            // alone; its result is not needed. Without it a texture served from the memo would
            // never be looked up again.
            const uint32_t ep = vk_texture_epoch();
            if (ep != e.epoch) {
                vk_texture_by_id_locked(id, nullptr, nullptr);
                e.epoch = ep;
            }
            *out = e.out;
            image = e.image;
            // The feedback-loop images change from pass to pass without touching the memo's keys,
            // so the stored layout may be out of date. A placeholder keeps GENERAL.
            if (image && e.own) out->imageLayout = sampled_layout(ex, image);
            if (mode == 2) {
                VkDescriptorImageInfo full;
                VkImage fi;
                tex_info_full(ex, r, h, storage, separate, &full, &fi);
                // Field by field: the record's tail padding is never written.
                if (full.sampler != out->sampler || full.imageView != out->imageView ||
                    full.imageLayout != out->imageLayout || fi != image)
                    rt_fatal("vk_exec: texture descriptor memo of handle %#llx type %#x differs from a lookup", (ull)h,
                             (unsigned)type);
            }
        } else {
            // Token and generation are read before the lookup and stored with its result. If the
            // lookup itself changes the slot, the entry looks outdated next time and is rebuilt,
            // not wrongly kept.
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
            // Stored before the two redirections below, so a swapped view or a depth twin never
            // enters the memo and each call decides on them anew.
            e.out = *out;
            e.valid = 1;
        }
    } else {
        tex_info_full(ex, r, h, storage, separate, out, &image);
    }
    // The image DLAA swapped is sampled through its replacement in passes wider than it.
    if (vk_dlaa_swap_img && image == vk_dlaa_swap_img && h && !storage && ex->in_pass) {
        const VkTexImage* img = vk_texture_by_id_locked((int)(h & 0xfffff), nullptr, nullptr);
        // The pass must be at least two pixels wider: for an image 1280 wide, a pass of 1281 keeps
        // the original and one of 1282 takes the replacement. The sampler stays the same.
        if (img && ex->pass_w > img->width + 1) {
            out->imageView = vk_dlaa_swap_view;
            out->imageLayout = VK_IMAGE_LAYOUT_GENERAL;
        }
    }
    // A compute pass's compare sampling of a colour depth copy goes through a depth twin.
    if (h && !storage && !separate && tls_twin && r && (r->type & 1024) && (r->type & 0xff) != 1 &&
        (r->type & 0xff) != 4 && (r->type & 0xff) != 5 && image) {
        const VkTexImage* img = vk_texture_by_id_locked((int)(h & 0xfffff), nullptr, nullptr);
        // Confirms that the handle still leads to the image the descriptor was built from before
        // its contents are copied.
        if (img && img->image == image) {
            const VkImageView tv = depth_twin(ex, r, img);
            // Without a twin the colour view already in *out remains. The sampler is kept in both
            // cases.
            if (tv) {
                out->imageView = tv;
                out->imageLayout = VK_IMAGE_LAYOUT_GENERAL;
            }
        }
    }
}

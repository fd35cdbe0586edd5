// Texture image creation: the Vulkan image of a new cache entry (type, extent, levels, usage and
// flags from the NVN description and the device; the shadow-map scale; block views of BC
// formats), its memory (the pool's own memory in the GPU-only window, else its own), and its
// first content: zeros, or the GPU-written content of a compatible live image at its address.
//
// Images live in GENERAL layout from their first barrier to their destruction.
#include <cstdlib>
#include <cstring>

#include "base/cfg.h"
#include "gpu/device/vk_hooks.h"
#include "base/log.h"
#include "nvn/nvn_tex.h"
#include "platform/platform.h"
#include "gpu/mem/vk_mem_pool.h"
#include "gpu/mem/vk_mem_track.h"
#include "gpu/mem/vk_mem_upload.h"
#include "gpu/device/vk_rec.h"
#include "gpu/tex/vk_tex_gpu.h"
#include "gpu/tex/vk_texture.h"
#include "gpu/mem/vk_alloc.h"

namespace {

// Each value is filled by its own once-guarded reader on first use and reads as 0 before that, so
// code should go through block_views_3d, vk_texture_alias_on or vk_texture_shadow_scale instead of
// touching the fields.
struct Settings {
    PlatOnce alias_once, scale_once, bv3d_once;
    int alias, scale, bv3d;
};
Settings g_tex_image_settings;

// How new images got their first content. alias_copy bumps copied on success;
// vk_texture_first_content bumps one of the other two when another live entry shared the address
// but no copy was made: upload for a mirrored entry, uninit for the rest.
struct AliasCounts {
    uint64_t copied, upload, uninit;
};
AliasCounts g_alias_counts;  // texture lock

void read_alias(void*) {
    g_tex_image_settings.alias = cfg_on("KEZ_TEX_ALIAS");
    rt_log("vk: texture aliases: %s",
           g_tex_image_settings.alias ? "a new image takes the live image's content" : "a new image starts empty");
}

void read_scale(void*) {
    g_tex_image_settings.scale = (int)cfg_num("KEZ_SHADOW_SCALE", 2, 1, 4);
    rt_log("vk: shadow map scale %d", g_tex_image_settings.scale);
}

void read_bv3d(void*) {
    g_tex_image_settings.bv3d = rt_knob("BLOCK_VIEWS_3D", "0") != 0;
    rt_log("vk: 3D BC textures %s (KEZ_BLOCK_VIEWS_3D=%d)",
           g_tex_image_settings.bv3d ? "get block views (renderable)" : "have no block views",
           g_tex_image_settings.bv3d);
}

// Block views of 3D textures are opt-in (the knob defaults to 0); BC textures of other types do
// not consult it.
int block_views_3d() {
    plat_once(&g_tex_image_settings.bv3d_once, read_bv3d, nullptr);
    return g_tex_image_settings.bv3d;
}

bool is_depth_stencil_nvn(int fmt) { return fmt >= 49 && fmt <= 54; }

// Block-compressed Vulkan formats: never cleared.
bool block_compressed(VkFormat f) {
    // vkCmdClearColorImage does not accept compressed formats, so init_image must skip them.
    const int v = (int)f;
    return (v >= 131 && v <= 184) || (v >= 1000066000 && v <= 1000066013);
}

// The length of a full mip chain, set by the largest dimension: 640x360x1 halves from 640 nine
// times before it reaches 1, which gives 10 levels.
uint32_t full_levels(uint32_t w, uint32_t h, uint32_t d) {
    uint32_t m = w > h ? w : h;
    if (d > m) m = d;
    uint32_t n = 1;
    while (m >>= 1) n++;
    return n;
}

// The largest sample count, at most want, that the device offers for such an image (1 at least).
uint32_t image_samples(VkCtx* c, VkFormat f, VkImageType type, VkImageUsageFlags usage, VkImageCreateFlags flags,
                       uint32_t want) {
    VkImageFormatProperties q{};
    // One sample is assumed from the start, so a failed query ends in 1 and not in an error.
    VkSampleCountFlags have = VK_SAMPLE_COUNT_1_BIT;
    if (vkGetPhysicalDeviceImageFormatProperties(c->phys, f, type, VK_IMAGE_TILING_OPTIMAL, usage, flags, &q) ==
        VK_SUCCESS)
        have |= q.sampleCounts;
    // First the largest power of two not above want, capped at 64, then down to a count the device
    // has. Sample-count bits equal the counts, so n serves as its own mask: want 6 starts at 4,
    // and a device with only 1, 2 and 8 gives 2.
    uint32_t n = 1;
    while (n * 2 <= want && n < 64) n *= 2;
    while (n > 1 && !(have & n)) n /= 2;
    return n;
}

VkImageSubresourceRange whole(const Tex* e) { return {e->pub.aspect, 0, e->pub.levels, 0, e->pub.layers}; }

// The caller must fill in the stage and access masks, which stay zero here.
VkImageMemoryBarrier2 to_general(VkImage img, const VkImageSubresourceRange& r) {
    VkImageMemoryBarrier2 ib{};
    ib.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
    // UNDEFINED lets the driver discard what the image held, so this suits only an image's first
    // barrier; using it later could lose the texels.
    ib.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    ib.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    ib.srcQueueFamilyIndex = ib.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    ib.image = img;
    ib.subresourceRange = r;
    return ib;
}

}  // namespace

int vk_texture_alias_on() {
    plat_once(&g_tex_image_settings.alias_once, read_alias, nullptr);
    return g_tex_image_settings.alias;
}

// A result of 1 means no scaling: create_tex enlarges only for values above 1.
int vk_texture_shadow_scale() {
    plat_once(&g_tex_image_settings.scale_once, read_scale, nullptr);
    return g_tex_image_settings.scale;
}

TexAliasStats vk_texture_alias_stats(int reset) {
    vk_texture_lock();
    // Copy and reset happen under one lock hold, so no count made between them is lost.
    const TexAliasStats s{g_alias_counts.copied, g_alias_counts.upload, g_alias_counts.uninit};
    if (reset) g_alias_counts = AliasCounts{};
    vk_texture_unlock();
    return s;
}

// Returns the bytes per block of the Vulkan image, with the block size in bw and bh, or 0 when the
// image holds a substitute format with no simple block match. The special cases must come before
// the check against the ideal format, which could otherwise reject them.
int img_block(const Tex* e, int* bw, int* bh) {
    *bw = *bh = 1;
    if (e->f.astc_bc) {
        *bw = *bh = 4;
        return 16;
    }
    if (e->f.astc_bw) return 4;
    // Expanded RGB gains a fourth component: 3 bytes become 4, 6 become 8 and 12 become 16.
    if (e->f.expand_rgb) return (int)nvn_fmt_bpb(e->pub.nvn_format, nullptr, nullptr) * 4 / 3;
    if (e->f.vk != e->f.ideal) return 0;
    return (int)nvn_fmt_bpb(e->pub.nvn_format, bw, bh);
}

// Whether the device can make exactly this image. Success of the query alone is not enough,
// because the limits it returns may be smaller than the extent, levels or layers asked for. The
// sample count is not compared; create_tex asks only for single-sampled images.
int block_views_ok(const VkImageCreateInfo* ci) {
    VkCtx* c = vk_ctx();
    VkPhysicalDeviceImageFormatInfo2 fi{};
    fi.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_FORMAT_INFO_2;
    fi.format = ci->format;
    fi.type = ci->imageType;
    fi.tiling = ci->tiling;
    fi.usage = ci->usage;
    fi.flags = ci->flags;
    VkImageFormatProperties2 p{};
    p.sType = VK_STRUCTURE_TYPE_IMAGE_FORMAT_PROPERTIES_2;
    if (vkGetPhysicalDeviceImageFormatProperties2(c->phys, &fi, &p) != VK_SUCCESS) return 0;
    const VkImageFormatProperties& q = p.imageFormatProperties;
    return q.maxExtent.width >= ci->extent.width && q.maxExtent.height >= ci->extent.height &&
           q.maxExtent.depth >= ci->extent.depth && q.maxMipLevels >= ci->mipLevels &&
           q.maxArrayLayers >= ci->arrayLayers;
}

// Asks for the size from the create info alone, with no image made. create_tex takes 0 to mean
// that the device cannot lay the image out.
VkDeviceSize image_size(const VkImageCreateInfo* ci) {
    VkDeviceImageMemoryRequirements rq{};
    rq.sType = VK_STRUCTURE_TYPE_DEVICE_IMAGE_MEMORY_REQUIREMENTS;
    rq.pCreateInfo = ci;
    VkMemoryRequirements2 mr{};
    mr.sType = VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2;
    vkGetDeviceImageMemoryRequirements(vk_ctx()->device, &rq, &mr);
    return mr.memoryRequirements.size;
}

// Binds the image straight onto the pool's allocation. Every check runs before the bind, since a
// Vulkan image can be bound only once; on 0 the caller destroys the image and makes another with
// its own memory. The entry's address must already be set.
int bind_pool_memory(VkCtx* c, Tex* e, VkImage img, uint64_t guest_size) {
    VkMemoryRequirements rq;
    vkGetImageMemoryRequirements(c->device, img, &rq);
    // An image needing more than the texture's layout would reach into the game's neighbouring
    // data in the pool, whatever its aspect.
    if (!rq.size || rq.size > guest_size) return 0;
    VkMemSpan sp;
    if (!vk_mem_resolve(e->pub.addr, rq.size, &sp) || !sp.alloc) return 0;
    // The offset inside the allocation is fixed by the guest address and cannot be moved: with an
    // alignment of 65536, an offset of 4096 is refused.
    if (rq.alignment && sp.alloc_offset % rq.alignment) return 0;
    VmaAllocationInfo ai;
    vmaGetAllocationInfo(c->vma, sp.alloc, &ai);
    // Bit i of memoryTypeBits stands for memory type i, so the pool's type must be among those the
    // image accepts.
    if (!(rq.memoryTypeBits >> ai.memoryType & 1)) return 0;
    if (vmaBindImageMemory2(c->vma, sp.alloc, sp.alloc_offset, img, nullptr) != VK_SUCCESS) return 0;
    // The pool keeps ownership of this memory; the entry's own alloc stays null.
    e->bound_to = sp.alloc;
    return 1;
}

// Builds a cache entry, or returns null for a buffer target, an unusable format or a failed
// creation. With defer_init set, the image comes back in UNDEFINED layout with no content, and
// init_image or alias_copy must run on it before any other use.
Tex* create_tex(const tex_t* t, const TexKey* k, int defer_init) {
    VkCtx* c = vk_ctx();
    const nvn_texdesc& d = t->d;
    if (!c || d.target == NVN_TEXTURE_TARGET_BUFFER) return nullptr;
    TexVkFormat f;
    if (!tex_vk_format(d.format, &f)) {
        log_limited(TEXLOG_NO_FORMAT, "texture format %#x has no Vulkan format: %s", (unsigned)d.format, f.reason);
        return nullptr;
    }
    if (!tex_vk_format_supported(&f)) {
        log_limited(TEXLOG_FEATURES, "texture format %#x: VkFormat %d lacks features %#x", (unsigned)d.format,
                    (int)f.vk, (unsigned)f.need);
        return nullptr;
    }
    nvn_texlayout L;
    nvn_tex_layout(&d, &L);
    const uint64_t addr = (uint64_t)(uintptr_t)t->mem;
    const bool cpu_pool = (t->pool_flags & (NVN_MEMORY_POOL_FLAGS_CPU_UNCACHED | NVN_MEMORY_POOL_FLAGS_CPU_CACHED)) != 0;
    // Uploads copy single-sampled colour texels: a packaged depth-stencil or multisampled texture
    // is filled on the GPU like any other.
    const bool uploadable = d.samples <= 1 && !is_depth_stencil_nvn(d.format);
    // A known layout is enough by itself; without one the pool must be CPU-accessible and none of
    // the 0x589 flag bits set. The result matters further down: a mirrored texture is never
    // scaled, and init_image does not clear its colour.
    const bool mirrored =
        addr && !tex_gpu_only(addr) && uploadable && (t->has_layout || (cpu_pool && !(d.flags & 0x589)));

    // Extent and type.
    uint32_t w = d.width ? d.width : 1, h = d.height ? d.height : 1, dep = 1, layers = 1;
    VkImageType type = VK_IMAGE_TYPE_2D;
    // Only the array and cube targets take the layout's layer count; the others keep one layer.
    // Cube faces are counted as layers.
    const uint32_t lay = L.layers ? L.layers : 1;
    switch (d.target) {
        case NVN_TEXTURE_TARGET_1D: type = VK_IMAGE_TYPE_1D; h = 1; break;
        case NVN_TEXTURE_TARGET_1D_ARRAY: type = VK_IMAGE_TYPE_1D; h = 1; layers = lay; break;
        case NVN_TEXTURE_TARGET_3D: type = VK_IMAGE_TYPE_3D; dep = d.depth ? d.depth : 1; break;
        case NVN_TEXTURE_TARGET_2D_ARRAY:
        case NVN_TEXTURE_TARGET_2D_MULTISAMPLE_ARRAY:
        case NVN_TEXTURE_TARGET_CUBEMAP:
        case NVN_TEXTURE_TARGET_CUBEMAP_ARRAY: layers = lay; break;
        default: break;
    }
    uint32_t samples = d.samples > 1 ? (uint32_t)d.samples : 1;
    const bool ds = f.depth || f.stencil;

    // Shadow-map arrays are rendered at a higher resolution.
    uint32_t scale = 1;
    // Applies the factor whole or not at all: at 2, a 2048x2048 array of four layers becomes
    // 4096x4096, but if that exceeds the device limit it stays at 2048. The guest layout is still
    // computed from the unscaled description, so image and guest sizes differ afterwards.
    const uint32_t sc = (uint32_t)vk_texture_shadow_scale();
    if (!mirrored && samples == 1 && sc > 1 && d.format == 50 && f.depth && d.target == NVN_TEXTURE_TARGET_2D_ARRAY &&
        w >= 256 && w == h && d.depth >= 2 && d.depth <= 4 && (uint64_t)w * sc <= c->props.limits.maxImageDimension2D)
        scale = sc;
    w *= scale;
    h *= scale;

    uint32_t levels = d.levels ? d.levels : 1;
    // Vulkan rejects more levels than the extent allows, and more than one level on a multisampled
    // image. The limit uses the scaled extent, but the description's count is only ever lowered.
    const uint32_t most = full_levels(w, h, dep);
    if (levels > most) levels = most;
    if (samples > 1) levels = 1;

    VkFormatProperties fp;
    vkGetPhysicalDeviceFormatProperties(c->phys, f.vk, &fp);
    // Attachment and storage usage are added only where optimal tiling supports them, because
    // asking for an unsupported usage makes the image invalid.
    const VkFormatFeatureFlags feat = fp.optimalTilingFeatures;
    VkImageUsageFlags usage =
        VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    if (ds) {
        if (feat & VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT) usage |= VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
    } else if (feat & VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT) {
        usage |= VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    }
    const bool storage_ok = samples == 1 && (feat & VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT);
    if ((d.flags & NVN_TEXTURE_FLAGS_IMAGE) && storage_ok) usage |= VK_IMAGE_USAGE_STORAGE_BIT;
    // Wide colour targets of this format also get storage usage without the NVN image flag, as
    // long as vk_contact_strength() is nonzero.
    if (f.vk == VK_FORMAT_B10G11R11_UFLOAT_PACK32 && (usage & VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT) && storage_ok &&
        w >= 640 && vk_contact_strength())
        usage |= VK_IMAGE_USAGE_STORAGE_BIT;

    VkImageCreateFlags flags = 0;
    // Lets views reinterpret the texels in another compatible format. Block views below depend on
    // it too, since Vulkan requires it alongside the block-texel-view flag.
    if (!ds) flags |= VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;
    const bool cube_target = d.target == NVN_TEXTURE_TARGET_CUBEMAP || d.target == NVN_TEXTURE_TARGET_CUBEMAP_ARRAY;
    // Cube views need square 2D layers, at least six of them. A plain 2D array qualifies only when
    // it is renderable and its layers come in whole cubes: 12 pass, 8 do not.
    if (samples == 1 && type == VK_IMAGE_TYPE_2D && w == h && layers >= 6 &&
        (cube_target || (d.target == NVN_TEXTURE_TARGET_2D_ARRAY && layers % 6 == 0 &&
                         (usage & VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT))))
        flags |= VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT;
    // Allows 2D views of single slices, which is how a slice of a 3D image is bound as a render
    // target.
    if (type == VK_IMAGE_TYPE_3D && (usage & VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT))
        flags |= VK_IMAGE_CREATE_2D_ARRAY_COMPATIBLE_BIT;
    if (samples > 1) {
        const uint32_t want = samples;
        // Sample support depends on usage and flags, so the query has to follow the choices above.
        samples = image_samples(c, f.vk, type, usage, flags, samples);
        if (samples != want)
            log_limited(TEXLOG_SAMPLES, "texture format %#x %ux%u: VkFormat %d has no %u-sample images here; %u samples",
                        (unsigned)d.format, w, h, (int)f.vk, want, samples);
    }

    VkImageCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ci.flags = flags;
    ci.imageType = type;
    ci.format = f.vk;
    ci.extent = {w, h, dep};
    ci.mipLevels = levels;
    ci.arrayLayers = layers;
    ci.samples = (VkSampleCountFlagBits)samples;
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    ci.usage = usage;
    ci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    ci.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    // The usage published in the entry. It is kept apart from ci.usage because the thick 3D layout
    // below adds storage usage that users of the entry are not told about.
    VkImageUsageFlags rec_usage = usage;

    // Block views: uncompressed views of BC blocks, so the GPU can write them.
    uint8_t block_views = 0;
    int bw = 1, bh = 1;
    nvn_fmt_bpb(d.format, &bw, &bh);
    if (samples == 1 && !ds && f.vk == f.ideal && bw == 4 && bh == 4 &&
        (type != VK_IMAGE_TYPE_3D || block_views_3d())) {
        // Built as a trial copy, so a refusal leaves ci as a plain BC image. Extended usage
        // permits colour attachment although the BC format itself cannot be rendered to; only the
        // uncompressed views need to support it.
        VkImageCreateInfo tr = ci;
        tr.usage |= VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
        tr.flags |= VK_IMAGE_CREATE_BLOCK_TEXEL_VIEW_COMPATIBLE_BIT | VK_IMAGE_CREATE_EXTENDED_USAGE_BIT;
        if (type == VK_IMAGE_TYPE_3D) tr.flags |= VK_IMAGE_CREATE_2D_ARRAY_COMPATIBLE_BIT;
        if (block_views_ok(&tr)) {
            // A 3D image can pass the format query and still report no size. In that case storage
            // usage is added and both checks are repeated.
            if (type != VK_IMAGE_TYPE_3D || image_size(&tr)) {
                ci = tr;
                rec_usage = tr.usage;
                block_views = 1;
            } else {
                VkImageCreateInfo th = tr;
                th.usage |= VK_IMAGE_USAGE_STORAGE_BIT;
                const bool thick = block_views_ok(&th) && image_size(&th);
                if (thick) {
                    ci = th;
                    // Deliberately the usage without the storage bit, which serves only to get a
                    // layout.
                    rec_usage = tr.usage;
                    block_views = 1;
                }
                log_limited(TEXLOG_BLOCK_3D,
                            "texture fmt %#x %ux%ux%u: the device cannot lay out a 3D image with block views; %s",
                            (unsigned)d.format, w, h, dep,
                            thick ? "made with storage usage (a thick layout)" : "made without them");
            }
        }
    }

    uint8_t fb_usage = 0;
    // Comes after the block-view choice, which may have replaced ci, and leaves images with block
    // views alone.
    if (c->feedback == VK_FEEDBACK_LAYOUT && !block_views &&
        (ci.usage & (VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT))) {
        ci.usage |= VK_IMAGE_USAGE_ATTACHMENT_FEEDBACK_LOOP_BIT_EXT;
        rec_usage |= VK_IMAGE_USAGE_ATTACHMENT_FEEDBACK_LOOP_BIT_EXT;
        fb_usage = 1;
    }

    // Zeroed memory is relied on: alloc, bound_to, uploaded and the GPU-ownership marks all start
    // clear.
    Tex* e = (Tex*)calloc(1, sizeof(Tex));
    if (!e) rt_fatal("vk: out of memory for a texture");
    e->key = *k;
    e->t = *t;
    e->f = f;
    // Needed before bind_pool_memory, which resolves this address.
    e->pub.addr = addr;

    VkImage img = VK_NULL_HANDLE;
    // A scaled image is left out because it no longer matches the guest layout's size.
    if (scale == 1 && tex_gpu_only(addr)) {
        if (vkCreateImage(c->device, &ci, nullptr, &img) == VK_SUCCESS && !bind_pool_memory(c, e, img, L.size)) {
            vkDestroyImage(c->device, img, nullptr);
            img = VK_NULL_HANDLE;
            log_limited(TEXLOG_NO_ALIAS, "texture %#llx (%ux%u fmt %#x) cannot alias its pool memory; own memory instead",
                        (unsigned long long)addr, w, h, (unsigned)d.format);
        }
    }
    // After this, exactly one of alloc and bound_to is set, and that tells whose memory the image
    // uses.
    if (!img) {
        VmaAllocationCreateInfo ai{};
        ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
        const VkResult r = vmaCreateImage(c->vma, &ci, &ai, &img, &e->alloc, nullptr);
        if (r != VK_SUCCESS) {
            log_limited(TEXLOG_CREATE_FAILED, "image creation failed (%d): nvn fmt %#x %ux%ux%u target %d levels %u layers %u",
                        (int)r, (unsigned)d.format, w, h, dep, d.target, levels, layers);
            free(e);
            return nullptr;
        }
    }

    VkTexImage& p = e->pub;
    p.image = img;
    p.format = f.vk;
    p.type = type;
    p.aspect = f.depth || f.stencil ? (f.depth ? VK_IMAGE_ASPECT_DEPTH_BIT : 0) | (f.stencil ? VK_IMAGE_ASPECT_STENCIL_BIT : 0)
                                    : VK_IMAGE_ASPECT_COLOR_BIT;
    p.usage = rec_usage;
    p.width = w;
    p.height = h;
    p.depth = dep;
    p.levels = levels;
    p.layers = layers;
    p.samples = samples;
    // Read from ci, the info the image was really created with.
    p.cube_views = (ci.flags & VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT) != 0;
    // A cubemap whose image is not cube-compatible, for instance one that is not square, falls
    // through to a 2D array view of its faces.
    if (d.target == NVN_TEXTURE_TARGET_1D_ARRAY)
        p.view_type = VK_IMAGE_VIEW_TYPE_1D_ARRAY;
    else if (d.target == NVN_TEXTURE_TARGET_1D)
        p.view_type = VK_IMAGE_VIEW_TYPE_1D;
    else if (type == VK_IMAGE_TYPE_3D)
        p.view_type = VK_IMAGE_VIEW_TYPE_3D;
    else if (d.target == NVN_TEXTURE_TARGET_CUBEMAP && p.cube_views)
        p.view_type = VK_IMAGE_VIEW_TYPE_CUBE;
    else if (d.target == NVN_TEXTURE_TARGET_CUBEMAP_ARRAY && p.cube_views)
        p.view_type = VK_IMAGE_VIEW_TYPE_CUBE_ARRAY;
    else if (layers >= 2 || d.target == NVN_TEXTURE_TARGET_2D_ARRAY ||
             d.target == NVN_TEXTURE_TARGET_2D_MULTISAMPLE_ARRAY)
        p.view_type = VK_IMAGE_VIEW_TYPE_2D_ARRAY;
    else
        p.view_type = VK_IMAGE_VIEW_TYPE_2D;
    p.alpha_one = f.alpha_one;
    memcpy(p.chan, f.chan, 4);
    p.nvn_format = (uint16_t)d.format;
    tex_desc_swizzle(d, p.swz);
    p.mirrored = mirrored;
    p.bound = e->bound_to != nullptr;
    p.block_views = block_views;
    p.fb_usage = fb_usage;
    p.scale = (uint8_t)scale;

    if (!defer_init) {
        VkCommandBuffer cb = vk_upload_begin();
        init_image(e, cb);
        vk_upload_end();
    }
    return e;
}

// Moves every level and layer to GENERAL, then clears where allowed. The barrier has to come
// first, as the clears name GENERAL as the current layout.
void init_image(Tex* e, VkCommandBuffer cb) {
    const VkImageSubresourceRange r = whole(e);
    VkImageMemoryBarrier2 ib = to_general(e->pub.image, r);
    // Nothing has used the image yet, so there is no earlier work to wait for.
    ib.srcStageMask = VK_PIPELINE_STAGE_2_NONE;
    ib.srcAccessMask = 0;
    ib.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    ib.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    VkDependencyInfo di{};
    di.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    di.imageMemoryBarrierCount = 1;
    di.pImageMemoryBarriers = &ib;
    rc_vkCmdPipelineBarrier2(cb, &di);
    if (e->pub.aspect & (VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT)) {
        // Depth and stencil are zeroed unconditionally, unlike colour, which depends on
        // vk_fix_zero().
        const VkClearDepthStencilValue z{0.0f, 0};
        rc_vkCmdClearDepthStencilImage(cb, e->pub.image, VK_IMAGE_LAYOUT_GENERAL, &z, 1, &r);
    } else if (vk_fix_zero() && !e->pub.bound && !e->pub.mirrored && !block_compressed(e->pub.format)) {
        // Bound images are excluded because their memory is the game's pool and a clear would
        // overwrite it; mirrored ones take their texels from guest storage.
        const VkClearColorValue z{};
        rc_vkCmdClearColorImage(cb, e->pub.image, VK_IMAGE_LAYOUT_GENERAL, &z, 1, &r);
    } else {
        return;
    }
    // Without this, later commands could run before the clear or miss its zeros.
    rec_memory_barrier(cb, VK_PIPELINE_STAGE_2_CLEAR_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                   VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
}

// Whether texels can move between the two images block for block. Formats may differ as long as
// block size and bytes agree, such as two 4-byte colour formats. Level and layer counts may differ
// too; alias_copy takes the smaller of each.
int alias_compatible(const Tex* e, const Tex* src) {
    const VkTexImage &a = e->pub, &b = src->pub;
    if (a.aspect != VK_IMAGE_ASPECT_COLOR_BIT || b.aspect != VK_IMAGE_ASPECT_COLOR_BIT) return 0;
    if (a.samples != 1 || b.samples != 1 || a.type != b.type) return 0;
    if (a.width != b.width || a.height != b.height || a.depth != b.depth) return 0;
    if (e->t.L.size != src->t.L.size) return 0;
    if (nvn_tex_is_linear(&e->t.d) != nvn_tex_is_linear(&src->t.d)) return 0;
    int aw, ah, bw, bh;
    const int ab = img_block(e, &aw, &ah), bb = img_block(src, &bw, &bh);
    return ab && ab == bb && aw == bw && ah == bh;
}

// For a mirrored source the image matters only while it is dirty and the guest has not rewritten
// the storage; otherwise guest storage is the content to use. An unmirrored source needs only to
// be GPU-owned.
int alias_has_gpu_content(const Tex* src) {
    if (!src->pub.gpu_owned) return 0;
    return !src->pub.mirrored || (src->gpu_dirty && !storage_rewritten(src));
}

// The copy goes into the replay's command buffer when a walk is recording on this thread;
// elsewhere (a direct lookup) it goes into the texture code's own upload batch.
struct CopyCb {
    // Filled in by replay_inline_begin and handed back to replay_inline_end. begin() must run
    // first, since it also decides which path buffer() and end() take, and each successful begin()
    // needs one end().
    int reopen = 0;
    bool batch = false;
    VkCommandBuffer begin() {
        const auto inline_begin = vk_tex_clients()->replay_inline_begin;
        VkCommandBuffer cb = inline_begin ? inline_begin(&reopen) : VK_NULL_HANDLE;
        if (cb) return cb;
        batch = true;
        return vk_upload_begin();
    }
    VkBuffer buffer(VkDeviceSize size) {
        if (!batch) return vk_tex_clients()->replay_inline_buffer(size);
        VkBuffer b = VK_NULL_HANDLE;
        vk_staging(size, &b, nullptr);
        return b;
    }
    void end() {
        if (batch)
            vk_upload_end();
        else
            vk_tex_clients()->replay_inline_end(reopen);
    }
};

// Copies image to buffer to image with one region table for both steps. The pair must have passed
// alias_compatible: the sizes come from e alone and have to fit src. Returns 0 before any command
// touches e's image, so the caller can still initialise it.
int alias_copy(Tex* e, Tex* src) {
    CopyCb cc;
    VkCommandBuffer cb = cc.begin();
    if (!cb) return 0;
    int bw, bh;
    const uint64_t bpb = (uint64_t)img_block(e, &bw, &bh);
    const uint32_t levels = e->pub.levels < src->pub.levels ? e->pub.levels : src->pub.levels;
    const uint32_t layers = e->pub.layers < src->pub.layers ? e->pub.layers : src->pub.layers;
    const uint64_t n = (uint64_t)levels * layers;
    VkBufferImageCopy* rg = (VkBufferImageCopy*)calloc(n ? n : 1, sizeof(VkBufferImageCopy));
    if (!rg) rt_fatal("vk: out of memory for an alias copy");
    uint64_t off = 0;
    uint32_t i = 0;
    for (uint32_t l = 0; l < levels; l++) {
        const uint32_t w = e->pub.width >> l ? e->pub.width >> l : 1;
        const uint32_t h = e->pub.height >> l ? e->pub.height >> l : 1;
        const uint32_t dp = e->pub.depth >> l ? e->pub.depth >> l : 1;
        // Partial blocks count as whole ones: a 10x10 level with 4x4 blocks of 8 bytes takes 3 x 3
        // x 8 = 72 bytes, and the next region starts 80 bytes on because offsets are rounded up to
        // 16.
        const uint64_t bytes = ((w + bw - 1) / bw) * bpb * ((h + bh - 1) / bh) * dp;
        for (uint32_t y = 0; y < layers; y++, i++) {
            rg[i].bufferOffset = off;
            rg[i].imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, l, y, 1};
            rg[i].imageExtent = {w, h, dp};
            off += (bytes + 15) & ~15ull;
        }
    }
    VkBuffer buf = cc.buffer(off ? off : 16);
    if (!buf) {
        free(rg);
        // The command buffer was already opened, so it must be closed on this path as well.
        cc.end();
        return 0;
    }
    const VkAccessFlags2 rw = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    // Earlier GPU writes to the source must finish and be visible before the copy reads them.
    rec_memory_barrier(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, rw, VK_PIPELINE_STAGE_2_COPY_BIT,
                   VK_ACCESS_2_TRANSFER_READ_BIT);
    rc_vkCmdCopyImageToBuffer(cb, src->pub.image, VK_IMAGE_LAYOUT_GENERAL, buf, (uint32_t)n, rg);
    // Covers all of the new image, not only the levels and layers being copied, because the whole
    // image is expected in GENERAL from here on.
    VkImageMemoryBarrier2 ib =
        to_general(e->pub.image, {VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS});
    ib.srcStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
    ib.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    ib.dstStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
    ib.dstAccessMask = VK_ACCESS_2_TRANSFER_READ_BIT | VK_ACCESS_2_TRANSFER_WRITE_BIT;
    // One dependency both makes the buffer's bytes visible to the second copy and moves the
    // destination out of UNDEFINED.
    rec_memory_barrier(cb, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_COPY_BIT,
                   VK_ACCESS_2_TRANSFER_READ_BIT | VK_ACCESS_2_TRANSFER_WRITE_BIT, &ib);
    rc_vkCmdCopyBufferToImage(cb, buf, e->pub.image, VK_IMAGE_LAYOUT_GENERAL, (uint32_t)n, rg);
    rec_memory_barrier(cb, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                   rw);
    cc.end();
    free(rg);
    g_alias_counts.copied++;
    // Stamps the entry with the range's current write state and marks it uploaded, so it counts as
    // up to date with guest storage and the copied texels are not replaced by older guest bytes.
    if (e->pub.mirrored) {
        uint64_t now = 0;
        vk_mem_changed(e->pub.addr, e->t.L.size, 0, &now);
        e->wgen = now;
        e->uploaded = 1;
        e->pub.gpu_owned = 1;
    }
    return 1;
}

// Gives an entry made with defer_init its first content. Among the live entries on the chain that
// qualify, the first is taken, unless a later one has the same key apart from swizzle and the
// current choice does not; the first such match then stays.
void vk_texture_first_content(Tex* e, Tex* chain) {
    Tex* src = nullptr;
    bool any_live = false;
    for (Tex* o = chain; o; o = o->next_at) {
        if (o->released || o == e) continue;
        any_live = true;
        if (!alias_compatible(e, o) || !alias_has_gpu_content(o)) continue;
        if (!src)
            src = o;
        else if (tex_key_same_but_swizzle(o->key, e->key) && !tex_key_same_but_swizzle(src->key, e->key))
            src = o;
    }
    // alias_copy does its own layout transition. Running init_image after a successful copy would
    // start again from UNDEFINED and could discard the copied texels.
    if (src && alias_copy(e, src)) return;
    VkCommandBuffer cb = vk_upload_begin();
    init_image(e, cb);
    vk_upload_end();
    // Counted only when another live entry shared the address, so textures at fresh addresses do
    // not blur the statistics.
    if (any_live) (e->pub.mirrored ? g_alias_counts.upload : g_alias_counts.uninit)++;
}

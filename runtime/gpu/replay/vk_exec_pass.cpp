// Render targets, passes, clears and barriers of the replay. The bound targets resolve lazily into
// attachment slots (image, format, subresource, extent); passes open on the first draw or
// attachment clear after a change, with dynamic rendering, and every attachment loads and stores.
// Every image stays in GENERAL; the only layout moves are into and out of the feedback-loop layout
// at a full barrier. 3D block-compressed targets are drawn through 2D-array substitutes that are
// copied back into the texture after every pass.
#include "gpu/replay/vk_exec.h"
#include "gpu/replay/vk_exec_par.h"
#include "gpu/replay/vk_exec_ub.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/cfg.h"
#include "nvn/gfx.h"
#include "base/log.h"
#include "nvn/nvn_hmap.h"
#include "nvn/nvn_tex.h"
#include "platform/platform.h"
#include "gpu/replay/vk_draw_hooks.h"
#include "gpu/replay/vk_dump.h"
#include "gpu/tex/vk_formats.h"
#include "gpu/mem/vk_mem_upload.h"
#include "gpu/device/vk_rec.h"
#include "gpu/device/vk_sync.h"
#include "gpu/tex/vk_tex_gpu.h"
#include "gpu/tex/vk_texture.h"
#include "gpu/replay/vk_xfer.h"
#include "gpu/mem/vk_alloc.h"

namespace {

typedef unsigned long long ull;

// ViewKey.swz values for attachment views. vk_exec_sampled_view stores its caller's swz in the
// same field, so a sampled view passed either value would share an entry with an attachment view
// of the same range.
constexpr uint32_t SWZ_PLAIN = 0xffffffffu;
constexpr uint32_t SWZ_BLOCKS = 0xfffffffeu;
constexpr int BCS_MAX = 64;
// Tied to the shift in tfr_slot: >> 54 leaves 10 bits, which are the indexes 0 to 1023. Changing
// one of them needs the other changed too.
constexpr int TFR_N = 1024;
constexpr uint32_t NOATT_MAX = 16384;

constexpr VkPipelineStageFlags2 ALL = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
constexpr VkAccessFlags2 RW = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;

// ---- the attachment view cache (under vk_texture_lock) ----

struct ViewKey {
    VkImage image;
    VkFormat format;
    VkImageViewType type;
    uint32_t aspect;
    uint32_t level0, levels, layer0, layers;
    uint32_t swz;
};
// The maps are given the key as a pointer and a size, so padding bytes would take part in a
// lookup. One 8-byte handle and eight 4-byte fields make 40 bytes without a gap; a new field has
// to keep it that way.
static_assert(sizeof(ViewKey) == 40);

// One cached view, linked to the other views of the same image. The node keeps its whole key so
// that vk_exec_image_gone can take each view out of view_map while it walks the list.
struct ViewNode {
    ViewNode* next;
    ViewKey k;
    VkImageView view;
};

nvn_hmap view_map;   // ViewKey -> VkImageView
nvn_hmap by_image;   // image handle -> first ViewNode
// Set by the first cached_view. Until then neither map is initialised, and the other functions
// check this flag before they touch them.
bool maps_ready;

// ---- substitutes of 3D block-compressed targets ----

struct BcStandIn {
    // The texture's own image. Together with level and fmt it identifies the entry, so one texture
    // can have several substitutes.
    VkImage bc;
    // The 2D-array image that is drawn into: one layer per depth slice of the level and one texel
    // per 4x4 block.
    VkImage img;
    VmaAllocation alloc;
    VkFormat fmt;
    uint32_t level;
    // Width and height in blocks, and the depth in slices. A level of 10x5 texels has w = 3 and h
    // = 2.
    uint32_t w, h, d;
    uint32_t lw, lh;  // the level's size in texels
    uint32_t filled;  // the texture's cpu_stamp when the substitute last took its content
    uint64_t gpu;     // and its gpu_seq, which GPU writes move (a pass's copy back among them)
    // A level whose size is no multiple of 4 ends in blocks partly outside it, which no image
    // copy from texels may write: the copy back goes through this buffer of all the blocks.
    VkBuffer edge;
    // Stays null, like the buffer, when both sides of the level are multiples of 4; bc_copy_back
    // then copies image to image.
    VmaAllocation edge_alloc;
    uint32_t bpb;  // bytes per block
};

// The first nbcs entries are in use, without holes. vk_exec_bc_gone moves the last entry into a
// freed place, so an index or pointer holds only while bcs_lock is held; the users copy the entry
// out before they record with it.
BcStandIn bcs[BCS_MAX];
int nbcs;
PlatMutex bcs_lock = {};
// Shared by the messages about a full table and a failed creation: after the first of them the
// others stay silent.
int warned;

// ---- target history ----

struct TargetFrames {
    VkImage image;
    uint32_t level, layer;
    // Frame stamps of the two latest different frames in which a pass on this target ended. A
    // stamp is the frame counter plus one, so 0 means no such frame.
    uint64_t last, prev;
};
// Direct-mapped: a target whose slot holds another one replaces it, and the history of the
// replaced target is lost.
TargetFrames tfr[TFR_N];

// -1 until vk_exec_clear_ds reads the setting for the first time, then 0 or 1.
int stencil_full = -1;
int noatt_logged;

uint32_t tfr_slot(VkImage image, uint32_t level, uint32_t layer) {
    // Level and layer are mixed into the upper bits of the handle, where different targets may
    // well give the same value. That does no harm because tfr_find and tfr_note compare the full
    // image, level and layer.
    const uint64_t id = (uint64_t)(uintptr_t)image ^ ((uint64_t)level << 56) ^ ((uint64_t)layer << 40);
    return (uint32_t)((id * 0x9e3779b97f4a7c15ull) >> 54);
}

// Null means the target was not noted yet or its slot was taken over by another; the callers
// cannot tell these apart.
const TargetFrames* tfr_find(const VkExecTarget* t) {
    const TargetFrames* e = &tfr[tfr_slot(t->image, t->level, t->base_layer)];
    return e->image == t->image && e->level == t->level && e->layer == t->base_layer ? e : nullptr;
}

// Moves last into prev only when the frame has changed, so several passes in one frame count once.
// With the counter at 41 the stamp is 42: an entry with last 41 becomes last 42, prev 41, and a
// second pass in that frame leaves it alone.
void tfr_note(const VkExecTarget* t) {
    TargetFrames* e = &tfr[tfr_slot(t->image, t->level, t->base_layer)];
    if (e->image != t->image || e->level != t->level || e->layer != t->base_layer)
        *e = TargetFrames{t->image, t->level, t->base_layer, 0, 0};
    const uint64_t stamp = __atomic_load_n(&gfx_counters.frames, __ATOMIC_RELAXED) + 1;
    if (e->last != stamp) {
        e->prev = e->last;
        e->last = stamp;
    }
}

uint32_t umax(uint32_t a, uint32_t b) { return a > b ? a : b; }
uint32_t umin(uint32_t a, uint32_t b) { return a < b ? a : b; }

uint32_t view_level(const view_t* v, int has_v) { return has_v && v->set_levels ? v->base_level : 0; }

// The layer range a view selects out of avail; 0 for an empty one.
uint32_t view_layers(const view_t* v, int has_v, uint32_t avail, uint32_t* base) {
    *base = has_v && v->set_layers ? v->min_layer : 0;
    // *base keeps the layer that was asked for, which resolve_target prints in its warning.
    if (*base >= avail) return 0;
    // A view with nlayers 0 takes all the layers from its base on. A count that is too large is
    // cut: with avail 6, min_layer 4 and nlayers 5 the result is 2.
    const uint32_t n = has_v && v->set_layers && v->nlayers ? v->nlayers : avail - *base;
    return umin(n, avail - *base);
}

// Makes a view of a single level. Returns null on failure and leaves the reaction to the caller.
VkImageView make_view(VkImage image, VkFormat format, VkImageViewType type, VkImageAspectFlags aspect,
                      uint32_t level, uint32_t base, uint32_t layers, int blocks) {
    VkImageViewUsageCreateInfo usage = {};
    usage.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_USAGE_CREATE_INFO;
    // A view inherits the usage of its image unless told otherwise. A block view puts an
    // uncompressed format on a compressed image, so its usage is narrowed to the one view_format
    // checked the format for.
    usage.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    VkImageViewCreateInfo ci = {};
    ci.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    ci.pNext = blocks ? &usage : nullptr;
    ci.image = image;
    ci.viewType = type;
    ci.format = format;
    ci.subresourceRange = {aspect, level, 1, base, layers};
    VkImageView v = VK_NULL_HANDLE;
    if (vkCreateImageView(vk_ctx()->device, &ci, nullptr, &v) != VK_SUCCESS) return VK_NULL_HANDLE;
    return v;
}

// The substitute's copy of its texture's level, recorded into cb (outside any pass).
void bc_fill(VkCommandBuffer cb, const BcStandIn* s, int first) {
    // A new image has no defined content or layout, so there is nothing to make available and the
    // old layout is UNDEFINED. Later fills skip this since the substitute stays in GENERAL.
    if (first) {
        VkImageMemoryBarrier2 ib = {};
        ib.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
        ib.srcStageMask = ALL;
        ib.dstStageMask = ALL;
        ib.dstAccessMask = RW;
        ib.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        ib.newLayout = VK_IMAGE_LAYOUT_GENERAL;
        ib.srcQueueFamilyIndex = ib.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        ib.image = s->img;
        ib.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, s->d};
        VkDependencyInfo di = {};
        di.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
        di.imageMemoryBarrierCount = 1;
        di.pImageMemoryBarriers = &ib;
        rc_vkCmdPipelineBarrier2(cb, &di);
    }
    // Waits for earlier writes to both images: the texture is about to be read and the substitute
    // overwritten.
    rec_memory_barrier(cb, ALL, VK_ACCESS_2_MEMORY_WRITE_BIT, VK_PIPELINE_STAGE_2_COPY_BIT,
                       VK_ACCESS_2_TRANSFER_READ_BIT | VK_ACCESS_2_TRANSFER_WRITE_BIT);
    VkImageCopy r = {};
    // A 3D image has one array layer, so the source counts its slices by the extent's depth while
    // the destination counts layers. Both are d, which puts slice i into layer i.
    r.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, s->level, 0, 1};
    r.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, s->d};
    // The compressed level's own size: its last blocks may be partly outside it.
    r.extent = {s->lw, s->lh, s->d};
    // The extent is in texels of the source, and a copy between compressed and uncompressed images
    // turns each block into one texel: 10x5 texels fill 3x2 texels of the substitute.
    rc_vkCmdCopyImage(cb, s->bc, VK_IMAGE_LAYOUT_GENERAL, s->img, VK_IMAGE_LAYOUT_GENERAL, 1, &r);
    rec_memory_barrier(cb, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, ALL, RW);
}

// The cast holds only while every VkTexImage passed here sits at the very start of a Tex. The same
// goes for gpu_stamp.
uint32_t upload_stamp(const VkTexImage* img) { return ((const Tex*)img)->cpu_stamp; }
uint64_t gpu_stamp(const VkTexImage* img) { return ((const Tex*)img)->gpu_seq; }

// Finds or makes the substitute of a level of a 3D block-compressed texture (texture lock held).
int bc_standin(const VkTexImage* img, uint32_t level, VkFormat fmt, BcStandIn* out) {
    // An entry added after vk_exec_bc_gone has run for this image would not be taken out by that
    // call.
    if (img->gone) return 0;
    plat_mutex_lock(&bcs_lock);
    for (int i = 0; i < nbcs; i++)
        if (bcs[i].bc == img->image && bcs[i].level == level && bcs[i].fmt == fmt) {
            *out = bcs[i];
            plat_mutex_unlock(&bcs_lock);
            return 1;
        }
    // bcs_lock is dropped while the image is made. The texture lock held by the caller keeps a
    // second caller from adding the same entry, or taking the last free place, in the meantime.
    const int full = nbcs >= BCS_MAX;
    plat_mutex_unlock(&bcs_lock);
    if (full) {
        if (!warned++) rt_log("vk: more than %d 3D BC render targets: the others are left out", BCS_MAX);
        return 0;
    }
    BcStandIn s = {};
    s.bc = img->image;
    s.fmt = fmt;
    s.level = level;
    // The level's size is computed first and then rounded up to blocks. A 40x20 texture at level 2
    // has lw = 10 and lh = 5, which gives w = 3 and h = 2; small levels stop at one texel and so
    // at one block.
    s.lw = umax(1, img->width >> level);
    s.lh = umax(1, img->height >> level);
    s.w = (s.lw + 3) / 4;
    s.h = (s.lh + 3) / 4;
    s.d = umax(1, img->depth >> level);
    VkImageCreateInfo ci = {};
    ci.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ci.imageType = VK_IMAGE_TYPE_2D;
    // fmt is the uncompressed view format. view_format has checked that one of its texels is as
    // large as a block, which the copies in both directions rely on.
    ci.format = fmt;
    ci.extent = {s.w, s.h, 1};
    ci.mipLevels = 1;
    ci.arrayLayers = s.d;
    ci.samples = VK_SAMPLE_COUNT_1_BIT;
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    ci.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
               VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    ci.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    VmaAllocationCreateInfo ai = {};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    if (vmaCreateImage(vk_ctx()->vma, &ci, &ai, &s.img, &s.alloc, nullptr) != VK_SUCCESS) {
        if (!warned++) rt_log("vk: stand-in for a 3D BC render target could not be created: left out");
        return 0;
    }
    s.bpb = nvn_fmt_bpb(img->nvn_format, nullptr, nullptr);
    if ((s.lw % 4 || s.lh % 4) && s.bpb) {
        VkBufferCreateInfo bi = {};
        bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        // Room for the blocks of all slices, although a pass may copy back only some of them. 3x2
        // blocks, 4 slices and 16 bytes per block take 384 bytes.
        bi.size = (VkDeviceSize)s.w * s.h * s.d * s.bpb;
        bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        if (vmaCreateBuffer(vk_ctx()->vma, &bi, &ai, &s.edge, &s.edge_alloc, nullptr) != VK_SUCCESS) {
            // The image is not in the table yet, so no other code would release it.
            vk_defer_image(s.img, s.alloc);
            if (!warned++) rt_log("vk: stand-in for a 3D BC render target could not be created: left out");
            return 0;
        }
    }
    VkCommandBuffer cb = vk_upload_begin();
    bc_fill(cb, &s, 1);
    vk_upload_end();
    // Remembers which content the fill took, so bc_refill leaves the substitute alone until one of
    // the two stamps moves.
    s.filled = upload_stamp(img);
    s.gpu = gpu_stamp(img);
    plat_mutex_lock(&bcs_lock);
    bcs[nbcs++] = s;
    plat_mutex_unlock(&bcs_lock);
    rt_log("vk: 3D BC render target %ux%ux%u level %u drawn through a %ux%u x %u stand-in (format %d)", img->width,
           img->height, img->depth, level, s.w, s.h, s.d, (int)fmt);
    *out = s;
    return 1;
}

// The game uploaded into the texture, or the GPU wrote it (a copy, another pass), since its
// substitute took its content: the substitute takes it again before the pass draws into it, so
// the next copy back keeps those texels.
void bc_refill(VkExec* ex) {
    // Runs before the pass is opened, since image copies are not allowed inside dynamic rendering.
    // A pass without substitutes records nothing here.
    for (uint32_t i = 0; i < ex->pass_ncolor && i < 8; i++) {
        const VkExecTarget* t = &ex->color[i];
        // A target whose image differs from that of its texture is a substitute; bc_copy_back,
        // view_of and covers_whole use the same test.
        if (!t->image || !t->img || t->img->image == t->image) continue;
        const uint32_t stamp = upload_stamp(t->img);
        const uint64_t gpu = gpu_stamp(t->img);
        plat_mutex_lock(&bcs_lock);
        BcStandIn* s = nullptr;
        for (int j = 0; j < nbcs; j++)
            if (bcs[j].img == t->image) s = &bcs[j];
        BcStandIn copy = {};
        // The new stamps are stored while the lock is held, and the fill is recorded afterwards
        // from the copy. copy.img stays null when the substitute is up to date or has no entry,
        // and the target is then skipped.
        if (s && (s->filled != stamp || s->gpu != gpu)) {
            s->filled = stamp;
            s->gpu = gpu;
            copy = *s;
        }
        plat_mutex_unlock(&bcs_lock);
        if (!copy.img) continue;
        bc_fill(ex->cb, &copy, 0);
        // Counts as recorded work, so the barrier_to that follows in vk_exec_pass_begin does not
        // take its early return.
        ex->recorded++;
    }
}

// The pass's own copy back moved the texture's GPU writes: its substitute holds them already.
void bc_written(const VkExecTarget* t) {
    // Must be read after vk_texture_gpu_written has marked the texture; an older value would make
    // the next pass refill the substitute for nothing. Only the entry drawn into is updated, so
    // substitutes of other levels of the texture keep their old stamp and are filled again when
    // used.
    const uint64_t gpu = gpu_stamp(t->img);
    plat_mutex_lock(&bcs_lock);
    for (int j = 0; j < nbcs; j++)
        if (bcs[j].img == t->image) bcs[j].gpu = gpu;
    plat_mutex_unlock(&bcs_lock);
}

// Copies the substitutes the pass drew into back into their textures.
void bc_copy_back(VkExec* ex) {
    // Runs after rendering has ended, with the texture lock held. Only the layers the target binds
    // are copied, not the whole substitute.
    for (uint32_t i = 0; i < ex->pass_ncolor && i < 8; i++) {
        const VkExecTarget* t = &ex->color[i];
        if (!t->image || !t->img || t->img->image == t->image) continue;
        plat_mutex_lock(&bcs_lock);
        BcStandIn s = {};
        for (int j = 0; j < nbcs; j++)
            if (bcs[j].img == t->image) s = bcs[j];
        plat_mutex_unlock(&bcs_lock);
        if (!s.img) continue;
        rec_memory_barrier(ex->cb, ALL, VK_ACCESS_2_MEMORY_WRITE_BIT, VK_PIPELINE_STAGE_2_COPY_BIT,
                           VK_ACCESS_2_TRANSFER_READ_BIT | VK_ACCESS_2_TRANSFER_WRITE_BIT);
        if (s.edge) {
            // Blocks into the buffer, then into the level up to its edge in texels, which a
            // buffer copy may end in the middle of a block.
            VkBufferImageCopy r = {};
            r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, t->base_layer, t->layers};
            // The substitute has one texel per block, so this extent counts blocks, and the buffer
            // receives them tightly packed from offset 0.
            r.imageExtent = {s.w, s.h, 1};
            rc_vkCmdCopyImageToBuffer(ex->cb, s.img, VK_IMAGE_LAYOUT_GENERAL, s.edge, 1, &r);
            // The second copy reads the buffer the first one has just written; commands in one
            // command buffer are not ordered in memory without this.
            rec_memory_barrier(ex->cb, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                               VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
            // The row length in r is still 0, so rows are packed by the extent rounded up to whole
            // blocks. A width of 10 texels reads rows of 3 blocks, exactly what the first copy
            // wrote for w = 3.
            r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, t->level, 0, 1};
            r.imageOffset = {0, 0, (int32_t)t->base_layer};
            r.imageExtent = {s.lw, s.lh, t->layers};
            rc_vkCmdCopyBufferToImage(ex->cb, s.edge, s.bc, VK_IMAGE_LAYOUT_GENERAL, 1, &r);
        } else {
            VkImageCopy r = {};
            r.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, t->base_layer, t->layers};
            r.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, t->level, 0, 1};
            // Layers of the substitute are slices of the texture, so the first bound layer becomes
            // the z offset.
            r.dstOffset = {0, 0, (int32_t)t->base_layer};
            // In texels of the source, each of which lands as one block: w = 3 writes 12 texels.
            // This branch is for levels whose sides are multiples of 4, where that meets the edge
            // exactly.
            r.extent = {s.w, s.h, t->layers};
            rc_vkCmdCopyImage(ex->cb, s.img, VK_IMAGE_LAYOUT_GENERAL, s.bc, VK_IMAGE_LAYOUT_GENERAL, 1, &r);
        }
        rec_memory_barrier(ex->cb, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, ALL, RW);
        ex->recorded++;
    }
}

// Resolves one attachment slot; a slot left out logs its kind once and stays empty.
void resolve_target(const tex_t* t, const view_t* v, int has_v, int depth_slot, VkExecTarget* o) {
    // An empty slot is one with a null image; users test for that and not for tex, which is set
    // even when the target is left out.
    memset(o, 0, sizeof *o);
    o->tex = t;
    if (!t) return;
    const VkTexImage* img = vk_texture_get(t);
    const int vfmt = has_v && v->set_format ? v->format : 0;
    int bw = 0, bh = 0;
    const uint32_t bpb = nvn_fmt_bpb(t->d.format, &bw, &bh);
    // A 3D texture in 4x4 blocks on which no block view can be made takes the substitute path.
    // Everything from here to the end of this branch works in the substitute's units.
    if (!depth_slot && img && img->type == VK_IMAGE_TYPE_3D && !img->block_views && bpb && bw == 4 && bh == 4) {
        const uint32_t level = view_level(v, has_v);
        if (!img->levels) {
            warn_once(W_LEVEL, "render target level %u of a %u-level texture: left out", 0u, 0u);
            return;
        }
        if (level >= img->levels) {
            warn_once(W_LEVEL, "render target level %u of a %u-level texture: left out", level, img->levels);
            return;
        }
        VkFormat f = VK_FORMAT_UNDEFINED;
        BcStandIn s;
        // The order matters: a view format is required, view_format must accept it and write f,
        // and only then is a substitute looked up or made for f.
        if (!vfmt || !view_format(t, v, 1, &f) || !bc_standin(img, level, f, &s)) {
            warn_once(W_BLOCK_VIEW, "render target format %#x (%ux%u) through view format %#x: no block view, left out",
                      (unsigned)t->d.format, t->d.width, t->d.height, (unsigned)vfmt);
            return;
        }
        uint32_t base;
        const uint32_t n = view_layers(v, has_v, s.d, &base);
        if (!n) return;
        o->image = s.img;
        o->img = img;
        o->format = f;
        o->view_type = n > 1 ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D;
        o->aspect = VK_IMAGE_ASPECT_COLOR_BIT;
        o->base_layer = base;
        o->layers = n;
        // In blocks, so the pass area computed from this target is in blocks as well. scale stays
        // 0 from the memset; resolve_rt takes the maximum with 1.
        o->width = s.w;
        o->height = s.h;
        o->samples = 1;
        o->nvn_format = vfmt;
        // The level of the texture, which bc_copy_back and the target history need. The substitute
        // itself has only level 0.
        o->level = level;
        return;
    }
    const VkImageUsageFlags need =
        depth_slot ? VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT : VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    if (!img || !(img->usage & need) ||
        !(img->type == VK_IMAGE_TYPE_2D || (img->type == VK_IMAGE_TYPE_3D && !depth_slot))) {
        warn_once(W_UNRENDERABLE, "render target format %#x target %d (%ux%u) is not renderable here: left out",
                  (unsigned)t->d.format, t->d.target, t->d.width, t->d.height);
        return;
    }
    const uint32_t level = view_level(v, has_v);
    if (level >= img->levels) {
        warn_once(W_LEVEL, "render target level %u of a %u-level texture: left out", level, img->levels);
        return;
    }
    const int is3d = img->type == VK_IMAGE_TYPE_3D;
    // The slices of a 3D level are addressed like array layers and halve with each level: a depth
    // of 16 leaves 4 at level 2.
    const uint32_t avail = is3d ? umax(1, img->depth >> level) : img->layers;
    uint32_t base;
    uint32_t n = view_layers(v, has_v, avail, &base);
    if (!n) {
        warn_once(W_LAYER, "render target layer %u of a %u-layer texture: left out", base, avail);
        return;
    }
    VkFormat format = img->format;
    int32_t nvn_format = t->d.format;
    int blocks = 0;
    // A compressed texture can be a target only through an uncompressed view format, so a missing
    // or refused one leaves the slot empty. The ordinary case below falls back to the texture's
    // own format instead.
    if (!depth_slot && img->block_views) {
        VkFormat f;
        if (!vfmt || !view_format(t, v, 1, &f)) {
            warn_once(W_BLOCK_VIEW, "render target format %#x (%ux%u) through view format %#x: no block view, left out",
                      (unsigned)t->d.format, t->d.width, t->d.height, (unsigned)vfmt);
            return;
        }
        format = f;
        nvn_format = vfmt;
        blocks = 1;
        if (n > 1) {
            warn_once(W_BLOCK_LAYERS, "render target format %#x: block view of %u layers, first layer only",
                      (unsigned)t->d.format, n);
            n = 1;
        }
    } else if (!depth_slot && vfmt && vfmt != t->d.format) {
        VkFormat f;
        if (view_format(t, v, 0, &f)) {
            format = f;
            nvn_format = vfmt;
        } else {
            warn_once(W_VIEW_FORMAT, "render target view format %#x of a format %#x texture: texture format used",
                      (unsigned)vfmt, (unsigned)t->d.format);
        }
    }
    const VkImageAspectFlags aspect =
        depth_slot ? img->aspect & (VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT)
                   : (VkImageAspectFlags)VK_IMAGE_ASPECT_COLOR_BIT;
    if (!aspect) return;
    o->image = img->image;
    o->img = img;
    o->scale = (uint8_t)umax(1, img->scale);
    o->format = format;
    o->view_type = n > 1 ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D;
    o->aspect = aspect;
    o->level = level;
    o->base_layer = base;
    o->layers = n;
    o->is3d = (uint8_t)is3d;
    o->blocks = (uint8_t)blocks;
    o->width = umax(1, img->width >> level);
    o->height = umax(1, img->height >> level);
    // One texel of a block view is a whole block, so the target shrinks to blocks, rounded up: 10
    // texels become 3.
    if (blocks) {
        o->width = (o->width + 3) / 4;
        o->height = (o->height + 3) / 4;
    }
    o->samples = umax(1, img->samples);
    o->nvn_format = nvn_format;
}

// The attachment view of a resolved target: cached for the texture's own image, per submission
// for a substitute.
VkImageView view_of(VkExec* ex, const VkExecTarget* t) {
    // Only views of the texture's own image may go into the shared cache, because
    // vk_exec_image_gone finds its views there by that image.
    if (t->img && t->img->image == t->image)
        return vk_exec_target_view(t->img, t->format, t->view_type, t->aspect, t->level, t->base_layer, t->layers,
                                   t->blocks);
    // A plain search over the views made so far for substitutes. The key holds the texture's level
    // even though the view itself uses level 0.
    for (int i = 0; i < ex->nviews; i++) {
        const ViewEnt& e = ex->views[i];
        if (e.image == t->image && e.format == t->format && e.type == t->view_type && e.aspect == t->aspect &&
            e.level == t->level && e.base == t->base_layer && e.layers == t->layers)
            return e.view;
    }
    // A substitute has one level: the target's level is that of its texture.
    const VkImageView v = make_view(t->image, t->format, t->view_type, t->aspect, 0, t->base_layer, t->layers,
                                    t->blocks);
    if (!v)
        rt_fatal("vk: render target view (format %d, %ux%u) could not be created", (int)t->format, t->width,
                 t->height);
    // Grows to 16, 32, 64 entries and so on.
    if (ex->nviews == ex->cap_views) {
        const int cap = ex->cap_views ? ex->cap_views * 2 : 16;
        ViewEnt* p = (ViewEnt*)realloc(ex->views, sizeof(ViewEnt) * (size_t)cap);
        if (!p) rt_fatal("vk: out of memory");
        ex->views = p;
        ex->cap_views = cap;
    }
    ex->views[ex->nviews++] = ViewEnt{t->image, t->format, t->view_type, t->aspect, t->level, t->base_layer,
                                      t->layers, v};
    return v;
}

// Whether a clear can be done on the image outside a pass with the same result. Any doubt gives
// false, since the attachment clear works in each case.
bool covers_whole(const VkExec* ex, const VkExecTarget* t) {
    // A substitute is copied back only at the end of a pass: its clears go through one.
    if (ex->in_pass || t->is3d || t->blocks || (t->img && t->img->image != t->image)) return false;
    // The pass area is the smallest of all bound targets. A target larger than that may only be
    // cleared inside the area, which a whole-image clear cannot do.
    if (t->width != ex->pass_w || t->height != ex->pass_h) return false;
    if (!ex->has_scissor) return true;
    const p_scissor& s = ex->scissor;
    // The scissor is compared without pass_scale. At scale 2 a 640 wide scissor on a 1280 wide
    // target falls short here, and the clear goes through the attachment path, where scissor_rect
    // widens it to 1280. The 64-bit sums keep x + w from overflowing.
    return s.x <= 0 && s.y <= 0 && (int64_t)s.x + s.w >= (int64_t)t->width &&
           (int64_t)s.y + s.h >= (int64_t)t->height;
}

// Scales the scissor to the pass's real size and cuts it to the pass area; an empty result is an
// all-zero rectangle. With scale 2, x = -10 and w = 100 the range -20 to 180 is cut to 0 to 180.
// Edges are computed in 64 bits and cut before the narrowing casts.
VkRect2D scissor_rect(const VkExec* ex, const p_scissor& s) {
    const int64_t k = umax(1, ex->pass_scale);
    int64_t x0 = k * s.x, x1 = k * ((int64_t)s.x + s.w), y0 = k * s.y, y1 = k * ((int64_t)s.y + s.h);
    if (x0 < 0) x0 = 0;
    if (y0 < 0) y0 = 0;
    if (x1 > (int64_t)ex->pass_w) x1 = ex->pass_w;
    if (y1 > (int64_t)ex->pass_h) y1 = ex->pass_h;
    if (x0 >= x1 || y0 >= y1) return VkRect2D{};
    return VkRect2D{{(int32_t)x0, (int32_t)y0}, {(uint32_t)(x1 - x0), (uint32_t)(y1 - y0)}};
}

void clear_attachment(VkExec* ex, const VkClearAttachment* a) {
    // Goes first because the scissor below is cut to pass_w and pass_h and the clear covers
    // pass_layers, all of which are settled when the targets are resolved.
    vk_exec_pass_begin(ex);
    VkClearRect r;
    r.rect = vk_exec_scissor(ex);
    r.baseArrayLayer = 0;
    r.layerCount = ex->pass_layers;
    // Vulkan does not accept a clear rectangle without area. The pass stays open in that case.
    if (!r.rect.extent.width || !r.rect.extent.height) return;
    rc_vkCmdClearAttachments(ex->cb, 1, a, 1, &r);
    ex->recorded++;
    // Bits 0 to 7 stand for the colour slots and bit 8 for depth and stencil, the same layout as
    // fbl_mask. vk_exec_pass_begin resets the mask.
    ex->fb_dirty |= a->aspectMask & VK_IMAGE_ASPECT_COLOR_BIT ? 1u << a->colorAttachment : 1u << 8;
}

// A clear of target t: of the whole image outside a pass when it covers the target, else an
// attachment clear in the scissor.
void clear_target(VkExec* ex, const VkExecTarget* t, const VkClearAttachment& a) {
    if (!covers_whole(ex, t)) {
        clear_attachment(ex, &a);
        return;
    }
    // Orders the clear after earlier work on the image and returns images in the feedback-loop
    // layout to GENERAL, which the clear commands below name as the layout. No pass is open, as
    // covers_whole has checked.
    vk_exec_barrier(ex);
    const VkImageSubresourceRange r = {a.aspectMask, t->level, 1, t->base_layer, t->layers};
    if (a.aspectMask & VK_IMAGE_ASPECT_COLOR_BIT)
        rc_vkCmdClearColorImage(ex->cb, t->image, VK_IMAGE_LAYOUT_GENERAL, &a.clearValue.color, 1, &r);
    else
        rc_vkCmdClearDepthStencilImage(ex->cb, t->image, VK_IMAGE_LAYOUT_GENERAL, &a.clearValue.depthStencil, 1, &r);
    ex->recorded++;
    // No pass end will report this write, so it is marked here.
    vk_texture_gpu_written(t->tex);
}

// Ends the pass, moves the feedback-loop set to want, and records the global barrier when
// anything needs ordering.
void barrier_to(VkExec* ex, const VkImage* want, const VkImageAspectFlags* wasp, int nwant) {
    vk_exec_pass_end(ex);
    // The copies of overlaid uniform updates go first: the barrier orders them before what follows.
    vk_exec_ub_flush(ex);
    // Enough for the worst case: up to 9 images leave the feedback-loop layout and 9 others enter
    // it, being 8 colour targets and depth each time.
    VkImageMemoryBarrier2 ib[18];
    int n = 0;
    auto add = [&](VkImage image, VkImageAspectFlags aspect, VkImageLayout from, VkImageLayout to) {
        VkImageMemoryBarrier2& b = ib[n++];
        b = {};
        b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
        b.srcStageMask = ALL;
        b.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
        b.dstStageMask = ALL;
        b.dstAccessMask = RW;
        b.oldLayout = from;
        b.newLayout = to;
        b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.image = image;
        // Covers all levels and layers, since fbl_img tracks the layout per image and not per
        // subresource.
        b.subresourceRange = {aspect, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
    };
    auto listed = [](VkImage im, const VkImage* list, int count) {
        for (int i = 0; i < count; i++)
            if (list[i] == im) return true;
        return false;
    };
    // Only differences between the old and the new set get a layout move; an image in both stays
    // as it is. Both loops compare with the old list, so it may be overwritten only after them.
    for (int i = 0; i < ex->nfbl; i++)
        if (!listed(ex->fbl_img[i], want, nwant))
            add(ex->fbl_img[i], ex->fbl_aspect[i], VK_IMAGE_LAYOUT_ATTACHMENT_FEEDBACK_LOOP_OPTIMAL_EXT,
                VK_IMAGE_LAYOUT_GENERAL);
    for (int i = 0; i < nwant; i++)
        if (!listed(want[i], ex->fbl_img, ex->nfbl))
            add(want[i], wasp[i], VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_ATTACHMENT_FEEDBACK_LOOP_OPTIMAL_EXT);
    for (int i = 0; i < nwant; i++) {
        ex->fbl_img[i] = want[i];
        ex->fbl_aspect[i] = wasp[i];
    }
    ex->nfbl = nwant;
    // Nothing was recorded since the last barrier and no layout changes, so a second barrier would
    // order nothing. Two vk_exec_barrier calls in a row record one. This relies on each recorder
    // raising ex->recorded.
    if (ex->barrier_at == ex->recorded && !n) return;
    vk_exec_frame.fb_layouts += (uint64_t)n;
    // The host bits make what the submission wrote visible to the host once its value is reached.
    VkMemoryBarrier2 mb = {};
    mb.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2;
    mb.srcStageMask = ALL;
    mb.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
    mb.dstStageMask = ALL | VK_PIPELINE_STAGE_2_HOST_BIT;
    mb.dstAccessMask = RW | VK_ACCESS_2_HOST_READ_BIT;
    VkDependencyInfo di = {};
    di.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    di.memoryBarrierCount = 1;
    di.pMemoryBarriers = &mb;
    di.imageMemoryBarrierCount = (uint32_t)n;
    di.pImageMemoryBarriers = n ? ib : nullptr;
    rc_vkCmdPipelineBarrier2(ex->cb, &di);
    ex->recorded++;
    // Taken after the increment, so the barrier itself does not count as work that needs another
    // one.
    ex->barrier_at = ex->recorded;
}

struct InlineBuf {
    VkBuffer b;
    VmaAllocation a;
};

// Completion callback for vk_exec_inline_buffer: releases the buffer with its memory and then the
// record that carried them.
void free_inline_buf(void* p) {
    InlineBuf* ib = (InlineBuf*)p;
    vmaDestroyBuffer(vk_ctx()->vma, ib->b, ib->a);
    free(ib);
}

}  // namespace

// ---- formats and views ----

int view_format(const tex_t* t, const view_t* v, int blocks, VkFormat* out) {
    // Returns 1 and writes *out only when the view format can reinterpret the texture's bits as a
    // colour target. On 0 *out is left untouched, so callers must not use it.
    TexVkFormat tf, vf;
    // A texture or view whose vk format differs from its ideal one is refused, since the bits
    // could then not be read as the view expects.
    if (!tex_vk_format(t->d.format, &tf) || tf.vk != tf.ideal) return 0;
    if (!tex_vk_format(v->format, &vf) || vf.vk != vf.ideal || vf.depth || vf.stencil) return 0;
    int tbw = 0, tbh = 0, vbw = 0, vbh = 0;
    const uint32_t tb = nvn_fmt_bpb(t->d.format, &tbw, &tbh);
    const uint32_t vb = nvn_fmt_bpb(v->format, &vbw, &vbh);
    // Reinterpreting needs equal sizes: a 16-byte block matches a 16-byte texel, but not an 8-byte
    // one.
    if (!tb || tb != vb) return 0;
    // Without blocks the texture itself must be uncompressed; the view format must be so in both
    // cases.
    if (!blocks && (tbw != 1 || tbh != 1)) return 0;
    if (vbw != 1 || vbh != 1) return 0;
    vf.need = VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT;
    if (!tex_vk_format_supported(&vf)) return 0;
    *out = vf.vk;
    return 1;
}

namespace {

// The cached view of key k of a texture image, made with make() on a miss (null when it cannot be
// made); a view of an image already gone is handed to deferred destruction, not cached.
template <class Make> VkImageView cached_view(const VkTexImage* img, const ViewKey& k, Make make) {
    // Held from the lookup to the insertion, make() included, so two threads cannot both create
    // the view. vk_exec_pass_begin already holds this lock when it arrives here through view_of,
    // so it has to nest.
    vk_texture_lock();
    if (!maps_ready) {
        nvn_hm_init(&view_map, sizeof(ViewKey));
        nvn_hm_init(&by_image, sizeof(VkImage));
        maps_ready = true;
    }
    if (void* hit = nvn_hm_get(&view_map, &k)) {
        vk_texture_unlock();
        return (VkImageView)hit;
    }
    const VkImageView v = make();
    if (!v) {
        vk_texture_unlock();
        return VK_NULL_HANDLE;
    }
    if (img->gone) {
        // vk_exec_image_gone may have emptied the list of this image already, and a cached node
        // would then stay behind with a dead handle. The caller can still use the view for what it
        // is recording.
        vk_defer_view(v);
    } else {
        ViewNode* node = (ViewNode*)malloc(sizeof(ViewNode));
        if (!node) rt_fatal("vk: out of memory");
        // The new node goes in front and by_image is pointed at it, so the map holds the head of
        // the list.
        node->next = (ViewNode*)nvn_hm_get(&by_image, &k.image);
        node->k = k;
        node->view = v;
        nvn_hm_put(&by_image, &k.image, node);
        nvn_hm_put(&view_map, &k, (void*)v);
    }
    vk_texture_unlock();
    return v;
}

}  // namespace

VkImageView vk_exec_target_view(const VkTexImage* img, VkFormat format, VkImageViewType type, uint32_t aspect,
                                uint32_t level, uint32_t base, uint32_t layers, int blocks) {
    ViewKey k;
    memset(&k, 0, sizeof k);
    k.image = img->image;
    k.format = format;
    k.type = type;
    k.aspect = aspect;
    k.level0 = level;
    k.levels = 1;
    k.layer0 = base;
    k.layers = layers;
    k.swz = blocks ? SWZ_BLOCKS : SWZ_PLAIN;
    const VkImageView v = cached_view(
        img, k, [&] { return make_view(img->image, format, type, aspect, level, base, layers, blocks); });
    // Attachment views cannot be done without, so failure is fatal here; vk_exec_sampled_view
    // returns null instead.
    if (!v) rt_fatal("vk: render target view (format %d) could not be created", (int)format);
    return v;
}

// ci must describe img's own image. Its flags, component mapping and pNext chain are not part of
// the key, so whatever they change has to be reflected in swz, or a view made with other settings
// is returned. Null means the view could not be created.
VkImageView vk_exec_sampled_view(const VkTexImage* img, const VkImageViewCreateInfo* ci, uint32_t swz) {
    ViewKey k;
    memset(&k, 0, sizeof k);
    k.image = img->image;
    k.format = ci->format;
    k.type = ci->viewType;
    k.aspect = ci->subresourceRange.aspectMask;
    k.level0 = ci->subresourceRange.baseMipLevel;
    k.levels = ci->subresourceRange.levelCount;
    k.layer0 = ci->subresourceRange.baseArrayLayer;
    k.layers = ci->subresourceRange.layerCount;
    k.swz = swz;
    return cached_view(img, k, [&] {
        VkImageView v = VK_NULL_HANDLE;
        return vkCreateImageView(vk_ctx()->device, ci, nullptr, &v) == VK_SUCCESS ? v : VK_NULL_HANDLE;
    });
}

int vk_exec_views_cached() {
    vk_texture_lock();
    const int n = maps_ready ? (int)view_map.n : 0;
    vk_texture_unlock();
    return n;
}

void vk_exec_bc_gone(VkImage image) {
    plat_mutex_lock(&bcs_lock);
    for (int i = 0; i < nbcs;) {
        if (bcs[i].bc == image) {
            vk_defer_image(bcs[i].img, bcs[i].alloc);
            if (bcs[i].edge) vk_defer_buffer(bcs[i].edge, bcs[i].edge_alloc);
            // The last entry fills the gap and i stays put, so the moved entry is checked too. A
            // texture may have several entries, one per level and format.
            bcs[i] = bcs[--nbcs];
        } else {
            i++;
        }
    }
    plat_mutex_unlock(&bcs_lock);
}

void vk_exec_image_gone(VkImage image) {
    vk_exec_bc_gone(image);
    if (const auto gone = vk_replay_hooks()->hdr_image_gone) gone(image);
    if (!maps_ready) return;
    vk_texture_lock();
    // Takes the list head out of by_image and then walks the nodes, removing each from view_map
    // before it is freed. The views go to deferred destruction, as recorded work may still use
    // them.
    ViewNode* n = (ViewNode*)nvn_hm_del(&by_image, &image);
    while (n) {
        ViewNode* next = n->next;
        nvn_hm_del(&view_map, &n->k);
        vk_defer_view(n->view);
        free(n);
        n = next;
    }
    vk_texture_unlock();
}

// Picks exactly one aspect, because a combined depth and stencil image can only be sampled through
// one of them. Stencil is chosen when the view asks for it with dsmode 1 and the image has it;
// otherwise depth comes first.
uint32_t vk_exec_view_aspect(const VkTexImage* img, const view_t* v, int hv) {
    if (hv && v->set_dsmode && v->dsmode == 1 && (img->aspect & VK_IMAGE_ASPECT_STENCIL_BIT))
        return VK_IMAGE_ASPECT_STENCIL_BIT;
    if (img->aspect & VK_IMAGE_ASPECT_DEPTH_BIT) return VK_IMAGE_ASPECT_DEPTH_BIT;
    if (img->aspect & VK_IMAGE_ASPECT_STENCIL_BIT) return VK_IMAGE_ASPECT_STENCIL_BIT;
    return VK_IMAGE_ASPECT_COLOR_BIT;
}

// ---- targets ----

void vk_exec_noatt_dims(const VkExec* ex, uint32_t* w, uint32_t* h) {
    // Finds the right and bottom edge of the area a pass without attachments has to cover, from
    // the first viewport and failing that from the scissor.
    double x1 = 0, y1 = 0;
    if (ex->has_vp) {
        const float* v = ex->vp[0];
        const double xe = (double)v[0] + v[2], ye = (double)v[1] + v[3];
        // With a negative width or height the far edge is the origin itself, hence the maximum: y
        // = 720 with height -720 ends at 0, and the result is 720.
        x1 = std::ceil(std::isnan(v[0]) ? xe : std::fmax(xe, v[0]));
        y1 = std::ceil(std::isnan(v[1]) ? ye : std::fmax(ye, v[1]));
    }
    // Written as negated comparisons so that NaN counts as unusable as well. One bad axis replaces
    // both by the scissor's edges.
    if ((!ex->has_vp || !(x1 >= 1) || !(y1 >= 1)) && ex->has_scissor) {
        x1 = (double)ex->scissor.x + ex->scissor.w;
        y1 = (double)ex->scissor.y + ex->scissor.h;
    }
    auto fit = [](double d) -> uint32_t {
        // The negation catches NaN too. Both limits come before the cast, which is undefined for
        // NaN and for values that do not fit.
        if (!(d >= 1)) return 1;
        if (d > NOATT_MAX) return NOATT_MAX;
        return (uint32_t)d;
    };
    *w = fit(x1);
    *h = fit(y1);
}

void resolve_rt(VkExec* ex) {
    // Later calls return here until something clears rt_resolved, so clears, history queries and
    // passes can all call this freely.
    if (ex->rt_resolved) return;
    vk_texture_lock();
    uint32_t layers = ~0u, w = ~0u, h = ~0u, samples = 0, scale = 1;
    bool any = false;
    // The pass covers only what all the targets share: 1280x720 with 1024x1024 gives 1024x720, and
    // likewise for layers. The sample count comes from the first target found and the scale from
    // the largest.
    auto take = [&](const VkExecTarget* t) {
        any = true;
        layers = umin(layers, t->layers);
        w = umin(w, t->width);
        h = umin(h, t->height);
        if (!samples) samples = t->samples;
        scale = umax(scale, t->scale);
    };
    // Goes through all 8 slots, also those past rt.n, so that leftovers of earlier targets are
    // emptied.
    for (int i = 0; i < 8; i++) {
        const bool bound = i < ex->rt.n;
        resolve_target(bound ? ex->rt.color[i] : nullptr, &ex->rt.cview[i], bound && ex->rt.has_cview[i], 0,
                       &ex->color[i]);
        ex->pass_color[i] = ex->color[i].image ? ex->color[i].format : VK_FORMAT_UNDEFINED;
        ex->pipe.color_fmt[i] = ex->color[i].image ? ex->color[i].nvn_format : 0;
        if (ex->color[i].image) take(&ex->color[i]);
    }
    ex->pass_ncolor = (uint32_t)(ex->rt.n < 0 ? 0 : ex->rt.n > 8 ? 8 : ex->rt.n);
    resolve_target(ex->rt.depth, &ex->rt.dview, ex->rt.has_dview, 1, &ex->depth);
    if (ex->depth.image) {
        // Depth and stencil share one image but are attached separately; a format stays undefined
        // when the image lacks that aspect.
        ex->pass_depth = ex->depth.aspect & VK_IMAGE_ASPECT_DEPTH_BIT ? ex->depth.format : VK_FORMAT_UNDEFINED;
        ex->pass_stencil = ex->depth.aspect & VK_IMAGE_ASPECT_STENCIL_BIT ? ex->depth.format : VK_FORMAT_UNDEFINED;
        ex->pipe.depth_fmt = ex->depth.nvn_format;
        take(&ex->depth);
    } else {
        ex->pass_depth = ex->pass_stencil = VK_FORMAT_UNDEFINED;
        ex->pipe.depth_fmt = 0;
    }
    ex->pass_noatt = !any;
    if (!any) {
        // Replaces the ~0 starting values, which no target has lowered.
        vk_exec_noatt_dims(ex, &w, &h);
        layers = 1;
        scale = 1;
        const float* v = ex->vp[0];
        if (noatt_logged < 8 && ex->has_vp &&
            (v[0] != 0 || v[1] != 0 || v[2] != (float)w || v[3] != (float)h)) {
            noatt_logged++;
            rt_log("vk_exec: pass without attachments %ux%u for viewport %g,%g %gx%g", w, h, v[0], v[1], v[2], v[3]);
        }
    }
    ex->pass_w = w;
    ex->pass_h = h;
    ex->pass_layers = layers;
    ex->pass_scale = scale;
    ex->pass_samples = samples ? samples : 1;
    ex->pipe.samples = (uint8_t)ex->pass_samples;
    // Tells users of the derived state that formats, sizes or samples may have changed.
    ex->changed |= VK_EXEC_CHG_TARGETS;
    ex->rt_resolved = 1;
    vk_texture_unlock();
}

VkRect2D vk_exec_scissor(const VkExec* ex) {
    if (!ex->has_scissor) return VkRect2D{{0, 0}, {ex->pass_w, ex->pass_h}};
    return scissor_rect(ex, ex->scissor);
}

// Index 0 has its own scissor field; the others count only when their bit in scissor_mask is set.
// Without one the whole pass area is used, as it is for an index of 16 or more.
VkRect2D vk_exec_scissor_at(const VkExec* ex, uint32_t i) {
    if (i == 0) return vk_exec_scissor(ex);
    if (i < 16 && (ex->scissor_mask >> i & 1)) return scissor_rect(ex, ex->scissor_n[i]);
    return VkRect2D{{0, 0}, {ex->pass_w, ex->pass_h}};
}

// ---- passes ----

void vk_exec_pass_begin(VkExec* ex) {
    // A slice's draws find the pass open; a slice cannot open one of its own.
    if (ex->in_pass) return;
    if (ex->draw || par_in_slice()) {
        par_hazard_hit();
        return;
    }
    // Held until rendering has begun, so the resolved images and their views cannot be taken away
    // while they are being recorded.
    vk_texture_lock();
    // The order is fixed: the hook and the refill need the resolved targets, and the refill's
    // copies must be recorded before the barrier and outside rendering.
    resolve_rt(ex);
    if (const auto pass = vk_replay_hooks()->up_pass) pass(ex);
    bc_refill(ex);
    // Targets the shaders also sample stay in the feedback-loop layout for the pass.
    VkImage want[9];
    VkImageAspectFlags wasp[9];
    int nwant = 0;
    uint32_t mask = 0;
    const VkCtx* c = vk_ctx();
    const bool layout_mode = c && c->feedback == VK_FEEDBACK_LAYOUT;
    // Adds a target whose texture is marked fb_learned. An image bound in two slots sets both bits
    // but enters want once, because the layout moves per image while imageLayout is given per
    // attachment.
    auto learn = [&](const VkExecTarget* t, uint32_t bit, VkImageAspectFlags aspect) {
        if (!layout_mode || !t->image || !t->img || !t->img->fb_learned) return;
        mask |= bit;
        for (int i = 0; i < nwant; i++)
            if (want[i] == t->image) return;
        want[nwant] = t->image;
        wasp[nwant++] = aspect;
    };
    for (uint32_t i = 0; i < ex->pass_ncolor; i++) learn(&ex->color[i], 1u << i, VK_IMAGE_ASPECT_COLOR_BIT);
    learn(&ex->depth, 1u << 8, ex->depth.img ? ex->depth.img->aspect : 0);
    barrier_to(ex, want, wasp, nwant);
    ex->fbl_mask = mask;
    ex->fb_dirty = 0;
    ex->pass_serial++;

    VkRenderingAttachmentInfo ca[8], da = {};
    da.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    for (uint32_t i = 0; i < ex->pass_ncolor; i++) {
        // A slot without an image keeps a null view, so the later slots hold their positions and
        // match the shader's output numbers.
        ca[i] = {};
        ca[i].sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
        ca[i].loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
        ca[i].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        if (!ex->color[i].image) continue;
        ca[i].imageView = view_of(ex, &ex->color[i]);
        ca[i].imageLayout =
            mask >> i & 1 ? VK_IMAGE_LAYOUT_ATTACHMENT_FEEDBACK_LOOP_OPTIMAL_EXT : VK_IMAGE_LAYOUT_GENERAL;
    }
    if (ex->depth.image) {
        da.imageView = view_of(ex, &ex->depth);
        da.imageLayout = mask >> 8 & 1 ? VK_IMAGE_LAYOUT_ATTACHMENT_FEEDBACK_LOOP_OPTIMAL_EXT : VK_IMAGE_LAYOUT_GENERAL;
        da.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
        da.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    }
    VkRenderingInfo ri = {};
    ri.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
    ri.renderArea = {{0, 0}, {ex->pass_w, ex->pass_h}};
    ri.layerCount = ex->pass_layers;
    ri.colorAttachmentCount = ex->pass_ncolor;
    ri.pColorAttachments = ex->pass_ncolor ? ca : nullptr;
    // One attachment record serves both; the formats decide which of the two pointers is set.
    ri.pDepthAttachment = ex->pass_depth ? &da : nullptr;
    ri.pStencilAttachment = ex->pass_stencil ? &da : nullptr;
    // With this flag the pass takes its commands from secondary command buffers instead of having
    // them recorded inline.
    if (par_pass_secondary) ri.flags = VK_RENDERING_CONTENTS_SECONDARY_COMMAND_BUFFERS_BIT;
    rc_vkCmdBeginRendering(ex->cb, &ri);
    vk_exec_frame.passes++;
    ex->recorded++;
    ex->in_pass = 1;
    par_pass_tried = 0;
    par_pass_draws = 0;
    vk_texture_unlock();
}

void vk_exec_pass_end(VkExec* ex) {
    // A slice continues a pass it does not own, so it only reports the hazard and leaves the pass
    // open.
    if (ex->draw || par_in_slice()) {
        par_hazard_hit();
        return;
    }
    if (!ex->in_pass) return;
    // A query never outlives its pass instance.
    vk_exec_oq_pass_end(ex);
    rc_vkCmdEndRendering(ex->cb);
    ex->recorded++;
    vk_exec_oq_pass_ended(ex);
    ex->in_pass = 0;
    vk_texture_lock();
    // The copies need rendering to have ended, and they come before the textures are marked as
    // written below.
    bc_copy_back(ex);
    for (uint32_t i = 0; i < 9; i++) {
        const VkExecTarget* t = i < 8 ? &ex->color[i] : &ex->depth;
        if (!t->image) continue;
        vk_texture_gpu_written(t->tex);
        // After vk_texture_gpu_written, so that the stamp it stores includes this pass's own copy
        // back.
        if (i < 8 && t->img && t->img->image != t->image) bc_written(t);
        tfr_note(t);
    }
    vk_texture_unlock();
    if (!par_restart) par_pass_ended(ex, par_pass_draws);
    par_pass_draws = 0;
    if (vk_dump_armed()) vk_dump_pass_end(ex);
}

// ---- clears ----

void vk_exec_clear_color(VkExec* ex, const p_clear_color* p) {
    if (ex->render_disabled) return;
    resolve_rt(ex);
    // An index outside the bound slots and a slot that resolve_target left empty are treated
    // alike.
    if (p->index < 0 || (uint32_t)p->index >= ex->pass_ncolor || !ex->color[p->index].image) {
        warn_once(W_CLEAR_TARGET, "colour clear of target %d, which is not bound or not renderable: skipped", p->index);
        return;
    }
    const int m = p->mask & 0xf;
    if (!m) return;
    // Vulkan's clear commands write all channels and ignore the colour write mask, so a partial
    // clear cannot be expressed with them.
    if (m != 0xf) {
        warn_once(W_CLEAR_MASK, "colour clear with channel mask %#x is not replayed: skipped", (unsigned)m);
        return;
    }
    VkClearAttachment a = {};
    a.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
    a.colorAttachment = (uint32_t)p->index;
    // The bits are copied without conversion into the union, so an integer target reads the same
    // words as integers.
    memcpy(a.clearValue.color.float32, p->rgba, sizeof a.clearValue.color.float32);
    clear_target(ex, &ex->color[p->index], a);
}

void vk_exec_clear_ds(VkExec* ex, const p_clear_ds* p) {
    if (ex->render_disabled) return;
    resolve_rt(ex);
    const VkExecTarget* t = &ex->depth;
    if (!t->image) return;
    if (stencil_full < 0) stencil_full = cfg_bool("KEZ_STENCIL_MASK_FULL");
    VkImageAspectFlags aspect = 0;
    if (p->depth_mask && (t->aspect & VK_IMAGE_ASPECT_DEPTH_BIT)) aspect |= VK_IMAGE_ASPECT_DEPTH_BIT;
    const uint32_t sm = (uint32_t)p->stencil_mask & 0xff;
    if (sm && (t->aspect & VK_IMAGE_ASPECT_STENCIL_BIT)) {
        // A partial stencil mask is cleared only when the setting is on, and then all 8 bits are
        // cleared. Without it the stencil part is dropped while a requested depth clear still goes
        // ahead.
        if (stencil_full || sm == 0xff)
            aspect |= VK_IMAGE_ASPECT_STENCIL_BIT;
        else
            warn_once(W_STENCIL_MASK, "stencil clear with mask %#x is not replayed: skipped", sm);
    }
    if (!aspect) return;
    VkClearAttachment a = {};
    a.aspectMask = aspect;
    a.clearValue.depthStencil.depth = p->depth < 0 ? 0.0f : p->depth > 1 ? 1.0f : p->depth;
    // NaN fails both comparisons above and would pass through, so it is set to 0 here.
    if (std::isnan(p->depth)) a.clearValue.depthStencil.depth = 0;
    a.clearValue.depthStencil.stencil = (uint32_t)p->stencil & 0xff;
    clear_target(ex, t, a);
}

// ---- target history ----

int vk_exec_targets_recent(VkExec* ex, int any) {
    resolve_rt(ex);
    // Passes of the current frame are stamped a + 1 and those of the frame before a. With a = 41,
    // an entry of last 42, prev 41 or of last 41 is recent; one with last 40 is not.
    const uint64_t a = __atomic_load_n(&gfx_counters.frames, __ATOMIC_RELAXED);
    auto recent = [&](const VkExecTarget* t) {
        const TargetFrames* e = tfr_find(t);
        if (!e) return false;
        return (e->last == a + 1 ? e->prev : e->last) == a;
    };
    // First seen in this frame, or not known at all, which includes a target whose history slot
    // was taken over.
    auto fresh = [&](const VkExecTarget* t) {
        const TargetFrames* e = tfr_find(t);
        return !e || (e->last == a + 1 && !e->prev);
    };
    // Without any, each bound target must have been drawn in the previous frame, and there must be
    // at least one.
    if (!any) {
        int n = 0;
        for (uint32_t i = 0; i < 9; i++) {
            const VkExecTarget* t = i < 8 ? &ex->color[i] : &ex->depth;
            if (!t->image) continue;
            if (!recent(t)) return 0;
            n++;
        }
        return n > 0;
    }
    bool new_colour = false;
    for (uint32_t i = 0; i < 8; i++) {
        const VkExecTarget* t = &ex->color[i];
        if (!t->image) continue;
        if (recent(t)) return 1;
        if (fresh(t)) new_colour = true;
    }
    // No colour target was recent. Depth alone is enough only if none of the colour targets is
    // new, so a new colour target with an old depth buffer does not count.
    return ex->depth.image && recent(&ex->depth) && !new_colour;
}

void vk_exec_targets_describe(VkExec* ex, char* buf, size_t cap) {
    if (!cap) return;
    buf[0] = 0;
    size_t at = 0;
    for (uint32_t i = 0; i < 9; i++) {
        const VkExecTarget* t = i < 8 ? &ex->color[i] : &ex->depth;
        if (!t->image) continue;
        const TargetFrames* e = tfr_find(t);
        const int k = snprintf(buf + at, cap - at, "%s%c%d fmt %d %ux%u L%u seen %llu/%llu", at ? "; " : "",
                               i < 8 ? 'c' : 'd', i < 8 ? (int)i : 0, (int)t->format, t->width, t->height,
                               t->base_layer, e ? (ull)e->last : 0ull, e ? (ull)e->prev : 0ull);
        // at moves on only past entries that fitted completely, so cap - at stays above 0 for the
        // next one.
        if (k < 0 || (size_t)k >= cap - at) break;
        at += (size_t)k;
    }
    if (!at) snprintf(buf, cap, "no targets");
}

// ---- barriers and inline uploads ----

void vk_exec_barrier(VkExec* ex) {
    // A slice cannot record barriers inside the pass it continues.
    if (ex->draw || par_in_slice()) {
        par_hazard_hit();
        return;
    }
    // An empty set ends the pass and returns all feedback-loop images to GENERAL.
    barrier_to(ex, nullptr, nullptr, 0);
}

VkCommandBuffer vk_exec_inline_begin(int* reopen) {
    *reopen = 0;
    VkExec* x = vk_exec_main();
    if (!x || !x->cb || par_in_slice()) return VK_NULL_HANDLE;
    *reopen = x->in_pass;
    // Ends an open pass, because transfers are not allowed inside it, and orders the caller's
    // commands after what came before. The caller hands *reopen back to vk_exec_inline_end.
    vk_exec_barrier(x);
    return x->cb;
}

VkBuffer vk_exec_inline_buffer(VkDeviceSize size) {
    VkExec* x = vk_exec_main();
    if (!x || !x->cb) return VK_NULL_HANDLE;
    InlineBuf* ib = (InlineBuf*)calloc(1, sizeof(InlineBuf));
    if (!ib) return VK_NULL_HANDLE;
    VkBufferCreateInfo bi = {};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = size;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VmaAllocationCreateInfo ai = {};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    if (vmaCreateBuffer(vk_ctx()->vma, &bi, &ai, &ib->b, &ib->a, nullptr) != VK_SUCCESS) {
        free(ib);
        return VK_NULL_HANDLE;
    }
    // From here the completion list owns the buffer and frees it through free_inline_buf; the
    // caller only gets the handle and must not destroy it.
    vk_completion_add(x->fence, free_inline_buf, ib);
    return ib->b;
}

void vk_exec_inline_end(int reopen) {
    VkExec* x = vk_exec_main();
    if (!x) return;
    // Stands for whatever the caller recorded since vk_exec_inline_begin. Without it the next
    // barrier would be skipped as having nothing to order, and the reopened pass could run ahead
    // of the copies.
    x->recorded++;
    if (reopen) vk_exec_pass_begin(x);
}

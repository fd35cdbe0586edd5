// The passes' kit (see vk_kit.h). Its one record, the picture views by frame slot, belongs to the
// present thread; the rest keeps no state.
#include "present/vk_kit.h"

#include "gpu/device/vk_device.h"
#include "gpu/device/vk_rec.h"

namespace {

constexpr uint32_t SLOTS = 16;  // at least the presenter's frame slots
constexpr int VIEWS = 4;        // views of one slot's pictures (formats, pass outputs excepted)

// An entry counts as free while view is null; image and format together are the key that
// vk_kit_picture_view_as looks up.
struct SlotView {
    VkImage image;
    VkFormat format;
    VkImageView view;
};

struct KitViews {
    SlotView v[SLOTS][VIEWS];
};
KitViews KV;

// Empties one slot's entries. It does not wait, so the slot's last recording must have finished.
// The number wraps at SLOTS: slot 17 would use the entries of slot 1, and freeing one would
// destroy views the other may still be reading.
void slot_free(uint32_t s) {
    const VkCtx* c = vk_ctx();
    for (SlotView& e : KV.v[s % SLOTS]) {
        if (e.view && c) vkDestroyImageView(c->device, e.view, nullptr);
        e = SlotView{};
    }
}

VkImageMemoryBarrier2 change(const VkKitChange& k) {
    VkImageMemoryBarrier2 b{};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
    b.srcStageMask = k.s0;
    b.srcAccessMask = k.a0;
    b.dstStageMask = k.s1;
    b.dstAccessMask = k.a1;
    b.oldLayout = k.from;
    b.newLayout = k.to;
    // Equal, ignored family indices mean a plain layout change with no transfer of queue
    // ownership.
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = k.img;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    return b;
}

}  // namespace

// ---- barriers ----

void vk_kit_barrier(VkCommandBuffer cb, VkImage img, VkImageLayout from, VkImageLayout to, VkPipelineStageFlags2 s0,
                    VkAccessFlags2 a0, VkPipelineStageFlags2 s1, VkAccessFlags2 a1) {
    vk_image_barrier(cb, img, from, to, s0, a0, s1, a1);
}

void vk_kit_barriers(VkCommandBuffer cb, const VkKitChange* changes, uint32_t n, VkPipelineStageFlags2 s0,
                     VkAccessFlags2 a0, VkPipelineStageFlags2 s1, VkAccessFlags2 a1) {
    // A fixed array on the stack, hence the clamp below: changes past the 32nd are not recorded,
    // so a longer list has to be split by the caller.
    VkImageMemoryBarrier2 ib[32];
    if (n > 32) n = 32;
    for (uint32_t i = 0; i < n; i++) ib[i] = change(changes[i]);
    VkMemoryBarrier2 mb{};
    mb.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2;
    mb.srcStageMask = s0;
    mb.srcAccessMask = a0;
    mb.dstStageMask = s1;
    mb.dstAccessMask = a1;
    VkDependencyInfo di{};
    di.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    // The memory barrier is filled in either way but counted when s0 is set; with s0 at 0 the
    // command carries the image changes alone.
    di.memoryBarrierCount = s0 ? 1 : 0;
    di.pMemoryBarriers = &mb;
    di.imageMemoryBarrierCount = n;
    di.pImageMemoryBarriers = ib;
    rc_vkCmdPipelineBarrier2(cb, &di);
}

void vk_kit_full_barrier(VkCommandBuffer cb) {
    const VkPipelineStageFlags2 ALL = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    // Reads are left out of the source access because they leave nothing to make available; the
    // stage masks already make later work wait for them.
    rec_memory_barrier(cb, ALL, VK_ACCESS_2_MEMORY_WRITE_BIT, ALL,
                       VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
}

// ---- images ----

bool vk_kit_image_new(uint32_t w, uint32_t h, VkFormat fmt, VkImageUsageFlags usage, VkKitImage* out) {
    return vk_kit_image_viewed_new(w, h, fmt, fmt, usage, out);
}

bool vk_kit_image_viewed_new(uint32_t w, uint32_t h, VkFormat fmt, VkFormat view_fmt, VkImageUsageFlags usage,
                             VkKitImage* out) {
    *out = VkKitImage{};
    const VkCtx* c = vk_ctx();
    // Emptied again on failure, so the caller finds no half-filled record whatever the call left
    // in it.
    if (!c || !vk_image2d_viewed_new(c, w, h, fmt, view_fmt, usage, VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE, out)) {
        *out = VkKitImage{};
        return false;
    }
    // The size is kept here because vk_kit_image_fit compares it to decide whether the image can
    // stay.
    out->w = w;
    out->h = h;
    return true;
}

void vk_kit_image_free(VkKitImage* im) {
    const VkCtx* c = vk_ctx();
    if (c) vk_image2d_free(c, im);
    *im = VkKitImage{};
}

bool vk_kit_image_fit(VkKitImage* im, uint32_t w, uint32_t h, VkFormat fmt, VkImageUsageFlags usage) {
    // Size alone decides: fmt and usage are not compared. An image of 1920 x 1080 asked for again
    // at that size in another format comes back unchanged, so a caller that changes either must
    // free it first.
    if (im->img && im->w == w && im->h == h) return true;
    if (im->img) {
        // Vulkan forbids destroying an image that a pending command buffer uses, so the wait has
        // to come before the free.
        vk_device_idle(vk_ctx()->device);
        vk_kit_image_free(im);
    }
    return vk_kit_image_new(w, h, fmt, usage, im);
}

bool vk_kit_view(VkImageView* slot, VkImage img, VkFormat fmt) {
    // The old view goes at once, without a wait, so no pending recording may use it. *slot must
    // hold null or a live view on entry, never an uninitialised value.
    vk_kit_view_free(slot);
    const VkCtx* c = vk_ctx();
    return c && vk_view_2d_new(c->device, img, fmt, slot) == VK_SUCCESS;
}

void vk_kit_view_free(VkImageView* v) {
    const VkCtx* c = vk_ctx();
    if (*v && c) vkDestroyImageView(c->device, *v, nullptr);
    *v = VK_NULL_HANDLE;
}

// ---- layouts and descriptors ----

bool vk_kit_layout_new(uint32_t n, const VkDescriptorType* types, VkShaderStageFlags stages, uint32_t push,
                       VkKitLayout* out, VkShaderStageFlags push_stages, bool pooled) {
    *out = VkKitLayout{};
    const VkCtx* c = vk_ctx();
    // A push_stages of 0 falls back to the descriptors' stages. The helper's flag asks for pushed
    // descriptors, the reverse of pooled, hence the negation.
    return c && vk_layout_new(c->device, n, types, stages, push, push_stages ? push_stages : stages, !pooled, &out->dsl,
                              &out->layout);
}

void vk_kit_layout_free(VkKitLayout* l) {
    const VkCtx* c = vk_ctx();
    if (c) {
        // Tested one by one, since a failed vk_kit_layout_new can leave just one of the two made.
        if (l->layout) vkDestroyPipelineLayout(c->device, l->layout, nullptr);
        if (l->dsl) vkDestroyDescriptorSetLayout(c->device, l->dsl, nullptr);
    }
    *l = VkKitLayout{};
}

PFN_vkCmdPushDescriptorSetKHR vk_kit_push_fn() {
    const VkCtx* c = vk_ctx();
    // An extension command, so it is fetched from the device; the pointer is valid for that device
    // alone, and callers must test it for null.
    return c ? (PFN_vkCmdPushDescriptorSetKHR)vkGetDeviceProcAddr(c->device, "vkCmdPushDescriptorSetKHR") : nullptr;
}

// dstSet stays null, which suits pushed descriptors; for a set from a pool the caller fills it in.
// The write keeps the pointer info, which must stay valid until the write is used.
VkWriteDescriptorSet vk_kit_image_write(uint32_t binding, VkDescriptorType type, const VkDescriptorImageInfo* info) {
    VkWriteDescriptorSet w{};
    w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    w.dstBinding = binding;
    w.descriptorCount = 1;
    w.descriptorType = type;
    w.pImageInfo = info;
    return w;
}

// The caller's handles are not cleared, so it must null or replace them before the list is used or
// freed again.
void vk_kit_pipelines_free(const VkPipeline* p, uint32_t n) {
    const VkCtx* c = vk_ctx();
    if (!c) return;
    for (uint32_t i = 0; i < n; i++)
        if (p[i]) vkDestroyPipeline(c->device, p[i], nullptr);
}

// ---- one-target rendering ----

void vk_kit_render_begin(VkCommandBuffer cb, VkImageView view, uint32_t w, uint32_t h, VkAttachmentLoadOp load) {
    // The clear value stays zero, so a load operation of CLEAR gives transparent black.
    VkRenderingAttachmentInfo att{};
    att.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    att.imageView = view;
    att.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    att.loadOp = load;
    att.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    VkRenderingInfo ri{};
    ri.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
    ri.renderArea = {{0, 0}, {w, h}};
    ri.layerCount = 1;
    ri.colorAttachmentCount = 1;
    ri.pColorAttachments = &att;
    rc_vkCmdBeginRendering(cb, &ri);
    const VkViewport vp{0, 0, (float)w, (float)h, 0, 1};
    const VkRect2D sc{{0, 0}, {w, h}};
    // Pipelines drawn in this rendering must declare the with-count forms of dynamic viewport and
    // scissor for these two calls to apply.
    rc_vkCmdSetViewportWithCount(cb, 1, &vp);
    rc_vkCmdSetScissorWithCount(cb, 1, &sc);
}

void vk_kit_render_end(VkCommandBuffer cb) { rc_vkCmdEndRendering(cb); }

// ---- buffers ----

bool vk_kit_buffer_new(VkDeviceSize size, VkBufferUsageFlags usage, VkKitMemory mem, VkKitBuffer* out) {
    *out = VkKitBuffer{};
    const VkCtx* c = vk_ctx();
    if (!c) return false;
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = size;
    bi.usage = usage;
    VmaAllocationCreateInfo ai{};
    ai.usage = mem == VK_KIT_DEVICE ? VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE : VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
    // With its AUTO usages VMA needs a host access flag before memory may be mapped. VK_KIT_DEVICE
    // sets no flags, so its map stays null.
    if (mem == VK_KIT_HOST_WRITE)
        ai.flags = VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT | VMA_ALLOCATION_CREATE_MAPPED_BIT;
    else if (mem == VK_KIT_HOST_READ)
        ai.flags = VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT | VMA_ALLOCATION_CREATE_MAPPED_BIT;
    VmaAllocationInfo info{};
    if (vmaCreateBuffer(c->vma, &bi, &ai, &out->buf, &out->alloc, &info) != VK_SUCCESS) {
        *out = VkKitBuffer{};
        return false;
    }
    out->size = size;
    out->map = info.pMappedData;
    // Host memory without a pointer is useless to the caller, so it counts as a failure; the free
    // also empties *out.
    if (mem != VK_KIT_DEVICE && !out->map) {
        vk_kit_buffer_free(out);
        return false;
    }
    return true;
}

void vk_kit_buffer_free(VkKitBuffer* b) {
    const VkCtx* c = vk_ctx();
    if (b->buf && c) vmaDestroyBuffer(c->vma, b->buf, b->alloc);
    *b = VkKitBuffer{};
}

// ---- one-shot submission ----

bool vk_kit_submit_once(void (*rec)(VkCommandBuffer cb, void* user), void* user) {
    const VkCtx* c = vk_ctx();
    if (!c) return false;
    VkCommandPool pool = VK_NULL_HANDLE;
    if (vk_command_pool_new(&pool) != VK_SUCCESS) return false;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    VkCommandBufferBeginInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    // The steps stop at the first failure, and rec is then not called. rec returns nothing, so it
    // has to report its own errors through user.
    bool ok = vk_command_buffer_new(pool, &cb) == VK_SUCCESS && vkBeginCommandBuffer(cb, &bi) == VK_SUCCESS;
    if (ok) {
        rec(cb, user);
        ok = vkEndCommandBuffer(cb) == VK_SUCCESS && vk_queue_submit_wait(cb) == VK_SUCCESS;
    }
    // Destroying the pool frees the command buffer with it, on failure too. That is allowed
    // because the submission above has been waited for.
    vkDestroyCommandPool(c->device, pool, nullptr);
    return ok;
}

// ---- the picture handed down the chain ----

VkKitPicture vk_kit_picture(uint32_t slot, VkImage image, VkFormat format, int w, int h, const int rect[4],
                            VkImageLayout layout) {
    // Call this once per recording, before any pass asks for a view: a second call for the slot
    // would destroy views already recorded. p.view stays null until vk_kit_picture_view_as fills
    // it.
    slot_free(slot);
    VkKitPicture p{};
    p.image = image;
    p.format = format;
    p.w = w;
    p.h = h;
    for (int i = 0; i < 4; i++) p.rect[i] = rect[i];
    p.layout = layout;
    p.slot = slot;
    return p;
}

// Unlike vk_kit_picture this leaves the slot's views alone, as passes recorded earlier in the same
// frame still use them. The view stays the pass's own: it is not entered in KV, so slot_free does
// not destroy it.
VkKitPicture vk_kit_output(uint32_t slot, VkImage image, VkImageView view, VkFormat format, int w, int h) {
    VkKitPicture p{};
    p.image = image;
    p.format = format;
    p.w = w;
    p.h = h;
    p.rect[2] = w;
    p.rect[3] = h;
    p.layout = VK_IMAGE_LAYOUT_GENERAL;
    p.slot = slot;
    p.view = view;
    return p;
}

VkImageView vk_kit_picture_view_as(VkKitPicture* p, VkFormat fmt) {
    if (p->view && fmt == p->format) return p->view;
    SlotView* free_entry = nullptr;
    for (SlotView& e : KV.v[p->slot % SLOTS]) {
        // The image is compared as well as the format, because pictures from different passes can
        // share one slot within a frame.
        if (e.view && e.image == p->image && e.format == fmt) return e.view;
        if (!e.view && !free_entry) free_entry = &e;
    }
    // With all VIEWS entries taken, a fifth pair of image and format gets null; a chain that needs
    // more views must raise VIEWS.
    if (!free_entry) return VK_NULL_HANDLE;
    VkImageView v = VK_NULL_HANDLE;
    if (!vk_kit_view(&v, p->image, fmt)) return VK_NULL_HANDLE;
    *free_entry = SlotView{p->image, fmt, v};
    // p->view stands for the picture's own format, so a view in another format is kept in KV alone
    // and found there by the next call.
    if (fmt == p->format) p->view = v;
    return v;
}

// Call it while the device still exists and is idle: slot_free neither waits nor, without a
// context, destroys anything; it just forgets the handles.
void vk_kit_release() {
    for (uint32_t s = 0; s < SLOTS; s++) slot_free(s);
}

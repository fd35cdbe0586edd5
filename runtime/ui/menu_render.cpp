// The menu's drawing of the GUI's draw data into the presenter's picture: one graphics pipeline
// for the target's format, drawn inside the dynamic rendering the presenter begins; the font atlas
// in an image of its own whose set comes from a pool of 16; vertices and indices written into 12
// host-visible buffer pairs taken in turn.
//
// Everything here belongs to the present thread; the release runs on the thread that releases the
// presenter's objects, under the presenter's lock after a device-idle wait. The font upload and
// the wait before a font image is replaced run under the graphics queue's lock (vk_queue_lock):
// the caller of menu_render_fonts holds it.
//
// Why 12 buffer pairs: the presenter has at most 10 pictures in flight and waits for a slot's
// fence before recording into it, so a pair last used 12 recordings ago is free to rewrite (or to
// replace when it is too small) without a wait of its own.
#include "menu_render.h"

#include <cstring>

#include <imgui.h>

#include "gfx.h"
#include "menu.h"
#include "menu_frag.spv.h"
#include "menu_vert.spv.h"
#include "vk.h"
#include "vk_device.h"
#include "vk_rec.h"

namespace {

constexpr int BUFFERS = 12;
constexpr uint32_t POOL_SETS = 16;
constexpr VkDeviceSize MIN_BUFFER = 64 * 1024;

struct HostBuf {
    VkBuffer buf;
    VmaAllocation alloc;
    VkDeviceSize size;
    void* ptr;
};

struct Renderer {
    VkDevice device;
    VmaAllocator vma;
    VkFormat format;
    VkDescriptorSetLayout dsl;
    VkPipelineLayout layout;
    VkPipeline pipeline;
    VkSampler sampler;
    VkDescriptorPool pool;
    VkDescriptorSet font_set;
    VkCommandPool cmd_pool;
    VkCommandBuffer upload_cb;
    VkFence upload_fence;
    VkImage2d font;
    HostBuf vb[BUFFERS], ib[BUFFERS];
    uint32_t next;  // the pair the next recording takes
    int fail;       // test seam: pipeline creation fails
};
Renderer R;

void drop_buf(HostBuf* b) {
    if (b->buf) vmaDestroyBuffer(R.vma, b->buf, b->alloc);
    *b = HostBuf{};
}

void drop_font() {
    if (R.font.img) vk_image2d_free(vk_ctx(), &R.font);
}

// A mapped buffer of at least size bytes for usage, made anew when b is smaller.
bool fit_buf(HostBuf* b, VkDeviceSize size, VkBufferUsageFlags usage) {
    if (b->buf && b->size >= size) return true;
    drop_buf(b);
    VkDeviceSize n = MIN_BUFFER;
    while (n < size) n *= 2;
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = n;
    bi.usage = usage;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
    ai.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT;
    VmaAllocationInfo info{};
    if (vmaCreateBuffer(R.vma, &bi, &ai, &b->buf, &b->alloc, &info) != VK_SUCCESS) {
        *b = HostBuf{};
        return false;
    }
    b->size = n;
    b->ptr = info.pMappedData;
    return b->ptr != nullptr;
}

VkResult make_pipeline(VkFormat format) {
    if (R.fail) return VK_ERROR_INITIALIZATION_FAILED;
    const VkVertexInputBindingDescription bind{0, sizeof(ImDrawVert), VK_VERTEX_INPUT_RATE_VERTEX};
    const VkVertexInputAttributeDescription attrs[3] = {
        {0, 0, VK_FORMAT_R32G32_SFLOAT, (uint32_t)offsetof(ImDrawVert, pos)},
        {1, 0, VK_FORMAT_R32G32_SFLOAT, (uint32_t)offsetof(ImDrawVert, uv)},
        {2, 0, VK_FORMAT_R8G8B8A8_UNORM, (uint32_t)offsetof(ImDrawVert, col)},
    };
    VkPipelineVertexInputStateCreateInfo vi{};
    vi.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    vi.vertexBindingDescriptionCount = 1;
    vi.pVertexBindingDescriptions = &bind;
    vi.vertexAttributeDescriptionCount = 3;
    vi.pVertexAttributeDescriptions = attrs;
    return vk_blend_pipeline_new(R.device, {k_spv_menu_vert, sizeof k_spv_menu_vert},
                                 {k_spv_menu_frag, sizeof k_spv_menu_frag}, &vi, format, R.layout, &R.pipeline);
}

bool set_up(const MenuTarget* t) {
    VkDescriptorSetLayoutBinding b{};
    b.binding = 0;
    b.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    b.descriptorCount = 1;
    b.stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
    VkDescriptorSetLayoutCreateInfo li{};
    li.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    li.bindingCount = 1;
    li.pBindings = &b;
    if (vkCreateDescriptorSetLayout(R.device, &li, nullptr, &R.dsl) != VK_SUCCESS) return false;
    const VkPushConstantRange pc{VK_SHADER_STAGE_VERTEX_BIT, 0, 16};
    VkPipelineLayoutCreateInfo pl{};
    pl.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    pl.setLayoutCount = 1;
    pl.pSetLayouts = &R.dsl;
    pl.pushConstantRangeCount = 1;
    pl.pPushConstantRanges = &pc;
    if (vkCreatePipelineLayout(R.device, &pl, nullptr, &R.layout) != VK_SUCCESS) return false;
    if (!vk_clamp_sampler_new(R.device, VK_FILTER_LINEAR, &R.sampler)) return false;
    const VkDescriptorPoolSize ps{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, POOL_SETS};
    VkDescriptorPoolCreateInfo pi{};
    pi.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    pi.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
    pi.maxSets = POOL_SETS;
    pi.poolSizeCount = 1;
    pi.pPoolSizes = &ps;
    if (vkCreateDescriptorPool(R.device, &pi, nullptr, &R.pool) != VK_SUCCESS) return false;
    VkDescriptorSetAllocateInfo ai{};
    ai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    ai.descriptorPool = R.pool;
    ai.descriptorSetCount = 1;
    ai.pSetLayouts = &R.dsl;
    if (vkAllocateDescriptorSets(R.device, &ai, &R.font_set) != VK_SUCCESS) return false;
    VkCommandPoolCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    ci.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    ci.queueFamilyIndex = t->queue_family;
    if (vkCreateCommandPool(R.device, &ci, nullptr, &R.cmd_pool) != VK_SUCCESS) return false;
    VkCommandBufferAllocateInfo cai{};
    cai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    cai.commandPool = R.cmd_pool;
    cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cai.commandBufferCount = 1;
    if (vkAllocateCommandBuffers(R.device, &cai, &R.upload_cb) != VK_SUCCESS) return false;
    VkFenceCreateInfo fi{};
    fi.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    if (vkCreateFence(R.device, &fi, nullptr, &R.upload_fence) != VK_SUCCESS) return false;
    return make_pipeline(t->format) == VK_SUCCESS;
}

// The atlas's RGBA texels copied into a new image on the target's queue, waited for.
bool upload_font(const MenuTarget* t, const unsigned char* px, int w, int h, VkImage2d* font) {
    if (!vk_image2d_new(vk_ctx(), (uint32_t)w, (uint32_t)h, VK_FORMAT_R8G8B8A8_UNORM,
                        VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT, VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE,
                        font))
        return false;
    const VkImage img = font->img;
    HostBuf staging{};
    const VkDeviceSize bytes = (VkDeviceSize)w * h * 4;
    if (!fit_buf(&staging, bytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT)) return false;
    memcpy(staging.ptr, px, bytes);
    vmaFlushAllocation(R.vma, staging.alloc, 0, VK_WHOLE_SIZE);

    VkCommandBufferBeginInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkResetCommandBuffer(R.upload_cb, 0);
    vkBeginCommandBuffer(R.upload_cb, &bi);
    vk_image_barrier(R.upload_cb, img, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                  VK_PIPELINE_STAGE_2_NONE, 0, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {(uint32_t)w, (uint32_t)h, 1};
    vkCmdCopyBufferToImage(R.upload_cb, staging.buf, img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    vk_image_barrier(R.upload_cb, img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                  VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                  VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
    bool ok = vkEndCommandBuffer(R.upload_cb) == VK_SUCCESS;
    if (ok) {
        VkCommandBufferSubmitInfo cbi{};
        cbi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO;
        cbi.commandBuffer = R.upload_cb;
        VkSubmitInfo2 si{};
        si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2;
        si.commandBufferInfoCount = 1;
        si.pCommandBufferInfos = &cbi;
        vkResetFences(R.device, 1, &R.upload_fence);
        ok = vkQueueSubmit2(t->queue, 1, &si, R.upload_fence) == VK_SUCCESS &&
             vkWaitForFences(R.device, 1, &R.upload_fence, VK_TRUE, UINT64_MAX) == VK_SUCCESS;
    }
    drop_buf(&staging);
    return ok;
}

}  // namespace

void menu_render_fail(int on) { R.fail = on; }

int menu_render_up(const MenuTarget* t) {
    menu_render_down();
    const VkCtx* c = vk_ctx();
    if (!c || c->device != t->device) return 0;
    R.device = t->device;
    R.vma = c->vma;
    R.format = t->format;
    if (!set_up(t)) {
        menu_render_down();
        return 0;
    }
    ImGuiIO& io = ImGui::GetIO();
    io.BackendRendererName = "kez_menu_vulkan";
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    return 1;
}

int menu_render_fonts(const MenuTarget* t) {
    if (!R.pipeline) return 0;
    ImFontAtlas* fonts = ImGui::GetIO().Fonts;
    unsigned char* px = nullptr;
    int w = 0, h = 0;
    fonts->GetTexDataAsRGBA32(&px, &w, &h);
    if (!px || w <= 0 || h <= 0) return 0;
    VkImage2d font{};
    vk_queue_lock();
    const bool ok = upload_font(t, px, w, h, &font);
    // The replaced image may still be read by pictures in flight.
    if (ok && R.font.img) vkQueueWaitIdle(t->queue);
    vk_queue_unlock();
    if (!ok) {
        vk_image2d_free(vk_ctx(), &font);
        return 0;
    }
    drop_font();
    R.font = font;
    const VkDescriptorImageInfo ii{R.sampler, R.font.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    VkWriteDescriptorSet wr{};
    wr.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    wr.dstSet = R.font_set;
    wr.descriptorCount = 1;
    wr.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    wr.pImageInfo = &ii;
    vkUpdateDescriptorSets(R.device, 1, &wr, 0, nullptr);
    fonts->SetTexID((ImTextureID)R.font_set);
    return 1;
}

namespace {

void render_state(VkCommandBuffer cb, const ImDrawData* d, const HostBuf& vb, const HostBuf& ib, float fb_w,
                  float fb_h) {
    rc_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, R.pipeline);
    const VkDeviceSize zero = 0;
    rc_vkCmdBindVertexBuffers2(cb, 0, 1, &vb.buf, &zero, nullptr, nullptr);
    rc_vkCmdBindIndexBuffer(cb, ib.buf, 0, sizeof(ImDrawIdx) == 2 ? VK_INDEX_TYPE_UINT16 : VK_INDEX_TYPE_UINT32);
    const VkViewport vp{0, 0, fb_w, fb_h, 0, 1};
    rc_vkCmdSetViewportWithCount(cb, 1, &vp);
    float map[4];
    map[0] = 2.0f / d->DisplaySize.x;
    map[1] = 2.0f / d->DisplaySize.y;
    map[2] = -1.0f - d->DisplayPos.x * map[0];
    map[3] = -1.0f - d->DisplayPos.y * map[1];
    rc_vkCmdPushConstants(cb, R.layout, VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof map, map);
}

}  // namespace

void menu_render_draw(VkCommandBuffer cb, ImDrawData* d) {
    if (!R.pipeline || !R.font.img || !d || d->TotalVtxCount <= 0 || d->TotalIdxCount <= 0) return;
    const float fb_w = d->DisplaySize.x * d->FramebufferScale.x, fb_h = d->DisplaySize.y * d->FramebufferScale.y;
    if (fb_w <= 0 || fb_h <= 0) return;
    HostBuf& vb = R.vb[R.next];
    HostBuf& ib = R.ib[R.next];
    R.next = (R.next + 1) % BUFFERS;
    const VkDeviceSize vbytes = (VkDeviceSize)d->TotalVtxCount * sizeof(ImDrawVert);
    const VkDeviceSize ibytes = (VkDeviceSize)d->TotalIdxCount * sizeof(ImDrawIdx);
    if (!fit_buf(&vb, vbytes, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT) || !fit_buf(&ib, ibytes, VK_BUFFER_USAGE_INDEX_BUFFER_BIT))
        return;
    auto* vp = (ImDrawVert*)vb.ptr;
    auto* ip = (ImDrawIdx*)ib.ptr;
    for (int n = 0; n < d->CmdListsCount; n++) {
        const ImDrawList* l = d->CmdLists[n];
        memcpy(vp, l->VtxBuffer.Data, (size_t)l->VtxBuffer.Size * sizeof(ImDrawVert));
        memcpy(ip, l->IdxBuffer.Data, (size_t)l->IdxBuffer.Size * sizeof(ImDrawIdx));
        vp += l->VtxBuffer.Size;
        ip += l->IdxBuffer.Size;
    }
    vmaFlushAllocation(R.vma, vb.alloc, 0, vbytes);
    vmaFlushAllocation(R.vma, ib.alloc, 0, ibytes);

    render_state(cb, d, vb, ib, fb_w, fb_h);
    const ImVec2 off = d->DisplayPos, scale = d->FramebufferScale;
    VkDescriptorSet bound = VK_NULL_HANDLE;
    uint32_t vtx_base = 0, idx_base = 0;
    for (int n = 0; n < d->CmdListsCount; n++) {
        const ImDrawList* l = d->CmdLists[n];
        for (int i = 0; i < l->CmdBuffer.Size; i++) {
            const ImDrawCmd& c = l->CmdBuffer[i];
            if (c.UserCallback) {
                if (c.UserCallback == ImDrawCallback_ResetRenderState) {
                    render_state(cb, d, vb, ib, fb_w, fb_h);
                    bound = VK_NULL_HANDLE;
                } else {
                    c.UserCallback(l, &c);
                }
                continue;
            }
            // The clip rectangle in target pixels, clamped to the target: a scissor may not start
            // left of or above it, and one that ends up empty draws nothing.
            float x0 = (c.ClipRect.x - off.x) * scale.x, y0 = (c.ClipRect.y - off.y) * scale.y;
            float x1 = (c.ClipRect.z - off.x) * scale.x, y1 = (c.ClipRect.w - off.y) * scale.y;
            x0 = x0 < 0 ? 0 : x0;
            y0 = y0 < 0 ? 0 : y0;
            x1 = x1 > fb_w ? fb_w : x1;
            y1 = y1 > fb_h ? fb_h : y1;
            if (x1 <= x0 || y1 <= y0 || c.ElemCount == 0) continue;
            VkRect2D sc;
            sc.offset = {(int32_t)x0, (int32_t)y0};
            sc.extent = {(uint32_t)(x1 - x0), (uint32_t)(y1 - y0)};
            if (sc.extent.width == 0 || sc.extent.height == 0) continue;
            rc_vkCmdSetScissorWithCount(cb, 1, &sc);
            const auto set = (VkDescriptorSet)c.TextureId;
            if (set != bound) {
                rc_vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, R.layout, 0, 1, &set, 0, nullptr);
                bound = set;
            }
            rc_vkCmdDrawIndexed(cb, c.ElemCount, 1, c.IdxOffset + idx_base, (int32_t)(c.VtxOffset + vtx_base), 0);
        }
        vtx_base += (uint32_t)l->VtxBuffer.Size;
        idx_base += (uint32_t)l->IdxBuffer.Size;
    }
}

void menu_render_down() {
    if (R.device) {
        for (int i = 0; i < BUFFERS; i++) {
            drop_buf(&R.vb[i]);
            drop_buf(&R.ib[i]);
        }
        drop_font();
        if (R.pipeline) vkDestroyPipeline(R.device, R.pipeline, nullptr);
        if (R.upload_fence) vkDestroyFence(R.device, R.upload_fence, nullptr);
        if (R.cmd_pool) vkDestroyCommandPool(R.device, R.cmd_pool, nullptr);
        if (R.pool) vkDestroyDescriptorPool(R.device, R.pool, nullptr);
        if (R.sampler) vkDestroySampler(R.device, R.sampler, nullptr);
        if (R.layout) vkDestroyPipelineLayout(R.device, R.layout, nullptr);
        if (R.dsl) vkDestroyDescriptorSetLayout(R.device, R.dsl, nullptr);
        if (ImGui::GetCurrentContext()) ImGui::GetIO().Fonts->SetTexID(nullptr);
    }
    const int fail = R.fail;
    R = Renderer{};
    R.fail = fail;
}

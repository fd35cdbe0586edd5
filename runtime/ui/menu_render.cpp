// The menu's drawing of the GUI's draw data into the presenter's picture: one graphics pipeline
// for the target's format, drawn inside the dynamic rendering the presenter begins; the font atlas
// in an image of its own whose set comes from a pool of 16; vertices and indices written into 12
// host-visible buffer pairs taken in turn.
//
// The open menu lays several translucent layers over the whole picture (the dimming, its window,
// the rows' panels, the text), each a pass over its pixels, and its draw data seldom changes from
// one picture to the next. So, where the presenter asks for it (menu_render_layer, before its
// rendering), the draw data is drawn onto transparent black in a layer image of the target's size
// and format, only when it differs from what the layer holds; the picture then takes the layer in
// one pass (premultiplied: what the layers would have left, plus the picture times what they let
// through). Where the picture reaches the target through the plain scaling blit, that pass also
// scales the picture (menu_render_over), so the blit is not made at all; around the rectangle in
// which the layer holds more than its first full-target rectangle (the menu's dimming), that
// colour is applied without reading the layer. The layer is read by pictures still in flight when
// it is drawn again: the barrier before its drawing orders that after them on the one queue.
//
// Everything here belongs to the present thread; the release runs on the thread that releases the
// presenter's objects, under the presenter's lock after a device-idle wait. The font upload and
// the wait before a font image is replaced run under the graphics queue's lock (vk_queue_lock),
// which menu_render_fonts holds across both.
//
// Why 12 buffer pairs: the presenter has at most 10 pictures in flight and waits for a slot's
// fence before recording into it, so a pair last used 12 recordings ago is free to rewrite (or to
// replace when it is too small) without a wait of its own.
#include "ui/menu_render.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <imgui.h>

#include "hdr_fullscreen.spv.h"
#include "base/log.h"
#include "ui/menu.h"
#include "menu_frag.spv.h"
#include "menu_dimmed.spv.h"
#include "menu_layer.spv.h"
#include "menu_over.spv.h"
#include "menu_scaled.spv.h"
#include "menu_vert.spv.h"
#include "gpu/device/vk.h"
#include "gpu/device/vk_device.h"
#include "gpu/device/vk_rec.h"
#include "present/vk_kit.h"

namespace {

constexpr int BUFFERS = 12;
constexpr uint32_t POOL_SETS = 16;
constexpr VkDeviceSize MIN_BUFFER = 64 * 1024;

using HostBuf = VkKitBuffer;

struct Renderer {
    VkDevice device;
    VmaAllocator vma;
    VkFormat format;
    VkKitLayout layout;
    VkPipeline pipeline;
    VkSampler sampler;
    VkDescriptorPool pool;
    VkDescriptorSet font_set;
    VkKitImage font;
    HostBuf vb[BUFFERS], ib[BUFFERS];
    uint32_t next;  // the pair the next recording takes
    int fail;       // test seam: pipeline creation fails
    // The layer: its image, the set that samples it, the pass that lays it on the picture.
    VkKitImage layer;
    uint32_t layer_w, layer_h;
    VkDescriptorSet layer_set;
    VkPipeline compose;
    int layer_failed;    // the layer could not be made: the menu is drawn directly
    int layer_ready;     // the layer holds the draw data of this frame (until menu_render_draw)
    uint64_t layer_draws;  // times the layer was drawn (menu_render_layer_draws)
    std::vector<uint8_t> drawn;  // the draw data the layer holds, as draw_key lays it out
    std::vector<uint8_t> key;    // this frame's
    // The picture and the layer in one pass (menu_render_over): its pipeline and its
    // push-descriptor layout (the picture's view is the presenter's, made once a picture).
    PFN_vkCmdPushDescriptorSetKHR push;
    VkKitLayout over_layout;
    VkPipeline over, dimmed;  // where the layer holds more than its background, and elsewhere
    int over_tried, over_failed;
    uint64_t overs;  // pictures drawn so (menu_render_overs)
    // Where the layer holds more than a background of one colour drawn first over the whole
    // target (the menu's dimming): the rectangle x0, y0, x1, y1, and that colour premultiplied.
    float win[4];
    float dim[4];
};
Renderer R;

void drop_buf(HostBuf* b) { vk_kit_buffer_free(b); }

void drop_font() {
    if (R.font.img) vk_kit_image_free(&R.font);
}

// A mapped buffer of at least size bytes for usage, made anew when b is smaller.
bool fit_buf(HostBuf* b, VkDeviceSize size, VkBufferUsageFlags usage) {
    if (b->buf && b->size >= size) return true;
    drop_buf(b);
    VkDeviceSize n = MIN_BUFFER;
    while (n < size) n *= 2;
    return vk_kit_buffer_new(n, usage, VK_KIT_HOST_WRITE, b);
}

// Points the sampler set at view (shader-read layout).
void set_image(VkDescriptorSet set, VkImageView view) {
    const VkDescriptorImageInfo ii{R.sampler, view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    VkWriteDescriptorSet wr{};
    wr.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    wr.dstSet = set;
    wr.descriptorCount = 1;
    wr.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    wr.pImageInfo = &ii;
    vkUpdateDescriptorSets(R.device, 1, &wr, 0, nullptr);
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
                                 {k_spv_menu_frag, sizeof k_spv_menu_frag}, &vi, format, R.layout.layout, &R.pipeline);
}

bool set_up(const VkOverlayTarget* t) {
    const VkDescriptorType CIS = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    if (!vk_kit_layout_new(1, &CIS, VK_SHADER_STAGE_FRAGMENT_BIT, 16, &R.layout, VK_SHADER_STAGE_VERTEX_BIT, true))
        return false;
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
    ai.pSetLayouts = &R.layout.dsl;
    if (vkAllocateDescriptorSets(R.device, &ai, &R.font_set) != VK_SUCCESS) return false;
    return make_pipeline(t->format) == VK_SUCCESS;
}

// What the font upload records: the staged texels into the image, left for sampling.
struct FontCopy {
    VkBuffer staging;
    VkImage img;
    uint32_t w, h;
};

void record_font(VkCommandBuffer cb, void* user) {
    const FontCopy* f = (const FontCopy*)user;
    vk_kit_barrier(cb, f->img, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                   VK_PIPELINE_STAGE_2_NONE, 0, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {f->w, f->h, 1};
    vkCmdCopyBufferToImage(cb, f->staging, f->img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    vk_kit_barrier(cb, f->img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                   VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                   VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
}

// The atlas's RGBA texels copied into a new image on the graphics queue, waited for.
bool upload_font(const unsigned char* px, int w, int h, VkKitImage* font) {
    if (!vk_kit_image_new((uint32_t)w, (uint32_t)h, VK_FORMAT_R8G8B8A8_UNORM,
                          VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT, font))
        return false;
    HostBuf staging{};
    const VkDeviceSize bytes = (VkDeviceSize)w * h * 4;
    if (!fit_buf(&staging, bytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT)) return false;
    memcpy(staging.map, px, bytes);
    vmaFlushAllocation(R.vma, staging.alloc, 0, VK_WHOLE_SIZE);
    FontCopy copy{staging.buf, font->img, (uint32_t)w, (uint32_t)h};
    const bool ok = vk_kit_submit_once(record_font, &copy);
    drop_buf(&staging);
    return ok;
}

}  // namespace

void menu_render_fail(int on) { R.fail = on; }

int menu_render_up(const VkOverlayTarget* t) {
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

int menu_render_fonts(const VkOverlayTarget*) {
    if (!R.pipeline) return 0;
    ImFontAtlas* fonts = ImGui::GetIO().Fonts;
    unsigned char* px = nullptr;
    int w = 0, h = 0;
    fonts->GetTexDataAsRGBA32(&px, &w, &h);
    if (!px || w <= 0 || h <= 0) return 0;
    VkKitImage font{};
    vk_queue_lock();
    const bool ok = upload_font(px, w, h, &font);
    // The replaced image may still be read by pictures in flight.
    if (ok && R.font.img) vk_queue_idle();
    vk_queue_unlock();
    if (!ok) {
        vk_kit_image_free(&font);
        return 0;
    }
    drop_font();
    R.font = font;
    R.drawn.clear();  // the layer's glyphs came from the old atlas
    set_image(R.font_set, R.font.view);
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
    rc_vkCmdPushConstants(cb, R.layout.layout, VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof map, map);
}

// The draw data's own draws, inside a rendering begun on the target or on the layer.
void draw_direct(VkCommandBuffer cb, ImDrawData* d) {
    const float fb_w = d->DisplaySize.x * d->FramebufferScale.x, fb_h = d->DisplaySize.y * d->FramebufferScale.y;
    if (fb_w <= 0 || fb_h <= 0) return;
    HostBuf& vb = R.vb[R.next];
    HostBuf& ib = R.ib[R.next];
    R.next = (R.next + 1) % BUFFERS;
    const VkDeviceSize vbytes = (VkDeviceSize)d->TotalVtxCount * sizeof(ImDrawVert);
    const VkDeviceSize ibytes = (VkDeviceSize)d->TotalIdxCount * sizeof(ImDrawIdx);
    if (!fit_buf(&vb, vbytes, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT) || !fit_buf(&ib, ibytes, VK_BUFFER_USAGE_INDEX_BUFFER_BIT))
        return;
    auto* vp = (ImDrawVert*)vb.map;
    auto* ip = (ImDrawIdx*)ib.map;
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
                rc_vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, R.layout.layout, 0, 1, &set, 0,
                                           nullptr);
                bound = set;
            }
            rc_vkCmdDrawIndexed(cb, c.ElemCount, 1, c.IdxOffset + idx_base, (int32_t)(c.VtxOffset + vtx_base), 0);
        }
        vtx_base += (uint32_t)l->VtxBuffer.Size;
        idx_base += (uint32_t)l->IdxBuffer.Size;
    }
}

// This frame's draw data as bytes in key: its size and place, then per list the vertices, the
// indices and the commands. Equal bytes draw equal pixels. False when a command calls back into
// code of its own, whose drawing the bytes cannot tell.
bool draw_key(const ImDrawData* d, std::vector<uint8_t>& key) {
    key.clear();
    const auto put = [&key](const void* p, size_t n) {
        const auto* b = (const uint8_t*)p;
        key.insert(key.end(), b, b + n);
    };
    const float frame[6] = {d->DisplayPos.x, d->DisplayPos.y, d->DisplaySize.x, d->DisplaySize.y, d->FramebufferScale.x,
                            d->FramebufferScale.y};
    put(frame, sizeof frame);
    for (int n = 0; n < d->CmdListsCount; n++) {
        const ImDrawList* l = d->CmdLists[n];
        const int sizes[3] = {l->VtxBuffer.Size, l->IdxBuffer.Size, l->CmdBuffer.Size};
        put(sizes, sizeof sizes);
        put(l->VtxBuffer.Data, (size_t)l->VtxBuffer.Size * sizeof(ImDrawVert));
        put(l->IdxBuffer.Data, (size_t)l->IdxBuffer.Size * sizeof(ImDrawIdx));
        for (const ImDrawCmd& c : l->CmdBuffer) {
            if (c.UserCallback && c.UserCallback != ImDrawCallback_ResetRenderState) return false;
            const uint64_t words[6] = {(uint64_t)(uintptr_t)c.TextureId, c.VtxOffset, c.IdxOffset, c.ElemCount,
                                       (uint64_t)(uintptr_t)c.UserCallback, 0};
            put(&c.ClipRect, sizeof c.ClipRect);
            put(words, sizeof words);
        }
    }
    return true;
}

// The rectangle outside which the layer holds only its background, and that background: a solid
// rectangle over the whole w x h target drawn first (one colour, the atlas's white texel), then
// everything else inside the bounds of its vertices (a pixel more for the edges' coverage).
// Without such a background the rectangle is the whole target.
void layer_background(const ImDrawData* d, float w, float h) {
    R.win[0] = R.win[1] = 0;
    R.win[2] = w;
    R.win[3] = h;
    R.dim[0] = R.dim[1] = R.dim[2] = R.dim[3] = 0;
    if (d->CmdListsCount < 1) return;
    const ImDrawList* l = d->CmdLists[0];
    if (l->VtxBuffer.Size < 4 || l->IdxBuffer.Size < 6 || l->CmdBuffer.Size < 1) return;
    const ImDrawCmd& c = l->CmdBuffer[0];
    const ImDrawVert* v = l->VtxBuffer.Data;
    const ImVec2 white = ImGui::GetIO().Fonts->TexUvWhitePixel;
    const ImVec2 o = d->DisplayPos;
    if (c.UserCallback || c.VtxOffset != 0 || c.IdxOffset != 0 || c.ElemCount < 6 || c.ClipRect.x > o.x ||
        c.ClipRect.y > o.y || c.ClipRect.z < o.x + w || c.ClipRect.w < o.y + h)
        return;
    float x0 = v[0].pos.x, y0 = v[0].pos.y, x1 = x0, y1 = y0;
    for (int i = 0; i < 4; i++) {
        if (v[i].col != v[0].col || v[i].uv.x != white.x || v[i].uv.y != white.y) return;
        x0 = fminf(x0, v[i].pos.x), y0 = fminf(y0, v[i].pos.y), x1 = fmaxf(x1, v[i].pos.x), y1 = fmaxf(y1, v[i].pos.y);
    }
    for (int i = 0; i < 6; i++)
        if (l->IdxBuffer.Data[i] > 3) return;
    if (x0 > o.x || y0 > o.y || x1 < o.x + w || y1 < o.y + h) return;
    // The rectangle's two triangles cover the target; everything after lies within the bounds.
    float bx0 = INFINITY, by0 = INFINITY, bx1 = -INFINITY, by1 = -INFINITY;
    for (int n = 0; n < d->CmdListsCount; n++) {
        const ImDrawList* dl = d->CmdLists[n];
        for (int i = n == 0 ? 4 : 0; i < dl->VtxBuffer.Size; i++) {
            const ImVec2 p = dl->VtxBuffer.Data[i].pos;
            bx0 = fminf(bx0, p.x), by0 = fminf(by0, p.y), bx1 = fmaxf(bx1, p.x), by1 = fmaxf(by1, p.y);
        }
    }
    const ImVec4 col = ImGui::ColorConvertU32ToFloat4(v[0].col);
    R.dim[0] = col.x * col.w;
    R.dim[1] = col.y * col.w;
    R.dim[2] = col.z * col.w;
    R.dim[3] = col.w;
    if (bx0 > bx1) {  // nothing else
        R.win[0] = R.win[1] = R.win[2] = R.win[3] = 0;
        return;
    }
    R.win[0] = fmaxf(floorf(bx0 - o.x) - 1, 0);
    R.win[1] = fmaxf(floorf(by0 - o.y) - 1, 0);
    R.win[2] = fminf(ceilf(bx1 - o.x) + 1, w);
    R.win[3] = fminf(ceilf(by1 - o.y) + 1, h);
}

// The layer for a w x h target of the renderer's format, with its set and the pass that lays it
// on; false when any of them cannot be made.
bool layer_fit(uint32_t w, uint32_t h) {
    if (R.layer.img && R.layer_w == w && R.layer_h == h) return true;
    if (R.layer.img) {
        vk_queue_idle();  // pictures in flight may still read the old one
        vk_kit_image_free(&R.layer);
    }
    R.drawn.clear();
    if (!R.compose && vk_overlay_pipeline_new(R.device, {k_spv_hdr_fullscreen, sizeof k_spv_hdr_fullscreen},
                                              {k_spv_menu_layer, sizeof k_spv_menu_layer}, R.format, R.layout.layout,
                                              true,
                                              &R.compose) != VK_SUCCESS) {
        R.compose = VK_NULL_HANDLE;
        return false;
    }
    if (!R.layer_set) {
        VkDescriptorSetAllocateInfo ai{};
        ai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
        ai.descriptorPool = R.pool;
        ai.descriptorSetCount = 1;
        ai.pSetLayouts = &R.layout.dsl;
        if (vkAllocateDescriptorSets(R.device, &ai, &R.layer_set) != VK_SUCCESS) {
            R.layer_set = VK_NULL_HANDLE;
            return false;
        }
    }
    if (!vk_kit_image_new(w, h, R.format, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, &R.layer))
        return false;
    R.layer_w = w;
    R.layer_h = h;
    set_image(R.layer_set, R.layer.view);
    return true;
}

}  // namespace

int menu_render_layer(VkCommandBuffer cb, ImDrawData* d) {
    R.layer_ready = 0;
    if (!R.pipeline || !R.font.img || !d || d->TotalVtxCount <= 0 || d->TotalIdxCount <= 0 || R.layer_failed) return 0;
    const float fb_w = d->DisplaySize.x * d->FramebufferScale.x, fb_h = d->DisplaySize.y * d->FramebufferScale.y;
    if (fb_w < 1 || fb_h < 1 || !draw_key(d, R.key)) return 0;
    if (!layer_fit((uint32_t)fb_w, (uint32_t)fb_h)) {
        R.layer_failed = 1;
        rt_log("menu: no layer image for the menu: it is drawn over the picture directly");
        return 0;
    }
    if (R.key != R.drawn) {
        const VkPipelineStageFlags2 CA = VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
        vk_kit_barrier(cb, R.layer.img, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                       VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, 0, CA, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
        vk_kit_render_begin(cb, R.layer.view, R.layer_w, R.layer_h, VK_ATTACHMENT_LOAD_OP_CLEAR);  // transparent black
        draw_direct(cb, d);
        vk_kit_render_end(cb);
        vk_kit_barrier(cb, R.layer.img, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                       VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, CA, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                       VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
        R.drawn.swap(R.key);
        R.layer_draws++;
        layer_background(d, fb_w, fb_h);
    }
    R.layer_ready = 1;
    return 1;
}

namespace {

struct OverPush {
    float box[4];
    float map[4];
    float dim[4];
    float size[2];
    float encode;
    float pad;
};
static_assert(sizeof(OverPush) == 64);
constexpr VkShaderStageFlags OVER_STAGES = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;

// The full-screen triangle drawn inside the rectangle r {x0, y0, x1, y1} (nothing when empty).
void scissored(VkCommandBuffer cb, const int r[4]) {
    if (r[2] <= r[0] || r[3] <= r[1]) return;
    const VkRect2D sc{{r[0], r[1]}, {(uint32_t)(r[2] - r[0]), (uint32_t)(r[3] - r[1])}};
    rc_vkCmdSetScissorWithCount(cb, 1, &sc);
    rc_vkCmdDraw(cb, 3, 1, 0, 0);
}

// The same inside `outer` but outside `inner` (which lies within it): above, below, left, right.
void scissored_around(VkCommandBuffer cb, const int outer[4], const int inner[4]) {
    const int rects[4][4] = {{outer[0], outer[1], outer[2], inner[1]},
                             {outer[0], inner[3], outer[2], outer[3]},
                             {outer[0], inner[1], inner[0], inner[3]},
                             {inner[2], inner[1], outer[2], inner[3]}};
    for (const auto& r : rects) scissored(cb, r);
}

// The one-pass pipelines and their layout, made on first use; false when they cannot be.
bool over_up() {
    if (R.over_tried) return !R.over_failed;
    R.over_tried = 1;
    R.over_failed = 1;
    R.push = vk_kit_push_fn();
    if (!R.push) return false;
    const VkDescriptorType CIS[2] = {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER,
                                     VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER};
    if (!vk_kit_layout_new(2, CIS, VK_SHADER_STAGE_FRAGMENT_BIT, sizeof(OverPush), &R.over_layout, OVER_STAGES))
        return false;
    const VkSpirv vs{k_spv_menu_scaled, sizeof k_spv_menu_scaled};
    if (vk_overlay_pipeline_new(R.device, vs, {k_spv_menu_over, sizeof k_spv_menu_over}, R.format,
                                R.over_layout.layout, false, &R.over) != VK_SUCCESS ||
        vk_overlay_pipeline_new(R.device, vs, {k_spv_menu_dimmed, sizeof k_spv_menu_dimmed}, R.format,
                                R.over_layout.layout, false, &R.dimmed) != VK_SUCCESS)
        return false;
    R.over_failed = 0;
    return true;
}

}  // namespace

int menu_render_over(VkCommandBuffer cb, const VkOverlayPicture* o, uint32_t width, uint32_t height) {
    VkKitPicture* p = o->picture;
    if (!R.layer_ready || R.layer_w != width || R.layer_h != height || p->rect[2] <= 0 || p->rect[3] <= 0 ||
        o->box[2] <= 0 || o->box[3] <= 0 || p->w <= 0 || p->h <= 0 || !over_up())
        return 0;
    // The blit filters linearly: a format that cannot be so sampled keeps the blit.
    VkFormatProperties fp{};
    vk_format_props(p->format, &fp);
    if (!(fp.optimalTilingFeatures & VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT)) return 0;
    const VkImageView view = vk_kit_picture_view(p);
    if (!view) return 0;
    R.layer_ready = 0;

    const VkPipelineStageFlags2 ALL = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, XFER = VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                                FS = VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                                CA = VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
    vk_kit_barrier(cb, p->image, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL, ALL, VK_ACCESS_2_MEMORY_WRITE_BIT,
                   FS, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
    // From the transfer stage: the presenter's clear of the letterbox bars comes before.
    vk_kit_barrier(cb, o->target, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, XFER,
                   VK_ACCESS_2_TRANSFER_WRITE_BIT, CA, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
    const int bars = o->box[0] > 0 || o->box[1] > 0 || o->box[0] + o->box[2] < (int)width ||
                     o->box[1] + o->box[3] < (int)height;
    // The bars keep the presenter's black; without them every pixel is written.
    vk_kit_render_begin(cb, o->view, width, height,
                        bars ? VK_ATTACHMENT_LOAD_OP_LOAD : VK_ATTACHMENT_LOAD_OP_DONT_CARE);
    rc_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, R.over);
    const VkDescriptorImageInfo pic{R.sampler, view, VK_IMAGE_LAYOUT_GENERAL};
    const VkDescriptorImageInfo lay{R.sampler, R.layer.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    const VkWriteDescriptorSet wr[2] = {vk_kit_image_write(0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, &pic),
                                        vk_kit_image_write(1, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, &lay)};
    rec_push(R.push, cb, VK_PIPELINE_BIND_POINT_GRAPHICS, R.over_layout.layout, 0, 2, wr);
    // A target pixel's centre maps to the picture's coordinates as the blit maps it.
    const float sx = (float)p->rect[2] / (float)o->box[2], sy = (float)p->rect[3] / (float)o->box[3];
    OverPush pc{};
    pc.box[0] = (float)o->box[0];
    pc.box[1] = (float)o->box[1];
    pc.box[2] = (float)o->box[2];
    pc.box[3] = (float)o->box[3];
    pc.map[0] = (float)p->rect[0] / (float)p->w;
    pc.map[1] = (float)p->rect[1] / (float)p->h;
    pc.map[2] = sx / (float)p->w;
    pc.map[3] = sy / (float)p->h;
    memcpy(pc.dim, R.dim, sizeof pc.dim);
    pc.size[0] = (float)width;
    pc.size[1] = (float)height;
    pc.encode = o->encode ? 1.0f : 0.0f;
    rc_vkCmdPushConstants(cb, R.over_layout.layout, OVER_STAGES, 0, sizeof pc, &pc);
    // Inside the box: the layer where it holds more than its background, its background around
    // that (no fetch of the layer there). Per-pixel choices would cost a software device more than
    // the scissors.
    const int box[4] = {o->box[0], o->box[1], o->box[0] + o->box[2], o->box[1] + o->box[3]};
    int win[4] = {(int)R.win[0], (int)R.win[1], (int)R.win[2], (int)R.win[3]};
    for (int k = 0; k < 2; k++) {
        win[k] = std::clamp(win[k], box[k], box[k + 2]);
        win[k + 2] = std::clamp(win[k + 2], win[k], box[k + 2]);
    }
    rc_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, R.over);
    scissored(cb, win);
    rc_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, R.dimmed);
    scissored_around(cb, box, win);
    if (bars) {
        // The layer's own pass over the bars.
        const int whole[4] = {0, 0, (int)width, (int)height};
        rc_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, R.compose);
        rc_vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, R.layout.layout, 0, 1, &R.layer_set, 0,
                                   nullptr);
        scissored_around(cb, whole, box);
    }
    vk_kit_render_end(cb);
    vk_kit_barrier(cb, p->image, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL, FS, 0, ALL, 0);
    R.overs++;
    return 1;
}

void menu_render_draw(VkCommandBuffer cb, ImDrawData* d) {
    if (!R.pipeline || !R.font.img || !d || d->TotalVtxCount <= 0 || d->TotalIdxCount <= 0) return;
    if (!R.layer_ready) {
        draw_direct(cb, d);
        return;
    }
    R.layer_ready = 0;
    rc_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, R.compose);
    const VkViewport vp{0, 0, (float)R.layer_w, (float)R.layer_h, 0, 1};
    rc_vkCmdSetViewportWithCount(cb, 1, &vp);
    const VkRect2D sc{{0, 0}, {R.layer_w, R.layer_h}};
    rc_vkCmdSetScissorWithCount(cb, 1, &sc);
    rc_vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, R.layout.layout, 0, 1, &R.layer_set, 0, nullptr);
    rc_vkCmdDraw(cb, 3, 1, 0, 0);
}

void menu_render_down() {
    if (R.device) {
        if (R.layer.img) vk_kit_image_free(&R.layer);
        const VkPipeline pipes[4] = {R.compose, R.over, R.dimmed, R.pipeline};
        vk_kit_pipelines_free(pipes, 4);
        vk_kit_layout_free(&R.over_layout);
        for (int i = 0; i < BUFFERS; i++) {
            drop_buf(&R.vb[i]);
            drop_buf(&R.ib[i]);
        }
        drop_font();
        if (R.pool) vkDestroyDescriptorPool(R.device, R.pool, nullptr);
        if (R.sampler) vkDestroySampler(R.device, R.sampler, nullptr);
        vk_kit_layout_free(&R.layout);
        if (ImGui::GetCurrentContext()) ImGui::GetIO().Fonts->SetTexID(nullptr);
    }
    const int fail = R.fail;
    const uint64_t layer_draws = R.layer_draws, overs = R.overs;
    R = Renderer{};
    R.fail = fail;
    R.layer_draws = layer_draws;
    R.overs = overs;
}

uint64_t menu_render_layer_draws() { return R.layer_draws; }

uint64_t menu_render_overs() { return R.overs; }

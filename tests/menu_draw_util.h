// The menu's GUI drawn offscreen on lavapipe and its CPU oracle: a target image cleared to a
// background, the last frame's draw data recorded into it inside dynamic rendering as the
// presenter does, read back; and the same draw data rasterised on the CPU over an atlas built the
// way the menu builds its own (the same font, size and ranges give the same texels).
#pragma once

#include <imgui.h>

#include <vector>

#include "draw_oracle.h"
#include "ui/menu.h"
#include "services/font_roboto.h"
#include "gpu/device/vk.h"
#include "vkdev_astc_util.h"
#include "vkdev_util.h"

// The drawing runs on the present thread alone; lavapipe and the validation layer under
// ThreadSanitizer would add a minute to the run for nothing to find.
#if defined(__SANITIZE_THREAD__)
#define MENU_DRAW_SKIP_UNDER_TSAN() GTEST_SKIP() << "single-threaded drawing; lavapipe under ThreadSanitizer is slow"
#else
#define MENU_DRAW_SKIP_UNDER_TSAN() (void)0
#endif

// The colour the targets are cleared to before the menu draws.
inline constexpr uint8_t MENU_DRAW_BACKGROUND[4] = {40, 70, 90, 255};

inline VkOverlayTarget menu_draw_target(VkFormat f, uint32_t w, uint32_t h) {
    const VkCtx* c = vk_ctx();
    VkOverlayTarget t{};
    t.instance = c->instance;
    t.phys = c->phys;
    t.device = c->device;
    t.queue_family = c->gfx_family;
    t.queue = c->gfx_queue;
    t.format = f;
    t.width = w;
    t.height = h;
    t.image_w = (int32_t)w;
    t.image_h = (int32_t)h;
    return t;
}

// With layer, the open menu's drawing goes through its layer as the presenter has it do
// (menu_overlay_prepare before the rendering begins).
inline std::vector<uint8_t> menu_draw_offscreen(const astc_gpu::Image& im, const uint8_t background[4],
                                                bool layer = false) {
    VkCommandBuffer cb = vk_upload_begin();
    if (layer) menu_overlay_prepare(cb);
    astc_gpu::to_general(cb, im, VK_IMAGE_LAYOUT_UNDEFINED);
    const bool srgb = im.format == VK_FORMAT_R8G8B8A8_SRGB;
    VkClearColorValue bg;
    for (int k = 0; k < 4; k++)
        bg.float32[k] = k < 3 && srgb ? srgb_decode(background[k] / 255.0f) : background[k] / 255.0f;
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdClearColorImage(cb, im.img, VK_IMAGE_LAYOUT_GENERAL, &bg, 1, &range);
    astc_gpu::to_general(cb, im, VK_IMAGE_LAYOUT_GENERAL);
    VkImageView view = VK_NULL_HANDLE;
    CHILD_CHECK(vk_view_2d_new(vk_ctx()->device, im.img, im.format, &view) == VK_SUCCESS);
    VkRenderingAttachmentInfo att{};
    att.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    att.imageView = view;
    att.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
    att.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    att.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    VkRenderingInfo ri{};
    ri.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
    ri.renderArea = {{0, 0}, {im.w, im.h}};
    ri.layerCount = 1;
    ri.colorAttachmentCount = 1;
    ri.pColorAttachments = &att;
    vkCmdBeginRendering(cb, &ri);
    menu_overlay_draw(cb);
    vkCmdEndRendering(cb);
    vk_upload_end();
    vk_upload_flush(1);
    std::vector<uint8_t> px = astc_gpu::read_image(im);
    vkDestroyImageView(vk_ctx()->device, view, nullptr);
    return px;
}

inline Picture menu_draw_oracle(const ImDrawData* d, uint32_t w, uint32_t h, bool srgb, const uint8_t background[4]) {
    ImFontAtlas atlas;
    ImFontConfig cfg;
    cfg.FontDataOwnedByAtlas = false;
    static const ImWchar ranges[] = {0x0020, 0x00FF, 0x2010, 0x2027, 0};
    atlas.AddFontFromMemoryTTF((void*)font_roboto_ttf(), (int)font_roboto_ttf_size(), 26.0f * menu_scale(h), &cfg,
                               ranges);
    unsigned char* px = nullptr;
    int aw = 0, ah = 0;
    atlas.GetTexDataAsRGBA32(&px, &aw, &ah);
    const OracleTexture tex{(uint32_t)aw, (uint32_t)ah, px};
    Picture p(w, h);
    p.fill(background);
    for (int n = 0; n < d->CmdListsCount; n++) {
        const ImDrawList* l = d->CmdLists[n];
        for (const ImDrawCmd& c : l->CmdBuffer) {
            if (c.UserCallback) continue;
            const float clip[4] = {c.ClipRect.x - d->DisplayPos.x, c.ClipRect.y - d->DisplayPos.y,
                                   c.ClipRect.z - d->DisplayPos.x, c.ClipRect.w - d->DisplayPos.y};
            for (unsigned e = 0; e + 2 < c.ElemCount; e += 3) {
                OracleVert v[3];
                for (int k = 0; k < 3; k++) {
                    const ImDrawVert& s = l->VtxBuffer[(int)(c.VtxOffset + l->IdxBuffer[(int)(c.IdxOffset + e + k)])];
                    v[k] = {s.pos.x - d->DisplayPos.x, s.pos.y - d->DisplayPos.y, s.uv.x, s.uv.y, {}};
                    for (int ch = 0; ch < 4; ch++) v[k].c[ch] = (float)((s.col >> (8 * ch)) & 0xFF) / 255.0f;
                }
                blend_triangle(p, v, tex, clip, srgb);
            }
        }
    }
    return p;
}

// How many of the oracle's pixels are compared (not left out near an edge).
inline size_t menu_draw_compared(const Picture& p) {
    size_t n = 0;
    for (uint8_t m : p.mask) n += m;
    return n;
}

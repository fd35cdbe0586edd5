// The settings menu's nine tabs drawn offscreen on lavapipe with the validation layer
// (vkdev_util.h), 960 x 540, each compared with a CPU rasterisation of the same draw data over the
// same atlas (draw_oracle.h) as the menu's drawing test does. Each tab's picture is kept in the
// test's folder (menulayout-tab-<k>.png) for a person to look at.
#include <gtest/gtest.h>

#include <imgui.h>
#include <stb_image_write.h>

#include <filesystem>
#include <string>
#include <vector>

#include "draw_oracle.h"
#include "start.h"
#include "ui/menu.h"
#include "ui/menu_layout.h"
#include "vk.h"
#include "vkdev_astc_util.h"
#include "vkdev_util.h"

namespace {

using astc_gpu::Image;

#if defined(__SANITIZE_THREAD__)
#define SKIP_UNDER_TSAN() GTEST_SKIP() << "single-threaded drawing; lavapipe under ThreadSanitizer is slow"
#else
#define SKIP_UNDER_TSAN() (void)0
#endif

constexpr uint32_t W = 960, H = 540;
const uint8_t k_background[4] = {40, 70, 90, 255};

MenuTarget target() {
    const VkCtx* c = vk_ctx();
    MenuTarget t{};
    t.instance = c->instance;
    t.phys = c->phys;
    t.device = c->device;
    t.queue_family = c->gfx_family;
    t.queue = c->gfx_queue;
    t.format = VK_FORMAT_R8G8B8A8_UNORM;
    t.width = W;
    t.height = H;
    t.image_w = (int32_t)W;
    t.image_h = (int32_t)H;
    return t;
}

// The target cleared to the background, the menu drawn into it inside dynamic rendering as the
// presenter does, then read back.
std::vector<uint8_t> draw(const Image& im) {
    VkCommandBuffer cb = vk_upload_begin();
    astc_gpu::to_general(cb, im, VK_IMAGE_LAYOUT_UNDEFINED);
    VkClearColorValue bg;
    for (int k = 0; k < 4; k++) bg.float32[k] = k_background[k] / 255.0f;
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

// The expected picture: the background, then every command of the draw data over an atlas built
// the way the menu builds its own.
Picture oracle(const ImDrawData* d) {
    ImFontAtlas atlas;
    ImFontConfig cfg;
    cfg.FontDataOwnedByAtlas = false;
    static const ImWchar ranges[] = {0x0020, 0x00FF, 0x2010, 0x2027, 0};
    atlas.AddFontFromMemoryTTF((void*)menu_roboto_ttf(), (int)menu_roboto_ttf_size(), 26.0f * menu_scale(H), &cfg,
                               ranges);
    unsigned char* px = nullptr;
    int aw = 0, ah = 0;
    atlas.GetTexDataAsRGBA32(&px, &aw, &ah);
    const OracleTexture tex{(uint32_t)aw, (uint32_t)ah, px};
    Picture p(W, H);
    p.fill(k_background);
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
                blend_triangle(p, v, tex, clip, false);
            }
        }
    }
    return p;
}

size_t compared(const Picture& p) {
    size_t n = 0;
    for (uint8_t m : p.mask) n += m;
    return n;
}

TEST(MenulayoutRender, EveryTabEqualsTheOracle) {
    SKIP_UNDER_TSAN();
    const std::string dir = test_run_dir();
    const std::filesystem::path profile = std::filesystem::path(dir) / ("render-profile-" + std::to_string(plat_process_id()));
    const ChildRun r = in_child({}, [&] {
        // the save profiles and cheats read the storage: a profile folder of the test's own
        const std::string p = profile.string();
        char a0[] = "kez-vantor", a1[] = "--profile";
        char* argv[] = {a0, a1, (char*)p.c_str(), nullptr};
        RtMode mode;
        CHILD_CHECK(rt_configure(3, argv, &mode));
        CHILD_CHECK(vk_init());
        MenuSeams s{};
        s.now = [] { return (uint64_t)1'000'000'000; };
        s.dpi = [] { return 96u; };
        s.pad = [](uint64_t* b, int32_t* lx, int32_t* ly) {
            *b = 0;
            *lx = *ly = 0;
            return 0;
        };
        menu_seams(&s);
        menu_set_open(1);
        const MenuTarget t = target();
        for (int k = 0; k < 9; k++) {
            menu_tabs()->tab_request = k;
            int drew = 0;
            for (int i = 0; i < 3; i++) drew = menu_overlay_frame((uint64_t)(10 * k + i + 1), &t, nullptr);
            CHILD_CHECK(drew == 1);
            CHILD_CHECK(menu_tabs()->tab == k);
            Image im = astc_gpu::image(VK_FORMAT_R8G8B8A8_UNORM, W, H, 1,
                                       VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                                           VK_IMAGE_USAGE_TRANSFER_DST_BIT);
            const std::vector<uint8_t> got = draw(im);
            const std::string name = "menulayout-tab-" + std::to_string(k);
            stbi_write_png((dir + "/" + name + ".png").c_str(), (int)W, (int)H, 4, got.data(), (int)W * 4);
            const Picture want = oracle(ImGui::GetDrawData());
            const std::string diff = picture_diff(want, got, dir + "/" + name, 3);
            if (!diff.empty()) fprintf(stderr, "tab %d: %s\n", k, diff.c_str());
            CHILD_CHECK(diff.empty());
            CHILD_CHECK(compared(want) > want.mask.size() / 2);
            astc_gpu::drop(im);
        }
        vkDeviceWaitIdle(vk_ctx()->device);
        menu_vk_release();
        menu_set_open(0);
        menu_seams(nullptr);
    });
    std::error_code ec;
    std::filesystem::remove_all(profile, ec);
    expect_clean(r);
    for (int k = 0; k < 9; k++)
        EXPECT_TRUE(std::filesystem::exists(dir + "/menulayout-tab-" + std::to_string(k) + ".png")) << k;
}

}  // namespace

// The menu's Vulkan drawing on lavapipe with the validation layer (vkdev_util.h): frames of the
// menu's GUI driven as the presenter drives them (ImGui's demo window and a window of shapes that
// spill past it and past the target's edges) drawn into UNORM and sRGB targets, each compared with
// a CPU rasterisation of the same draw data over the same atlas (menu_draw_util.h), within 3 a
// channel, pixels near a triangle's edge or a clip border left out. The steps share one device:
// format changes, a font atlas replaced at a new height and a release between frames. A pipeline
// failure injected through the drawing's seam closes the menu for good.
#include <gtest/gtest.h>

#include <imgui.h>

#include <string>
#include <vector>

#include "menu_draw_util.h"
#include "ui/menu_render.h"
#include "gpu/device/vk_device.h"
#include "gpu/mem/vk_mem_upload.h"
#include "gpu/mem/vk_alloc.h"
#include "present/vk_swapchain.h"

// The layout, replaced here by the test's own: the demo window, moved into view once it exists
// (it opens where a wide display has room), and shapes clipped by a window that hangs off the
// target's left and bottom edges.
// With g_dim the layout starts as the menu's does, dimming the whole target.
bool g_dim;

void layout_menu(float w, float h, float) {
    if (g_dim) ImGui::GetBackgroundDrawList()->AddRectFilled(ImVec2(0, 0), ImVec2(w, h), IM_COL32(0, 0, 0, 0x78));
    ImGui::SetWindowPos("Dear ImGui Demo", ImVec2(260, 12));
    ImGui::ShowDemoWindow();
    ImGui::SetNextWindowPos(ImVec2(-60, h - 220));
    ImGui::SetNextWindowSize(ImVec2(300, 300));
    ImGui::Begin("clipped");
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 p = ImGui::GetCursorScreenPos();
    dl->AddRectFilled(ImVec2(p.x - 40, p.y - 10), ImVec2(p.x + 420, p.y + 50), IM_COL32(200, 60, 40, 255));
    dl->AddCircleFilled(ImVec2(p.x + 90, p.y + 150), 90, IM_COL32(40, 160, 220, 200));
    dl->AddTriangleFilled(ImVec2(p.x + 150, p.y + 60), ImVec2(p.x + 330, p.y + 120), ImVec2(p.x + 170, p.y + 260),
                          IM_COL32(240, 220, 60, 160));
    dl->AddText(ImVec2(p.x + 10, p.y + 70), IM_COL32(255, 255, 255, 255), "text running past the window's edge");
    // a clip rectangle of the draw list's own, larger than the target on every side
    dl->PushClipRect(ImVec2(-100, -100), ImVec2(w + 100, h + 100), false);
    dl->AddRectFilled(ImVec2(-20, h - 30), ImVec2(w + 20, h + 20), IM_COL32(90, 200, 120, 230));
    dl->PopClipRect();
    ImGui::End();
}

namespace {

using astc_gpu::Image;

MenuSeams seams() {
    MenuSeams s{};
    s.now = [] { return (uint64_t)1'000'000'000; };
    s.dpi = [] { return 96u; };
    s.pad = [](uint64_t* b, int32_t* lx, int32_t* ly) {
        *b = 0;
        *lx = *ly = 0;
        return 0;
    };
    return s;
}

TEST(Render, DemoWindowAndClippedShapesEqualTheOracle) {
    MENU_DRAW_SKIP_UNDER_TSAN();
    const ChildRun r = in_child({}, [] {
        CHILD_CHECK(vk_init());
        const MenuSeams s = seams();
        menu_seams(&s);
        menu_set_open(1);
        const VkFormat unorm = VK_FORMAT_R8G8B8A8_UNORM, srgb = VK_FORMAT_R8G8B8A8_SRGB;
        // Each step: the target, whether the menu's Vulkan objects are released before it.
        const struct {
            VkFormat f;
            uint32_t w, h;
            bool release;
            const char* name;
        } steps[] = {
            {unorm, 800, 600, false, "unorm"},
            {srgb, 800, 600, false, "srgb"},
            {srgb, 800, 600, true, "srgb-after-release"},
            {unorm, 960, 900, false, "unorm-taller"},  // a larger font: the atlas image replaced
        };
        for (const auto& st : steps) {
            if (st.release) {
                vkDeviceWaitIdle(vk_ctx()->device);
                menu_vk_release();
            }
            const VkOverlayTarget t = menu_draw_target(st.f, st.w, st.h);
            // the windows size themselves over the first frames
            int drew = 0;
            for (int i = 0; i < 4; i++) drew = menu_overlay_frame((uint64_t)i, &t, nullptr);
            CHILD_CHECK(drew == 1);
            Image im = astc_gpu::image(st.f, st.w, st.h, 1,
                                       VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                                           VK_IMAGE_USAGE_TRANSFER_DST_BIT);
            const Picture want = menu_draw_oracle(ImGui::GetDrawData(), st.w, st.h, st.f == srgb, MENU_DRAW_BACKGROUND);
            std::vector<uint8_t> direct;
            for (const bool layer : {false, true}) {
                const uint64_t drawn = menu_render_layer_draws();
                const std::vector<uint8_t> got = menu_draw_offscreen(im, MENU_DRAW_BACKGROUND, layer);
                const std::string name = std::string("menugui-render-") + st.name + (layer ? "-layer" : "");
                // On an sRGB target the layer rounds the menu's colours once more, in its own 8-bit
                // encoding, before they meet the picture: one more a channel.
                const std::string diff = picture_diff(want, got, name, layer && st.f == srgb ? 4 : 3);
                if (!layer) direct = got;
                int apart = 0;
                for (size_t i = 0; layer && i < got.size(); i++) apart = std::max(apart, std::abs(got[i] - direct[i]));
                if (apart > 2) fprintf(stderr, "%s: the layer %d from the direct drawing\n", st.name, apart);
                CHILD_CHECK(apart <= 2);
                if (!diff.empty()) fprintf(stderr, "%s: %s\n", name.c_str(), diff.c_str());
                CHILD_CHECK(diff.empty());
                CHILD_CHECK(menu_render_layer_draws() - drawn == (layer ? 1u : 0u));
            }
            CHILD_CHECK(menu_draw_compared(want) > want.mask.size() / 2);
            // The same drawing again is only laid on: the layer is not drawn anew.
            const uint64_t drawn = menu_render_layer_draws();
            CHILD_CHECK(menu_draw_offscreen(im, MENU_DRAW_BACKGROUND, true) ==
                        menu_draw_offscreen(im, MENU_DRAW_BACKGROUND, true));
            CHILD_CHECK(menu_render_layer_draws() == drawn);
            astc_gpu::drop(im);
        }
        vkDeviceWaitIdle(vk_ctx()->device);
        menu_vk_release();
        menu_seams(nullptr);
        // the instance's devices, listed once for the pages: lavapipe alone here
        CHILD_CHECK(menu_gpu_count() == 1 && strstr(menu_gpu_name(0), "llvmpipe") != nullptr);
        CHILD_CHECK(strcmp(menu_gpu_name(1), "") == 0);
    });
    expect_clean(r);
    EXPECT_TRUE(has_line(r.err, "menu: font atlas at 17.3 px")) << r.err;
    EXPECT_TRUE(has_line(r.err, "menu: font atlas at 21.7 px")) << r.err;
}

// A target image of fmt with the menu's view of view_fmt (mutable when they differ), cleared to
// black and left in the transfer-destination layout, as the presenter has its swapchain image.
struct Target {
    VkImage img = VK_NULL_HANDLE;
    VmaAllocation alloc = nullptr;
    VkImageView view = VK_NULL_HANDLE;
};

Target target(VkFormat fmt, VkFormat view_fmt, uint32_t w, uint32_t h) {
    const VkFormat both[2] = {fmt, view_fmt};
    VkImageFormatListCreateInfo list{};
    list.sType = VK_STRUCTURE_TYPE_IMAGE_FORMAT_LIST_CREATE_INFO;
    list.viewFormatCount = 2;
    list.pViewFormats = both;
    VkImageCreateInfo ii{};
    ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    if (fmt != view_fmt) {
        ii.flags = VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;
        ii.pNext = &list;
    }
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = fmt;
    ii.extent = {w, h, 1};
    ii.mipLevels = ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    Target t;
    CHILD_CHECK(vmaCreateImage(vk_ctx()->vma, &ii, &ai, &t.img, &t.alloc, nullptr) == VK_SUCCESS);
    CHILD_CHECK(vk_view_2d_new(vk_ctx()->device, t.img, view_fmt, &t.view) == VK_SUCCESS);
    return t;
}

void drop(Target& t) {
    vkDestroyImageView(vk_ctx()->device, t.view, nullptr);
    vmaDestroyImage(vk_ctx()->vma, t.img, t.alloc);
}

void begin_target(VkCommandBuffer cb, const Target& t) {
    vk_image_barrier(cb, t.img, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                     VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                     VK_ACCESS_2_TRANSFER_WRITE_BIT);
    const VkClearColorValue black = {{0.0f, 0.0f, 0.0f, 1.0f}};
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdClearColorImage(cb, t.img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &black, 1, &range);
    vk_image_barrier(cb, t.img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                     VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                     VK_ACCESS_2_TRANSFER_WRITE_BIT);
}

std::vector<uint8_t> read_target(const Target& t, uint32_t w, uint32_t h) {
    Image im;
    im.img = t.img;
    im.w = w, im.h = h, im.layers = 1;
    im.format = VK_FORMAT_R8G8B8A8_UNORM;
    VkCommandBuffer cb = vk_upload_begin();
    astc_gpu::to_general(cb, im, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);  // where both paths leave it
    vk_upload_end();
    vk_upload_flush(1);
    return astc_gpu::read_image(im);
}

// The open menu over a scaled picture in one pass gives the presenter's two passes' picture: the
// linear-filter blit of the picture into its letterbox rectangle, then the menu drawn over it. On
// a UNORM target (bars above and below) and on an sRGB image drawn through its UNORM view (the
// picture encoded as the blit stores it), with and without the menu's dimming of the whole target
// (drawn where the layer holds only that without fetching it).
TEST(Render, OpenMenuOverAScaledPictureInOnePassEqualsTheBlitAndTheMenu) {
    MENU_DRAW_SKIP_UNDER_TSAN();
    const ChildRun r = in_child({}, [] {
        CHILD_CHECK(vk_init());
        const MenuSeams s = seams();
        menu_seams(&s);
        menu_set_open(1);
        const struct {
            VkFormat target, view, picture;
            uint32_t pw, ph;
            bool dim;
            const char* name;
        } cases[] = {
            {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM, 500, 300, false, "unorm"},
            {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM, 500, 300, true, "unorm-dim"},
            {VK_FORMAT_R8G8B8A8_SRGB, VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_SRGB, 400, 300, true, "srgb-dim"},
        };
        const uint32_t W = 800, H = 600;
        uint64_t frame = 0;
        for (const auto& c : cases) {
            g_dim = c.dim;
            const VkOverlayTarget t = menu_draw_target(c.view, W, H);
            for (int i = 0; i < 4; i++) CHILD_CHECK(menu_overlay_frame(frame++, &t, nullptr) == 1);
            // A picture of hard edges and gradients, in the general layout.
            std::vector<uint8_t> px((size_t)c.pw * c.ph * 4);
            for (uint32_t y = 0; y < c.ph; y++)
                for (uint32_t x = 0; x < c.pw; x++) {
                    uint8_t* p = &px[((size_t)y * c.pw + x) * 4];
                    const bool check = ((x / 7) + (y / 5)) & 1;
                    p[0] = check ? 255 : (uint8_t)(x * 255 / c.pw);
                    p[1] = check ? 0 : (uint8_t)(y * 255 / c.ph);
                    p[2] = (uint8_t)((x ^ y) & 255);
                    p[3] = 255;
                }
            Image pic = astc_gpu::image(c.picture, c.pw, c.ph, 1);
            astc_gpu::HostBuf up = astc_gpu::host_buffer(px.size(), px.data());
            VkCommandBuffer cb = vk_upload_begin();
            astc_gpu::to_general(cb, pic, VK_IMAGE_LAYOUT_UNDEFINED);
            VkBufferImageCopy region{};
            region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            region.imageExtent = {c.pw, c.ph, 1};
            vkCmdCopyBufferToImage(cb, up.buf, pic.img, VK_IMAGE_LAYOUT_GENERAL, 1, &region);
            astc_gpu::to_general(cb, pic, VK_IMAGE_LAYOUT_GENERAL);
            vk_upload_end();
            vk_upload_flush(1);
            int box[4];
            gfx_fit_rect((int)c.pw, (int)c.ph, (int)W, (int)H, box);

            // The presenter's two passes: the blit, then the menu drawn over the picture.
            Target two = target(c.target, c.view, W, H);
            cb = vk_upload_begin();
            begin_target(cb, two);
            VkImageBlit b{};
            b.srcSubresource = b.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            b.srcOffsets[1] = {(int32_t)c.pw, (int32_t)c.ph, 1};
            b.dstOffsets[0] = {box[0], box[1], 0};
            b.dstOffsets[1] = {box[0] + box[2], box[1] + box[3], 1};
            vkCmdBlitImage(cb, pic.img, VK_IMAGE_LAYOUT_GENERAL, two.img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &b,
                           VK_FILTER_LINEAR);
            vk_image_barrier(cb, two.img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                             VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                             VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                             VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
            VkRenderingAttachmentInfo att{};
            att.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
            att.imageView = two.view;
            att.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
            att.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
            att.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
            VkRenderingInfo ri{};
            ri.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
            ri.renderArea = {{0, 0}, {W, H}};
            ri.layerCount = 1;
            ri.colorAttachmentCount = 1;
            ri.pColorAttachments = &att;
            vkCmdBeginRendering(cb, &ri);
            menu_overlay_draw(cb);
            vkCmdEndRendering(cb);
            vk_upload_end();
            vk_upload_flush(1);

            // One pass.
            Target one = target(c.target, c.view, W, H);
            const uint64_t overs = menu_render_overs();
            cb = vk_upload_begin();
            begin_target(cb, one);
            CHILD_CHECK(menu_overlay_prepare(cb) == 1);
            const int whole[4] = {0, 0, (int)c.pw, (int)c.ph};
            VkKitPicture kp =
                vk_kit_picture(0, pic.img, c.picture, (int)c.pw, (int)c.ph, whole, VK_IMAGE_LAYOUT_GENERAL);
            VkOverlayPicture mp{};
            mp.picture = &kp;
            mp.target = one.img;
            mp.view = one.view;
            memcpy(mp.box, box, sizeof box);
            mp.encode = c.target != c.view;
            CHILD_CHECK(menu_overlay_over(cb, &mp, W, H) == 1);
            vk_upload_end();
            vk_upload_flush(1);
            CHILD_CHECK(menu_render_overs() == overs + 1);

            const std::vector<uint8_t> want = read_target(two, W, H), got = read_target(one, W, H);
            size_t bad = 0, first = 0;
            for (size_t i = 0; i < want.size(); i++)
                if (std::abs((int)want[i] - (int)got[i]) > 3 && bad++ == 0) first = i;
            if (bad)
                fprintf(stderr, "%s: %zu channels differ, first at pixel %zu,%zu: %d, the two passes %d\n", c.name,
                        bad, first / 4 % W, first / 4 / W, got[first], want[first]);
            CHILD_CHECK(bad == 0);
            drop(one);
            drop(two);
            astc_gpu::drop(up);
            astc_gpu::drop(pic);
        }
        g_dim = false;
        vkDeviceWaitIdle(vk_ctx()->device);
        menu_vk_release();
        vk_kit_release();
        menu_seams(nullptr);
    });
    expect_clean(r);
}

TEST(Render, PipelineFailureClosesTheMenuForGood) {
    MENU_DRAW_SKIP_UNDER_TSAN();
    const ChildRun r = in_child({}, [] {
        CHILD_CHECK(vk_init());
        const MenuSeams s = seams();
        menu_seams(&s);
        const VkOverlayTarget t = menu_draw_target(VK_FORMAT_R8G8B8A8_UNORM, 640, 480);
        menu_render_fail(1);
        menu_set_open(1);
        CHILD_CHECK(menu_overlay_frame(1, &t, nullptr) == 0);
        CHILD_CHECK(menu_is_open() == 0);
        menu_toggle();
        CHILD_CHECK(menu_is_open() == 0);
        menu_render_fail(0);
        for (uint64_t f = 2; f < 5; f++) CHILD_CHECK(menu_overlay_frame(f, &t, nullptr) == 0);
        menu_seams(nullptr);
    });
    expect_clean(r);
    size_t n = 0;
    const std::string line = "menu: Dear ImGui Vulkan back end set-up failed; the menu stays closed\n";
    for (size_t at = r.err.find(line); at != std::string::npos; at = r.err.find(line, at + 1)) n++;
    EXPECT_EQ(n, 1u) << r.err;
    EXPECT_FALSE(has_text(r.err, "menu: font atlas")) << r.err;
}

}  // namespace

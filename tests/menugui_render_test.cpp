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

// The layout, replaced here by the test's own: the demo window, moved into view once it exists
// (it opens where a wide display has room), and shapes clipped by a window that hangs off the
// target's left and bottom edges.
void layout_menu(float w, float h, float) {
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
            const MenuTarget t = menu_draw_target(st.f, st.w, st.h);
            // the windows size themselves over the first frames
            int drew = 0;
            for (int i = 0; i < 4; i++) drew = menu_overlay_frame((uint64_t)i, &t, nullptr);
            CHILD_CHECK(drew == 1);
            Image im = astc_gpu::image(st.f, st.w, st.h, 1,
                                       VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                                           VK_IMAGE_USAGE_TRANSFER_DST_BIT);
            const std::vector<uint8_t> got = menu_draw_offscreen(im, MENU_DRAW_BACKGROUND);
            const Picture want = menu_draw_oracle(ImGui::GetDrawData(), st.w, st.h, st.f == srgb, MENU_DRAW_BACKGROUND);
            const std::string diff = picture_diff(want, got, std::string("menugui-render-") + st.name, 3);
            if (!diff.empty()) fprintf(stderr, "%s: %s\n", st.name, diff.c_str());
            CHILD_CHECK(diff.empty());
            CHILD_CHECK(menu_draw_compared(want) > want.mask.size() / 2);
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

TEST(Render, PipelineFailureClosesTheMenuForGood) {
    MENU_DRAW_SKIP_UNDER_TSAN();
    const ChildRun r = in_child({}, [] {
        CHILD_CHECK(vk_init());
        const MenuSeams s = seams();
        menu_seams(&s);
        const MenuTarget t = menu_draw_target(VK_FORMAT_R8G8B8A8_UNORM, 640, 480);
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

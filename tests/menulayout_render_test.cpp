// The settings menu's nine tabs drawn offscreen on lavapipe with the validation layer
// (vkdev_util.h), 960 x 540, each compared with a CPU rasterisation of the same draw data over the
// same atlas (menu_draw_util.h). Each tab's picture is kept in the
// test's folder (menulayout-tab-<k>.png) for a person to look at, and so is the Multiplayer tab's
// with its stream server running in Local Host mode (menulayout-tab-5-streaming.png, scrolled down to the link).
#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>
#include <stb_image_write.h>

#include <filesystem>
#include <string>
#include <vector>

#include "menu_draw_util.h"
#include "start.h"
#include "stream/stream_host.h"
#include "ui/menu_layout.h"

namespace {

using astc_gpu::Image;

constexpr uint32_t W = 960, H = 540;

TEST(MenulayoutRender, EveryTabEqualsTheOracle) {
    MENU_DRAW_SKIP_UNDER_TSAN();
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
        const VkOverlayTarget t = menu_draw_target(VK_FORMAT_R8G8B8A8_UNORM, W, H);
        // Tab k drawn on lavapipe, kept as name.png and compared with the oracle.
        // With `child`, that scrolling region of the tab is shown scrolled to its end.
        auto shoot = [&](int k, uint64_t frame, const std::string& name, const char* child = nullptr) {
            menu_tabs()->tab_request = k;
            int drew = 0;
            for (int i = 0; i < 3; i++) drew = menu_overlay_frame(frame + (uint64_t)i, &t, nullptr);
            if (child) {
                for (ImGuiWindow* w : GImGui->Windows)
                    if (strstr(w->Name, child)) ImGui::SetScrollY(w, w->ScrollMax.y);
                drew = menu_overlay_frame(frame + 3, &t, nullptr);
            }
            CHILD_CHECK(drew == 1);
            CHILD_CHECK(menu_tabs()->tab == k);
            Image im = astc_gpu::image(VK_FORMAT_R8G8B8A8_UNORM, W, H, 1,
                                       VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                                           VK_IMAGE_USAGE_TRANSFER_DST_BIT);
            const std::vector<uint8_t> got = menu_draw_offscreen(im, MENU_DRAW_BACKGROUND);
            stbi_write_png((dir + "/" + name + ".png").c_str(), (int)W, (int)H, 4, got.data(), (int)W * 4);
            const Picture want = menu_draw_oracle(ImGui::GetDrawData(), W, H, false, MENU_DRAW_BACKGROUND);
            const std::string diff = picture_diff(want, got, dir + "/" + name, 3);
            if (!diff.empty()) fprintf(stderr, "tab %d: %s\n", k, diff.c_str());
            CHILD_CHECK(diff.empty());
            CHILD_CHECK(menu_draw_compared(want) > want.mask.size() / 2);
            astc_gpu::drop(im);
        };
        for (int k = 0; k < 9; k++) shoot(k, (uint64_t)(10 * k + 1), "menulayout-tab-" + std::to_string(k));
        // the Multiplayer tab with its stream server running in Local Host mode
        CHILD_CHECK(stream_host_start_mode(STREAM_MODE_LOCAL) == 1);
        shoot(5, 100, "menulayout-tab-5-streaming", "##mp_stream");
        StreamHostInfo info;
        stream_host_info(&info);
        CHILD_CHECK(info.state == STREAM_STATE_LOCAL_ONLY);
        stream_host_stop();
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
    EXPECT_TRUE(std::filesystem::exists(dir + "/menulayout-tab-5-streaming.png"));
}

}  // namespace

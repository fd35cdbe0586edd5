// The full performance panel drawn offscreen on lavapipe with the validation layer, compared with
// the CPU rasterisation of its draw data (menu_draw_util.h), within 3 a channel; the picture is
// kept in the test's run folder (menuov-panel.png) for a person to look at. The GPU is described
// to the telemetry once, from the device: lavapipe has no PCI bus information, so the bus is -1.
#include <gtest/gtest.h>

#include <imgui.h>

#include <string>

#include "base/cfg.h"
#include "menu_draw_util.h"
#include "test_run_dir.h"
#include "ui/menu.h"

namespace {
int g_gpu_calls;
int g_gpu_bus = -2;
std::string g_gpu_name;
float g_gpu_vram;
}  // namespace

extern "C" void __real__Z15perfmon_set_gpuPKcPKhif(const char*, const uint8_t*, int, float);
extern "C" void __wrap__Z15perfmon_set_gpuPKcPKhif(const char* name, const uint8_t* luid, int bus, float vram) {
    g_gpu_calls++;
    g_gpu_bus = bus;
    g_gpu_name = name ? name : "";
    g_gpu_vram = vram;
    if (luid) g_gpu_bus = -3;  // no adapter LUID is passed on this system
    __real__Z15perfmon_set_gpuPKcPKhif(name, luid, bus, vram);
}

namespace {

TEST(Panel, FullPanelEqualsTheOracle) {
    MENU_DRAW_SKIP_UNDER_TSAN();
    const std::string png = test_run_dir() + "/menuov-panel.png";
    const ChildRun r = in_child({{"KEZ_PERF_OVERLAY", "full"}}, [&] {
        CHILD_CHECK(vk_init());
        MenuSeams s{};
        s.now = [] { return (uint64_t)1'000'000'000; };
        s.dpi = [] { return 96u; };
        menu_seams(&s);
        const uint32_t w = 960, h = 540;
        const VkOverlayTarget t = menu_draw_target(VK_FORMAT_R8G8B8A8_UNORM, w, h);
        int drew = 0;
        for (int i = 0; i < 4; i++) drew = menu_overlay_frame((uint64_t)i, &t, nullptr);  // the panel sizes itself
        CHILD_CHECK(drew == 1);
        astc_gpu::Image im = astc_gpu::image(t.format, w, h, 1,
                                             VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                                                 VK_IMAGE_USAGE_TRANSFER_DST_BIT);
        const std::vector<uint8_t> got = menu_draw_offscreen(im, MENU_DRAW_BACKGROUND);
        stbi_write_png(png.c_str(), (int)w, (int)h, 4, got.data(), (int)w * 4);
        const Picture want = menu_draw_oracle(ImGui::GetDrawData(), w, h, false, MENU_DRAW_BACKGROUND);
        const std::string diff = picture_diff(want, got, test_run_dir() + "/menuov-panel", 3);
        if (!diff.empty()) fprintf(stderr, "%s\n", diff.c_str());
        CHILD_CHECK(diff.empty());
        // the panel drew something beside the background in its corner
        size_t changed = 0;
        for (size_t i = 0; i < got.size(); i += 4) changed += got[i] != MENU_DRAW_BACKGROUND[0];
        CHILD_CHECK(changed > 2000);
        astc_gpu::drop(im);
        vkDeviceWaitIdle(vk_ctx()->device);
        menu_vk_release();
        menu_seams(nullptr);
        CHILD_CHECK(g_gpu_calls == 1);
        CHILD_CHECK(g_gpu_bus == -1);
        CHILD_CHECK(g_gpu_name.find("llvmpipe") != std::string::npos);
        CHILD_CHECK(g_gpu_vram > 0);
    });
    expect_clean(r);
}

}  // namespace

// The menu's GUI frame driven as the presenter drives it, without a device: closed frames, the
// scale and font atlas, the style per target format, the pad, the reset, a failed set-up. The
// Vulkan drawing is replaced at link time (menu_render_stub.h) by a CPU atlas that records nothing;
// the drawing itself is tested on lavapipe (menugui_render_test.cpp).
#include <imgui.h>

#include "menu_render_stub.h"
#include "ui/menu.h"

// The layout, replaced here by the test's own.
std::function<void(float, float, float)> g_layout;
void layout_menu(float w, float h, float s) {
    if (g_layout) g_layout(w, h, s);
}

namespace {

int count_matches(const std::string& text, const std::string& line) {
    int n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) n++;
    return n;
}

unsigned g_dpi = 96;
uint64_t g_pad;
uint64_t g_clock = 1'000'000'000;
MenuSeams seams() {
    MenuSeams s{};
    s.now = [] {
        return g_clock;
    };
    s.dpi = [] { return g_dpi; };
    s.pad = [](uint64_t* b, int32_t* lx, int32_t* ly) {
        *b = g_pad;
        *lx = *ly = 0;
        return 1;
    };
    return s;
}

VkOverlayTarget target(VkFormat f, uint32_t w = 1280, uint32_t h = 720) {
    VkOverlayTarget t{};
    t.format = f;
    t.width = w;
    t.height = h;
    return t;
}

struct Frame : ::testing::Test {
    void SetUp() override {
        const MenuSeams s = seams();
        menu_seams(&s);
        g_dpi = 96;
        g_pad = 0;
        g_layout = {};
    }
    void TearDown() override {
        menu_set_open(0);
        g_layout = {};
        menu_seams(nullptr);
    }
};

TEST_F(Frame, ClosedWithNothingDueDoesNoGuiWork) {
    const VkOverlayTarget t = target(VK_FORMAT_B8G8R8A8_UNORM);
    const char* shot = "x";
    EXPECT_EQ(menu_overlay_frame(1, &t, &shot), 0);
    EXPECT_EQ(shot, nullptr);
    EXPECT_EQ(ImGui::GetCurrentContext(), nullptr);
    EXPECT_EQ(menu_gpu_count(), 0);
}

TEST_F(Frame, FontAtlasFollowsHeightAndDpi) {
    const struct {
        unsigned height, dpi;
        const char* line;
    } rows[] = {{600, 96, "menu: font atlas at 17.3 px"}, {600, 144, "menu: font atlas at 26.0 px"},
                {2160, 96, "menu: font atlas at 52.0 px"}};
    menu_set_open(1);
    for (const auto& r : rows) {
        g_dpi = r.dpi;
        const VkOverlayTarget t = target(VK_FORMAT_B8G8R8A8_UNORM, 800, r.height);
        ::testing::internal::CaptureStderr();
        menu_overlay_frame(1, &t, nullptr);
        menu_overlay_frame(2, &t, nullptr);  // unchanged scale: no rebuild
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(count_matches(log, r.line), 1) << log;
        EXPECT_EQ(ImGui::GetIO().DisplaySize.y, (float)r.height);
    }
}

TEST_F(Frame, FormatChangeRedoesBackEndAndStyle) {
    menu_set_open(1);
    const VkFormat unorm = VK_FORMAT_B8G8R8A8_UNORM, srgb = VK_FORMAT_B8G8R8A8_SRGB;
    VkOverlayTarget t = target(unorm);
    menu_overlay_frame(1, &t, nullptr);
    const int base = menu_gui_setups();
    const ImVec4 text = ImGui::GetStyle().Colors[ImGuiCol_Text];
    EXPECT_NEAR(text.x, 0.96f, 1e-6);
    const struct {
        VkFormat f;
        int setups;
        float red;
    } steps[] = {{unorm, 0, 0.96f}, {srgb, 1, 0.9114f}, {srgb, 1, 0.9114f}, {unorm, 2, 0.96f},
                 {VK_FORMAT_R8G8B8A8_UNORM, 3, 0.96f}, {VK_FORMAT_A8B8G8R8_SRGB_PACK32, 4, 0.9114f}};
    for (const auto& s : steps) {
        t.format = s.f;
        menu_overlay_frame(2, &t, nullptr);
        EXPECT_EQ(menu_gui_setups() - base, s.setups) << s.f;
        EXPECT_NEAR(ImGui::GetStyle().Colors[ImGuiCol_Text].x, s.red, 1e-3) << s.f;
        EXPECT_EQ(ImGui::GetStyle().Colors[ImGuiCol_WindowBg].w, 0.94f);  // alpha kept
    }
    // a release sets the back end up again on the next frame, for the same format
    menu_vk_release();
    menu_overlay_frame(3, &t, nullptr);
    EXPECT_EQ(menu_gui_setups() - base, 5);
}

TEST_F(Frame, PadButtonsHeldAtOpeningGiveNoPress) {
    int clicks = 0;
    bool focus = true;
    g_layout = [&](float, float, float) {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::Begin("pad", nullptr, ImGuiWindowFlags_NoTitleBar);
        if (ImGui::Button("go")) clicks++;
        if (focus) mgui_focus_last_item(), focus = false;
        ImGui::End();
    };
    const VkOverlayTarget t = target(VK_FORMAT_B8G8R8A8_UNORM);
    g_pad = 0xC01;  // Plus, Minus and A held as the menu opens
    menu_set_open(1);
    for (int i = 0; i < 4; i++) menu_overlay_frame(1, &t, nullptr);
    EXPECT_EQ(clicks, 0);
    EXPECT_TRUE(ImGui::GetIO().BackendFlags & ImGuiBackendFlags_HasGamepad);
    g_pad = 0;
    menu_overlay_frame(1, &t, nullptr);
    g_pad = 1;  // A pressed afresh
    menu_overlay_frame(1, &t, nullptr);
    menu_overlay_frame(1, &t, nullptr);
    EXPECT_EQ(clicks, 1);
}

TEST_F(Frame, DeltaTimeFromTheClockClamped) {
    menu_set_open(1);
    const VkOverlayTarget t = target(VK_FORMAT_B8G8R8A8_UNORM);
    menu_overlay_frame(1, &t, nullptr);
    EXPECT_FLOAT_EQ(ImGui::GetIO().DeltaTime, 1.0f / 60.0f);  // the first frame after opening
    const struct {
        uint64_t step_ns;
        float dt;
    } rows[] = {{20'000'000, 0.02f}, {5'000'000'000, 0.1f}, {0, 0.0001f}};
    for (const auto& r : rows) {
        g_clock += r.step_ns;
        menu_overlay_frame(2, &t, nullptr);
        EXPECT_NEAR(ImGui::GetIO().DeltaTime, r.dt, 1e-6) << r.step_ns;
    }
}

TEST_F(Frame, FailedSetUpClosesForGood) {
    menu_set_open(1);
    const VkOverlayTarget t = target(VK_FORMAT_B8G8R8A8_UNORM);
    EXPECT_EQ(menu_overlay_frame(1, &t, nullptr), 0);  // nothing laid out: no vertices
    menu_vk_release();
    menu_render_stub_fail_up = 1;  // the set-up after the release fails
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(menu_overlay_frame(1, &t, nullptr), 0);
    EXPECT_EQ(menu_is_open(), 0);
    menu_toggle();
    EXPECT_EQ(menu_is_open(), 0);
    menu_render_stub_fail_up = 0;
    EXPECT_EQ(menu_overlay_frame(2, &t, nullptr), 0);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_matches(log, "menu: Dear ImGui Vulkan back end set-up failed; the menu stays closed"), 1) << log;
}

TEST_F(Frame, NoInstanceListsNoDevices) {
    const VkOverlayTarget t = target(VK_FORMAT_B8G8R8A8_UNORM);
    menu_set_open(1);
    menu_overlay_frame(1, &t, nullptr);
    EXPECT_EQ(menu_gpu_count(), 0);
    EXPECT_STREQ(menu_gpu_name(0), "");
}

}  // namespace

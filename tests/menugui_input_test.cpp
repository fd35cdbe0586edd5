// The menu's input on the GUI, in the headless harness: one transition per key and button per
// frame, key state, gamepad navigation, the reset on a change of the open state, the stick.
#include <imgui.h>

#include "menu_harness.h"

namespace {

// Fixture for the tests that act on one focused button. Constructing `h` brings the GUI context up
// before SetUp touches its IO; SetUp then opens the menu and focuses the button, so Enter or a pad
// press has something to activate, and `clicks` counts what got through.
struct Input : ::testing::Test {
    MenuHarness h;
    int clicks = 0;
    bool focus = false;
    // A window with one button, given focus when asked.
    std::function<void()> layout = [this] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(400, 300));
        ImGui::Begin("t", nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoMove);
        ImGui::SetCursorPos(ImVec2(50, 50));
        if (ImGui::Button("go", ImVec2(100, 40))) clicks++;
        // One-shot: cleared once used, so later frames don't force focus back onto the button.
        if (focus) {
            mgui_focus_last_item();
            focus = false;
        }
        ImGui::End();
    };
    void SetUp() override {
        menu_set_open(1);
        // The harness has no destructor to undo IO flags, so a pad flag set by one test is cleared
        // here before the next.
        ImGui::GetIO().BackendFlags &= ~ImGuiBackendFlags_HasGamepad;
        focus = true;
        h.frames(3, layout);
        // Counting starts only after the set-up frames.
        clicks = 0;
    }
    void TearDown() override {
        menu_set_open(0);
        // One more frame takes the reset raised by closing, dropping any key or button the test
        // left held.
        h.frame(layout);
    }
};

TEST_F(Input, EnterDownAndUpBetweenTwoFramesActivates) {
    menu_event_key(MK_ENTER, 1);
    menu_event_key(MK_ENTER, 0);
    h.frame(layout);
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(mgui_pending(), 1);  // the release waits for the next frame
    h.frame(layout);
    EXPECT_EQ(mgui_pending(), 0);
    EXPECT_FALSE(mgui_key_down(MK_ENTER));
    h.frames(2, layout);
    EXPECT_EQ(clicks, 1);
}

// The button spans x 50 to 150 and y 50 to 90, so (100, 70) is its centre and (390, 290) is well
// outside. Press and release need separate frames, and the last move must not overtake the
// release, or the button would be let go with the mouse elsewhere.
TEST_F(Input, ClickBetweenTwoFramesActivates) {
    menu_event_mouse_pos(100, 70);
    menu_event_mouse_button(0, 1);
    menu_event_mouse_button(0, 0);
    menu_event_mouse_pos(390, 290);  // moved away after the click
    h.frames(3, layout);
    EXPECT_EQ(clicks, 1);
}

TEST_F(Input, KeyStatePressRepeatAndHeldTime) {
    const float delay = ImGui::GetIO().KeyRepeatDelay;
    menu_event_key(MK_E, 1);
    int presses = 0, repeats = 0;
    h.frame([&] {
        presses += mgui_key_pressed(MK_E, false);
        EXPECT_EQ(mgui_key_held(MK_E), 0.0f);
        EXPECT_TRUE(ImGui::GetIO().KeysDown[MK_E]);
    });
    // Enough frames to outlast the repeat delay with ten to spare: a delay of 0.25 s gives 15 + 10
    // = 25 frames, about 0.42 s.
    const int n = (int)(delay * 60) + 10;
    h.frames(n, [&] {
        presses += mgui_key_pressed(MK_E, false);
        repeats += mgui_key_pressed(MK_E, true);
    });
    EXPECT_EQ(presses, 1);
    EXPECT_GE(repeats, 1);  // repeats once held past the delay
    // The first frame reported 0, so each of the n frames since adds 1/60 s; the tolerance is just
    // over one frame.
    EXPECT_NEAR(mgui_key_held(MK_E), n / 60.0f, 0.02f);
    menu_event_key(MK_E, 0);
    h.frame();
    // A negative time means the key is up, as distinct from 0 on the frame it goes down.
    EXPECT_LT(mgui_key_held(MK_E), 0.0f);
    // Shift and Ctrl reach the GUI's modifiers
    menu_event_key(MK_LEFT_SHIFT, 1);
    h.frame();
    EXPECT_TRUE(ImGui::GetIO().KeyShift);
    EXPECT_FALSE(ImGui::GetIO().KeyCtrl);
    menu_event_key(MK_LEFT_SHIFT, 0);
    h.frame();
    EXPECT_FALSE(ImGui::GetIO().KeyShift);
}

TEST_F(Input, PadFaceDownActivatesOnlyWithAPad) {
    menu_event_key(MK_PAD_FACE_DOWN, 1);
    menu_event_key(MK_PAD_FACE_DOWN, 0);
    // Two frames use up both the press and the release, so neither is left to click once the pad
    // flag is set.
    h.frames(2, layout);
    EXPECT_EQ(clicks, 0);
    ImGui::GetIO().BackendFlags |= ImGuiBackendFlags_HasGamepad;
    menu_event_key(MK_PAD_FACE_DOWN, 1);
    menu_event_key(MK_PAD_FACE_DOWN, 0);
    h.frames(2, layout);
    EXPECT_EQ(clicks, 1);
}

TEST_F(Input, ChangeOfOpenStateResetsInput) {
    menu_event_key(MK_DOWN, 1);
    menu_event_mouse_button(0, 1);
    h.frame(layout);
    EXPECT_TRUE(mgui_key_down(MK_DOWN));
    // events still pending when the menu closes and opens again are forgotten
    menu_event_key(MK_ENTER, 1);
    menu_event_key(MK_ENTER, 0);
    mgui_input(nullptr, 0);
    menu_drain_events();
    // Two toggles end in the same open state, so the reset has to be remembered from the change
    // itself, not found by comparing states between frames.
    menu_toggle();
    menu_toggle();
    h.frame(layout);
    EXPECT_FALSE(mgui_key_down(MK_DOWN));
    EXPECT_FALSE(ImGui::GetIO().MouseDown[0]);
    EXPECT_EQ(mgui_pending(), 0);
    EXPECT_EQ(clicks, 0);
}

TEST(MenuStick, ActsAsDpadWithHysteresis) {
    struct Step {
        float x, y;
        int held;
    };
    // Expected values are -1 for nothing held, 12 left, 13 up, 14 right and 15 down, with positive
    // y meaning up. The last row brackets the release point: 0.36 still holds down, 0.34 lets go.
    const struct {
        const char* name;
        std::vector<Step> steps;
    } rows[] = {
        {"right past half, then 40 %, stays right", {{0.6f, 0, 14}, {0.4f, 0, 14}, {0.3f, 0, -1}}},
        {"below half from rest holds nothing", {{0.45f, 0.3f, -1}, {-0.49f, 0, -1}}},
        {"equal diagonal up", {{0.6f, 0.6f, 13}}},
        {"equal diagonal down", {{-0.7f, -0.7f, 15}}},
        {"left, then up takes over past half", {{-0.8f, 0, 12}, {-0.2f, 0.9f, 13}}},
        {"held left, then right flips at once", {{-0.8f, 0, 12}, {0.8f, 0, 14}}},
        {"held down eased along it", {{0, -0.6f, 15}, {0.1f, -0.36f, 15}, {0.1f, -0.34f, -1}}},
    };
    for (const auto& r : rows) {
        // Carried from step to step within a row, since the result depends on the direction
        // already held, and started afresh for each row.
        int held = -1;
        for (const Step& s : r.steps) EXPECT_EQ(menu_stick_to_dpad(&held, s.x, s.y), s.held) << r.name;
    }
}

TEST(MenuTab, OverlineDrawnInGold) {
    MenuHarness h;
    mgui_set_overline_colour(0.93f, 0.76f, 0.33f, 1);
    const ImU32 gold = ImGui::ColorConvertFloat4ToU32(ImVec4(0.93f, 0.76f, 0.33f, 1));
    const auto layout = [] {
        ImGui::Begin("tabs");
        if (ImGui::BeginTabBar("bar")) {
            if (ImGui::BeginTabItem("one")) {
                mgui_tab_overline();
                ImGui::EndTabItem();
            }
            ImGui::EndTabBar();
        }
        ImGui::End();
    };
    h.frame(layout);  // a new window shows from its second frame
    ImDrawData* d = h.frame(layout);
    // Counts vertices of exactly this colour across all draw lists; a plain filled rectangle
    // contributes four, so a second overline would give eight.
    int golden = 0;
    for (int l = 0; l < d->CmdListsCount; l++)
        for (const ImDrawVert& v : d->CmdLists[l]->VtxBuffer) golden += v.col == gold;
    EXPECT_EQ(golden, 4);  // one filled rectangle
}

}  // namespace

// The option rows in the headless harness, driven by queued keys, pad buttons and the mouse, with
// a fake clock and a counted save: what each row changes in the settings store.
#include <imgui.h>
#include <imgui_internal.h>

#include "menu_harness.h"
#include "ui/options.h"

namespace menuopt_rows_test {

namespace {

uint64_t g_now = 1'000'000'000;
int g_saves = 0;
int g_save_ok = 1;

struct Rows : ::testing::Test {
    MenuHarness h;
    std::function<void()> rows;
    std::function<void()> layout = [this] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(1400, 900));
        ImGui::Begin("menu", nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoMove);
        opt_begin("page", 1.0f);
        if (rows) rows();
        opt_end();
        ImGui::End();
    };
    void SetUp() override {
        OptSeams s{};
        s.now = [] { return g_now; };
        s.save = [] {
            g_saves++;
            return g_save_ok;
        };
        opt_seams(&s);
        g_saves = 0;
        g_save_ok = 1;
        menu_set_open(1);
        pad(false);
    }
    void TearDown() override {
        rows = {};  // its captures ended with the test's body
        menu_set_open(0);
        h.frame(layout);
        opt_seams(nullptr);
        for (const char* k : keys) {
            const char* one[1] = {k};
            cfg_reset(one, 1);
            plat_setenv(k, nullptr);
        }
    }
    std::vector<const char*> keys = {"KEZ_FXAA", "KEZ_SMAA", "KEZ_MENU_LANG", "KEZ_COLOR_SATURATION",
                                     "KEZ_STICK_DEADZONE", "KEZ_HDR_UI_NITS", "KEZ_HDR_PAPER_WHITE"};
    void pad(bool on) {
        ImGuiIO& io = ImGui::GetIO();
        if (on)
            io.BackendFlags |= ImGuiBackendFlags_HasGamepad;
        else
            io.BackendFlags &= ~ImGuiBackendFlags_HasGamepad;
    }
    // Shows the page with its first row focused.
    void show(std::function<void()> r) {
        rows = std::move(r);
        opt_focus_first();
        h.frames(3, layout);
    }
    void tap(int key, int frames = 2) {
        menu_event_key(key, 1);
        menu_event_key(key, 0);
        h.frames(frames, layout);
    }
    // A click at (x, y), held down for one frame.
    void click(float x, float y) {
        menu_event_mouse_pos(x, y);
        menu_event_mouse_button(0, 1);
        h.frame(layout);
        menu_event_mouse_button(0, 0);
        h.frames(2, layout);
    }
    std::string val(const char* k) {
        const char* v = cfg_get(k);
        return v ? v : "<unset>";
    }
};

const UiTextId k_smaa_names[] = {UI_MENU_OFF, UI_MENU_ON, UI_MENU_OFF, UI_MENU_ON};
const UiTextId k_lang_names[] = {UI_MENU_OFF, UI_MENU_ON, UI_MENU_OFF};

TEST_F(Rows, ChoiceStepsClampAtBothEndsAndShowsARawValueOutsideTheList) {
    const char* values[] = {"off", "low", "high"};
    const char* names[] = {"Off", "Low", "High"};
    bool changed = false;
    show([&] { changed |= opt_choice_list("KEZ_SMAA", UI_MENU_OFF, values, names, 3, UI_MENU_OFF, -1, nullptr); });
    cfg_set("KEZ_SMAA", "off");
    tap(MK_LEFT);
    EXPECT_EQ(val("KEZ_SMAA"), "off");  // no wrap at the first entry
    EXPECT_FALSE(changed);
    tap(MK_RIGHT);
    tap(MK_RIGHT);
    EXPECT_EQ(val("KEZ_SMAA"), "high");
    EXPECT_TRUE(changed);
    tap(MK_RIGHT);
    EXPECT_EQ(val("KEZ_SMAA"), "high");  // nor at the last

    cfg_set("KEZ_SMAA", "medium");  // not in the list: shown raw, a right step takes the first entry
    h.frame(layout);
    tap(MK_RIGHT);
    EXPECT_EQ(val("KEZ_SMAA"), "off");
}

// Mend: a row showed the raw stored value where the run used another one: the pipeline-library
// row said Off while the device start turned libraries on (two defaults), and KEZ_HDR=abc showed
// On while the presenter took it as off. A toggle shows, and a step turns, what is used.
TEST_F(Rows, ToggleShowsWhatTheRunUses) {
    struct Case {
        const char *key, *stored, *after_step;
    } cases[] = {
        {"KEZ_GPL", nullptr, "0"},  // unset: on, the device start's default
        {"KEZ_HDR", "abc", "1"},    // refused: off, as the presenter reads it
        {"KEZ_HDR", nullptr, "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + (c.stored ? c.stored : "(unset)"));
        cfg_set(c.key, c.stored);
        show([&] { opt_toggle(c.key, UI_MENU_OFF, UI_MENU_OFF, false); });
        tap(MK_RIGHT);
        EXPECT_EQ(val(c.key), c.after_step);
        cfg_set(c.key, nullptr);
    }
}

TEST_F(Rows, ChoiceOverTheSettingsAllowedValues) {
    const UiTextId names[] = {UI_MENU_OFF, UI_MENU_ON, UI_MENU_OFF, UI_MENU_ON};
    show([&] { opt_choice("KEZ_SMAA", UI_MENU_OFF, names, 4, UI_MENU_OFF, nullptr); });
    cfg_set("KEZ_SMAA", "medium");
    tap(MK_RIGHT);
    EXPECT_EQ(val("KEZ_SMAA"), "high");
    tap(MK_RIGHT);
    EXPECT_EQ(val("KEZ_SMAA"), "high");
}

TEST_F(Rows, ChoiceWithAnEmptyDefaultListsTheEmptyValueFirstAndChoosingItClears) {
    show([&] { opt_choice("KEZ_MENU_LANG", UI_MENU_OFF, k_lang_names, 3, UI_MENU_OFF, nullptr); });
    tap(MK_RIGHT);
    EXPECT_EQ(val("KEZ_MENU_LANG"), "en");
    tap(MK_RIGHT);
    EXPECT_EQ(val("KEZ_MENU_LANG"), "pt-BR");
    tap(MK_LEFT);
    tap(MK_LEFT);
    EXPECT_EQ(val("KEZ_MENU_LANG"), "<unset>");
}

// Every row kind, worked by keyboard alone and by gamepad alone, reached by moving down from the
// first row (navigation inside the rows' region).
struct Drive {
    const char* name;
    bool use_pad;
};
class RowsDriven : public Rows, public ::testing::WithParamInterface<Drive> {};

TEST_P(RowsDriven, EveryRowKindChangesItsSetting) {
    const bool p = GetParam().use_pad;
    pad(p);
    const int down = p ? MK_PAD_DPAD_DOWN : MK_DOWN;
    const int right = p ? MK_PAD_DPAD_RIGHT : MK_RIGHT;
    const int act = p ? MK_PAD_FACE_DOWN : MK_ENTER;
    const char* values[] = {"off", "low", "high"};
    const char* names[] = {"Off", "Low", "High"};
    int buttons = 0, bind = -1;
    show([&] {
        // a control beside the first row, where left and right would move the focus if the row
        // did not keep them
        if (ImGui::BeginTable("beside", 2)) {
            ImGui::TableNextColumn();
            opt_toggle("KEZ_FXAA", UI_MENU_OFF, UI_MENU_OFF, false);
            ImGui::TableNextColumn();
            ImGui::Button("beside");
            ImGui::EndTable();
        }
        opt_choice_list("KEZ_SMAA", UI_MENU_OFF, values, names, 3, UI_MENU_OFF, -1, nullptr);
        opt_slider("KEZ_STICK_DEADZONE", UI_MENU_OFF, 0, 30, UI_MENU_OFF, 1, "%.0f", nullptr, nullptr);
        if (opt_button("reset", UI_MENU_OFF, UI_MENU_OFF, nullptr)) buttons++;
        const char* cells[3] = {"A", "B", "C"};
        const bool en[3] = {true, true, true};
        const int r = opt_bind_row("BIND_P1_A", "KEZ_BIND_A", "A", UI_MENU_OFF, cells, en, false, nullptr);
        if (r >= 0) bind = r;
    });
    cfg_set("KEZ_FXAA", "0");
    cfg_set("KEZ_SMAA", "off");
    cfg_set("KEZ_STICK_DEADZONE", "10");
    tap(act);
    EXPECT_EQ(val("KEZ_FXAA"), "1");
    tap(right);
    EXPECT_EQ(val("KEZ_FXAA"), "0");
    tap(right);
    EXPECT_EQ(val("KEZ_FXAA"), "1");
    tap(down);
    tap(right);
    EXPECT_EQ(val("KEZ_SMAA"), "low");
    tap(act);  // the list opens on the current entry; down and activate pick the next
    tap(down);
    tap(act);
    EXPECT_EQ(val("KEZ_SMAA"), "high");
    tap(down);
    tap(right);
    EXPECT_EQ(val("KEZ_STICK_DEADZONE"), "11");
    tap(down);
    tap(act);
    EXPECT_EQ(buttons, 1);
    tap(down);
    tap(right);  // between the binding cells, the navigation's own left/right
    tap(act);
    EXPECT_EQ(bind, 1);
}

INSTANTIATE_TEST_SUITE_P(Input, RowsDriven, ::testing::Values(Drive{"keyboard", false}, Drive{"pad", true}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(Rows, ARowSetByItsEnvironmentVariableIsLocked) {
    ASSERT_TRUE(plat_setenv("KEZ_FXAA", "1"));
    ASSERT_TRUE(plat_setenv("KEZ_STICK_DEADZONE", "10"));
    show([&] {
        opt_toggle("KEZ_FXAA", UI_MENU_OFF, UI_MENU_ON, false);
        opt_slider("KEZ_STICK_DEADZONE", UI_MENU_OFF, 0, 30, UI_MENU_ON, 1, "%.0f", nullptr, nullptr);
    });
    tap(MK_ENTER);
    tap(MK_RIGHT);
    click(300, 30);
    click(780, 90);  // near the slider's right end
    opt_save_tick(1);
    EXPECT_EQ(g_saves, 0);
    EXPECT_EQ(cfg_get("KEZ_FXAA"), std::string("1"));
    EXPECT_EQ(val("KEZ_STICK_DEADZONE"), "10");
    menu_event_mouse_pos(300, 30);
    h.frame(layout);
    const std::string desc = opt_shown_desc();
    EXPECT_NE(desc.find(std::string(menu_text(UI_MENU_SET_BY_ENV)) + " KEZ_FXAA"), std::string::npos) << desc;
}

TEST_F(Rows, DisableNextLocksExactlyTheNextRow) {
    show([&] {
        opt_disable_next_text("not with HDR");
        opt_toggle("KEZ_FXAA", UI_MENU_OFF, UI_MENU_ON, false);
        opt_toggle("KEZ_MOTION", UI_MENU_OFF, UI_MENU_ON, false);
    });
    cfg_set("KEZ_FXAA", "0");
    cfg_set("KEZ_MOTION", "0");
    tap(MK_ENTER);
    EXPECT_EQ(val("KEZ_FXAA"), "0");
    EXPECT_NE(std::string(opt_shown_desc()).find("not with HDR"), std::string::npos);
    tap(MK_DOWN);
    tap(MK_ENTER);
    EXPECT_EQ(val("KEZ_MOTION"), "1");
    cfg_set("KEZ_MOTION", nullptr);
}

// A row locked by its page (as the HDR rules lock FSR's sharpness) is locked for the mouse too:
// neither a drag along its slider nor a click on it stores anything, where the same gestures move
// the unlocked slider below it.
TEST_F(Rows, ASliderLockedByThePageIgnoresTheMouse) {
    cfg_set("KEZ_STICK_DEADZONE", "10");
    cfg_set("KEZ_COLOR_SATURATION", "10");
    show([&] {
        opt_disable_next_text("not with HDR");
        opt_slider("KEZ_STICK_DEADZONE", UI_MENU_OFF, 0, 30, UI_MENU_OFF, 1, "%.0f", nullptr, nullptr);
        opt_slider("KEZ_COLOR_SATURATION", UI_MENU_OFF, 0, 30, UI_MENU_OFF, 1, "%.0f", nullptr, nullptr);
    });
    for (float y : {30.0f, 90.0f}) {  // the two sliders' middles
        menu_event_mouse_pos(530, y);
        menu_event_mouse_button(0, 1);
        h.frame(layout);
        menu_event_mouse_pos(790, y);  // dragged to the right end
        h.frame(layout);
        menu_event_mouse_button(0, 0);
        h.frames(2, layout);
        click(700, y);
    }
    EXPECT_EQ(val("KEZ_STICK_DEADZONE"), "10");
    EXPECT_NE(val("KEZ_COLOR_SATURATION"), "10");
    opt_save_tick(1);
    EXPECT_EQ(g_saves, 1) << "only the unlocked slider's change is saved";
}

TEST_F(Rows, SliderHeldMovesTenPerRepeatAfterASecondOnlyOverWideRanges) {
    struct Case {
        float hi;
        double big_step;
    };
    for (const Case c : {Case{200, 10}, Case{30, 1}}) {
        SCOPED_TRACE(c.hi);
        cfg_set("KEZ_COLOR_SATURATION", "0");
        show([&] { opt_slider("KEZ_COLOR_SATURATION", UI_MENU_OFF, 0, c.hi, UI_MENU_OFF, 1, "%.0f", nullptr, nullptr); });
        menu_event_key(MK_RIGHT, 1);
        std::vector<double> seen;
        for (int i = 0; i < 90; i++) {  // 1.5 s at 60 frames a second
            h.frame(layout);
            seen.push_back(cfg_double("KEZ_COLOR_SATURATION"));
        }
        menu_event_key(MK_RIGHT, 0);
        h.frame(layout);
        double early = 0, late = 0;
        for (size_t i = 1; i < seen.size(); i++) {
            const double d = seen[i] - seen[i - 1];
            if (d == 0 || seen[i] >= c.hi) continue;
            if (i < 55) early = std::max(early, d);
            if (i > 65) late = std::max(late, d);
        }
        EXPECT_EQ(early, 1);
        EXPECT_EQ(late, c.big_step);
        EXPECT_EQ(std::string(cfg_get("KEZ_COLOR_SATURATION")).find('.'), std::string::npos);
    }
}

TEST_F(Rows, SliderFollowsItsFallbackAndClearsItsKeyAtTheFallbacksValue) {
    cfg_set("KEZ_HDR_PAPER_WHITE", "200");
    show([&] { opt_slider("KEZ_HDR_UI_NITS", UI_MENU_OFF, 80, 500, UI_MENU_OFF, 1, "%.0f", nullptr, "KEZ_HDR_PAPER_WHITE"); });
    tap(MK_RIGHT);
    EXPECT_EQ(val("KEZ_HDR_UI_NITS"), "201");  // from the fallback's value
    tap(MK_LEFT);
    EXPECT_EQ(val("KEZ_HDR_UI_NITS"), "<unset>");
}

TEST_F(Rows, SliderOfAFractionalStepStoresShortestText) {
    cfg_set("KEZ_HDR_UI_NITS", "1");
    show([&] { opt_slider("KEZ_HDR_UI_NITS", UI_MENU_OFF, 0, 2, UI_MENU_OFF, 0.1f, "%.1f", nullptr, nullptr); });
    tap(MK_RIGHT);
    EXPECT_EQ(val("KEZ_HDR_UI_NITS"), "1.1");
}

TEST_F(Rows, TwoChangesThreeHundredMsApartGiveOneSaveFourHundredMsAfterTheSecond) {
    cfg_set("KEZ_FXAA", "0");
    show([&] { opt_toggle("KEZ_FXAA", UI_MENU_OFF, UI_MENU_OFF, false); });
    EXPECT_EQ(opt_save_tick(0), 0);
    tap(MK_ENTER);
    g_now += 300'000'000;
    EXPECT_EQ(opt_save_tick(0), 1);
    tap(MK_ENTER);
    g_now += 399'000'000;
    EXPECT_EQ(opt_save_tick(0), 1);
    EXPECT_EQ(g_saves, 0);
    g_now += 1'000'000;
    EXPECT_EQ(opt_save_tick(0), 0);
    EXPECT_EQ(g_saves, 1);
    EXPECT_EQ(opt_save_tick(0), 0);
    EXPECT_EQ(g_saves, 1);
}

TEST_F(Rows, AFailedSaveIsLoggedOnce) {
    g_save_ok = 0;
    testing::internal::CaptureStderr();
    for (int i = 0; i < 2; i++) {
        opt_save_soon();
        opt_save_tick(1);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_saves, 2);
    const std::string line = "menu: could not write kez.ini; the changed settings hold for this session";
    const size_t at = err.find(line);
    ASSERT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find(line, at + 1), std::string::npos);
}

TEST_F(Rows, ControllerBindRowHasOneCellAndClearingItYieldsTwelve) {
    int r = -1;
    int calls = 0;
    show([&] {
        const char* cells[3] = {"Q", "W", "A"};
        const bool en[3] = {true, true, true};
        const int got = opt_bind_row("BIND_P1_A", "KEZ_BIND_A", "A", UI_MENU_OFF, cells, en, true, nullptr);
        if (got >= 0) r = got, calls++;
    });
    tap(MK_DELETE);
    EXPECT_EQ(r, 12);
    tap(MK_RIGHT);  // no second cell to move to
    tap(MK_ENTER);
    EXPECT_EQ(r, 2);
    EXPECT_EQ(calls, 2);
}

TEST_F(Rows, DescriptionPaneShowsHoveredElseFocusedElseLastElseFirst) {
    show([&] {
        opt_toggle("KEZ_FXAA", UI_MENU_OFF, UI_MENU_ON, false);
        opt_toggle("KEZ_SMAA", UI_MENU_OFF, UI_MENU_OFF, false);
    });
    const std::string on = menu_text(UI_MENU_ON), off = menu_text(UI_MENU_OFF);
    EXPECT_EQ(std::string(opt_shown_desc()).rfind(on, 0), 0u);  // focused: the first row
    tap(MK_DOWN);
    EXPECT_EQ(std::string(opt_shown_desc()).rfind(off, 0), 0u);  // focused: the second
    menu_event_mouse_pos(300, 25);  // a move from nowhere counts as none
    h.frame(layout);
    menu_event_mouse_pos(300, 20);  // hovering the first
    h.frames(2, layout);
    EXPECT_EQ(std::string(opt_shown_desc()).rfind(on, 0), 0u);
    // mouse away and no focus: the last shown stays
    menu_event_mouse_pos(1390, 890);
    GImGui->NavDisableHighlight = true;  // the focus cursor hidden, as after a click elsewhere
    h.frames(2, layout);
    EXPECT_EQ(std::string(opt_shown_desc()).rfind(on, 0), 0u);
    // a fresh module with nothing hovered or focused shows the first row
    OptSeams s{};
    s.now = [] { return g_now; };
    opt_seams(&s);
    h.frames(2, layout);
    EXPECT_EQ(std::string(opt_shown_desc()).rfind(on, 0), 0u);
}

// Each page's pane starts at its own first row: a tab shown after another never shows the other's
// description while nothing of its own is hovered or focused.
TEST_F(Rows, DescriptionPaneOfAnotherPageStartsAtItsOwnFirstRow) {
    bool screen = true;
    rows = [&] {
        opt_toggle("KEZ_FXAA", UI_MENU_OFF, screen ? UI_MENU_WINDOW_SIZE_DESC : UI_MENU_GPU_DESC, false);
        opt_toggle("KEZ_SMAA", UI_MENU_OFF, UI_MENU_OUTPUT_RES_DESC, false);
    };
    const std::function<void()> pages = [&] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(1400, 900));
        ImGui::Begin("menu", nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoMove);
        opt_begin(screen ? "##screen" : "##graphics", 1.0f);
        rows();
        opt_end();
        ImGui::End();
    };
    auto shown_starts = [](UiTextId id) { return std::string(opt_shown_desc()).rfind(menu_text(id), 0) == 0; };
    menu_event_mouse_pos(1390, 890);  // nothing hovered, nothing focused
    h.frames(2, pages);
    GImGui->NavDisableHighlight = true;
    h.frames(2, pages);
    EXPECT_TRUE(shown_starts(UI_MENU_WINDOW_SIZE_DESC)) << opt_shown_desc();
    screen = false;
    h.frames(2, pages);
    EXPECT_TRUE(shown_starts(UI_MENU_GPU_DESC)) << opt_shown_desc();
    screen = true;
    h.frames(2, pages);
    EXPECT_TRUE(shown_starts(UI_MENU_WINDOW_SIZE_DESC)) << opt_shown_desc();
}

}  // namespace
}  // namespace menuopt_rows_test

// The binding pages in the headless harness with a fake clock and a scripted capture: what a
// capture, a clear and a reset write to the binding settings, the capture's popup and its end.
#include <imgui.h>
#include <imgui_internal.h>

#include "services/input.h"
#include "services/input_bind.h"
#include "menu_harness.h"
#include "platform/platform.h"
#include "ui/binds.h"
#include "ui/options.h"

namespace {

// Nanoseconds, read by both the option rows and the binding pages. SetUp doesn't rewind it, so
// tests may rely only on the time they add themselves.
uint64_t g_now = 1'000'000'000;
// The capture's next answer (0 nothing, 1 key, 2 pad button) and id; each is given once.
int g_got = 0, g_id = 0;
std::vector<int> g_calls;  // reset flags of the calls
// Player index passed to the latest capture call; -1 means no call since SetUp.
int g_player = -1;

struct Binds : ::testing::Test {
    MenuHarness h;
    bool use_pad = false;
    int player = 0;
    // Runs anew for each frame and reads the members through this, so a test that changes use_pad
    // or player sees it from the next frame on.
    std::function<void()> layout = [this] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(1400, 900));
        ImGui::Begin("menu", nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoMove);
        opt_begin("controls", 1.0f);
        binds_rows_player(1.0f, use_pad, player);
        opt_end();
        binds_after_page();
        ImGui::End();
    };
    void SetUp() override {
        OptSeams o{};
        o.now = [] { return g_now; };
        o.save = [] { return 1; };
        opt_seams(&o);
        BindsSeams b{};
        b.now = [] { return g_now; };
        b.capture = [](int p, int reset, int* id) {
            g_calls.push_back(reset);
            g_player = p;
            // A snapshot call returns before the scripted answer is touched, so an answer set
            // early is still there for the first real poll.
            if (reset) return 0;
            const int got = g_got;
            *id = g_id;
            g_got = 0;
            return got;
        };
        b.pad_layout = [] { return 0; };
        binds_seams(&b);
        g_got = g_id = 0;
        g_calls.clear();
        g_player = -1;
        reset_all();
        menu_set_open(1);
        // Pad presses reach these tests through the capture seam alone, so ImGui's own gamepad
        // navigation stays off.
        ImGui::GetIO().BackendFlags &= ~ImGuiBackendFlags_HasGamepad;
    }
    void TearDown() override {
        menu_set_open(0);
        // One frame with the menu closed, run while the fake clock and capture are still
        // installed; the seams go last.
        h.frame(layout);
        reset_all();
        binds_seams(nullptr);
        opt_seams(nullptr);
    }
    // Clears 4 x 25 = 100 settings, then has the input map read them again, so that no binding
    // from one test reaches the next.
    static void reset_all() {
        for (int p = 0; p < 4; p++)
            for (int a = 0; a < 25; a++) {
                const std::string k = key(p, a);
                const char* one[1] = {k.c_str()};
                cfg_reset(one, 1);
            }
        input_map_configure();
    }
    // The first player's settings carry no number, the others count from 2: for the action named
    // A, index 0 gives KEZ_BIND_A and index 2 gives KEZ_P3_BIND_A.
    static std::string key(int p, int a) {
        return p == 0 ? "KEZ_BIND_" + std::string(input_action_name(a))
                      : "KEZ_P" + std::to_string(p + 1) + "_BIND_" + input_action_name(a);
    }
    // A marker instead of null keeps an unset setting apart from one that holds an empty text.
    static std::string val(const std::string& k) {
        const char* v = cfg_get(k.c_str());
        return v ? v : "<unset>";
    }
    void show(const char* focus = nullptr) {
        if (focus)
            opt_focus_key(focus);
        else
            opt_focus_first();
        h.frames(3, layout);
    }
    // Press and release are both sent before any frame runs, so the frames after them have to
    // handle the two.
    void tap(int key, int frames = 2) {
        menu_event_key(key, 1);
        menu_event_key(key, 0);
        h.frames(frames, layout);
    }
    // Starts a capture of the focused cell and lets its first (snapshot) call run.
    void start_capture() {
        // Emptied first, so that front() below is the first call of this capture and not of an
        // earlier one. A failed ASSERT here leaves only this helper; the test goes on.
        g_calls.clear();
        tap(MK_ENTER);
        ASSERT_TRUE(binds_modal());
        ASSERT_FALSE(g_calls.empty());
        EXPECT_EQ(g_calls.front(), 1);  // the key that started it is only snapshotted
    }
    void answer(int got, int id) {
        g_got = got;
        g_id = id;
        h.frame(layout);
    }
    // The popup stays for 350 ms after a capture has ended; 351 ms is the first whole millisecond
    // past that. Call it before the next start_capture.
    void finish() {
        g_now += 351'000'000;
        h.frames(2, layout);
        EXPECT_FALSE(binds_modal());
    }
    // Reads the live map, not the settings: after a setting has changed, input_map_configure shows
    // what the stored text gives.
    static std::vector<int> keys_of(int p, int a) {
        uint8_t k[8];
        const int n = input_map_keys_of(input_map_for_player(p), a, k, 8);
        return std::vector<int>(k, k + n);
    }
};

constexpr int A = 0, B_ = 1;

TEST_F(Binds, BindingBsFirstKeyToAMovesItWithANoteAndBothSettings) {
    // The keys come from the map, so the test doesn't depend on which defaults are in force. Both
    // lists are taken now because the capture changes them.
    const std::vector<int> b_keys = keys_of(0, B_);
    ASSERT_FALSE(b_keys.empty());
    const int k = b_keys[0];
    const std::vector<int> a_keys = keys_of(0, A);
    ASSERT_FALSE(a_keys.empty());
    show();
    start_capture();
    testing::internal::CaptureStderr();
    answer(1, k);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(val(key(0, A)), "<unset>");
    EXPECT_NE(val(key(0, B_)), "<unset>");  // B lost its key: no longer its defaults
    EXPECT_NE(err.find("menu: BIND_A = " + val(key(0, A))), std::string::npos) << err;
    int on = -1;
    char label[64];
    binds_key_label(k, label, sizeof label);
    char want[160];
    snprintf(want, sizeof want, menu_text(UI_BINDS_TAKEN), label, menu_text(UI_BIND_B));
    EXPECT_EQ(std::string(binds_note(&on)), want);
    EXPECT_EQ(on, A);
    // 4.9 s after the capture the note is still on A's row; the 0.2 s added next makes 5.1 s, past
    // its time, and the row index becomes -1.
    g_now += 4'900'000'000;
    binds_note(&on);
    EXPECT_EQ(on, A);
    g_now += 200'000'000;
    binds_note(&on);
    EXPECT_EQ(on, -1);  // 5 s later

    input_map_configure();  // the input code reads the settings back
    EXPECT_EQ(keys_of(0, A).front(), k);
    for (int x : keys_of(0, B_)) EXPECT_NE(x, k);

    // each setting is reset once its action is back at its defaults
    finish();
    opt_focus_key("BIND_P1_A#0");
    h.frames(2, layout);
    start_capture();
    testing::internal::CaptureStderr();
    // A's old first key replaces the taken one in the first cell, so A equals its defaults and its
    // setting is removed. B still lacks its key and keeps its setting until the last capture gives
    // it back.
    answer(1, a_keys[0]);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("menu: BIND_A = (default)"), std::string::npos);
    EXPECT_EQ(val(key(0, A)), "<unset>");
    EXPECT_NE(val(key(0, B_)), "<unset>");
    finish();
    opt_focus_key("BIND_P1_B#0");
    h.frames(2, layout);
    g_calls.clear();
    start_capture();
    answer(1, k);
    EXPECT_EQ(val(key(0, B_)), "<unset>");
}

TEST_F(Binds, PadCellIgnoresKeysAndBindsAButton) {
    use_pad = true;
    show();
    start_capture();
    answer(1, 5);  // a key: still waiting
    EXPECT_TRUE(binds_modal());
    EXPECT_EQ(val(key(0, A)), "<unset>");
    answer(2, 4);  // north
    EXPECT_NE(val(key(0, A)), "<unset>");
    finish();
    uint8_t pads[4];
    ASSERT_EQ(input_map_pads_of(input_map_for_player(0), A, 0, pads, 4), 1);
    input_map_configure();
    // Counted again after the settings are read back, so pads[0] below shows what the stored text
    // yields.
    ASSERT_GE(input_map_pads_of(input_map_for_player(0), A, 0, pads, 4), 1);
    EXPECT_EQ(pads[0], 4);
}

TEST_F(Binds, EscapeAndAPadButtonOnAKeyCellEndWithoutAChange) {
    show();
    start_capture();
    tap(MK_ESCAPE);
    finish();
    start_capture();
    answer(2, 1);
    finish();
    for (int a = 0; a < 25; a++) EXPECT_EQ(val(key(0, a)), "<unset>") << a;
}

TEST_F(Binds, SilenceEndsAfterFiveSecondsCountingDownAndFocusReturnsToTheCell) {
    show();
    start_capture();
    std::vector<int> hints;
    // The hint is read before the clock moves: at 0, 1, 2, 3 and 4 s it gives 5, 4, 3, 2 and 1.
    // The last step is 1 ms short, which leaves 4.999 s.
    for (int i = 0; i < 5; i++) {
        hints.push_back(binds_capture_hint());
        g_now += i < 4 ? 1'000'000'000 : 999'000'000;
        h.frame(layout);
    }
    EXPECT_EQ(hints, (std::vector<int>{5, 4, 3, 2, 1}));
    EXPECT_EQ(binds_capture_hint(), 1);  // 4.999 s: the last second stays at 1
    g_now += 1'000'000;
    h.frame(layout);
    EXPECT_EQ(binds_capture_hint(), 1);  // 5 s: still waiting
    g_now += 1'000'000;
    h.frame(layout);  // past 5 s: ended
    // hide the cursor and forget the last focus, as a mouse move would
    ImGuiContext& g = *GImGui;
    g.NavDisableHighlight = true;
    // With these ids zeroed, the focus check below can't pass because ImGui restored the cell from
    // its own memory.
    for (ImGuiWindow* w : g.Windows) w->NavLastIds[0] = 0;
    g_now += 350'000'000;
    h.frame(layout);
    EXPECT_TRUE(binds_modal());  // 350 ms after the end: not yet
    g_now += 1'000'000;
    h.frames(2, layout);
    EXPECT_FALSE(binds_modal());
    ImGuiWindow* rows = nullptr;
    for (ImGuiWindow* w : g.Windows)
        if (strstr(w->Name, "##rows")) rows = w;
    ASSERT_NE(rows, nullptr);
    // Rebuilds the cell's id as ImGui nests it: the window's id seeds the row's, which seeds the
    // cell's. Renaming either label or adding an id level changes the result.
    EXPECT_EQ(g.NavId, ImHashStr("##cell", 0, ImHashStr("BIND_P1_A#0", 0, rows->ID)));
    EXPECT_FALSE(g.NavDisableHighlight);
    for (int a = 0; a < 25; a++) EXPECT_EQ(val(key(0, a)), "<unset>") << a;
}

TEST_F(Binds, ClearingACellRemovesItsKey) {
    show("BIND_P1_A#0");
    tap(MK_DELETE);
    // Unset would mean the defaults, key included, so a cleared cell has to leave a stored value.
    EXPECT_NE(val(key(0, A)), "<unset>");
    input_map_configure();
    EXPECT_LT(keys_of(0, A).size(), 2u);
}

TEST_F(Binds, ResettingPlayerThreeResetsAllItsSettingsAndCountsThoseWithValues) {
    player = 2;
    cfg_set(key(2, A).c_str(), "key:q");
    // "none" is a value too, so it counts: three of the 25 settings are set, and the log line must
    // say 3.
    cfg_set(key(2, 16).c_str(), "none");
    cfg_set(key(2, 24).c_str(), "pad:south");
    cfg_set(key(1, A).c_str(), "key:w");  // another player's stays
    show("##binds_reset_p3_kb");
    testing::internal::CaptureStderr();
    tap(MK_ENTER);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("menu: reset 3 button bindings (P3)"), std::string::npos) << err;
    for (int a = 0; a < 25; a++) EXPECT_EQ(val(key(2, a)), "<unset>") << a;
    EXPECT_EQ(val(key(1, A)), "key:w");
    // 1 means a save is waiting; the clock hasn't moved since the reset, so it isn't due yet.
    EXPECT_EQ(opt_save_tick(0), 1);
}

// A binding set in the environment is named on its row by its setting's own name.
TEST_F(Binds, ARowSetByItsEnvironmentVariableNamesIt) {
    struct Case {
        int player;
        const char* set;    // the environment variable set
        const char* focus;  // the row's cell
        bool shown;
    } cases[] = {
        {0, "KEZ_BIND_A", "BIND_P1_A#0", true},
        {1, "KEZ_P2_BIND_A", "BIND_P2_A#0", true},
        {0, "KEZ_BIND_P1_A", "BIND_P1_A#0", false},  // no such setting
    };
    const std::string by_env = menu_text(UI_MENU_SET_BY_ENV);
    for (const Case& c : cases) {
        ASSERT_TRUE(plat_setenv(c.set, "key:q"));
        player = c.player;
        show(c.focus);
        const std::string desc = opt_shown_desc();
        EXPECT_EQ(desc.find(by_env + " " + c.set) != std::string::npos, c.shown) << c.set << ": " << desc;
        // Without the variable's name, this also fails if the third case's row names some other
        // variable.
        EXPECT_EQ(desc.find(by_env) != std::string::npos, c.shown) << c.set << ": " << desc;
        // The first and third cases look at the same row, so a variable left set would mark it in
        // the third.
        plat_setenv(c.set, nullptr);
    }
}

TEST_F(Binds, PlayerIndexOutOfRangeShowsPlayerOne) {
    player = 7;
    show("BIND_P1_X#1");
    start_capture();
    // The capture too must get the corrected index, not the 7 the page was given.
    EXPECT_EQ(g_player, 0);
    answer(1, keys_of(0, B_)[0]);
    EXPECT_NE(val(key(0, 2)), "<unset>");
}

TEST_F(Binds, KeyLabels) {
    struct Case {
        int key;
        std::string want;
    };
    char d0[32], dot[32];
    // Built from the menu's own format text, so the expected labels follow the language in use.
    snprintf(d0, sizeof d0, menu_text(UI_KEY_NUM_FMT), "0");
    snprintf(dot, sizeof dot, menu_text(UI_KEY_NUM_FMT), ".");
    const Case cases[] = {{0, ""}, {37, menu_text(UI_KEY_SPACE)}, {61, menu_text(UI_KEY_PAGEDOWN)}, {70, d0},
                          {84, dot}, {1, "A"}};
    for (const Case& c : cases) {
        char out[64];
        binds_key_label(c.key, out, sizeof out);
        EXPECT_EQ(out, c.want) << c.key;
    }
}

}  // namespace

// The overlays in the menu's GUI frame, headless, on a fake clock: the frame-rate line, the release
// notice and its fade, the browser-player notice, the panel's unknown figures and where the line
// and the panel sit in the draw data. Linked with wrappers (-Wl,--wrap): the GUI's Vulkan drawing
// does nothing, the layout is the test's own, the telemetry, the release check and the stream's
// notices are the test's, and every text drawn is recorded as it goes to the GUI.
#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <string>
#include <vector>

#include "base/cfg.h"
#include "menu_render_stub.h"
#include "present/perfmon.h"
#include "ui/menu.h"
#include "ui/menu_overlay.h"
#include "ui/ui_text.h"
#include "ui/update_check.h"

namespace {
std::function<void()> g_layout;
std::vector<std::string> g_texts;     // widget texts of the frame
std::vector<std::string> g_dl_texts;  // texts put straight on a draw list
std::vector<ImDrawList*> g_dl_of_text;
PerfStats g_stats;
std::vector<int> g_modes;
std::vector<std::pair<int, int>> g_joins;  // pending browser-player events
UpdateInfo g_update;
int g_saves;
uint64_t g_clock = 1'000'000'000;
}  // namespace

extern "C" {
void __wrap__Z11layout_menufff(float, float, float) {
    if (g_layout) g_layout();
}
void __real__ZN5ImGui15TextUnformattedEPKcS1_(const char*, const char*);
void __wrap__ZN5ImGui15TextUnformattedEPKcS1_(const char* a, const char* b) {
    g_texts.emplace_back(a, b ? b : a + strlen(a));
    __real__ZN5ImGui15TextUnformattedEPKcS1_(a, b);
}
void __real__ZN10ImDrawList7AddTextERK6ImVec2jPKcS4_(ImDrawList*, const ImVec2&, ImU32, const char*, const char*);
void __wrap__ZN10ImDrawList7AddTextERK6ImVec2jPKcS4_(ImDrawList* dl, const ImVec2& p, ImU32 c, const char* a,
                                                      const char* b) {
    g_dl_texts.emplace_back(a, b ? b : a + strlen(a));
    g_dl_of_text.push_back(dl);
    __real__ZN10ImDrawList7AddTextERK6ImVec2jPKcS4_(dl, p, c, a, b);
}
void __wrap__Z16perfmon_snapshotP9PerfStats(PerfStats* out) { *out = g_stats; }
void __wrap__Z12perfmon_modei(int mode) { g_modes.push_back(mode); }
int __wrap__Z21stream_host_pop_toastPiS_(int* player, int* connected) {
    if (g_joins.empty()) return 0;
    *player = g_joins.front().first;
    *connected = g_joins.front().second;
    g_joins.erase(g_joins.begin());
    return 1;
}
void __wrap__Z18update_check_startv() {}
int __wrap__Z19update_check_statusP10UpdateInfo(UpdateInfo* out) {
    if (out) *out = g_update;
    return g_update.available;
}
}

namespace {

constexpr uint64_t MS = 1'000'000;

struct Overlay : ::testing::Test {
    VkOverlayTarget t{};
    void SetUp() override {
        MenuSeams s{};
        s.now = [] { return g_clock; };
        s.dpi = [] { return 96u; };
        s.pad = [](uint64_t* b, int32_t* lx, int32_t* ly) {
            *b = 0;
            *lx = *ly = 0;
            return 0;
        };
        menu_seams(&s);
        MenuOvSeams o{};
        o.settings_save = [] { return ++g_saves, 1; };
        menu_ov_seams(&o);
        menu_ov_reset();
        menu_set_open(0);
        g_layout = {};
        g_saves = 0;
        g_modes.clear();
        g_joins.clear();
        g_update = UpdateInfo{};
        for (float& f : g_stats.frame_ms) f = 16;
        cfg_set("KEZ_PERF_OVERLAY", "off");
        cfg_set("KEZ_UPDATE_NOTIFIED_TAG", nullptr);
        t.format = VK_FORMAT_B8G8R8A8_UNORM;
        t.width = 1280;
        t.height = 720;
        t.image_w = 1280;
        t.image_h = 720;
    }
    void TearDown() override {
        menu_set_open(0);
        menu_seams(nullptr);
        menu_ov_seams(nullptr);
        cfg_set("KEZ_PERF_OVERLAY", nullptr);
        cfg_set("KEZ_UPDATE_NOTIFIED_TAG", nullptr);
    }
    // One presented picture at time at_ns; whether the frame drew anything.
    int frame(uint64_t at_ns) {
        g_clock = at_ns;
        g_texts.clear();
        g_dl_texts.clear();
        g_dl_of_text.clear();
        return menu_overlay_frame(0, &t, nullptr);
    }
    float scale() const { return menu_scale(t.height); }
};

uint64_t at(double s) { return 1'000'000'000 + (uint64_t)(s * 1e9 + 0.5); }

TEST_F(Overlay, FrameRateLineOverHalfSecondWindows) {
    cfg_set("KEZ_PERF_OVERLAY", "fps");
    // 100 ms frames: the window closes at 0.5 s with 5 frames
    for (int i = 0; i < 5; i++) {
        frame(at(0.1 * i));
        EXPECT_TRUE(g_dl_texts.empty()) << i;
    }
    frame(at(0.5));
    EXPECT_EQ(g_dl_texts, std::vector<std::string>{"10 fps"});
    // a 3 s gap (a minimised window) is no reading: the old text stays, a new window starts
    frame(at(3.5));
    EXPECT_EQ(g_dl_texts, std::vector<std::string>{"10 fps"});
    for (int i = 1; i <= 24; i++) frame(at(3.5 + 0.02 * i));
    EXPECT_EQ(g_dl_texts, std::vector<std::string>{"10 fps"}) << "0.48 s: the window is still open";
    frame(at(4.0));
    EXPECT_EQ(g_dl_texts, std::vector<std::string>{"50 fps"});
    frame(at(4.5));
    EXPECT_EQ(g_dl_texts, std::vector<std::string>{"2 fps"});
    // switching the mode clears the line: back on "fps", nothing until a new window closes
    cfg_set("KEZ_PERF_OVERLAY", "full");
    frame(at(4.6));
    cfg_set("KEZ_PERF_OVERLAY", "fps");
    frame(at(4.7));
    EXPECT_TRUE(g_dl_texts.empty());
    frame(at(4.8));
    EXPECT_TRUE(g_dl_texts.empty());
    frame(at(5.2));
    EXPECT_EQ(g_dl_texts, std::vector<std::string>{"4 fps"});
    EXPECT_EQ(g_modes, (std::vector<int>{1, 2, 1}));
}

std::string notice_for(const char* tag) { return std::string("New update available: ") + tag + " — Press F1 for details"; }

bool shows(const std::string& text) {
    for (const std::string& s : g_texts)
        if (s == text) return true;
    return false;
}

TEST_F(Overlay, ReleaseNoticeOncePerTagSavedAtOnce) {
    EXPECT_EQ(frame(at(0)), 0) << "no release: the closed frame does nothing";
    g_update.available = 1;
    snprintf(g_update.tag, sizeof g_update.tag, "v1.1");
    frame(at(1));
    EXPECT_TRUE(shows(notice_for("v1.1")));
    EXPECT_EQ(g_saves, 1);
    EXPECT_STREQ(cfg_get("KEZ_UPDATE_NOTIFIED_TAG"), "v1.1");
    frame(at(3));
    EXPECT_TRUE(shows(notice_for("v1.1")));
    EXPECT_EQ(frame(at(6.8)), 0) << "5.8 s after it began the notice has ended";
    EXPECT_EQ(frame(at(7)), 0);
    EXPECT_EQ(g_saves, 1);
    // the next run: the remembered tag shows nothing; a newer release shows once
    menu_ov_reset();
    frame(at(8));
    EXPECT_FALSE(shows(notice_for("v1.1")));
    EXPECT_EQ(g_saves, 1);
    menu_ov_reset();
    snprintf(g_update.tag, sizeof g_update.tag, "v1.2");
    frame(at(9));
    EXPECT_TRUE(shows(notice_for("v1.2")));
    EXPECT_EQ(g_saves, 2);
    EXPECT_STREQ(cfg_get("KEZ_UPDATE_NOTIFIED_TAG"), "v1.2");
}

TEST_F(Overlay, ReleaseNoticeSlidesInAndFades) {
    g_update.available = 1;
    snprintf(g_update.tag, sizeof g_update.tag, "v1.1");
    const float s = scale();
    // seconds after the notice began, its fade k, whether it is drawn
    const struct {
        double e;
        float k;
        bool drawn;
    } rows[] = {{0, 0, true}, {0.0875, 0.4375f, true}, {0.175, 0.75f, true}, {0.35, 1, true}, {2, 1, true},
                {5.35, 1, true}, {5.575, 0.75f, true}, {5.8, 0, false}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.e);
        frame(at(10 + r.e));
        ImGuiWindow* w = ImGui::FindWindowByName("##update_toast");
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->Active, r.drawn);
        // a new window is placed by its pivot once it has a size, from its second frame
        if (!r.drawn || r.e == 0) continue;
        EXPECT_NEAR(w->Pos.y, truncf(s * (70 * r.k - 56)), 0.01f);  // the GUI snaps positions to whole pixels
        EXPECT_NEAR(w->Pos.x + w->Size.x / 2, (float)t.width / 2, 1.0f);
    }
}

TEST_F(Overlay, TwoJoinsInOneFrameShowTheLater) {
    g_joins = {{2, 1}, {3, 1}};
    frame(at(0));
    EXPECT_TRUE(shows("Player 3 connected"));
    EXPECT_FALSE(shows("Player 2 connected"));
    g_joins = {{3, 0}};
    frame(at(1));
    EXPECT_TRUE(shows("Player 3 disconnected"));
    frame(at(4.5));
    EXPECT_TRUE(shows("Player 3 disconnected"));
    EXPECT_EQ(frame(at(4.6)), 0) << "3.6 s after the newest event the notice has ended";
}

TEST_F(Overlay, UnknownFiguresShowADash) {
    const struct {
        int fmt;
        float v;
        const char* text;
    } rows[] = {{UI_MENU_OV_FMT_PCT, -1, "-"},           {UI_MENU_OV_FMT_PCT, 42.4f, "42%"},
                {UI_MENU_OV_FMT_GB_OF, 0, "/ 0.0 GB"},   {UI_MENU_OV_FMT_TEMP, -0.5f, "-"},
                {UI_MENU_OV_LOW01, 59.5f, "0.1% low 60"}, {UI_MENU_OV_FMT_MS, 1.234f, "1.23 ms"}};
    for (const auto& r : rows) {
        char out[64];
        perf_cell_text(r.fmt, r.v, out, sizeof out);
        EXPECT_STREQ(out, r.text);
    }
    // the whole panel with every machine figure unknown and a few frame figures known
    PerfStats st{};
    for (float* f : {&st.cpu_total_pct, &st.cpu_game_pct, &st.cpu_temp_c, &st.ram_used_mb, &st.ram_total_mb,
                     &st.ram_game_mb, &st.gpu_pct, &st.gpu_temp_c, &st.gpu_power_w, &st.gpu_clock_mhz,
                     &st.vram_used_mb, &st.vram_total_mb, &st.replay_ms, &st.gpu_ms, &st.pipe_wait_ms, &st.xlate_ms,
                     &st.tex_uploads, &st.low1_fps, &st.low01_fps})
        *f = -1;
    st.fps = 59.6f;
    st.frame_ms_avg = 16.78f;
    st.frame_ms_max = 33.3f;
    snprintf(st.gpu_name, sizeof st.gpu_name, "Test GPU");
    g_stats = st;
    cfg_set("KEZ_PERF_OVERLAY", "full");
    frame(at(0));
    int dashes = 0;
    for (const std::string& s : g_texts) dashes += s == "-";
    EXPECT_GE(dashes, 19) << "every unknown cell";
    for (const char* known : {"60", "16.8 ms", "max 33.3 ms", "Test GPU", "1280x720", "KEZ Vantor 1.0.0, game 1.1.1"})
        EXPECT_TRUE(shows(known)) << known;
    for (const std::string& s : g_texts) EXPECT_EQ(s.find("-1"), std::string::npos) << s;
}

// Index in the draw data of the first list whose owner is named name; -1 when none.
int list_of(const ImDrawData* d, const char* name) {
    for (int i = 0; i < d->CmdListsCount; i++)
        if (d->CmdLists[i]->_OwnerName && strcmp(d->CmdLists[i]->_OwnerName, name) == 0) return i;
    return -1;
}

int list_index(const ImDrawData* d, const ImDrawList* l) {
    for (int i = 0; i < d->CmdListsCount; i++)
        if (d->CmdLists[i] == l) return i;
    return -1;
}

TEST_F(Overlay, LineAndPanelBehindTheOpenMenuInFrontOfEverythingElse) {
    g_layout = [] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(1280, 720));
        ImGui::Begin("menu", nullptr, ImGuiWindowFlags_NoTitleBar);
        ImGui::TextUnformatted("rows");
        ImGui::End();
    };
    cfg_set("KEZ_PERF_OVERLAY", "fps");
    frame(at(0));
    frame(at(0.6));  // the line has its text
    menu_set_open(1);
    frame(at(0.7));
    const ImDrawData* d = ImGui::GetDrawData();
    ASSERT_EQ(g_dl_of_text.size(), 1u);
    EXPECT_LT(list_index(d, g_dl_of_text[0]), list_of(d, "menu")) << "the line is behind the menu";
    EXPECT_GE(list_of(d, "menu"), 0);
    menu_set_open(0);
    frame(at(0.8));
    d = ImGui::GetDrawData();
    ASSERT_EQ(g_dl_of_text.size(), 1u);
    EXPECT_EQ(list_index(d, g_dl_of_text[0]), d->CmdListsCount - 1) << "the foreground list comes last";

    cfg_set("KEZ_PERF_OVERLAY", "full");
    menu_set_open(1);
    for (int i = 0; i < 3; i++) frame(at(1 + 0.01 * i));  // the panel sizes itself
    d = ImGui::GetDrawData();
    ASSERT_GE(list_of(d, "##perf"), 0);
    EXPECT_LT(list_of(d, "##perf"), list_of(d, "menu"));
    // closed: brought in front of every window, the menu's included
    menu_set_open(0);
    frame(at(1.1));
    ImGuiContext& g = *ImGui::GetCurrentContext();
    int perf = -1, menu = -1;
    for (int i = 0; i < g.Windows.Size; i++) {
        if (strcmp(g.Windows[i]->Name, "##perf") == 0) perf = i;
        if (strcmp(g.Windows[i]->Name, "menu") == 0) menu = i;
    }
    EXPECT_GT(perf, menu);
    EXPECT_GE(menu, 0);
    // and over the menu again once it opens
    menu_set_open(1);
    frame(at(1.2));
    d = ImGui::GetDrawData();
    EXPECT_LT(list_of(d, "##perf"), list_of(d, "menu"));
}

}  // namespace

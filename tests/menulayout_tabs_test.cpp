// The settings menu's layout in the headless harness: tab keys and the close (also during a
// binding capture), window sizes, the graphics, colour and frame-generation rules, the choice rows
// against the settings table, the cheat, reset and restart confirmations, the save profiles, the
// log folder and the system information, and the unattended test with its settings; typing into a
// text field, no setting written by showing a tab, and every text whole or ellipsized in a small
// window in both languages. The window, HDR and DLSS answers come through the layout's seams; the
// GUI's Vulkan drawing is replaced at link time (-Wl,--wrap).
#include <imgui.h>
#include <imgui_internal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "services/cheats.h"
#include "ui/binds.h"
#include "services/fs_profile.h"
#include "menu_harness.h"
#include "menu_render_stub.h"
#include "save_util.h"
#include "ui/menu_layout.h"
#include "ui/menu_overlay.h"
#include "ui/options.h"
#include "ui/ui_text.h"


namespace {

uint64_t g_now = 1'000'000'000;
int g_hdr, g_dlss, g_mon_w, g_mon_h, g_restarts, g_closes, g_saves;
std::string g_log_file;
std::string g_clip;
using Item = MenuItemBox;
std::vector<Item> g_items;

LayoutSeams seams() {
    LayoutSeams s{};
    s.now = [] { return g_now; };
    s.monitor_size = [](int* w, int* h) {
        *w = g_mon_w;
        *h = g_mon_h;
        return g_mon_w ? 1 : 0;
    };
    s.refresh_hz = [] { return 144; };
    s.hdr = [] { return g_hdr; };
    s.dlaa_supported = [] { return g_dlss; };
    s.res_sizes = [](int* out, int* scene) {
        out[0] = 2560, out[1] = 1440, scene[0] = 1920, scene[1] = 1080;
    };
    s.request_close = [] { g_closes++; };
    s.request_restart = [] { g_restarts++; };
    s.clipboard = [](const char* t) {
        g_clip = t;
        return 1;
    };
    s.log_file = [] { return g_log_file.c_str(); };
    s.item = [](const char* label, float x0, float y0, float x1, float y1) {
        g_items.push_back({label, ImVec2(x0, y0), ImVec2(x1, y1)});
    };
    return s;
}

// Player 1's pad as the input code reads it, with player 1's keyboard bindings in it (K A, J B,
// Q L, E R, WASD the left stick): the letter held now.
char g_held;
int pad_of_held_letter(uint64_t* b, int32_t* lx, int32_t* ly) {
    *b = 0;
    *lx = *ly = 0;
    switch (g_held) {
        case 'k': *b = 1u << 0; break;
        case 'j': *b = 1u << 1; break;
        case 'q': *b = 1u << 6; break;
        case 'e': *b = 1u << 7; break;
        case 'w': *ly = 32767; break;
        case 's': *ly = -32767; break;
        case 'a': *lx = -32767; break;
        case 'd': *lx = 32767; break;
        default: break;
    }
    return 0;
}

// A glyph drawn cut across: part of it lies past its clip rectangle's left or right edge, or the
// text was clipped on the CPU inside it (its texture rectangle is a part of the glyph's). Glyphs
// wholly outside, and cuts at the top and bottom of a scrolled region, are not cuts of a text.
struct TextCut {
    std::string line;  // the glyphs drawn on its line, left to right
    unsigned codepoint;
    float x0, x1, clip_x0, clip_x1;
};
std::vector<TextCut> text_cuts(const ImDrawData* d, const ImFont* font) {
    struct Glyph {
        unsigned cp;
        float x0, x1, y0, y1;
        bool cut;
    };
    std::vector<TextCut> out;
    const ImVec2 white = ImGui::GetIO().Fonts->TexUvWhitePixel;
    for (int l = 0; l < d->CmdListsCount; l++) {
        const ImDrawList* dl = d->CmdLists[l];
        for (const ImDrawCmd& c : dl->CmdBuffer) {
            if (c.UserCallback || !c.ElemCount) continue;
            unsigned lo = ~0u, hi = 0;
            for (unsigned i = 0; i < c.ElemCount; i++) {
                const unsigned v = c.VtxOffset + dl->IdxBuffer[(int)(c.IdxOffset + i)];
                lo = v < lo ? v : lo;
                hi = v > hi ? v : hi;
            }
            // a glyph is a quad of four vertices written in a row: top left, top right, bottom
            // right, bottom left, its texture rectangle inside one glyph's
            const ImVec4& r = c.ClipRect;
            std::vector<Glyph> glyphs;
            for (unsigned v = lo; v + 3 <= hi; v++) {
                const ImDrawVert* q = &dl->VtxBuffer[(int)v];
                if (q[0].uv.x == white.x && q[0].uv.y == white.y) continue;
                if (q[1].pos.y != q[0].pos.y || q[2].pos.x != q[1].pos.x || q[3].pos.x != q[0].pos.x ||
                    q[3].pos.y != q[2].pos.y || q[2].pos.x <= q[0].pos.x || q[2].pos.y <= q[0].pos.y)
                    continue;
                const ImVec2 uv0 = q[0].uv, uv1 = q[2].uv;
                const ImFontGlyph* g = nullptr;
                for (const ImFontGlyph& f : font->Glyphs)
                    if (f.Visible && uv0.x >= f.U0 && uv1.x <= f.U1 && uv0.y >= f.V0 && uv1.y <= f.V1) g = &f;
                if (!g) continue;
                v += 3;
                const float x0 = q[0].pos.x, x1 = q[2].pos.x, y0 = q[0].pos.y, y1 = q[2].pos.y;
                if (x1 <= r.x || x0 >= r.z || y1 <= r.y || y0 >= r.w) continue;
                // what the CPU's clip took off, in pixels, and what the scissor will
                const float kept = (uv1.x - uv0.x) / (g->U1 - g->U0);
                const bool cpu_cut = kept < 1 && (x1 - x0) / kept - (x1 - x0) > 0.25f;
                glyphs.push_back({g->Codepoint, x0, x1, y0, y1, cpu_cut || x0 < r.x - 0.5f || x1 > r.z + 0.5f});
            }
            for (const Glyph& g : glyphs) {
                if (!g.cut) continue;
                std::vector<const Glyph*> line;
                for (const Glyph& o : glyphs)
                    if (std::fabs((o.y0 + o.y1) - (g.y0 + g.y1)) < (g.y1 - g.y0)) line.push_back(&o);
                std::sort(line.begin(), line.end(), [](const Glyph* a, const Glyph* b) { return a->x0 < b->x0; });
                std::string text;
                for (const Glyph* o : line) {
                    char u[5] = {};
                    ImTextCharToUtf8(u, o->cp);
                    text += u;
                }
                out.push_back({text, g.cp, g.x0, g.x1, r.x, r.z});
            }
        }
    }
    return out;
}

// Every glyph the draw data draws, in the order drawn (a text's letters stand together; spaces
// draw nothing).
std::string drawn_glyphs(const ImDrawData* d, const ImFont* font) {
    std::string out;
    const ImVec2 white = ImGui::GetIO().Fonts->TexUvWhitePixel;
    for (int l = 0; l < d->CmdListsCount; l++) {
        const ImDrawList* dl = d->CmdLists[l];
        for (int v = 0; v + 3 < dl->VtxBuffer.Size; v++) {
            const ImDrawVert* q = &dl->VtxBuffer[v];
            if (q[0].uv.x == white.x && q[0].uv.y == white.y) continue;
            for (const ImFontGlyph& g : font->Glyphs)
                if (g.Visible && q[0].uv.x == g.U0 && q[0].uv.y == g.V0 && q[2].uv.x == g.U1 && q[2].uv.y == g.V1) {
                    char u[5] = {};
                    ImTextCharToUtf8(u, g.Codepoint);
                    out += u;
                    v += 3;
                    break;
                }
        }
    }
    return out;
}

// The menu's frame on the test's clock, at 96 DPI, with no pad.
void use_menu_seams() {
    MenuSeams ms{};
    ms.now = [] { return g_now; };
    ms.dpi = [] { return 96u; };
    ms.pad = [](uint64_t* b, int32_t* lx, int32_t* ly) {
        *b = 0;
        *lx = *ly = 0;
        return 0;
    };
    menu_seams(&ms);
}

// kez.ini beside the test programs, which each reads at start: its file (inode, change time) or
// "none"; a test that saves the settings there changes it.
std::string ini_beside_tests() {
    struct stat st;
    if (stat((std::string(plat_exe_dir()) + "/kez.ini").c_str(), &st) != 0) return "none";
    return std::to_string(st.st_ino) + " " + std::to_string(st.st_ctim.tv_sec) + "." +
           std::to_string(st.st_ctim.tv_nsec);
}

void reset_settings() {
    for (int i = 0;; i++) {
        const CfgMeta* m = cfg_meta_at(i);
        if (!m) break;
        const char* one[1] = {m->key};
        cfg_reset(one, 1);
    }
}

struct Layout : ::testing::Test {
    MenuHarness h;
    std::function<void()> layout = [] {
        g_items.clear();
        layout_menu(1920, 1080, 1.0f);
    };
    void SetUp() override {
        g_hdr = g_dlss = g_restarts = g_closes = g_saves = 0;
        g_mon_w = 2560, g_mon_h = 1440;
        g_clip.clear();
        const LayoutSeams s = seams();
        layout_seams(&s);
        OptSeams o{};
        o.now = [] { return g_now; };
        o.save = [] {
            g_saves++;
            return 1;
        };
        opt_seams(&o);
        reset_settings();
        *menu_tabs() = MenuTabs{0, 0, 0, false};
        menu_set_open(1);
        h.frames(3, layout);
    }
    void TearDown() override {
        menu_set_open(0);
        h.frame();
        layout_seams(nullptr);
        opt_seams(nullptr);
        reset_settings();
    }
    void tap(int key, int frames = 3) {
        menu_event_key(key, 1);
        menu_event_key(key, 0);
        h.frames(frames, layout);
    }
    // Focuses an option row by its key and presses key on it.
    void on_row(const char* row, int key) {
        opt_focus_key(row);
        h.frames(2, layout);
        tap(key);
    }
    // Clicks the n-th button drawn last frame with this text.
    bool click(const std::string& label, int nth = 0) { return menu_click(h, g_items, layout, label, nth); }
    // Selects the sub-tab whose label ends in suffix: sub-tabs other than the saves page are not
    // reported as buttons.
    bool select_sub_tab(const char* suffix) {
        ImGuiContext& g = *GImGui;
        for (int n = 0; n < g.TabBars.GetMapSize(); n++)
            if (ImGuiTabBar* b = g.TabBars.TryGetMapData(n))
                for (ImGuiTabItem& t : b->Tabs)
                    if (t.NameOffset >= 0 && strstr(b->GetTabName(&t), suffix)) {
                        b->NextSelectedTabId = t.ID;
                        h.frames(2, layout);
                        return true;
                    }
        return false;
    }
    // Puts the keyboard into the profile name field: a click, then frames until the field takes
    // text (the GUI may let the first click after keyboard focus go by, so it is clicked again).
    bool focus_name_field() {
        for (int attempt = 0; attempt < 5; attempt++) {
            for (const Item& it : g_items)
                if (it.label == menu_text(UI_MENU_SAVE_NAME_LABEL)) {
                    // right in the field, past its text, so the cursor lands at the end
                    const float x = it.lo.x + 200, y = (it.lo.y + it.hi.y) / 2;
                    menu_event_mouse_pos(x + 1, y);
                    h.frame(layout);
                    menu_event_mouse_pos(x, y);
                    menu_event_mouse_button(0, 1);
                    h.frame(layout);
                    menu_event_mouse_button(0, 0);
                    break;
                }
            for (int i = 0; i < 4; i++) {
                h.frame(layout);
                if (ImGui::GetIO().WantTextInput) return true;
            }
        }
        return false;
    }
    static int field_len() { return GImGui->InputTextState.ID ? GImGui->InputTextState.CurLenA : -1; }
    // Empties the focused field (it starts with a suggested name), one Backspace at a time.
    bool clear_field() {
        tap(MK_END, 2);
        for (int i = 0; i < 64 && field_len() > 0; i++) tap(MK_BACKSPACE, 2);
        return field_len() == 0;
    }
    // Types text into the focused field and runs frames until the field holds want.
    bool type(const char* text, const std::string& want) {
        for (const char* c = text; *c; c++) menu_event_char((unsigned char)*c);
        for (int i = 0; i < 20; i++) {
            h.frame(layout);
            const ImGuiInputTextState& st = GImGui->InputTextState;
            if (st.ID && st.CurLenA == (int)want.size() && want.compare(0, want.size(), st.TextA.Data, want.size()) == 0)
                return true;
        }
        return false;
    }
    bool drawn(UiTextId id) {
        for (const Item& it : g_items)
            if (it.label == menu_text(id)) return true;
        return false;
    }
    static std::string val(const char* k) { return cfg_value(k); }
    // Frames as the presenter runs them (the pad read included), 1920 x 1080 at scale 1.
    void presented_frames(int n) {
        static uint64_t frame = 1;
        VkOverlayTarget t{};
        t.format = VK_FORMAT_B8G8R8A8_UNORM;
        t.width = 1920;
        t.height = 1080;
        for (int i = 0; i < n; i++) {
            g_items.clear();
            menu_overlay_frame(frame++, &t, nullptr);
        }
    }
    // Types text as the window delivers it: each letter's key held (the pad read sees its binding;
    // E and Q also reach the menu as keys) with its character, then released.
    void type_presented(const char* text) {
        for (const char* c = text; *c; c++) {
            const int key = *c == 'e' ? MK_E : *c == 'q' ? MK_Q : MK_NONE;
            g_held = *c;
            if (key) menu_event_key(key, 1);
            menu_event_char((unsigned char)*c);
            presented_frames(2);
            g_held = 0;
            if (key) menu_event_key(key, 0);
            presented_frames(2);
        }
    }
};

TEST_F(Layout, TabKeysWrapAndStopWhileAConfirmationIsOpen) {
    tap(MK_Q);
    EXPECT_EQ(menu_tabs()->tab, 8);  // Screen -> Advanced
    tap(MK_E);
    EXPECT_EQ(menu_tabs()->tab, 0);  // Advanced -> Screen
    tap(MK_PAD_R1);
    EXPECT_EQ(menu_tabs()->tab, 1);
    tap(MK_PAD_L1);
    EXPECT_EQ(menu_tabs()->tab, 0);

    tap(MK_Q);
    on_row("##reset", MK_ENTER);  // the reset confirmation opens
    EXPECT_TRUE(menu_tabs()->modal);
    tap(MK_E);
    tap(MK_Q);
    EXPECT_EQ(menu_tabs()->tab, 8);
    tap(MK_ESCAPE);  // closes the confirmation, not the menu
    EXPECT_FALSE(menu_tabs()->modal);
    EXPECT_TRUE(menu_is_open());
    tap(MK_PAD_FACE_RIGHT);  // B without a confirmation closes the menu
    EXPECT_FALSE(menu_is_open());
}

// A binding capture holds the tab keys and the close as a confirmation does, and frees them when
// it ends.
TEST_F(Layout, TabKeysAndCloseWaitWhileABindingIsCaptured) {
    BindsSeams b{};
    b.now = [] { return g_now; };
    b.capture = [](int, int, int*) { return 0; };  // no key or button ever comes
    b.pad_layout = [] { return 0; };
    binds_seams(&b);
    menu_tabs()->tab_request = 4;
    h.frames(2, layout);
    ASSERT_TRUE(select_sub_tab("###ctrl_p1"));
    on_row("BIND_P1_A#0", MK_ENTER);
    ASSERT_TRUE(binds_modal());
    for (int key : {MK_E, MK_Q, MK_PAD_R1, MK_PAD_L1}) {
        tap(key);
        EXPECT_EQ(menu_tabs()->tab, 4) << key;
    }
    tap(MK_PAD_FACE_RIGHT);
    EXPECT_TRUE(menu_is_open());
    tap(MK_ESCAPE);  // ends the capture, not the menu
    EXPECT_TRUE(menu_is_open());
    g_now += 400'000'000ull;  // the popup stays 350 ms after the end
    h.frames(3, layout);
    ASSERT_FALSE(binds_modal());
    EXPECT_TRUE(menu_is_open());
    tap(MK_E);
    EXPECT_EQ(menu_tabs()->tab, 5);
    binds_seams(nullptr);
}

TEST_F(Layout, EscapeClosesTheMenuWithoutAConfirmation) {
    tap(MK_ESCAPE);
    EXPECT_FALSE(menu_is_open());
}

TEST(LayoutSizes, TheMonitorAndTheCurrentSize) {
    const struct {
        int known, w, h;
        const char* cur;
        std::vector<std::string> want;
        int shown;
    } cases[] = {
        {1, 2560, 1440, "2000x1000", {"1280x720", "1366x768", "1600x900", "2000x1000", "1920x1080", "2560x1440"}, -1},
        {1, 2560, 1440, "3840x2160", {"1280x720", "1366x768", "1600x900", "1920x1080", "2560x1440"}, 4},
        {0, 0, 0, "", {"1280x720", "1366x768", "1600x900", "1920x1080", "2560x1440", "3200x1800", "3840x2160"}, -1},
        {1, 3440, 1440, "800x600", {"800x600", "1280x720", "1366x768", "1600x900", "1920x1080", "2560x1440", "3440x1440"}, -1},
        {1, 1920, 1080, "bad", {"1280x720", "1366x768", "1600x900", "1920x1080"}, -1},
    };
    for (const auto& c : cases) {
        LayoutSizes s;
        layout_window_sizes(c.known, c.w, c.h, c.cur, &s);
        std::vector<std::string> got(s.values, s.values + s.n);
        EXPECT_EQ(got, c.want) << c.cur;
        EXPECT_EQ(s.cur, c.shown) << c.cur;
    }
    LayoutSizes s;
    layout_window_sizes(1, 2560, 1440, "3840x2160", &s);
    EXPECT_STREQ(s.names[s.cur], "2560 × 1440");
}

TEST_F(Layout, GraphicsPresetsFollowHdrAndDlss) {
    const struct {
        int hdr, dlss;
        const char* hdr_setting;  // KEZ_HDR: asked for, whatever the display shows
        std::map<std::string, std::string> want;
    } cases[] = {
        {1, 1, "0", {{"KEZ_RENDER_SCALE", "100"}, {"KEZ_UPSCALER", "bilinear"}, {"KEZ_DLAA", "1"}, {"KEZ_DLSS", "dlaa"},
                     {"KEZ_FXAA", "0"}, {"KEZ_SMAA", "off"}, {"KEZ_ANISO", "16"}, {"KEZ_SHADOW_SCALE", "2"}}},
        {0, 1, "0", {{"KEZ_UPSCALER", "fsr"}, {"KEZ_DLAA", "1"}, {"KEZ_FXAA", "0"}, {"KEZ_SMAA", "off"}}},
        {0, 0, "0", {{"KEZ_RENDER_SCALE", "100"}, {"KEZ_UPSCALER", "fsr"}, {"KEZ_DLAA", "0"}, {"KEZ_FXAA", "1"},
                     {"KEZ_SMAA", "high"}, {"KEZ_TESS", "1"}}},
        // HDR asked for on a display without it: the picture is SDR, and scaled as the preset says.
        {0, 0, "1", {{"KEZ_RENDER_SCALE", "100"}, {"KEZ_UPSCALER", "fsr"}}},
    };
    for (const auto& c : cases) {
        g_hdr = c.hdr;
        g_dlss = c.dlss;
        reset_settings();
        cfg_set("KEZ_HDR", c.hdr_setting);
        cfg_set("KEZ_GRAPHICS_PRESET", "high");
        menu_tabs()->tab_request = 1;
        h.frames(2, layout);
        on_row("KEZ_GRAPHICS_PRESET", MK_RIGHT);
        EXPECT_EQ(val("KEZ_GRAPHICS_PRESET"), "ultra");
        for (const auto& [k, v] : c.want)
            EXPECT_EQ(val(k.c_str()), v) << k << " hdr " << c.hdr << " dlss " << c.dlss << " KEZ_HDR " << c.hdr_setting;
    }
    EXPECT_TRUE(opt_restart_needed());
}

// The scaling rows that HDR output leaves without effect are locked while the picture goes out in
// HDR, and only then: KEZ_HDR on a display without HDR10 leaves them to the user.
TEST_F(Layout, HdrLocksTheScalingRowsOnlyWhileTheOutputIsHdr) {
    const std::string note = menu_text(UI_MENU_COLOR_HDR_NOTE);
    for (int out : {0, 1}) {
        g_hdr = out;
        reset_settings();
        cfg_set("KEZ_HDR", "1");
        cfg_set("KEZ_RENDER_SCALE", "75");
        cfg_set("KEZ_UPSCALER", "fsr");
        menu_tabs()->tab_request = 1;
        h.frames(2, layout);
        on_row("KEZ_RENDER_SCALE", MK_RIGHT);
        on_row("KEZ_UPSCALER", MK_RIGHT);
        EXPECT_EQ(val("KEZ_RENDER_SCALE"), out ? "75" : "100") << "HDR output " << out;
        EXPECT_EQ(val("KEZ_UPSCALER"), out ? "fsr" : "bilinear") << "HDR output " << out;
        EXPECT_EQ(std::string(opt_shown_desc()).find(note) != std::string::npos, out == 1) << "HDR output " << out;
    }
}

// The preset unset, the run applies the device's recommended one: the row names it in the menu's
// language (it once showed the stored word), and a step away leaves it for a preset of the list.
TEST_F(Layout, AnUnsetPresetIsShownAsTheRecommendedOne) {
    menu_tabs()->tab_request = 1;
    for (const char* lang : {"en", "pt-BR"}) {
        SCOPED_TRACE(lang);
        reset_settings();
        cfg_set("KEZ_MENU_LANG", lang);
        h.frames(3, layout);
        const std::string text = drawn_glyphs(ImGui::GetDrawData(), ImGui::GetIO().Fonts->Fonts[0]);
        EXPECT_NE(text.find(menu_text(UI_MENU_GPRESET_RECOMMENDED)), std::string::npos) << text;
        EXPECT_EQ(text.find("recommended"), std::string::npos) << text;
    }
    EXPECT_STREQ(menu_text(UI_MENU_GPRESET_RECOMMENDED), "Recomendado");
    on_row("KEZ_GRAPHICS_PRESET", MK_LEFT);
    EXPECT_EQ(val("KEZ_GRAPHICS_PRESET"), "custom");
    cfg_set("KEZ_MENU_LANG", nullptr);
}

// Showing a tab writes nothing into the settings, whatever the HDR and DLSS answers: the rows
// that HDR locks, and DLSS's rows where it is missing, keep the values the user stored (a
// setting of KEZ_HDR on a display without HDR10 once rewrote the upscaler and the render scale,
// and the next save kept them).
TEST_F(Layout, ShowingATabChangesNoSetting) {
    for (int hdr_out : {0, 1}) {
        g_hdr = hdr_out;
        g_dlss = 0;
        for (const auto& [k, v] : {std::pair{"KEZ_HDR", "1"}, {"KEZ_UPSCALER", "fsr"}, {"KEZ_RENDER_SCALE", "75"},
                                   {"KEZ_DLAA", "1"}})
            cfg_set(k, v);
        for (int tab = 0; tab < 9; tab++) {
            const uint32_t before = cfg_version();
            menu_tabs()->tab_request = tab;
            h.frames(3, layout);
            ASSERT_EQ(menu_tabs()->tab, tab);
            EXPECT_EQ(cfg_version(), before) << "tab " << tab << ", HDR output " << hdr_out;
        }
        EXPECT_EQ(val("KEZ_UPSCALER"), "fsr");
        EXPECT_EQ(val("KEZ_RENDER_SCALE"), "75");
        EXPECT_EQ(val("KEZ_DLAA"), "1");
    }
}

// Mend: the recommended preset's values were stored as the user's from the start and saved with the
// first change. They are the program's choices now (never saved), so a user who leaves the preset,
// by its row or by a row that makes it custom, takes over what it chose: no preset chooses it at
// the next start. A row that leaves the preset alone takes over nothing.
TEST_F(Layout, LeavingTheRecommendedPresetTakesOverWhatItChose) {
    const struct {
        const char* row;
        int key;
        bool taken;
    } cases[] = {{"KEZ_SHARPNESS", MK_RIGHT, false}, {"KEZ_SMAA", MK_RIGHT, true}, {"KEZ_GRAPHICS_PRESET", MK_LEFT, true}};
    g_dlss = 0;
    menu_tabs()->tab_request = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        reset_settings();
        cfg_set_chosen("KEZ_ANISO", "4");
        cfg_set_chosen("KEZ_SHADOW_SCALE", "1");
        h.frames(2, layout);
        on_row(c.row, c.key);
        EXPECT_EQ(val("KEZ_GRAPHICS_PRESET"), c.taken ? "custom" : "recommended");
        EXPECT_EQ(val("KEZ_ANISO"), "4");
        const char* const chosen[] = {"KEZ_ANISO", "KEZ_SHADOW_SCALE"};
        EXPECT_EQ(cfg_reset(chosen, 2), c.taken ? 2 : 0);  // the user's own only
    }
}

TEST_F(Layout, RowsThatMakeThePresetCustom) {
    const struct {
        const char* row;
        bool custom;
    } cases[] = {{"KEZ_ANISO", true},  {"KEZ_SMAA", true},      {"KEZ_UPSCALER", true},
                 {"KEZ_DLSS", false},  {"KEZ_SHARPNESS", false}, {"KEZ_DLSS_PRESET", false}};
    g_dlss = 1;
    menu_tabs()->tab_request = 1;
    for (const auto& c : cases) {
        cfg_set("KEZ_GRAPHICS_PRESET", "balanced");
        h.frames(2, layout);
        const std::string before = val(c.row);
        on_row(c.row, MK_RIGHT);
        EXPECT_NE(val(c.row), before) << c.row;
        EXPECT_EQ(val("KEZ_GRAPHICS_PRESET"), c.custom ? "custom" : "balanced") << c.row;
    }
}

TEST_F(Layout, ColourPresetsWriteTheirValuesAndAMovedValueMakesCustom) {
    menu_tabs()->tab_request = 1;
    cfg_set("KEZ_COLOR_PRESET", "default");
    h.frames(2, layout);
    on_row("KEZ_COLOR_PRESET", MK_RIGHT);
    EXPECT_EQ(val("KEZ_COLOR_PRESET"), "vivid");
    EXPECT_EQ(val("KEZ_COLOR_CONTRAST"), "115");
    EXPECT_EQ(val("KEZ_COLOR_SATURATION"), "135");
    EXPECT_EQ(val("KEZ_COLOR_GAMMA"), "0.95");
    on_row("KEZ_COLOR_CONTRAST", MK_RIGHT);
    EXPECT_EQ(val("KEZ_COLOR_CONTRAST"), "120");
    EXPECT_EQ(val("KEZ_COLOR_PRESET"), "custom");
}

TEST_F(Layout, FrameGenerationSwitchRestoresTheLastTarget) {
    cfg_set("KEZ_FRAMEGEN", "unlimited");
    h.frames(2, layout);
    on_row("##fg_enable", MK_ENTER);
    EXPECT_EQ(val("KEZ_FRAMEGEN"), "off");
    on_row("KEZ_FRAMEGEN", MK_RIGHT);  // the target row is locked while off
    EXPECT_EQ(val("KEZ_FRAMEGEN"), "off");
    on_row("##fg_enable", MK_ENTER);
    EXPECT_EQ(val("KEZ_FRAMEGEN"), "unlimited");
}

// Every choice row of the layout names each of its setting's allowed values.
TEST(LayoutChoices, NamesMatchTheSettingsTable) {
    const struct {
        const char* key;
        int names;
    } rows[] = {
        {"KEZ_WINDOW_MODE", 3}, {"KEZ_VK_PRESENT", 3},    {"KEZ_PERF_OVERLAY", 3}, {"KEZ_ASPECT", 2},
        {"KEZ_HUD_POSITION", 2}, {"KEZ_GRAPHICS_PRESET", 5}, {"KEZ_UPSCALER", 2},  {"KEZ_DLSS", 5},
        {"KEZ_DLSS_PRESET", 3}, {"KEZ_SMAA", 4},          {"KEZ_COLOR_PRESET", 4}, {"KEZ_OPERATION_MODE", 2},
        {"KEZ_AUDIO_CHANNELS", 3}, {"KEZ_PAD_LAYOUT", 2}, {"KEZ_BUTTON_ICONS", 5}, {"KEZ_MENU_LANG", 3},
        {"KEZ_ASYNC_PREEMPT", 3}, {"KEZ_PIPE_SKIP", 3},   {"KEZ_ASTC", 4},         {"KEZ_MEMORY", 4},
        {"KEZ_NAN_GUARD", 3},
    };
    for (const auto& r : rows) {
        const CfgMeta* m = cfg_meta(r.key);
        ASSERT_TRUE(m && m->values) << r.key;
        int n = 1;
        for (const char* p = m->values; *p; p++) n += *p == '|';
        if (m->def && !*m->def) n++;
        // the preset's table also holds "recommended", which the menu offers only while it holds
        if (!strcmp(r.key, "KEZ_GRAPHICS_PRESET")) n--;
        EXPECT_EQ(n, r.names) << r.key;
    }
}

TEST_F(Layout, ResetClearsEverySettingAndNotesARestartOnlyForAChangedLaterValue) {
    const struct {
        std::vector<std::pair<const char*, const char*>> set;
        bool restart;
    } cases[] = {
        {{{"KEZ_FOV", "90"}, {"KEZ_MENU_LANG", "en"}, {"KEZ_CHEAT_UNLOCK_CHARS", "1"}, {"KEZ_BIND_A", "k:44"}}, false},
        {{{"KEZ_FOV", "90"}, {"KEZ_OUTPUT_RES", "1080"}, {"KEZ_MEMORY", "mirror"}}, true},
    };
    for (const auto& c : cases) {
        opt_seams(nullptr);
        OptSeams o{};
        o.save = [] { return 1; };
        opt_seams(&o);
        for (const auto& [k, v] : c.set) cfg_set(k, v);
        menu_tabs()->tab_request = 8;
        h.frames(2, layout);
        on_row("##reset", MK_ENTER);
        ASSERT_TRUE(click(menu_text(UI_MENU_RESET_YES)));
        for (const auto& [k, v] : c.set) EXPECT_EQ(cfg_get(k), nullptr) << k;
        EXPECT_EQ(opt_restart_needed(), c.restart);
        EXPECT_FALSE(menu_tabs()->modal);
    }
}

TEST_F(Layout, RestartAfterAFailedSaveShowsTheFailureAndRequestsNothing) {
    opt_note_restart();
    h.frames(2, layout);
    ASSERT_TRUE(click(menu_text(UI_MENU_RESTART)));
    ASSERT_TRUE(drawn(UI_MENU_RESTART_YES));
    // a folder where the present thread's temporary file would go makes the save fail
    const std::string tmp = std::string(plat_exe_dir()) + "/kez.ini." + std::to_string(plat_process_id()) + "." +
                            std::to_string(plat_thread_id()) + ".tmp";
    ASSERT_EQ(mkdir(tmp.c_str(), 0755), 0);
    click(menu_text(UI_MENU_RESTART_YES));
    rmdir(tmp.c_str());
    EXPECT_EQ(cfg_last_save_ok(), 0);
    EXPECT_EQ(g_restarts, 0);
    EXPECT_TRUE(menu_is_open());
}

TEST_F(Layout, ContinueClosesAndQuitSavesAndAsksTheWindowToClose) {
    opt_save_soon();
    click(menu_text(UI_MENU_QUIT));
    EXPECT_EQ(g_saves, 1);
    EXPECT_EQ(g_closes, 1);
    click(menu_text(UI_MENU_CONTINUE));
    EXPECT_FALSE(menu_is_open());
}

TEST_F(Layout, OpenLogFolderRunsXdgOpenWithTheFolder) {
    const fs::path dir = own_temp_dir("menulayout") / "bin";
    fs::create_directories(dir);
    const fs::path out = dir.parent_path() / "args.txt";
    fs::remove(out);
    {
        std::ofstream f(dir / "xdg-open");
        f << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > " << out.string() << ".part && /bin/mv " << out.string()
          << ".part " << out.string() << "\n";
    }
    fs::permissions(dir / "xdg-open", fs::perms::owner_all);
    g_log_file = (dir.parent_path() / "logs/kez.log").string();
    char old_path[4096] = {};
    plat_getenv("PATH", old_path, sizeof old_path);
    plat_setenv("PATH", dir.c_str());
    menu_tabs()->tab_request = 8;
    h.frames(2, layout);
    on_row("##open_log", MK_ENTER);
    EXPECT_EQ(layout_log_note(), 1);
    for (int i = 0; i < 2000 && !fs::exists(out); i++) usleep(5000);  // bounds a hang only
    EXPECT_EQ(slurp(out), "1\n" + (dir.parent_path() / "logs").string() + "\n");

    plat_setenv("PATH", (dir.parent_path() / "none").c_str());  // no xdg-open anywhere
    on_row("##open_log", MK_ENTER);
    EXPECT_EQ(layout_log_note(), -1);
    g_now += 2'900'000'000ull;
    EXPECT_EQ(layout_log_note(), -1);
    g_now += 200'000'000ull;
    EXPECT_EQ(layout_log_note(), 0);
    plat_setenv("PATH", old_path);
}

TEST_F(Layout, CopySystemInfoListsVersionSizesAndSetValues) {
    cfg_set("KEZ_FOV", "95");
    menu_tabs()->tab_request = 8;
    h.frames(2, layout);
    on_row("##copy_info", MK_ENTER);
    EXPECT_EQ(layout_copy_note(), 1);
    EXPECT_EQ(g_clip.rfind("KEZ Vantor 1.0.0, game 1.1.1\n", 0), 0u) << g_clip;
    EXPECT_NE(g_clip.find("output 2560x1440, scene 1920x1080\n"), std::string::npos);
    EXPECT_NE(g_clip.find("FOV = 95\n"), std::string::npos);
    EXPECT_EQ(g_clip.find("VOLUME ="), std::string::npos);  // unset values are left out
}

// Cheats need the save storage: the case runs in a forked child with a profile folder of its own.
TEST_F(Layout, CheatStaysOffUntilConfirmedAndCancelLeavesTheProfileClean) {
    const fs::path prof = save_profile("cheats");
    const SaveChild r = save_in_child(prof, [this] {
        menu_tabs()->tab_request = 6;
        h.frames(2, layout);
        on_row(kCheatKeys[0], MK_ENTER);
        if (val(kCheatKeys[0]) != "0" || !menu_tabs()->modal) fprintf(stderr, "FAIL not held\n");
        click(menu_text(UI_MENU_CHEATS_WARN_CANCEL));
        if (val(kCheatKeys[0]) != "0" || fs_save_profile_is_tainted(nullptr)) fprintf(stderr, "FAIL cancel\n");
        on_row(kCheatKeys[1], MK_ENTER);
        click(menu_text(UI_MENU_CHEATS_WARN_CONFIRM));
        if (val(kCheatKeys[1]) != "1" || !fs_save_profile_is_tainted(nullptr)) fprintf(stderr, "FAIL confirm\n");
        on_row(kCheatKeys[2], MK_ENTER);  // a tainted profile asks no more
        if (val(kCheatKeys[2]) != "1" || menu_tabs()->modal) fprintf(stderr, "FAIL tainted\n");
    });
    EXPECT_EQ(r.code, 0) << r.log;
    EXPECT_EQ(r.log.find("FAIL"), std::string::npos) << r.log;
}

// Profiles through the saves page: a typed "../x" makes only "x" in the profile folder and selects
// it by that name; a clone copies the running profile's save; Select and Delete act on their row.
TEST_F(Layout, ProfilesAreCreatedClonedSelectedAndDeletedFromTheSavesPage) {
    const fs::path prof = save_profile("menu-profiles");
    const SaveChild r = save_in_child(prof, [this] {
        menu_tabs()->tab_request = 2;
        h.frames(2, layout);
        if (!select_sub_tab("###game_saves") || !drawn(UI_MENU_SAVE_NEW_BTN)) fprintf(stderr, "FAIL no saves page\n");
        if (!focus_name_field() || !clear_field() || !type("../x", "../x")) fprintf(stderr, "FAIL typing\n");
        click(menu_text(UI_MENU_SAVE_NEW_BTN));
        if (val("KEZ_SAVE_PROFILE") != "x") fprintf(stderr, "FAIL selected '%s' after New\n", val("KEZ_SAVE_PROFILE").c_str());
        if (!opt_restart_needed()) fprintf(stderr, "FAIL no restart note\n");

        if (!focus_name_field() || (tap(MK_END, 2), !type("y", "../xy"))) fprintf(stderr, "FAIL typing more\n");
        click(menu_text(UI_MENU_SAVE_CLONE_BTN));
        if (val("KEZ_SAVE_PROFILE") != "xy") fprintf(stderr, "FAIL selected '%s' after Clone\n", val("KEZ_SAVE_PROFILE").c_str());

        // Select on the row of "x": the rows follow the storage's list, the selected one has none
        char names[16][PROFILE_NAME_SIZE];
        const int n = fs_save_profile_list(names, nullptr, 16);
        int nth = 0;
        for (int i = 0; i < n && strcmp(names[i], "x") != 0; i++) nth += strcmp(names[i], "xy") != 0;
        h.frames(2, layout);
        if (!click(menu_text(UI_MENU_SAVE_SELECT), nth) || val("KEZ_SAVE_PROFILE") != "x")
            fprintf(stderr, "FAIL select x: '%s'\n", val("KEZ_SAVE_PROFILE").c_str());
        // only "xy" is neither running, selected nor the default now
        if (!click(menu_text(UI_MENU_SAVE_DELETE_BTN))) fprintf(stderr, "FAIL no Delete\n");
        h.frames(2, layout);
        if (click(menu_text(UI_MENU_SAVE_DELETE_BTN))) fprintf(stderr, "FAIL a second Delete\n");
    });
    EXPECT_EQ(r.code, 0) << r.log;
    EXPECT_EQ(r.log.find("FAIL"), std::string::npos) << r.log;
    EXPECT_EQ(save_names(prof / "saves"), std::vector<std::string>{"x"});
    EXPECT_TRUE(fs::is_directory(prof / "saves/x/save"));
    EXPECT_FALSE(fs::exists(prof / "x"));
    EXPECT_FALSE(fs::exists(prof.parent_path() / "x"));
    EXPECT_NE(r.log.find("(cloned from current)"), std::string::npos) << r.log;
}

// Letters typed into the profile name are text, whatever player 1's keyboard bindings make of
// them on the pad: J (B) does not close the menu, E and Q do not change tabs, WASD do not move the
// focus. Escape then ends the typing, not the menu; with no field taking input J closes it again.
TEST_F(Layout, TypingANameIsNotTakenForTheMenusCommands) {
    const fs::path prof = save_profile("menu-typing");
    const SaveChild r = save_in_child(prof, [this] {
        MenuSeams ms{};
        ms.now = [] { return g_now; };
        ms.dpi = [] { return 96u; };
        ms.pad = pad_of_held_letter;
        menu_seams(&ms);
        menu_tabs()->tab_request = 2;
        h.frames(2, layout);
        if (!select_sub_tab("###game_saves") || !focus_name_field() || !clear_field()) fprintf(stderr, "FAIL no field\n");
        type_presented("jeqwasdk");
        const ImGuiInputTextState& st = GImGui->InputTextState;
        const std::string text(st.TextA.Data ? st.TextA.Data : "", st.TextA.Data ? (size_t)st.CurLenA : 0);
        if (!menu_is_open()) fprintf(stderr, "FAIL closed while typing\n");
        if (menu_tabs()->tab != 2) fprintf(stderr, "FAIL tab %d while typing\n", menu_tabs()->tab);
        if (text != "jeqwasdk" || !ImGui::GetIO().WantTextInput) fprintf(stderr, "FAIL field holds '%s'\n", text.c_str());
        menu_event_key(MK_ESCAPE, 1);
        menu_event_key(MK_ESCAPE, 0);
        presented_frames(3);
        if (!menu_is_open() || ImGui::GetIO().WantTextInput) fprintf(stderr, "FAIL Escape while typing\n");
        type_presented("j");
        if (menu_is_open()) fprintf(stderr, "FAIL B no longer closes\n");
    });
    EXPECT_EQ(r.code, 0) << r.log;
    EXPECT_EQ(r.log.find("FAIL"), std::string::npos) << r.log;
}

// Every tab and sub-tab, the confirmations and the release line, in both languages, in an 800 x 600
// window (the menu at its smallest scale, 720 / 1080, on a 96 DPI screen, and at 1 on a 144 DPI
// one), each scrolling region shown from its top to its end: a text that does not fit ends in an
// ellipsis, none is cut across, the tab names are whole and the buttons the layout sizes hold
// their text with its padding.
TEST_F(Layout, NoTextIsCutAtTheSmallestWindowInEitherLanguage) {
    const fs::path prof = save_profile("menu-fit");
    const std::string ini_before = ini_beside_tests();
    const SaveChild r = save_in_child(prof, [this] {
        static unsigned dpi;
        MenuSeams ms{};
        ms.now = [] { return g_now; };
        ms.dpi = [] { return dpi; };
        ms.pad = [](uint64_t* b, int32_t* lx, int32_t* ly) {
            *b = 0;
            *lx = *ly = 0;
            return 0;
        };
        menu_seams(&ms);
        // The release notice saves that it was shown: not into kez.ini beside the test programs,
        // which every one of them reads at start.
        static const MenuOvSeams ov{[] { return 1; }};
        menu_ov_seams(&ov);
        plat_setenv("KEZ_UPDATE_CHECK", nullptr);
        cfg_set("KEZ_UPDATE_TEST_TAG", "v1.0.1");  // the release line shows
        opt_note_restart();                        // and the footer's Restart
        VkOverlayTarget t{};
        t.format = VK_FORMAT_B8G8R8A8_UNORM;
        t.width = 800;
        t.height = 600;
        uint64_t frame = 1;
        auto frames = [&](int n) {
            for (int i = 0; i < n; i++) {
                g_items.clear();
                menu_overlay_frame(frame++, &t, nullptr);
            }
        };
        std::string lang, page;
        // the texts of the buttons the layout sizes itself, each to be held with its padding
        std::vector<std::string> buttons;
        auto check = [&] {
            const ImFont* font = ImGui::GetIO().Fonts->Fonts[0];
            const float pad = 2 * ImGui::GetStyle().FramePadding.x;
            for (const Item& it : g_items)
                if (std::find(buttons.begin(), buttons.end(), it.label) != buttons.end() &&
                    ImGui::CalcTextSize(it.label.c_str()).x + pad > it.hi.x - it.lo.x + 0.5f)
                    fprintf(stderr, "FAIL %s %s: the button \"%s\" is %.1f wide for %.1f of text\n", lang.c_str(),
                            page.c_str(), it.label.c_str(), it.hi.x - it.lo.x, ImGui::CalcTextSize(it.label.c_str()).x);
            // the nine tab names whole
            int tabs = 0;
            for (int n = 0; n < GImGui->TabBars.GetMapSize(); n++)
                if (ImGuiTabBar* bar = GImGui->TabBars.TryGetMapData(n))
                    for (const ImGuiTabItem& tab : bar->Tabs)
                        if (tab.NameOffset >= 0 && strstr(bar->GetTabName(&tab), "###tab") && ++tabs &&
                            tab.Width + 0.5f < tab.ContentWidth)
                            fprintf(stderr, "FAIL %s %s: the tab \"%s\" is shortened\n", lang.c_str(), page.c_str(),
                                    bar->GetTabName(&tab));
            if (tabs != 9) fprintf(stderr, "FAIL %s %s: %d tabs\n", lang.c_str(), page.c_str(), tabs);
            for (const TextCut& c : text_cuts(ImGui::GetDrawData(), font))
                fprintf(stderr, "FAIL %s %s: \"%s\" cut at U+%04X (%.1f..%.1f, clip %.1f..%.1f)\n", lang.c_str(),
                        page.c_str(), c.line.c_str(), c.codepoint, c.x0, c.x1, c.clip_x0, c.clip_x1);
        };
        // the page as it is, then every scrolling region stepped from its top to its end
        auto check_scrolled = [&] {
            check();
            for (ImGuiWindow* w : GImGui->Windows) {
                if (!w->WasActive || !(w->Flags & ImGuiWindowFlags_ChildWindow) || w->ScrollMax.y <= 0) continue;
                const std::string name = w->Name;
                for (float y = 0;; y += w->InnerRect.GetHeight() * 0.5f) {
                    ImGuiWindow* now = ImGui::FindWindowByName(name.c_str());
                    if (!now) break;
                    ImGui::SetScrollY(now, y < now->ScrollMax.y ? y : now->ScrollMax.y);
                    frames(2);
                    check();
                    if (y >= now->ScrollMax.y) break;
                }
            }
        };
        auto sub_tab = [&](const char* suffix) {
            ImGuiContext& g = *GImGui;
            for (int n = 0; n < g.TabBars.GetMapSize(); n++)
                if (ImGuiTabBar* b = g.TabBars.TryGetMapData(n))
                    for (ImGuiTabItem& it : b->Tabs)
                        if (it.NameOffset >= 0 && strstr(b->GetTabName(&it), suffix)) b->NextSelectedTabId = it.ID;
            frames(3);
        };
        auto press = [&](const char* label) {
            for (const Item& it : g_items)
                if (it.label == label) {
                    const ImVec2 c((it.lo.x + it.hi.x) / 2, (it.lo.y + it.hi.y) / 2);
                    menu_event_mouse_pos(c.x + 1, c.y);
                    frames(1);
                    menu_event_mouse_pos(c.x, c.y);
                    menu_event_mouse_button(0, 1);
                    frames(1);
                    menu_event_mouse_button(0, 0);
                    frames(3);
                    return;
                }
            fprintf(stderr, "FAIL %s %s: no button \"%s\"\n", lang.c_str(), page.c_str(), label);
        };
        for (const auto& [d, l] : {std::pair{96u, "en"}, {96u, "pt-BR"}, {144u, "en"}, {144u, "pt-BR"}}) {
            dpi = d;
            lang = std::string(l) + " at " + std::to_string(d) + " DPI";
            cfg_set("KEZ_MENU_LANG", l);
            buttons.clear();
            for (UiTextId id : {UI_MENU_SAVE_NEW_BTN, UI_MENU_SAVE_CLONE_BTN, UI_MENU_SAVE_SELECT, UI_MENU_SAVE_DELETE_BTN,
                                UI_MENU_CHEATS_UNLOCK_ALL_BTN, UI_MENU_CHEATS_DISABLE_ALL_BTN, UI_MENU_CHEATS_WARN_CONFIRM,
                                UI_MENU_CHEATS_WARN_CANCEL, UI_MENU_RESET_NO, UI_MENU_RESET_YES, UI_MENU_RESTART_YES,
                                UI_MENU_CONTINUE, UI_MENU_QUIT, UI_MENU_RESTART})
                buttons.push_back(menu_text(id));
            for (int tab = 0; tab < 9; tab++) {
                page = "tab " + std::to_string(tab);
                menu_tabs()->tab_request = tab;
                frames(3);
                check_scrolled();
            }
            page = "saves";
            menu_tabs()->tab_request = 2;
            frames(3);
            sub_tab("###game_saves");
            if (!drawn(UI_MENU_SAVE_NEW_BTN)) fprintf(stderr, "FAIL %s: no saves page\n", lang.c_str());
            check_scrolled();
            for (const char* p : {"###ctrl_general", "###ctrl_p1"}) {
                page = p;
                menu_tabs()->tab_request = 4;
                frames(3);
                sub_tab(p);
                check_scrolled();
            }
            page = "cheat warning";
            menu_tabs()->tab_request = 6;
            frames(3);
            press(menu_text(UI_MENU_CHEATS_UNLOCK_ALL_BTN));
            check();
            press(menu_text(UI_MENU_CHEATS_WARN_CANCEL));
            page = "restart confirmation";
            press(menu_text(UI_MENU_RESTART));
            check();
            press(menu_text(UI_MENU_RESET_NO));
            page = "reset confirmation";
            menu_tabs()->tab_request = 8;
            frames(3);
            opt_focus_key("##reset");
            frames(2);
            menu_event_key(MK_ENTER, 1);
            menu_event_key(MK_ENTER, 0);
            frames(3);
            check();
            press(menu_text(UI_MENU_RESET_NO));
        }
        cfg_set("KEZ_MENU_LANG", nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.log;
    EXPECT_EQ(r.log.find("FAIL"), std::string::npos) << r.log;
    EXPECT_EQ(ini_beside_tests(), ini_before) << "kez.ini beside the test programs was written";
}

// A clone made from the saves page carries the running profile's save.
TEST_F(Layout, CloneFromTheSavesPageCopiesTheRunningSave) {
    const fs::path prof = save_profile("menu-clone");
    save_write(prof / "save" / SAVE_UID_DIR / "slot", "mine");
    const SaveChild r = save_in_child(prof, [this] {
        menu_tabs()->tab_request = 2;
        h.frames(2, layout);
        select_sub_tab("###game_saves");
        if (!focus_name_field() || !clear_field() || !type("copy", "copy")) fprintf(stderr, "FAIL typing\n");
        click(menu_text(UI_MENU_SAVE_CLONE_BTN));
    });
    EXPECT_EQ(r.code, 0) << r.log;
    EXPECT_EQ(r.log.find("FAIL"), std::string::npos) << r.log;
    EXPECT_EQ(slurp(prof / "saves/copy/save" / SAVE_UID_DIR / "slot"), "mine");
}

TEST(LayoutTest, SettingsParser) {
    MenuTestSet s[16];
    const struct {
        const char* text;
        std::vector<std::tuple<uint64_t, std::string, std::string>> want;
    } cases[] = {
        {"10:FOV=90,KEZ_HDR=1;20:SAVE=1", {{10, "KEZ_FOV", "90"}, {10, "KEZ_HDR", "1"}, {20, "KEZ_SAVE", "1"}}},
        {"5:A=1,noeq,B=2", {{5, "KEZ_A", "1"}, {5, "KEZ_B", "2"}}},
        {"5:A=1;7;9:B=2", {{5, "KEZ_A", "1"}}},
        {"x:A=1", {}},
        {"", {}},
        {"3:V=", {{3, "KEZ_V", ""}}},
    };
    for (const auto& c : cases) {
        const int n = menu_test_parse_sets(c.text, s, 16);
        std::vector<std::tuple<uint64_t, std::string, std::string>> got;
        for (int i = 0; i < n; i++) got.emplace_back(s[i].frame, s[i].key, s[i].value);
        EXPECT_EQ(got, c.want) << c.text;
    }
    std::string many = "1:";
    for (int i = 0; i < 20; i++) many += "K" + std::to_string(i) + "=v,";
    EXPECT_EQ(menu_test_parse_sets(many.c_str(), s, 16), 16);
    EXPECT_STREQ(s[15].key, "KEZ_K15");
    const std::string long_key(80, 'K'), long_val(80, 'v');
    ASSERT_EQ(menu_test_parse_sets(("1:" + long_key + "=" + long_val).c_str(), s, 16), 1);
    EXPECT_EQ(strlen(s[0].key), 63u);
    EXPECT_EQ(strlen(s[0].value), 63u);
}

// A SAVE=1 item of the test settings saves the settings store at its frame; it is no setting. The
// save is made to fail (its temporary file blocked), so kez.ini beside the shared test programs
// stays as it is; the log shows the attempt.
TEST(LayoutTest, SaveItemSavesTheSettings) {
    const fs::path prof = save_profile("menu-save");
    const SaveChild r = save_in_child(prof, [] {
        use_menu_seams();
        cfg_set("KEZ_MENU_TEST_SET", "2:FOV=95;3:SAVE=1");
        menu_test_reset();
        const std::string tmp = std::string(plat_exe_dir()) + "/kez.ini." + std::to_string(plat_process_id()) + "." +
                                std::to_string(plat_thread_id()) + ".tmp";
        if (mkdir(tmp.c_str(), 0755) != 0) fprintf(stderr, "FAIL block\n");
        VkOverlayTarget t{};
        t.format = VK_FORMAT_B8G8R8A8_UNORM;
        t.width = 960;
        t.height = 540;
        for (uint64_t f = 1; f <= 4; f++) {
            menu_overlay_frame(f, &t, nullptr);
            if (f == 2 && cfg_last_save_ok() != 1) fprintf(stderr, "FAIL saved early\n");
        }
        rmdir(tmp.c_str());
        if (cfg_last_save_ok() != 0) fprintf(stderr, "FAIL no save\n");
        if (cfg_get("KEZ_SAVE")) fprintf(stderr, "FAIL SAVE set as a setting\n");
        if (strcmp(cfg_value("KEZ_FOV"), "95") != 0) fprintf(stderr, "FAIL FOV\n");
    });
    EXPECT_EQ(r.code, 0) << r.log;
    EXPECT_EQ(r.log.find("FAIL"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("menu: test hook: cfg_save failed"), std::string::npos) << r.log;
}

// Mend: a test item's refused value was stored like any other, so "SAVE=1" after it wrote it into
// kez.ini (VOLUME=abc muted every later run). Only values the setting takes are stored; the others
// are named and leave the setting as it was.
TEST(LayoutTest, TestItemsStoreOnlyValuesTheSettingTakes) {
    use_menu_seams();
    cfg_set("KEZ_VOLUME", "40");
    cfg_set("KEZ_MENU_TEST_SET", "2:VOLUME=abc,FOV=95,SMAA=ultra,WINDOW_SIZE=99999x99999,UNKNOWN_FREE=x y");
    menu_test_reset();
    VkOverlayTarget t{};
    t.format = VK_FORMAT_B8G8R8A8_UNORM;
    t.width = 960;
    t.height = 540;
    testing::internal::CaptureStderr();
    for (uint64_t f = 1; f <= 3; f++) menu_overlay_frame(f, &t, nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_STREQ(cfg_get("KEZ_VOLUME"), "40");
    EXPECT_STREQ(cfg_get("KEZ_FOV"), "95");
    EXPECT_EQ(cfg_get("KEZ_SMAA"), nullptr);
    EXPECT_EQ(cfg_get("KEZ_WINDOW_SIZE"), nullptr);
    EXPECT_STREQ(cfg_get("KEZ_UNKNOWN_FREE"), "x y");  // a setting without a list of values takes any text
    for (const char* refused : {"KEZ_VOLUME=abc", "KEZ_SMAA=ultra", "KEZ_WINDOW_SIZE=99999x99999"})
        EXPECT_NE(err.find(std::string("[host] menu: test hook: ") + refused +
                           " is not a value the setting takes; it is not stored\n"),
                  std::string::npos)
            << refused << "\n"
            << err;
    for (const char* k : {"KEZ_MENU_TEST_SET", "KEZ_FOV", "KEZ_VOLUME", "KEZ_UNKNOWN_FREE"}) cfg_set(k, nullptr);
    menu_test_reset();
    menu_seams(nullptr);
}

// The unattended test through the menu's frame as the presenter drives it: 100:20 opens the menu
// at frame 100, asks for one screenshot a page with tab k shown on page k, and closes it.
TEST(LayoutTest, UnattendedRunShotsEveryTabThenCloses) {
    use_menu_seams();
    const LayoutSeams ls = seams();
    layout_seams(&ls);
    cfg_set("KEZ_MENU_TEST", "100:20");
    cfg_set("KEZ_MENU_TEST_DIR", "/shots");
    cfg_set("KEZ_MENU_TEST_SET", "50:FOV=95");
    menu_test_reset();
    VkOverlayTarget t{};
    t.format = VK_FORMAT_B8G8R8A8_UNORM;
    t.width = 960;
    t.height = 540;
    std::vector<std::string> shots, want;
    std::vector<int> tabs;
    for (uint64_t f = 1; f <= 320; f++) {
        const char* shot = nullptr;
        menu_overlay_frame(f, &t, &shot);
        if (f == 99 && menu_is_open()) ADD_FAILURE() << "open before frame 100";
        if (f == 100 && !menu_is_open()) ADD_FAILURE() << "not open at frame 100";
        if (shot) {
            shots.push_back(shot);
            tabs.push_back(menu_tabs()->tab);
        }
        g_now += 16'000'000;
    }
    for (int k = 0; k < 9; k++) want.push_back("/shots/menu-test-" + std::to_string(120 + 20 * k) + "-" + std::to_string(k) + ".png");
    EXPECT_EQ(shots, want);
    EXPECT_EQ(tabs, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_FALSE(menu_is_open());
    EXPECT_STREQ(cfg_value("KEZ_FOV"), "95");
    for (const char* k : {"KEZ_MENU_TEST", "KEZ_MENU_TEST_DIR", "KEZ_MENU_TEST_SET", "KEZ_FOV"}) cfg_set(k, nullptr);
    menu_test_reset();
    layout_seams(nullptr);
    menu_seams(nullptr);
}

}  // namespace

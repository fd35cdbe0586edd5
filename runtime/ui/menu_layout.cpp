// The settings menu's layout on Dear ImGui 1.86. Texts without arguments go to the GUI as text,
// never as formats (several hold a bare "%").
#include "ui/menu_layout.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include <imgui.h>
#include <imgui_internal.h>

#include "services/achievements.h"
#include "base/cfg.h"
#include "services/cheats.h"
#include "services/fs_profile.h"
#include "services/fs_save.h"
#include "present/gfx_window.h"
#include "services/input.h"
#include "base/link.h"
#include "base/log.h"
#include "ui/menu.h"
#include "ui/menu_gui.h"
#include "ui/options.h"
#include "ui/binds.h"
#include "platform/platform.h"
#include "stream/stream_host.h"
#include "ui/ui_text.h"
#include "ui/update_check.h"
#include "present/vk_dlaa.h"
#include "present/vk_swapchain.h"

namespace {

// How long the result of an action stays on its row: 3 s in nanoseconds, the unit of now_ns().
// "Copied!" on the streaming page has its own, shorter time of 2 s below.
constexpr uint64_t NOTE_NS = 3000000000ull;
constexpr uint64_t COPIED_NS = 2000000000ull;
const ImVec4 GOLD(0.93f, 0.76f, 0.33f, 1);
const ImVec4 RED(0.95f, 0.45f, 0.35f, 1);
const ImVec4 ORANGE(0.95f, 0.55f, 0.35f, 1);
const ImVec4 GREEN(0.45f, 0.88f, 0.55f, 1);
const ImVec4 BLUE(0.65f, 0.85f, 0.95f, 1);
const ImVec4 AMBER(0.95f, 0.78f, 0.25f, 1);

// Nothing clears a note when it runs out: note_shown compares the clock with until at each call,
// and the next action overwrites both fields.
struct ActionNote {
    uint64_t until;
    int32_t result;  // 1 done, -1 failed, 0 nothing to show
};

// What must outlive a frame, as the GUI is rebuilt from nothing each time. The open_* flags carry
// a click to the place where the popup is opened: ImGui derives a popup's id from the ID stack, so
// OpenPopup has to run at the same level as the matching BeginPopupModal, not inside a row.
struct Layout {
    // The frame generation target in use before it was switched off, put back when it is switched
    // on. It starts as "monitor", so switching on for the first time has a target too.
    char fg_last[16] = "monitor";
    char new_name[48] = "multiplayer";
    // The cheat awaiting confirmation: null for none, "__ALL__" for all of them, else an entry of
    // kCheatKeys. The pointer is borrowed and never freed here.
    const char* pending_key = nullptr;
    bool open_cheat_warn = false, open_reset = false, open_restart = false;
    ActionNote log_note = {}, copy_note = {};
    char info[8192] = {};
    int have = -1;  // the validation layer is installed; -1 not looked for yet
    // the streaming section: the link shown in the clear, the privacy warning and the mode its OK
    // starts, and until when "Copied!" shows
    bool reveal_link = false, warn_open = false;
    int warn_mode = 0;
    uint64_t copied_until = 0;
    LayoutSeams seams = {};
};
Layout L;

// Notes and the "Copied!" text take their time from here, both when they start and when they are
// tested, so a test that replaces the clock moves both together.
uint64_t now_ns() { return L.seams.now ? L.seams.now() : plat_now_ns(); }
int present_hdr() { return L.seams.hdr ? L.seams.hdr() : gfx_present_hdr(); }
int dlaa_supported() { return L.seams.dlaa_supported ? L.seams.dlaa_supported() : vk_dlaa_supported(); }

const char* T(UiTextId id) { return menu_text(id); }

// Compares what the run uses (a refused value reads as its default).
bool is(const char* key, const char* v) { return strcmp(cfg_word(key), v) == 0; }

void text_col(const ImVec4& c, const char* t) {
    // The push and pop must stay paired around the one text; a colour left on the stack would tint
    // all that follows. The text goes out unformatted, so a "%" in it is harmless.
    ImGui::PushStyleColor(ImGuiCol_Text, c);
    ImGui::TextUnformatted(t);
    ImGui::PopStyleColor();
}

void text_wrapped_col(const ImVec4& c, const char* t) {
    ImGui::PushStyleColor(ImGuiCol_Text, c);
    // TextWrapped takes a format, so the text is passed as an argument: a "%" in a translation is
    // then printed and not read as a conversion.
    ImGui::TextWrapped("%s", t);
    ImGui::PopStyleColor();
}

// Gives 1 or -1 while the note is still running, else 0. A failure noted at 10 s gives -1 until
// just before 13 s and 0 from 13 s on.
int note_shown(const ActionNote& n) { return n.result && now_ns() < n.until ? n.result : 0; }

void note_set(ActionNote& n, int ok) {
    n.result = ok ? 1 : -1;
    n.until = now_ns() + NOTE_NS;
}

// The two buttons of a confirmation: equal widths (the wider text + 4 frame paddings).
float pair_width(const char* a, const char* b) {
    // Both buttons take the wider text, so the pair stays even in each language. Texts of 40 and
    // 70 pixels with a frame padding of 8 give 70 + 32 = 102 for both.
    const float wa = ImGui::CalcTextSize(a).x, wb = ImGui::CalcTextSize(b).x;
    return (wa > wb ? wa : wb) + 4 * ImGui::GetStyle().FramePadding.x;
}

// A button's width: the size it is designed with, or more where the language shown needs it for
// its text and the frame's padding on both sides.
ImVec2 fit(const char* text, float w) {
    // With a design width of 170, a padding of 8 and a text of 180 pixels the button becomes 196
    // wide; a text of 100 leaves it at 170. The height 0 asks ImGui for its usual button height.
    return ImVec2(fmaxf(w, ImGui::CalcTextSize(text).x + 2 * ImGui::GetStyle().FramePadding.x), 0);
}

// A button whose place the test seam hears of (tests click it by its text).
void report(const char* label) {
    // Reads the rectangle of the last submitted item, so it must directly follow the item it
    // names; any other item in between would be reported under this label.
    if (!L.seams.item) return;
    const ImVec2 lo = ImGui::GetItemRectMin(), hi = ImGui::GetItemRectMax();
    L.seams.item(label, lo.x, lo.y, hi.x, hi.y);
}

bool button(const char* label, const ImVec2& size = ImVec2(0, 0)) {
    const bool r = ImGui::Button(label, size);
    report(label);
    return r;
}

// A sub-tab, reported as its text.
bool sub_tab(const char* label, const char* text) {
    const bool open = ImGui::BeginTabItem(label);
    report(text);
    return open;
}

// Escape or the pad's right face button. Repeat is off, so a key held down after closing one thing
// does not go on to close the next.
bool cancel_pressed() { return mgui_key_pressed(MK_ESCAPE, false) || mgui_key_pressed(MK_PAD_FACE_RIGHT, false); }

// A confirmation's question: one line, or wrapped where it would not fit on the screen.
void confirm_text(const char* t) {
    // The limit is 80 % of the screen less the window's padding on both sides: 1920 wide with a
    // padding of 8 gives 1520. A text of 600 wraps at 601, one pixel of slack that keeps it on one
    // line; a text of 2000 wraps at 1520.
    const float most = ImGui::GetMainViewport()->Size.x * 0.8f - 2 * ImGui::GetStyle().WindowPadding.x;
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + fminf(ImGui::CalcTextSize(t).x + 1, most));
    ImGui::TextUnformatted(t);
    ImGui::PopTextWrapPos();
}

constexpr ImGuiWindowFlags CONFIRM_FLAGS = ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoTitleBar |
                                           ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoScrollbar |
                                           ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings;

// ---- header ----

void header(float s) {
    text_col(GOLD, T(UI_MENU_TITLE));
    char ver[128];
    // The translated text is itself the format: in each language it has to take exactly these two
    // strings in this order.
    snprintf(ver, sizeof ver, T(UI_MENU_VERSION), rt_port_version(), "1.1.1");
    const float w = ImGui::CalcTextSize(ver).x;
    // Starts the version so far left of the content's right edge as it is wide, which lines it up
    // on the right of the title's line.
    ImGui::SameLine(ImGui::GetWindowContentRegionMax().x - w);
    ImGui::TextDisabled("%s", ver);

    UpdateInfo info = {};
    // Without an update to tell of, the header ends with the title line. The states below are 3
    // failed, 2 applying, 1 downloading, and any other value is the reminder that an update is
    // there.
    if (!update_check_status(&info)) return;
    char line[256];
    switch (info.state) {
        case 3:
            text_col(ImVec4(0.95f, 0.35f, 0.35f, 1), info.error[0] ? info.error : "Update failed.");
            ImGui::SameLine();
            if (ImGui::SmallButton(T(UI_MENU_UPDATE_BROWSER))) update_check_open_url();
            break;
        case 2:
            text_col(AMBER, T(UI_MENU_UPDATE_APPLYING));
            break;
        case 1: {
            const double mib = 1024.0 * 1024.0;
            snprintf(line, sizeof line, T(UI_MENU_UPDATE_DOWNLOADING), (double)info.bytes_done / mib,
                     (double)info.bytes_total / mib);
            // A total of 0 gives an empty bar in place of a division by zero. 5 MiB of 20 MiB
            // gives 0.25.
            const float frac = info.bytes_total ? (float)((double)info.bytes_done / (double)info.bytes_total) : 0.0f;
            ImGui::ProgressBar(frac, ImVec2(280 * s, 0), line);
            break;
        }
        default: {
            snprintf(line, sizeof line, T(UI_MENU_UPDATE_REMINDER), info.tag, rt_port_version());
            text_col(AMBER, line);
            ImGui::SameLine();
            // Where the program can install the update itself the button starts that; otherwise it
            // opens the page in the browser. Just one of the two buttons is drawn.
            if (update_check_can_install()) {
                if (ImGui::SmallButton(T(UI_MENU_UPDATE_NOW))) update_check_start_install();
            } else if (ImGui::SmallButton(T(UI_MENU_UPDATE_DOWNLOAD))) {
                update_check_open_url();
            }
            break;
        }
    }
}

// ---- tab 0: Screen ----

void frame_generation_rows() {
    // off is the state before this frame's click, so a click on the toggle writes its opposite.
    // With "120" stored, switching off writes "off" and fg_last keeps "120"; switching on writes
    // "120" back.
    const char* fg = cfg_word("KEZ_FRAMEGEN");
    const bool off = strcmp(fg, "off") == 0;
    // "auto" is remembered as "monitor", because the list below has no "auto" entry to show it by.
    if (!off) snprintf(L.fg_last, sizeof L.fg_last, "%s", strcmp(fg, "auto") == 0 ? "monitor" : fg);
    if (opt_toggle_text("##fg_enable", T(UI_MENU_FRAMEGEN), T(UI_MENU_FRAMEGEN_DESC), !off, nullptr)) {
        cfg_set("KEZ_FRAMEGEN", off ? L.fg_last : "off");
        opt_save_soon();
    }
    const int hz = L.seams.refresh_hz ? L.seams.refresh_hz() : gfx_window_refresh_hz();
    char display[48];
    // A refresh rate of 0 or less means that it is not known; the entry is then named without a
    // number.
    if (hz > 0)
        snprintf(display, sizeof display, "%s (%d Hz)", T(UI_MENU_FPS_DISPLAY), hz);
    else
        snprintf(display, sizeof display, "%s", T(UI_MENU_FPS_DISPLAY));
    static const char* const values[] = {"120", "monitor", "unlimited"};
    const char* names[] = {"120 FPS", display, T(UI_MENU_FPS_UNLIMITED)};
    const char* now = cfg_word("KEZ_FRAMEGEN");
    // Index 1 is "monitor". It is named outright when generation is off or "auto", as neither
    // value stands in the list; any other value passes -1, which names no index.
    const int cur = off || strcmp(now, "auto") == 0 ? 1 : -1;
    if (off) opt_disable_next(UI_MENU_FRAMEGEN_FIRST);
    opt_choice_list("KEZ_FRAMEGEN", UI_MENU_FRAMEGEN_TARGET, values, names, 3, UI_MENU_FRAMEGEN_DESC, cur, nullptr);
}

void tab_screen(float s) {
    opt_begin("##screen", s);
    static const UiTextId modes[] = {UI_MENU_WINDOW_MODE_WINDOWED, UI_MENU_WINDOW_MODE_BORDERLESS,
                                     UI_MENU_WINDOW_MODE_FULLSCREEN};
    // KEZ_FULLSCREEN is kept in step with the window mode. The mode is read back after the choice:
    // "windowed" writes "0", and the two other modes write "1".
    if (opt_choice("KEZ_WINDOW_MODE", UI_MENU_WINDOW_MODE, modes, 3, UI_MENU_WINDOW_MODE_DESC, nullptr))
        cfg_set("KEZ_FULLSCREEN", is("KEZ_WINDOW_MODE", "windowed") ? "0" : "1");

    int mw = 0, mh = 0;
    const int known = (L.seams.monitor_size ? L.seams.monitor_size : gfx_window_monitor_size)(&mw, &mh);
    LayoutSizes sizes;
    layout_window_sizes(known, mw, mh, cfg_word("KEZ_WINDOW_SIZE"), &sizes);
    // Nine is the most layout_window_sizes can return: seven fixed sizes, the monitor's own and
    // the stored one. The pointers lead into sizes, which has to outlive the call below.
    const char* sv[9];
    const char* sn[9];
    for (int i = 0; i < sizes.n; i++) {
        sv[i] = sizes.values[i];
        sn[i] = sizes.names[i];
    }
    opt_choice_list("KEZ_WINDOW_SIZE", UI_MENU_WINDOW_SIZE, sv, sn, sizes.n, UI_MENU_WINDOW_SIZE_DESC, sizes.cur,
                    nullptr);

    static const char* const res_v[] = {"auto", "720", "1080", "1440", "2160", "2880", "4320"};
    const char* res_n[] = {T(UI_MENU_OUTPUT_RES_AUTO), "1280 × 720",  "1920 × 1080",     "2560 × 1440",
                           "3840 × 2160 (4K)",         "5120 × 2880 (5K)", "7680 × 4320 (8K)"};
    opt_choice_list("KEZ_OUTPUT_RES", UI_MENU_OUTPUT_RES, res_v, res_n, 7, UI_MENU_OUTPUT_RES_DESC, -1, nullptr);

    // Entry 0 is the automatic choice and device i takes entry i + 1 with its number as the value,
    // so device 0 is entry 1 with "0". Nine entries hold that and eight devices. Before the first
    // frame that draws no device is listed, and the automatic entry stands alone.
    char gpu_v[9][16];
    const char* gv[9];
    const char* gn[9];
    gv[0] = "";
    gn[0] = T(UI_MENU_GPU_AUTO);
    int ng = 1;
    for (int i = 0; i < menu_gpu_count() && ng < 9; i++, ng++) {
        snprintf(gpu_v[ng], sizeof gpu_v[ng], "%d", i);
        gv[ng] = gpu_v[ng];
        gn[ng] = menu_gpu_name(i);
    }
    opt_choice_list("KEZ_GPU_INDEX", UI_MENU_GPU, gv, gn, ng, UI_MENU_GPU_DESC, -1, nullptr);

    static const UiTextId present[] = {UI_MENU_PRESENT_MAILBOX, UI_MENU_PRESENT_VSYNC, UI_MENU_PRESENT_IMMEDIATE};
    opt_choice("KEZ_VK_PRESENT", UI_MENU_PRESENT, present, 3, UI_MENU_PRESENT_DESC, nullptr);
    opt_toggle("KEZ_DYNAMIC_FPS", UI_MENU_DYNAMIC_FPS, UI_MENU_DYNAMIC_FPS_DESC, false);
    frame_generation_rows();

    static const char* const bg_v[] = {"0", "10", "15", "20", "30"};
    const char* bg_n[] = {T(UI_MENU_OFF), "10", "15", "20", "30"};
    opt_choice_list("KEZ_BACKGROUND_FPS", UI_MENU_BACKGROUND_FPS, bg_v, bg_n, 5, UI_MENU_BACKGROUND_FPS_DESC, -1,
                    nullptr);
    static const UiTextId perf[] = {UI_MENU_PERF_OFF, UI_MENU_PERF_FPS, UI_MENU_PERF_FULL};
    opt_choice("KEZ_PERF_OVERLAY", UI_MENU_PERF_OVERLAY, perf, 3, UI_MENU_PERF_OVERLAY_DESC, nullptr);

    opt_group(UI_MENU_ULTRAWIDE);
    static const UiTextId aspect[] = {UI_MENU_ASPECT_FIT, UI_MENU_ASPECT_STRETCH};
    opt_choice("KEZ_ASPECT", UI_MENU_ASPECT, aspect, 2, UI_MENU_ASPECT_DESC, nullptr);
    static const char* const uw_v[] = {"off", "21:9", "32:9"};
    const char* uw_n[] = {T(UI_MENU_OFF), "21:9", "32:9"};
    opt_choice_list("KEZ_ULTRAWIDE", UI_MENU_ULTRAWIDE, uw_v, uw_n, 3, UI_MENU_ULTRAWIDE_DESC, -1, nullptr);
    static const UiTextId hud[] = {UI_MENU_HUD_POSITION_EDGES, UI_MENU_HUD_POSITION_CENTERED};
    opt_choice("KEZ_HUD_POSITION", UI_MENU_HUD_POSITION, hud, 2, UI_MENU_HUD_POSITION_DESC, nullptr);
    opt_slider("KEZ_FOV", UI_MENU_FOV, 70, 140, UI_MENU_FOV_DESC, 5, "%.0f %%", nullptr, nullptr);
    opt_end();
}

// ---- tab 1: Graphics ----

struct GPreset {
    // Each field is the text written to a setting, in the form the configuration stores. The FXAA
    // and DLAA fields are passed over when "ultra" is applied on a device that supports DLAA.
    const char *name, *rscale, *up, *dlaa, *aniso, *tess, *fxaa, *shadow;
};
// A name that is missing here, as "custom" and "recommended" are, changes no setting in
// apply_preset. A new preset needs its row here and its entry in the Graphics tab's list.
constexpr GPreset k_gpresets[] = {
    {"low", "75", "fsr", "0", "game", "0", "0", "1"},
    {"balanced", "100", "fsr", "0", "4", "1", "1", "1"},
    {"high", "100", "fsr", "0", "8", "1", "1", "2"},
    {"ultra", "100", "fsr", "0", "16", "1", "1", "2"},
};

struct CPreset {
    const char *name, *b, *c, *s, *g;
};
// Brightness, contrast, saturation and gamma, in the order of the sliders. "custom" has no row, so
// choosing it leaves the sliders where they are.
constexpr CPreset k_cpresets[] = {
    {"default", "0", "100", "100", "1"},
    {"vivid", "0", "115", "135", "0.95"},
    {"clarity", "2", "110", "115", "1"},
};

void apply_preset(const char* name, bool hdr) {
    const GPreset* p = nullptr;
    for (const GPreset& g : k_gpresets)
        if (strcmp(g.name, name) == 0) p = &g;
    if (!p) return;  // "custom" applies nothing
    // While the picture goes out in HDR the scale and the upscaler rows are locked, so the preset
    // writes 100 % and bilinear in place of its own values: "low" then gives "100" and "bilinear",
    // not "75" and "fsr".
    cfg_set("KEZ_RENDER_SCALE", hdr ? "100" : p->rscale);
    cfg_set("KEZ_UPSCALER", hdr ? "bilinear" : p->up);
    const bool ultra = strcmp(p->name, "ultra") == 0;
    // DLAA does the edge smoothing itself here, so FXAA and SMAA are switched off with it. Without
    // DLAA "ultra" falls back to FXAA with SMAA "high"; "high" gets "medium" and the lower presets
    // get SMAA "off". KEZ_DLSS is written in this branch alone.
    if (ultra && dlaa_supported()) {
        cfg_set("KEZ_DLAA", "1");
        cfg_set("KEZ_DLSS", "dlaa");
        cfg_set("KEZ_ANISO", p->aniso);
        cfg_set("KEZ_TESS", p->tess);
        cfg_set("KEZ_FXAA", "0");
        cfg_set("KEZ_SMAA", "off");
    } else {
        cfg_set("KEZ_DLAA", p->dlaa);
        cfg_set("KEZ_ANISO", p->aniso);
        cfg_set("KEZ_TESS", p->tess);
        cfg_set("KEZ_FXAA", p->fxaa);
        cfg_set("KEZ_SMAA", ultra ? "high" : strcmp(p->name, "high") == 0 ? "medium" : "off");
    }
    cfg_set("KEZ_SHADOW_SCALE", p->shadow);
    opt_save_soon();
    opt_note_restart();
}

// Leaving the recommended preset: what it chose for this machine becomes the user's own, as no
// preset fills it in at the next start.
void leave_recommended() { cfg_take_chosen(); }

void make_custom(const char* key) {
    // Has to run before the preset's key turns to "custom" below, while "recommended" may still be
    // in force. The colour preset has no recommended state and skips it.
    if (strcmp(key, "KEZ_GRAPHICS_PRESET") == 0) leave_recommended();
    // Changing FXAA under "high" turns the preset to "custom" and leaves the other values of
    // "high" as they are. A key that is "custom" already is not written again.
    if (!is(key, "custom")) cfg_set(key, "custom");
    opt_save_soon();
}

void tab_graphics(float s) {
    // What HDR output leaves without effect is locked while the picture goes out in HDR, not while
    // HDR is only asked for: a display without HDR10 shows SDR, which these rows shape.
    const bool hdr = present_hdr() != 0;
    const bool dlss = dlaa_supported() != 0;
    // Showing the tab writes nothing: the rows that HDR locks, and DLSS's where it is missing,
    // keep what the user stored.

    opt_begin("##graphics", s);
    // Unset, the run applies the device's recommended preset: the row names it while it holds. Once
    // left it is not offered again, as choosing it would not take back the values a preset wrote.
    static const UiTextId presets[] = {UI_MENU_GPRESET_LOW,   UI_MENU_GPRESET_BALANCED, UI_MENU_GPRESET_HIGH,
                                       UI_MENU_GPRESET_ULTRA, UI_MENU_GPRESET_CUSTOM,   UI_MENU_GPRESET_RECOMMENDED};
    // The recommended entry stands last, so that it can be left out by passing 5 in place of 6
    // without moving the index of any other preset.
    const int n_presets = is("KEZ_GRAPHICS_PRESET", "recommended") ? 6 : 5;
    if (opt_choice("KEZ_GRAPHICS_PRESET", UI_MENU_GRAPHICS_PRESET, presets, n_presets, UI_MENU_GRAPHICS_PRESET_DESC,
                   nullptr)) {
        // The machine's chosen values are taken over first and the new preset written over them.
        // The other order could replace the preset's values with those chosen earlier; a setting
        // that no preset writes keeps the chosen value.
        leave_recommended();
        apply_preset(cfg_word("KEZ_GRAPHICS_PRESET"), hdr);
    }

    static const char* const rs_v[] = {"game", "50", "67", "75", "100", "125", "150", "200"};
    const char* rs_n[] = {T(UI_MENU_RENDER_SCALE_GAME), "50 %", "67 %", "75 %", "100 %", "125 %", "150 %", "200 %"};
    // The lock holds for the next row alone, so it is asked for again before each row that HDR
    // leaves without effect.
    if (hdr) opt_disable_next(UI_MENU_COLOR_HDR_NOTE);
    if (opt_choice_list("KEZ_RENDER_SCALE", UI_MENU_RENDER_SCALE, rs_v, rs_n, 8, UI_MENU_RENDER_SCALE_DESC, -1,
                        nullptr))
        make_custom("KEZ_GRAPHICS_PRESET");

    opt_group(UI_MENU_GRAPHICS);
    // Gathered with |= and not ||, which would stop calling the rows after the first change and so
    // leave them out of that frame. Sharpness, the DLSS mode and the DLSS preset are not gathered:
    // no preset row holds them, and changing them keeps the preset's name.
    bool custom = false;
    static const UiTextId up[] = {UI_MENU_UPSCALER_FSR, UI_MENU_UPSCALER_BILINEAR};
    if (hdr) opt_disable_next(UI_MENU_COLOR_HDR_NOTE);
    custom |= opt_choice("KEZ_UPSCALER", UI_MENU_UPSCALER, up, 2, UI_MENU_UPSCALER_DESC, nullptr);
    if (hdr) opt_disable_next(UI_MENU_COLOR_HDR_NOTE);
    opt_slider("KEZ_SHARPNESS", UI_MENU_SHARPNESS, 0, 100, UI_MENU_SHARPNESS_DESC, 5, "%.0f %%", nullptr, nullptr);

    // Locks the three DLSS rows on a device without support but still draws them, so the page
    // keeps its shape. The call is paired with EndDisabled whatever the condition is.
    ImGui::BeginDisabled(!dlss);
    custom |= opt_toggle("KEZ_DLAA", UI_MENU_DLAA, UI_MENU_DLAA_DESC, false);
    static const UiTextId dlss_n[] = {UI_MENU_DLSS_DLAA, UI_MENU_DLSS_QUALITY, UI_MENU_DLSS_BALANCED,
                                      UI_MENU_DLSS_PERFORMANCE, UI_MENU_DLSS_ULTRA};
    opt_choice("KEZ_DLSS", UI_MENU_DLSS, dlss_n, 5, UI_MENU_DLSS_DESC, nullptr);
    static const UiTextId dp[] = {UI_MENU_DLSS_PRESET_DEFAULT, UI_MENU_DLSS_PRESET_K, UI_MENU_DLSS_PRESET_J};
    opt_choice("KEZ_DLSS_PRESET", UI_MENU_DLSS_PRESET, dp, 3, UI_MENU_DLSS_PRESET_DESC, nullptr);
    ImGui::EndDisabled();

    static const char* const an_v[] = {"game", "2", "4", "8", "16"};
    const char* an_n[] = {T(UI_MENU_ANISO_GAME), "2x", "4x", "8x", "16x"};
    custom |= opt_choice_list("KEZ_ANISO", UI_MENU_ANISO, an_v, an_n, 5, UI_MENU_ANISO_DESC, -1, nullptr);
    static const char* const sh_v[] = {"1", "2", "3", "4"};
    static const char* const sh_n[] = {"1x", "2x", "3x", "4x"};
    custom |= opt_choice_list("KEZ_SHADOW_SCALE", UI_MENU_SHADOW_SCALE, sh_v, sh_n, 4, UI_MENU_SHADOW_SCALE_DESC, -1,
                              nullptr);
    custom |= opt_toggle("KEZ_TESS", UI_MENU_TESS, UI_MENU_TESS_DESC, false);
    custom |= opt_toggle("KEZ_FXAA", UI_MENU_FXAA, UI_MENU_FXAA_DESC, false);
    static const UiTextId smaa[] = {UI_MENU_OFF, UI_MENU_SMAA_LOW, UI_MENU_SMAA_MEDIUM, UI_MENU_SMAA_HIGH};
    custom |= opt_choice("KEZ_SMAA", UI_MENU_SMAA, smaa, 4, UI_MENU_SMAA_DESC, nullptr);
    // One call after all the rows: however many changed, the preset turns to "custom" once.
    if (custom) make_custom("KEZ_GRAPHICS_PRESET");

    opt_group(UI_MENU_HDR_GROUP);
    opt_toggle("KEZ_HDR", UI_MENU_HDR, UI_MENU_HDR_DESC, false);
    opt_slider("KEZ_HDR_PEAK_NITS", UI_MENU_HDR_PEAK, 400, 10000, UI_MENU_HDR_PEAK_DESC, 50, "%.0f", nullptr, nullptr);
    opt_slider("KEZ_HDR_PAPER_WHITE", UI_MENU_HDR_GAME, 80, 500, UI_MENU_HDR_GAME_DESC, 5, "%.0f", nullptr, nullptr);
    opt_slider("KEZ_HDR_UI_NITS", UI_MENU_HDR_UI, 80, 500, UI_MENU_HDR_UI_DESC, 5, "%.0f", nullptr, nullptr);

    opt_group(UI_MENU_COLOR);
    static const UiTextId cp[] = {UI_MENU_COLOR_DEFAULT, UI_MENU_COLOR_VIVID, UI_MENU_COLOR_CLARITY,
                                  UI_MENU_COLOR_CUSTOM};
    if (hdr) opt_disable_next(UI_MENU_COLOR_HDR_NOTE);
    if (opt_choice("KEZ_COLOR_PRESET", UI_MENU_COLOR_PRESET, cp, 4, UI_MENU_COLOR_PRESET_DESC, nullptr)) {
        // The choice is already stored, so the loop looks for the row it names. "vivid" writes
        // contrast 115, saturation 135 and gamma 0.95, and the sliders below show these in the
        // same frame.
        for (const CPreset& c : k_cpresets)
            if (is("KEZ_COLOR_PRESET", c.name)) {
                cfg_set("KEZ_COLOR_BRIGHTNESS", c.b);
                cfg_set("KEZ_COLOR_CONTRAST", c.c);
                cfg_set("KEZ_COLOR_SATURATION", c.s);
                cfg_set("KEZ_COLOR_GAMMA", c.g);
                opt_save_soon();
            }
    }
    bool colour = false;
    if (hdr) opt_disable_next(UI_MENU_COLOR_HDR_NOTE);
    colour |= opt_slider("KEZ_COLOR_BRIGHTNESS", UI_MENU_COLOR_BRIGHTNESS, -30, 30, UI_MENU_COLOR_BRIGHTNESS_DESC, 1,
                         "%+.0f %%", nullptr, nullptr);
    if (hdr) opt_disable_next(UI_MENU_COLOR_HDR_NOTE);
    colour |= opt_slider("KEZ_COLOR_CONTRAST", UI_MENU_COLOR_CONTRAST, 70, 150, UI_MENU_COLOR_CONTRAST_DESC, 5,
                         "%.0f %%", nullptr, nullptr);
    if (hdr) opt_disable_next(UI_MENU_COLOR_HDR_NOTE);
    colour |= opt_slider("KEZ_COLOR_SATURATION", UI_MENU_COLOR_SATURATION, 50, 200, UI_MENU_COLOR_SATURATION_DESC, 5,
                         "%.0f %%", nullptr, nullptr);
    if (hdr) opt_disable_next(UI_MENU_COLOR_HDR_NOTE);
    colour |= opt_slider("KEZ_COLOR_GAMMA", UI_MENU_COLOR_GAMMA, 0.8f, 1.2f, UI_MENU_COLOR_GAMMA_DESC, 0.02f, "%.2f",
                         nullptr, nullptr);
    // Only a slider moved by hand gets here. The values a preset wrote above do not set colour, so
    // choosing "vivid" does not turn into "custom" at once.
    if (colour) make_custom("KEZ_COLOR_PRESET");
    opt_end();
}

// ---- tab 2: Game ----

void game_settings(float s) {
    opt_begin("##game", s);
    opt_toggle("KEZ_FRAME_QUEUE", UI_MENU_FRAME_QUEUE, UI_MENU_FRAME_QUEUE_DESC, false);
    // Values and names run in parallel: entry 3, "fr", is shown by UI_MENU_LANGNAME_FR. A language
    // has to be added at the same place in both lists, and the three 15s below raised with it.
    static const char* const lang_v[] = {"en-US", "en-GB", "ja", "fr", "fr-CA", "de", "it", "es",
                                         "es-419", "pt-BR", "nl", "ko", "zh-Hans", "zh-Hant", "auto"};
    static const UiTextId lang_t[] = {UI_MENU_LANGNAME_EN,      UI_MENU_LANGNAME_EN_GB,  UI_MENU_LANGNAME_JA,
                                      UI_MENU_LANGNAME_FR,      UI_MENU_LANGNAME_FR_CA,  UI_MENU_LANGNAME_DE,
                                      UI_MENU_LANGNAME_IT,      UI_MENU_LANGNAME_ES,     UI_MENU_LANGNAME_ES_419,
                                      UI_MENU_LANGNAME_PT_BR,   UI_MENU_LANGNAME_NL,     UI_MENU_LANGNAME_KO,
                                      UI_MENU_LANGNAME_ZH_HANS, UI_MENU_LANGNAME_ZH_HANT, UI_MENU_GAME_LANG_AUTO};
    const char* lang_n[15];
    // The names are looked up anew in each frame, so a change of the menu's language shows at
    // once.
    for (int i = 0; i < 15; i++) lang_n[i] = T(lang_t[i]);
    opt_choice_list("KEZ_LANG", UI_MENU_GAME_LANG, lang_v, lang_n, 15, UI_MENU_GAME_LANG_DESC, -1, nullptr);
    static const UiTextId modes[] = {UI_MENU_MODE_DOCKED, UI_MENU_MODE_HANDHELD};
    opt_choice("KEZ_OPERATION_MODE", UI_MENU_OPERATION_MODE, modes, 2, UI_MENU_OPERATION_MODE_DESC, nullptr);
    opt_toggle("KEZ_ASSUME_FOCUS", UI_MENU_ASSUME_FOCUS, UI_MENU_ASSUME_FOCUS_DESC, false);
    opt_end();
}

void choose_profile(const char* name) {
    // Only the setting changes here. The profile in use stays the same while the game runs, which
    // is why a restart is noted.
    cfg_set("KEZ_SAVE_PROFILE", name);
    opt_save_soon();
    opt_note_restart();
}

void game_saves(float s) {
    ImGui::PushID("##game_saves");
    // The scrolling area ends opt_bottom() above the window's end, which leaves the room that
    // layout_menu reserved for the footer.
    ImGui::BeginChild("##saves", ImVec2(0, ImGui::GetContentRegionAvail().y - opt_bottom()), false);
    ImGui::TextWrapped("%s", T(UI_MENU_SAVE_DESC));
    ImGui::Spacing();
    if (achievements_is_casual())
        text_col(ORANGE, T(UI_MENU_ACH_STATUS_CASUAL));
    else
        text_col(GREEN, T(UI_MENU_ACH_STATUS_RANKED));
    ImGui::Spacing();
    ImGui::Separator();
    ImGui::Spacing();

    char names[16][PROFILE_NAME_SIZE];
    int tainted[16] = {};
    const int n = fs_save_profile_list(names, tainted, 16);
    // The running profile and the one stored in the settings differ between a choice and the
    // restart. With "default" running and "b" chosen, "default" is tagged active and "b" selected;
    // a profile that is both shows active. No running profile (null) matches none.
    const char* running = fs_save_profile_current();
    const char* selected = cfg_value("KEZ_SAVE_PROFILE");
    char tag[128];
    for (int i = 0; i < n; i++) {
        // The rows repeat the same button texts, and ImGui derives ids from the texts; the row
        // number keeps the buttons of two profiles apart.
        ImGui::PushID(i);
        const bool is_running = running && strcmp(names[i], running) == 0;
        const bool is_selected = strcmp(names[i], selected) == 0;
        ImGui::TextUnformatted(names[i]);
        if (is_running || is_selected) {
            ImGui::SameLine(0, 10 * s);
            snprintf(tag, sizeof tag, "[%s]", T(is_running ? UI_MENU_SAVE_ACTIVE : UI_MENU_SAVE_SELECTED));
            text_col(is_running ? GREEN : GOLD, tag);
        }
        ImGui::SameLine(0, 8 * s);
        snprintf(tag, sizeof tag, "(%s)", T(tainted[i] ? UI_MENU_SAVE_TAINTED : UI_MENU_SAVE_CLEAN));
        text_col(tainted[i] ? ORANGE : BLUE, tag);
        if (!is_selected) {
            ImGui::SameLine(0, 12 * s);
            if (button(T(UI_MENU_SAVE_SELECT))) choose_profile(names[i]);
        }
        // Delete is offered for none of these: the profile in use, the one the next start will
        // use, and "default".
        if (!is_running && !is_selected && strcmp(names[i], "default") != 0) {
            ImGui::SameLine(0, 8 * s);
            if (button(T(UI_MENU_SAVE_DELETE_BTN))) fs_save_profile_delete(names[i]);
        }
        ImGui::PopID();
    }
    ImGui::Spacing();
    ImGui::Separator();
    ImGui::Spacing();
    ImGui::SetNextItemWidth(220 * s);
    ImGui::InputText(T(UI_MENU_SAVE_NAME_LABEL), L.new_name, sizeof L.new_name);
    report(T(UI_MENU_SAVE_NAME_LABEL));
    ImGui::Spacing();
    // The first pass draws the button for an empty profile, the second the one that clones; the
    // pass number is handed on as the clone argument.
    for (int clone = 0; clone < 2; clone++) {
        if (clone) ImGui::SameLine(0, 10 * s);
        const char* text = T(clone ? UI_MENU_SAVE_CLONE_BTN : UI_MENU_SAVE_NEW_BTN);
        // The button is called first in the condition, so it is drawn even while the name is
        // empty. A click with an empty name, or a creation that fails, selects nothing.
        if (button(text, fit(text, 170 * s)) &&
            L.new_name[0] && fs_save_profile_create(L.new_name, clone)) {
            // the profile made is the cleaned name ("../x" makes "x"): select that one
            char clean[PROFILE_NAME_SIZE];
            sanitize_profile_name(L.new_name, clean);
            choose_profile(clean);
        }
    }
    ImGui::EndChild();
    ImGui::PopID();
}

void tab_game(float s) {
    if (!ImGui::BeginTabBar("##game_sub")) return;
    char label[96];
    // ImGui takes the id from what follows "###", so the sub-tab stays the same one, and stays
    // open, when the menu's language changes its visible name.
    snprintf(label, sizeof label, "  %s  ###game_cfg", T(UI_MENU_GAME_SETTINGS));
    if (sub_tab(label, T(UI_MENU_GAME_SETTINGS))) {
        game_settings(s);
        ImGui::EndTabItem();
    }
    snprintf(label, sizeof label, "  %s  ###game_saves", T(UI_MENU_GAME_SAVES));
    if (sub_tab(label, T(UI_MENU_GAME_SAVES))) {
        game_saves(s);
        ImGui::EndTabItem();
    }
    ImGui::EndTabBar();
}

// ---- tab 3: Sound ----

void tab_sound(float s) {
    opt_begin("##sound", s);
    const int vol = (int)std::round(cfg_real_clamped("KEZ_VOLUME", 100, 0, 100));  // as the sound reads it
    // A volume set by the environment is shown but cannot be moved; both controls are locked and
    // the label says why.
    const bool locked = cfg_from_env("KEZ_VOLUME") != 0;
    ImGui::TextUnformatted(T(UI_MENU_VOLUME));
    if (locked) {
        ImGui::SameLine();
        ImGui::TextDisabled("(%s)", T(UI_MENU_SET_BY_ENV));
    }
    ImGui::BeginDisabled(locked);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 6 * s);
    // The slider and the number box each edit a copy of the stored volume. Both start from it
    // again in the next frame, so a change made in one shows in the other.
    int bar = vol, num = vol;
    const float pct_w = ImGui::CalcTextSize("%").x;
    // What is left of the line after the number box, the percent sign, the gaps and a margin. At
    // scale 1 with 1000 pixels free and a sign 12 wide that is 1000 - 72 - 12 - 8 - 10 = 898. A
    // narrow window still gives the slider 120.
    float bw = ImGui::GetContentRegionAvail().x - 72 * s - pct_w - 8 * s - 10 * s;
    if (bw < 120 * s) bw = 120 * s;
    ImGui::SetNextItemWidth(bw);
    const bool c1 = ImGui::SliderInt("##vol_bar", &bar, 0, 100, "");
    ImGui::SameLine(0, 8 * s);
    ImGui::SetNextItemWidth(72 * s);
    const bool c2 = ImGui::InputInt("##vol_num", &num, 0, 0, ImGuiInputTextFlags_CharsDecimal);
    ImGui::SameLine(0, 6 * s);
    ImGui::TextUnformatted("%");
    ImGui::PopStyleVar();
    ImGui::EndDisabled();
    if (!locked && (c1 || c2)) {
        // The number box wins should both report a change. It takes any number, so the value is
        // clamped: 250 becomes 100 and -5 becomes 0.
        int nv = c2 ? num : bar;
        nv = nv < 0 ? 0 : nv > 100 ? 100 : nv;
        // Writes only a real change; typing 250 while the volume is 100 already saves nothing.
        if (nv != vol) {
            char buf[16];
            snprintf(buf, sizeof buf, "%d", nv);
            cfg_set("KEZ_VOLUME", buf);
            opt_save_soon();
        }
    }
    ImGui::Spacing();
    static const UiTextId ch[] = {UI_MENU_CHANNELS_AUTO, UI_MENU_CHANNELS_STEREO, UI_MENU_CHANNELS_51};
    opt_choice("KEZ_AUDIO_CHANNELS", UI_MENU_AUDIO_CHANNELS, ch, 3, UI_MENU_AUDIO_CHANNELS_DESC, nullptr);
    opt_end();
}

// ---- tab 4: Controls ----

void row_mp_player(int player, const char* key, UiTextId label, const InputPadList& pads) {
    // Two fixed entries and four pads at most make six. The texts of the pads live in pv and pn,
    // which have to stay in scope until the list is drawn.
    const char* vals[6];
    const char* names[6];
    char pv[4][16], pn[4][112];
    int n = 0;
    // Player 1 can be left on automatic, and the other players can have no device at all; the
    // first entry is the one that differs between them.
    vals[n] = player == 0 ? "auto" : "none";
    names[n++] = T(player == 0 ? UI_MENU_MP_AUTO : UI_MENU_MP_NONE);
    vals[n] = "keyboard";
    names[n++] = T(UI_MENU_MP_KEYBOARD);
    for (int i = 0; i < 4; i++) {
        if (!pads.connected[i]) continue;
        // The stored number counts from 0 and the shown one from 1: the third pad is stored as
        // "pad:2" and shown as "3:" and its name. Pads that are not connected get no entry.
        snprintf(pv[i], sizeof pv[i], "pad:%d", i);
        snprintf(pn[i], sizeof pn[i], "%d: %s", i + 1, pads.names[i]);
        vals[n] = pv[i];
        names[n++] = pn[i];
    }
    opt_choice_list(key, label, vals, names, n, UI_MENU_MP_PLAYER_DESC, -1, nullptr);
}

void tab_controls(float s) {
    InputPadList pads = {};
    input_list_pads(&pads);
    if (ImGui::BeginTabBar("##controls_players")) {
        char label[96];
        snprintf(label, sizeof label, "  %s  ###ctrl_general", T(UI_MENU_GENERAL));
        if (ImGui::BeginTabItem(label)) {
            opt_begin("##controls_general", s);
            opt_group(UI_MENU_MP_INPUT);
            if (opt_toggle("KEZ_MULTIPLAYER_INPUT", UI_MENU_MP_INPUT, UI_MENU_MP_INPUT_DESC, false))
                rt_log("input: multiplayer input %s (F1 -> Controls)", cfg_on("KEZ_MULTIPLAYER_INPUT") ? "on" : "off");
            // Read again after the toggle, so the four players' rows appear in the frame of the
            // click.
            if (cfg_on("KEZ_MULTIPLAYER_INPUT")) {
                static const char* const keys[] = {"KEZ_P1_INPUT", "KEZ_P2_INPUT", "KEZ_P3_INPUT", "KEZ_P4_INPUT"};
                static const UiTextId labels[] = {UI_MENU_MP_P1, UI_MENU_MP_P2, UI_MENU_MP_P3, UI_MENU_MP_P4};
                for (int p = 0; p < 4; p++) row_mp_player(p, keys[p], labels[p], pads);
            }
            opt_group(UI_MENU_CONTROLLER);
            static const UiTextId layout[] = {UI_MENU_PAD_LAYOUT_AUTO, UI_MENU_PAD_LAYOUT_POSITIONAL};
            opt_choice("KEZ_PAD_LAYOUT", UI_MENU_PAD_LAYOUT, layout, 2, UI_MENU_PAD_LAYOUT_DESC, nullptr);
            static const UiTextId icons[] = {UI_MENU_BUTTON_ICONS_AUTO, UI_MENU_BUTTON_ICONS_NINTENDO,
                                             UI_MENU_BUTTON_ICONS_XBOX, UI_MENU_BUTTON_ICONS_PS,
                                             UI_MENU_BUTTON_ICONS_KB};
            opt_choice("KEZ_BUTTON_ICONS", UI_MENU_BUTTON_ICONS, icons, 5, UI_MENU_BUTTON_ICONS_DESC, nullptr);
            opt_toggle("KEZ_MOTION", UI_MENU_MOTION, UI_MENU_MOTION_DESC, false);
            opt_slider("KEZ_RUMBLE_STRENGTH", UI_MENU_RUMBLE_STRENGTH, 0, 300, UI_MENU_RUMBLE_STRENGTH_DESC, 10,
                       "%.0f %%", nullptr, nullptr);
            opt_slider("KEZ_RUMBLE_CURVE", UI_MENU_RUMBLE_CURVE, 0.2f, 1.5f, UI_MENU_RUMBLE_CURVE_DESC, 0.05f, "%.2f",
                       nullptr, nullptr);
            opt_group(UI_MENU_GROUP_STICKS);
            opt_slider("KEZ_STICK_DEADZONE", UI_MENU_STICK_DEADZONE, 0, 50, UI_MENU_STICK_DEADZONE_DESC, 1, "%.0f %%",
                       nullptr, nullptr);
            opt_end();
            ImGui::EndTabItem();
        }
        const bool mp = cfg_on("KEZ_MULTIPLAYER_INPUT") != 0;
        static const UiTextId plabels[] = {UI_MENU_MP_P1, UI_MENU_MP_P2, UI_MENU_MP_P3, UI_MENU_MP_P4};
        for (int p = 0; p < 4; p++) {
            // Player 1 always has a page; players 2 to 4 get one only while they are connected.
            if (p > 0 && !input_player_connected(p)) continue;
            char key[24];
            snprintf(key, sizeof key, "KEZ_P%d_INPUT", p + 1);
            const char* in = cfg_value(key);
            bool use_pad;
            // For player 1 the assigned device counts only with multiplayer input on: "keyboard"
            // gives the keyboard page and "pad:1" the pad page. With "auto", an empty value or
            // multiplayer input off, the page follows whether the first pad is connected.
            if (p == 0) {
                if (mp && strcmp(in, "keyboard") == 0)
                    use_pad = false;
                else if (mp && *in && strcmp(in, "auto") != 0)
                    use_pad = true;
                else
                    use_pad = pads.connected[0] != 0;
            } else {
                // The other players get the pad page, unless multiplayer input is on and
                // "keyboard" is assigned to them.
                use_pad = !(mp && strcmp(in, "keyboard") == 0);
            }
            snprintf(label, sizeof label, "  %s  ###ctrl_p%d", T(plabels[p]), p + 1);
            if (ImGui::BeginTabItem(label)) {
                char id[48];
                // The device is part of the id, as in "##controls_p2_kb", so the keyboard list and
                // the pad list of one player are two pages to the GUI.
                snprintf(id, sizeof id, "##controls_p%d_%s", p + 1, use_pad ? "pad" : "kb");
                opt_begin(id, s);
                binds_rows_player(s, use_pad, p);
                opt_end();
                ImGui::EndTabItem();
            }
        }
        ImGui::EndTabBar();
    }
    // Stands outside the tab bar's block, so it runs in each frame of this tab, whichever player's
    // page is open.
    binds_after_page();
}

// ---- tab 5: Multiplayer ----

// The quick-tunnel service's domain, named in the texts about the tunnel, and its client program.
constexpr const char* TUNNEL_DOMAIN = "trycloudflare.com";
// Joined to string literals further down by writing them side by side, so it must expand to a
// literal and not to a variable.
#define TUNNEL_CLIENT PLAT_PROGRAM("cloudflared")

// A text of the streaming section, reported with its place as the buttons are.
void stream_text(const char* t) {
    ImGui::TextUnformatted(t);
    report(t);
}

void stream_text_disabled(const char* t) {
    // Does what ImGui's own disabled text does, but by way of stream_text, so that the line is
    // reported to the test seam as well.
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyle().Colors[ImGuiCol_TextDisabled]);
    stream_text(t);
    ImGui::PopStyleColor();
}

// A button whose GUI id stays while its text changes ("text###id"), reported as its text.
bool button_as(const char* text, const char* id, const ImVec2& size) {
    char label[160];
    // "Copy Link###copy_link" and "Copied!###copy_link" are one button to ImGui. Without the fixed
    // part a change of text would make a new button, and keyboard or pad focus on it would be
    // lost.
    snprintf(label, sizeof label, "%s###%s", text, id);
    const bool r = ImGui::Button(label, size);
    report(text);
    return r;
}

struct Selector {
    // One row with arrows and a drop-down. values, texts and, where given, avail run in parallel
    // with count entries each; the arrays are borrowed and have to live while the row is drawn.
    const char* id;
    const char* label;
    const char* key;
    const char* const* values;
    const char* const* texts;
    const bool* avail;  // null: all available
    int count;
};

void selector_choose(const Selector& r, int i) {
    cfg_set(r.key, r.values[i]);
    opt_save_soon();
    opt_save_tick(1);
}

void selector_row(const Selector& r, float label_w, float arrow_w, float box_w, float s) {
    ImGuiContext& g = *GImGui;
    const char* v = cfg_word(r.key);
    // A stored value that is not in the list shows as the first entry, and the arrows step on from
    // there.
    int idx = 0;
    for (int i = 0; i < r.count; i++)
        if (strcmp(v, r.values[i]) == 0) idx = i;
    // Both selectors use the same labels for their arrows and their box; the row's id keeps them
    // apart, and the popup is opened and drawn inside this same scope.
    ImGui::PushID(r.id);
    ImGui::AlignTextToFramePadding();
    stream_text(r.label);
    ImGui::SameLine(label_w);
    // One step a frame at most. The arrows, the keyboard and the pad write the same variable, so
    // two of them in one frame still move the value by one.
    int step = 0;
    if (button("<", ImVec2(arrow_w, 0))) step = -1;
    ImGui::SameLine(0, 4 * s);
    char popup[64];
    snprintf(popup, sizeof popup, "##popup_%s", r.id);
    if (button_as(r.texts[idx], "box", ImVec2(box_w, 0))) ImGui::OpenPopup(popup);
    // Asks about the last item, the value box, so nothing may be drawn between the box and this
    // test.
    if (ImGui::IsItemFocused()) {
        // left and right step the value here instead of moving the focus to the arrows
        if (g.NavMoveScoringItems && (g.NavMoveDir == ImGuiDir_Left || g.NavMoveDir == ImGuiDir_Right))
            ImGui::NavMoveRequestCancel();
        if (mgui_key_pressed(MK_LEFT, true) || mgui_key_pressed(MK_PAD_DPAD_LEFT, true)) step = -1;
        if (mgui_key_pressed(MK_RIGHT, true) || mgui_key_pressed(MK_PAD_DPAD_RIGHT, true)) step = 1;
    }
    ImGui::SameLine(0, 4 * s);
    if (button(">", ImVec2(arrow_w, 0))) step = 1;
    if (step) {
        // Entries that are not available are stepped over. For the codec on "auto" with AV1
        // missing and H.264 there, one step right goes from 0 past 1 to 2, "h264".
        const int next = layout_selector_step(idx, step, r.count, r.avail);
        if (next >= 0) selector_choose(r, next);
    }
    if (ImGui::BeginPopup(popup)) {
        for (int i = 0; i < r.count; i++) {
            const bool ok = !r.avail || r.avail[i];
            ImGui::PushID(i);
            // Unavailable entries stay in view but greyed out; a choice counts only when the entry
            // is available.
            if (ImGui::Selectable(r.texts[i], i == idx, ok ? 0 : ImGuiSelectableFlags_Disabled) && ok) {
                selector_choose(r, i);
                ImGui::CloseCurrentPopup();
            }
            report(r.texts[i]);
            // In the popup's first frame the focus goes to the current value, so that keyboard and
            // pad start from it and not from the top.
            if (i == idx && ImGui::IsWindowAppearing()) ImGui::SetItemDefaultFocus();
            ImGui::PopID();
        }
        ImGui::EndPopup();
    }
    ImGui::PopID();
}

const char* codec_text(int active) {
    return active == 2 ? "AV1 (GPU)" : active == 1 ? "H.264 (GPU)" : "VP8 (CPU)";
}

// The tunnel client's icon: a cloud, orange with a check mark when the client is installed, grey
// otherwise, and the install button while it is missing.
void tunnel_icon(const StreamHostInfo& info, float s) {
    const float fh = ImGui::GetFrameHeight();
    const bool installed = info.cf_installed != 0;
    // Beside the line before where the icon and its button fit, else on a line of their own.
    const char* install = info.cf_installing ? "Installing " TUNNEL_CLIENT "..." : "Install Cloudflare";
    // The room needed on the line: a gap of 14, the icon's 28, and then 18 for the check mark or a
    // gap of 8 and the install button. At scale 1 an installed client needs 60 pixels.
    const float need = 14 * s + 28 * s +
                       (installed ? 18 * s
                                  : 8 * s + ImGui::CalcTextSize(install).x + 2 * ImGui::GetStyle().FramePadding.x);
    // Measures from the right edge of the last item, so the caller has to draw the line that the
    // icon belongs to directly before.
    if (ImGui::GetItemRectMax().x + need <= ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x)
        ImGui::SameLine(0, 14 * s);
    // Shapes put into the draw list take no room in the layout; this empty item reserves it and is
    // also what the tooltip's hover test and the position below refer to.
    ImGui::Dummy(ImVec2(28 * s + (installed ? 18 * s : 0), fh));
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip("%s", installed ? TUNNEL_CLIENT " installed" : TUNNEL_CLIENT " not installed");
    const ImVec2 lo = ImGui::GetItemRectMin();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImU32 col = installed ? IM_COL32(243, 128, 32, 255) : IM_COL32(140, 140, 140, 200);
    const float x0 = lo.x + 13 * s, y0 = lo.y + 0.56f * fh;
    // Three overlapping circles and a rectangle that closes the gap beneath them make the cloud.
    // Offsets are multiplied by the scale, so the shape keeps its proportions.
    dl->AddCircleFilled(ImVec2(x0 - 5 * s, y0 + s), 4.5f * s, col);
    dl->AddCircleFilled(ImVec2(x0 + s, y0 - 3 * s), 6 * s, col);
    dl->AddCircleFilled(ImVec2(x0 + 7 * s, y0 + 1.5f * s), 4 * s, col);
    dl->AddRectFilled(ImVec2(x0 - 5 * s, y0 + s), ImVec2(x0 + 7 * s, y0 + 5.5f * s), col);
    if (installed) {
        const ImU32 green = IM_COL32(85, 220, 115, 255);
        const float a = lo.x + 30 * s, b = lo.y + 0.52f * fh;
        dl->AddLine(ImVec2(a, b), ImVec2(a + 4 * s, b + 4 * s), green, 2.2f * s);
        dl->AddLine(ImVec2(a + 4 * s, b + 4 * s), ImVec2(a + 11 * s, b - 5 * s), green, 2.2f * s);
        return;
    }
    ImGui::SameLine(0, 8 * s);
    if (info.cf_installing) {
        // While the installation runs the button stays in place with its progress text, but
        // locked, so that it cannot be started twice.
        ImGui::BeginDisabled();
        button(install);
        ImGui::EndDisabled();
    } else if (button(install)) {
        stream_host_install_cloudflared();
    }
}

// The warning before a mode that lets players learn this PC's addresses: Local Host (the page
// and the stream come straight from this PC) and WebRTC (the peers exchange their addresses).
void privacy_warning(float s) {
    if (!ImGui::BeginPopupModal("Privacy Warning##no_cf_warn", &L.warn_open, ImGuiWindowFlags_AlwaysAutoResize))
        return;
    // Set again in each frame the popup is open. layout_menu clears the flag before the page is
    // drawn and reads it afterwards and in the next frame, so the keys for tabs and Escape leave
    // the menu alone meanwhile.
    menu_tabs()->modal = true;
    const bool webrtc = L.warn_mode == STREAM_MODE_WEBRTC;
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 480 * s);
    ImGui::PushStyleColor(ImGuiCol_Text, RED);
    stream_text(webrtc ? "Warning: WebRTC Mode" : "Warning: Local Host Mode");
    ImGui::PopStyleColor();
    ImGui::Spacing();
    char body[512];
    if (webrtc)
        snprintf(body, sizeof body,
                 "In WebRTC mode the video, sound and input travel directly between this PC and each player's "
                 "browser: while connecting, the players' browsers learn this PC's IP addresses (local and public), "
                 "also when the page was opened through a %s tunnel.\n\nUse Cloudflare (WebSocket) to keep your IP "
                 "behind the tunnel, or click OK to start in WebRTC mode anyway.",
                 TUNNEL_DOMAIN);
    else
        // The server listens on 127.0.0.1 alone in this mode: the page needs a secure context,
        // which only this PC's own address gives it.
        snprintf(body, sizeof body,
                 "Local Host mode serves this PC only: its link opens in a browser on this PC, and other "
                 "machines cannot reach the stream.\n\nTo play with others, use Cloudflare (WebSocket), which "
                 "also keeps your IP behind a %s tunnel, or click OK to start in Local Host mode.",
                 TUNNEL_DOMAIN);
    stream_text(body);
    ImGui::PopTextWrapPos();
    ImGui::Spacing();
    bool close = false;
    // The mode kept by open_warning starts here and nowhere earlier: closing the popup by any
    // other way starts nothing.
    if (button("OK", ImVec2(140 * s, 0))) {
        stream_host_start_mode(L.warn_mode);
        close = true;
    }
    ImGui::SameLine();
    if (button("Cancel", ImVec2(140 * s, 0)) || cancel_pressed()) close = true;
    if (close) {
        L.warn_open = false;
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

void open_warning(int mode) {
    // The mode is kept until OK is pressed, some frames later. It is called from the page's own
    // level, where privacy_warning draws the popup later in the same frame; opened under another
    // ID the popup would not be found.
    L.warn_mode = mode;
    L.warn_open = true;
    ImGui::OpenPopup("Privacy Warning##no_cf_warn");
}

void stream_controls(const StreamHostInfo& info, float s) {
    // In each state but off, an error included, the page offers only to stop; the modes to start
    // come back once the server is off.
    if (info.state != STREAM_STATE_OFF) {
        // never narrower than its text, which the menu's font makes wider than 240 at any scale
        const char* stop = "Stop Streaming Server";
        const float w = fmaxf(240 * s, ImGui::CalcTextSize(stop).x + 2 * ImGui::GetStyle().FramePadding.x);
        if (button(stop, ImVec2(w, 0))) {
            stream_host_stop();
            L.reveal_link = false;
        }
        return;
    }
    // Repeated while the server is off, so a link revealed in one session starts out hidden in the
    // next.
    L.reveal_link = false;
    const char* cf = "Cloudflare (WebSocket)";
    const char* rtc = "WebRTC (Low Latency UDP)";
    const char* local = "Local Host";
    // the next button on this line where it fits, else on the next line (a small window)
    auto next_to = [s](const char* text) {
        // Works out the width, and moves to the same line when there is room. It does so through
        // the last item's edge and so has to be called right before its button; as an argument of
        // button() it is.
        const float w = ImGui::CalcTextSize(text).x + 28 * s;
        if (ImGui::GetItemRectMax().x + 10 * s + w <= ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x)
            ImGui::SameLine(0, 10 * s);
        return ImVec2(w, 0);
    };
    // info is a copy taken once for the page, so the condition is the same at both ends and the
    // two calls stay paired.
    if (!info.cf_installed) ImGui::BeginDisabled();
    if (button(cf, ImVec2(ImGui::CalcTextSize(cf).x + 28 * s, 0))) stream_host_start_mode(STREAM_MODE_CLOUDFLARE);
    if (!info.cf_installed) ImGui::EndDisabled();
    // WebRTC shows the players this PC's addresses with or without the tunnel: it warns as well.
    // A build without it shows the button off, and why.
    const char* no_rtc = stream_host_webrtc_missing();
    if (no_rtc) ImGui::BeginDisabled();
    if (button(rtc, next_to(rtc)) && !no_rtc) open_warning(STREAM_MODE_WEBRTC);
    char why[192] = "";
    if (no_rtc) {
        ImGui::EndDisabled();
        snprintf(why, sizeof why, "WebRTC unavailable: %s", no_rtc);
        // Follows the button directly, as it asks about the last item. A locked item does not
        // count as hovered without the flag, and the tooltip is wanted just then.
        if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", why);
    }
    if (button(local, next_to(local))) open_warning(STREAM_MODE_LOCAL);
    // Drawn after the Local Host button and not where the text is made, as a text in between would
    // become the item that next_to measures from.
    if (why[0]) stream_text_disabled(why);
}

void stream_link(const StreamHostInfo& info, float s) {
    const char* link = info.use_cf ? info.public_url : info.local_url;
    char line[320];
    // A tunnel's address arrives some time after the start, hence the waiting line; with no local
    // address there is nothing to show.
    if (!link[0]) {
        if (info.use_cf) {
            snprintf(line, sizeof line, "Waiting for %s tunnel URL...", TUNNEL_DOMAIN);
            stream_text_disabled(line);
        }
        return;
    }
    snprintf(line, sizeof line, "%s (click field to %s):", info.use_cf ? "Cloudflare Link" : "Local Host Link",
             L.reveal_link ? "hide" : "reveal");
    stream_text(line);
    char field[256];
    // The link itself goes into the field only once it is revealed; until then the field holds the
    // row of stars, so selecting its text does not give the link away.
    snprintf(field, sizeof field, "%s",
             L.reveal_link ? link : "**************************************** (hidden — click to reveal)");
    ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x - 180 * s);
    ImGui::InputText("##stream_url", field, sizeof field, ImGuiInputTextFlags_ReadOnly);
    report(field);
    if (ImGui::IsItemClicked()) L.reveal_link = !L.reveal_link;
    ImGui::SameLine();
    const bool copied = now_ns() < L.copied_until;
    // Copies link and not the field's text, so it also works while the link is hidden. "Copied!"
    // starts only when the clipboard took it and shows for 2 s.
    if (button_as(copied ? "Copied!" : "Copy Link", "copy_link", ImVec2(160 * s, 0)) &&
        stream_copy_clipboard(link))
        L.copied_until = now_ns() + COPIED_NS;
}

const char* stream_status(const StreamHostInfo& info) {
    // The mode picks between two wordings of the same state; off and error read alike in both.
    const bool rtc = info.mode == STREAM_MODE_WEBRTC;
    switch (info.state) {
        case STREAM_STATE_OFF: return "Offline";
        case STREAM_STATE_STARTING: return rtc ? "Starting WebRTC + Cloudflare..." : "Starting Cloudflare tunnel...";
        case STREAM_STATE_LOCAL_ONLY: return rtc ? "Online (WebRTC Local)" : "Online (Local Host)";
        case STREAM_STATE_LIVE: return rtc ? "Online (WebRTC UDP)" : "Online (Cloudflare WS)";
        default: return "Error";
    }
}

// The browser-streaming section: the stream's settings, the tunnel client, start and stop, the
// status and the link. English only.
void tab_multiplayer(float s) {
    ImGui::BeginChild("##mp_stream", ImVec2(0, ImGui::GetContentRegionAvail().y - opt_bottom()), false);
    // Taken once and handed to all parts of the page, so that within one frame they agree on the
    // state.
    StreamHostInfo info;
    stream_host_info(&info);
    text_col(GOLD, "Browser Streaming (Cloudflare / Local Host)");
    ImGui::PushTextWrapPos(0);
    stream_text("Hosts the game on this PC as Player 1 and streams video/audio to a browser link. Remote players "
                "open the link in Chrome/Edge and automatically control Player 2-4.");
    ImGui::PopTextWrapPos();
    ImGui::Spacing();

    int mask = 0, active = 0;
    stream_host_codec_info(&mask, &active);
    static const char* const q_values[] = {"performance", "balanced", "quality"};
    static const char* const q_texts[] = {"Performance (540p, 2.2 Mbps)", "Balanced (720p, 4.5 Mbps)",
                                          "Quality (720p, 7.5 Mbps)"};
    static const char* const c_values[] = {"auto", "av1", "h264", "vp8"};
    static const char* const c_texts[] = {"Auto (Recommended)", "AV1 (GPU)", "H.264 (GPU)", "VP8 (CPU)"};
    // Bit 4 of the mask stands for AV1 and bit 2 for H.264: a mask of 2 leaves H.264 on offer and
    // AV1 not. Automatic and VP8, which runs on the CPU, are on offer whatever the mask says.
    const bool c_avail[] = {true, (mask & 4) != 0, (mask & 2) != 0, true};
    const Selector quality = {"stream_quality", "Stream Quality:", "KEZ_STREAM_QUALITY", q_values, q_texts, nullptr, 3};
    const Selector codec = {"stream_codec", "Stream Codec:", "KEZ_STREAM_CODEC", c_values, c_texts, c_avail, 4};
    const float lw = fmaxf(ImGui::CalcTextSize(quality.label).x, ImGui::CalcTextSize(codec.label).x);
    // Both rows share the wider label's column, so that their arrows and boxes line up.
    const float label_w = ImGui::GetCursorPosX() + lw + 18 * s;
    float box_w = 0;
    // The box is as wide as the widest text of both lists, not of the value shown; the right arrow
    // so keeps its place while values are stepped through.
    for (const char* t : q_texts) box_w = fmaxf(box_w, ImGui::CalcTextSize(t).x);
    for (const char* t : c_texts) box_w = fmaxf(box_w, ImGui::CalcTextSize(t).x);
    box_w += 28 * s;
    const float arrow_w = ImGui::GetFrameHeight();
    selector_row(quality, label_w, arrow_w, box_w, s);
    selector_row(codec, label_w, arrow_w, box_w, s);

    char line[320];
    // This platform looks for no hardware encoder: the line claims no detection.
    snprintf(line, sizeof line, "GPU encoders: AV1=%s, H.264=%s | Active: %s", mask & 4 ? "Yes" : "No",
             mask & 2 ? "Yes" : "No", codec_text(active));
    ImGui::AlignTextToFramePadding();
    stream_text_disabled(line);
    // Must follow the encoder line directly, since it places the icon beside the item drawn last.
    tunnel_icon(info, s);
    if (info.cf_install_msg[0]) stream_text_disabled(info.cf_install_msg);
    ImGui::Spacing();

    stream_controls(info, s);
    // Called after stream_controls, so that a warning opened there shows in the same frame.
    privacy_warning(s);

    ImGui::Spacing();
    ImGui::Separator();
    ImGui::Spacing();
    snprintf(line, sizeof line, "Status: %s", stream_status(info));
    stream_text(line);
    if (info.state != STREAM_STATE_OFF) {
        snprintf(line, sizeof line, "Detail: %s", info.status_msg);
        stream_text(line);
        snprintf(line, sizeof line, "Browser Players Connected: %d   |   Frames sent: %llu   |   Data sent: %.2f MiB",
                 info.clients, (unsigned long long)info.frames_sent, (double)info.bytes_sent / (1024.0 * 1024.0));
        stream_text(line);
        ImGui::Spacing();
        stream_link(info, s);
    }
    ImGui::EndChild();
}

// ---- tab 6: Cheats ----

void confirm_cheat() {
    // The profile is marked and achievements are told before any cheat is switched on, so no cheat
    // is active on a profile that does not carry the mark.
    fs_save_profile_mark_tainted();
    achievements_notify_casual("Cheats enabled");
    // Compared by its text: "__ALL__" is no setting's key and must not reach cfg_set.
    if (L.pending_key && strcmp(L.pending_key, "__ALL__") == 0)
        cheats_set_all(1);
    else if (L.pending_key)
        cfg_set(L.pending_key, "1");
    opt_save_soon();
    L.pending_key = nullptr;
}

void cheat_warning(float s) {
    ImGui::SetNextWindowSize(ImVec2(520 * s, 0));
    if (!ImGui::BeginPopupModal("##cheat_warn", nullptr,
                                ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings))
        return;
    menu_tabs()->modal = true;
    text_wrapped_col(ORANGE, T(UI_MENU_CHEATS_WARN_TITLE));
    ImGui::Spacing();
    ImGui::TextWrapped("%s", T(UI_MENU_CHEATS_WARN_BODY));
    ImGui::Spacing();
    if (button(T(UI_MENU_CHEATS_WARN_CONFIRM), fit(T(UI_MENU_CHEATS_WARN_CONFIRM), 200 * s))) {
        confirm_cheat();
        ImGui::CloseCurrentPopup();
    }
    ImGui::SameLine(0, 12 * s);
    // Forgets the cheat that was waiting; its setting was never left on, so there is nothing to
    // undo. Escape is not read in this popup, and the modal flag above keeps it from closing the
    // menu.
    if (button(T(UI_MENU_CHEATS_WARN_CANCEL), fit(T(UI_MENU_CHEATS_WARN_CANCEL), 140 * s))) {
        L.pending_key = nullptr;
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

void tab_cheats(float s) {
    // Read once for the page. On a profile that is marked already the warning is skipped and
    // cheats switch on at once.
    const bool tainted = fs_save_profile_is_tainted(nullptr) != 0;
    ImGui::PushID("##cheats_page");
    ImGui::TextWrapped("%s", T(UI_MENU_CHEATS_NOTE));
    if (tainted) {
        ImGui::Spacing();
        text_wrapped_col(ORANGE, T(UI_MENU_CHEATS_TAINTED_BANNER));
    }
    ImGui::Spacing();
    if (button(T(UI_MENU_CHEATS_UNLOCK_ALL_BTN), fit(T(UI_MENU_CHEATS_UNLOCK_ALL_BTN), 200 * s))) {
        if (tainted) {
            cheats_set_all(1);
            opt_save_soon();
        } else {
            L.pending_key = "__ALL__";
            L.open_cheat_warn = true;
        }
    }
    ImGui::SameLine(0, 12 * s);
    if (button(T(UI_MENU_CHEATS_DISABLE_ALL_BTN), fit(T(UI_MENU_CHEATS_DISABLE_ALL_BTN), 170 * s))) {
        // Needs no confirmation. It switches the cheats off but does not take the mark off the
        // profile.
        cheats_set_all(0);
        opt_save_soon();
    }
    ImGui::Spacing();
    ImGui::Separator();
    ImGui::Spacing();
    opt_begin("##cheats", s);
    // Labels and descriptions are indexed like kCheatKeys, so their order has to match it; a new
    // cheat needs an entry in both.
    static const UiTextId labels[CHEAT_COUNT] = {UI_MENU_CHEAT_CHARS, UI_MENU_CHEAT_COSTUMES, UI_MENU_CHEAT_RACKETS,
                                                 UI_MENU_CHEAT_COURTS, UI_MENU_CHEAT_MODES};
    static const UiTextId descs[CHEAT_COUNT] = {UI_MENU_CHEAT_CHARS_DESC, UI_MENU_CHEAT_COSTUMES_DESC,
                                                UI_MENU_CHEAT_RACKETS_DESC, UI_MENU_CHEAT_COURTS_DESC,
                                                UI_MENU_CHEAT_MODES_DESC};
    for (int i = 0; i < CHEAT_COUNT; i++) {
        // The toggle has already stored "1" when it reports the change. On an unmarked profile
        // this is taken back to "0" and the key parked until the warning is confirmed. Switching a
        // cheat off fails the cfg_on test and goes through at once.
        if (opt_toggle(kCheatKeys[i], labels[i], descs[i], false) && cfg_on(kCheatKeys[i]) && !tainted) {
            cfg_set(kCheatKeys[i], "0");
            L.pending_key = kCheatKeys[i];
            L.open_cheat_warn = true;
        }
    }
    opt_end();
    // Opened here, after the list has ended, so that the popup gets the ID level at which
    // cheat_warning looks for it; both the button and the toggles come by this way.
    if (L.open_cheat_warn) {
        ImGui::OpenPopup("##cheat_warn");
        L.open_cheat_warn = false;
    }
    cheat_warning(s);
    ImGui::PopID();
}

// ---- tab 7: Menu ----

void tab_menu(float s) {
    opt_begin("##menu", s);
    static const UiTextId names[] = {UI_MENU_MENU_LANG_AUTO, UI_MENU_LANGNAME_EN, UI_MENU_LANGNAME_PT_BR};
    opt_choice("KEZ_MENU_LANG", UI_MENU_MENU_LANG, names, 3, UI_MENU_MENU_LANG_DESC, nullptr);
    opt_end();
}

// ---- tab 8: Advanced ----

int validation_layer_present() {
    // The answer is kept for the rest of the run, as the Advanced tab asks in each frame. It is
    // set to 0 before the search, so a listing that fails counts as "not installed" and is not
    // tried again.
    if (L.have >= 0) return L.have;
    L.have = 0;
    uint32_t n = 0;
    if (vkEnumerateInstanceLayerProperties(&n, nullptr) != VK_SUCCESS) return 0;
    VkLayerProperties* props = new VkLayerProperties[n ? n : 1];
    // Only a complete list is searched: should the number of layers grow between the two calls,
    // Vulkan answers VK_INCOMPLETE and the layer counts as missing.
    if (vkEnumerateInstanceLayerProperties(&n, props) == VK_SUCCESS)
        for (uint32_t i = 0; i < n; i++)
            if (strcmp(props[i].layerName, "VK_LAYER_KHRONOS_validation") == 0) L.have = 1;
    delete[] props;
    return L.have;
}

void open_log_folder() {
    const char* file = L.seams.log_file ? L.seams.log_file() : rt_log_file();
    // Cuts at the last separator of either kind, as a path may mix them: "C:\a/b\run.log" gives
    // "C:\a/b". A missing file name or one without a folder leaves cut null and counts as a
    // failure.
    const char* cut = file ? strrchr(file, '/') : nullptr;
    const char* bs = file ? strrchr(file, '\\') : nullptr;
    if (bs && (!cut || bs > cut)) cut = bs;
    int ok = 0;
    if (cut) {
        char dir[4096];
        const size_t n = (size_t)(cut - file);
        // A folder name that does not fit with its end mark is not opened in shortened form, which
        // could name another folder; it counts as a failure.
        if (n < sizeof dir) {
            memcpy(dir, file, n);
            dir[n] = 0;
            // "/run.log" leaves an empty name after the cut, and its folder is the root.
            if (!n) snprintf(dir, sizeof dir, "/");
            ok = plat_open_folder(dir) == PLAT_OPEN_OK;
        }
    }
    note_set(L.log_note, ok);
}

void copy_system_info() {
    char* b = L.info;
    const size_t cap = sizeof L.info;
    size_t n = 0;
    // Appends one formatted piece to L.info. snprintf returns the length it wanted, which can
    // exceed the room left, so n is held at cap - 1 = 8191; from then on further pieces are
    // skipped and the text stays terminated.
    auto put = [&](const char* fmt, auto... a) {
        if (n >= cap - 1) return;
        const int k = snprintf(b + n, cap - n, fmt, a...);
        if (k > 0) n = n + (size_t)k < cap - 1 ? n + (size_t)k : cap - 1;
    };
    put("KEZ Vantor %s, game 1.1.1\n", rt_port_version());
    for (int i = 0; i < menu_gpu_count(); i++) put("GPU %d: %s\n", i, menu_gpu_name(i));
    int out[2] = {0, 0}, scene[2] = {0, 0};
    (L.seams.res_sizes ? L.seams.res_sizes : res_sizes)(out, scene);
    // Sizes that are still 0 are left out, which keeps a line of zeros out of the text.
    if (out[0]) put("output %ux%u, scene %ux%u\n", (unsigned)out[0], (unsigned)out[1], (unsigned)scene[0], (unsigned)scene[1]);
    for (int i = 0;; i++) {
        const CfgMeta* m = cfg_meta_at(i);
        if (!m) break;
        char name[96];
        snprintf(name, sizeof name, "KEZ_%s", m->key);
        const char* v = cfg_get(name);
        // Lists just the settings that have a value, and marks those that come from the
        // environment, as the menu cannot change them.
        if (!v || !*v) continue;
        put("%s = %s%s\n", m->key, v, cfg_from_env(name) ? " (env)" : "");
    }
    const int ok = L.seams.clipboard ? L.seams.clipboard(L.info) : gfx_window_set_clipboard(L.info);
    note_set(L.copy_note, ok);
}

void reset_all() {
    // A few places more than there are known settings; the loop also stops at the array's end
    // should the table be longer.
    const char* keys[CFG_META_COUNT + 8];
    int n = 0;
    bool restart = false;
    for (int i = 0; n < (int)(sizeof keys / sizeof keys[0]); i++) {
        const CfgMeta* m = cfg_meta_at(i);
        if (!m) break;
        keys[n++] = m->key;
        char name[96];
        snprintf(name, sizeof name, "KEZ_%s", m->key);
        const char* v = cfg_get(name);
        // A restart is due only if a setting that is not applied live had a value of its own that
        // the reset can take away, so one from the environment does not count. The test has to
        // come before cfg_reset, after which the values are gone.
        if (!m->live && v && *v && !cfg_from_env(name)) restart = true;
    }
    const int cleared = cfg_reset(keys, n);
    if (restart) opt_note_restart();
    opt_save_soon();
    rt_log("menu: reset %d settings to their defaults", cleared);
}

void reset_confirm() {
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    // The position is set in each frame with the pivot in the middle, so the popup stays centred
    // while its size settles and when the window is resized.
    ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x * 0.5f, vp->Pos.y + vp->Size.y * 0.5f), ImGuiCond_Always,
                            ImVec2(0.5f, 0.5f));
    if (!ImGui::BeginPopupModal("##reset_confirm", nullptr, CONFIRM_FLAGS)) return;
    menu_tabs()->modal = true;
    confirm_text(T(UI_MENU_RESET_CONFIRM));
    ImGui::Spacing();
    const float w = pair_width(T(UI_MENU_RESET_NO), T(UI_MENU_RESET_YES));
    bool close = button(T(UI_MENU_RESET_NO), ImVec2(w, 0));
    // Focus goes to the item just drawn, the "no" button, so that a hasty Enter or pad press does
    // not reset everything. It must stand between the two buttons.
    if (ImGui::IsWindowAppearing()) ImGui::SetItemDefaultFocus();
    ImGui::SameLine();
    if (button(T(UI_MENU_RESET_YES), ImVec2(w, 0))) {
        reset_all();
        close = true;
    }
    // All ways out, the reset included, put the focus back on the row the popup was opened from.
    if (close || cancel_pressed()) {
        ImGui::CloseCurrentPopup();
        opt_focus_key("##reset");
    }
    ImGui::EndPopup();
}

void tab_advanced(float s) {
    opt_begin("##advanced", s);
    opt_text(UI_MENU_ADV_WARNING, true);
    // Shared by the rows with three states; auto_off_on below names the same three entries in the
    // same order.
    static const char* const empty01[] = {"", "0", "1"};
    const char* auto_off_on[] = {T(UI_MENU_AUTO), T(UI_MENU_OFF), T(UI_MENU_ON)};

    opt_group(UI_MENU_GROUP_SCHED);
    static const UiTextId pre[] = {UI_MENU_PREEMPT_OFF, UI_MENU_PREEMPT_ON, UI_MENU_PREEMPT_INHERIT};
    opt_choice("KEZ_ASYNC_PREEMPT", UI_MENU_ASYNC_PREEMPT, pre, 3, UI_MENU_ASYNC_PREEMPT_DESC, nullptr);
    opt_toggle("KEZ_REPLAY_ASYNC", UI_MENU_REPLAY_ASYNC, UI_MENU_REPLAY_ASYNC_DESC, false);
    static const char* const rt_v[] = {"", "0", "2", "4", "6", "8"};
    const char* rt_n[] = {T(UI_MENU_AUTO), T(UI_MENU_OFF), "2", "4", "6", "8"};
    opt_choice_list("KEZ_REPLAY_THREADS", UI_MENU_REPLAY_THREADS, rt_v, rt_n, 6, UI_MENU_REPLAY_THREADS_DESC, -1,
                    nullptr);
    opt_toggle("KEZ_TIMER_1MS", UI_MENU_TIMER_1MS, UI_MENU_TIMER_1MS_DESC, false);

    opt_group(UI_MENU_GROUP_SHADERS);
    static const UiTextId skip[] = {UI_MENU_PIPE_SKIP_STRICT, UI_MENU_PIPE_SKIP_ANY, UI_MENU_PIPE_SKIP_FULLSCREEN};
    opt_choice("KEZ_PIPE_SKIP", UI_MENU_PIPE_SKIP, skip, 3, UI_MENU_PIPE_SKIP_DESC, nullptr);
    opt_toggle("KEZ_PIPE_PREBUILD", UI_MENU_PIPE_PREBUILD, UI_MENU_PIPE_PREBUILD_DESC, false);
    opt_toggle("KEZ_GPL", UI_MENU_GPL, UI_MENU_GPL_DESC, false);

    opt_group(UI_MENU_GROUP_TEXMEM);
    static const UiTextId astc[] = {UI_MENU_ASTC_AUTO, UI_MENU_ASTC_GPU, UI_MENU_ASTC_NATIVE, UI_MENU_ASTC_CPU};
    opt_choice("KEZ_ASTC", UI_MENU_ASTC, astc, 4, UI_MENU_ASTC_DESC, nullptr);
    static const UiTextId mem[] = {UI_MENU_MEMORY_AUTO, UI_MENU_MEMORY_IMPORT, UI_MENU_MEMORY_MIRROR,
                                   UI_MENU_MEMORY_VERIFY};
    opt_choice("KEZ_MEMORY", UI_MENU_MEMORY, mem, 4, UI_MENU_MEMORY_DESC, nullptr);
    opt_toggle("KEZ_VRAM_HEADROOM", UI_MENU_VRAM_HEADROOM, UI_MENU_VRAM_HEADROOM_DESC, false);
    opt_toggle("KEZ_HEAP_LAZY", UI_MENU_HEAP_LAZY, UI_MENU_HEAP_LAZY_DESC, false);
    opt_choice_list("KEZ_SPARSE_MIRROR_COPY", UI_MENU_SPARSE_MIRROR, empty01, auto_off_on, 3,
                    UI_MENU_SPARSE_MIRROR_DESC, -1, nullptr);
    opt_toggle("KEZ_TEX_ALIAS", UI_MENU_TEX_ALIAS, UI_MENU_TEX_ALIAS_DESC, false);
    opt_slider("KEZ_TEX_VRAM_PRESSURE", UI_MENU_TEX_VRAM_PRESSURE, 0, 100, UI_MENU_TEX_VRAM_PRESSURE_DESC, 1,
               "%.0f%%", nullptr, nullptr);
    opt_choice_list("KEZ_ASTC_BC", UI_MENU_ASTC_BC, empty01, auto_off_on, 3, UI_MENU_ASTC_BC_DESC, -1, nullptr);

    opt_group(UI_MENU_GROUP_FIXES);
    static const struct {
        const char* key;
        UiTextId label, desc;
    } fixes[] = {
        {"KEZ_FIX_C0", UI_MENU_FIX_C0, UI_MENU_FIX_C0_DESC},
        {"KEZ_FIX_ZERO", UI_MENU_FIX_ZERO, UI_MENU_FIX_ZERO_DESC},
        {"KEZ_BIND_SKIP", UI_MENU_BIND_SKIP, UI_MENU_BIND_SKIP_DESC},
        {"KEZ_SHADER_MEMO", UI_MENU_SHADER_MEMO, UI_MENU_SHADER_MEMO_DESC},
        {"KEZ_PIPE_MEMO", UI_MENU_PIPE_MEMO, UI_MENU_PIPE_MEMO_DESC},
        {"KEZ_TEX_MEMO", UI_MENU_TEX_MEMO, UI_MENU_TEX_MEMO_DESC},
        {"KEZ_DESC_TEMPLATE", UI_MENU_DESC_TEMPLATE, UI_MENU_DESC_TEMPLATE_DESC},
        {"KEZ_PUSH_SKIP", UI_MENU_PUSH_SKIP, UI_MENU_PUSH_SKIP_DESC},
    };
    for (const auto& f : fixes) opt_toggle(f.key, f.label, f.desc, false);
    opt_slider("KEZ_SPLIT_DRAWS", UI_MENU_SPLIT_DRAWS, 0, 1000, UI_MENU_SPLIT_DRAWS_DESC, 8, "%.0f", nullptr, nullptr);

    opt_group(UI_MENU_GROUP_VULKAN);
    // The row is locked when the layer is missing, except while the setting is on: it can then
    // still be switched off.
    if (!validation_layer_present() && !cfg_on("KEZ_VK_VALIDATION")) opt_disable_next(UI_MENU_VK_VALIDATION_MISSING);
    opt_toggle("KEZ_VK_VALIDATION", UI_MENU_VK_VALIDATION, UI_MENU_VK_VALIDATION_DESC, false);
    opt_choice_list("KEZ_VK_DYN_VERTEX", UI_MENU_VK_DYN_VERTEX, empty01, auto_off_on, 3, UI_MENU_VK_DYN_VERTEX_DESC,
                    -1, nullptr);
    opt_choice_list("KEZ_VK_DYN_A2C", UI_MENU_VK_DYN_A2C, empty01, auto_off_on, 3, UI_MENU_VK_DYN_A2C_DESC, -1,
                    nullptr);
    opt_toggle("KEZ_VK_SUBGROUP_PIN", UI_MENU_VK_SUBGROUP_PIN, UI_MENU_VK_SUBGROUP_PIN_DESC, false);
    static const UiTextId nan[] = {UI_MENU_OFF, UI_MENU_NAN_ZERO, UI_MENU_NAN_MARK};
    opt_choice("KEZ_NAN_GUARD", UI_MENU_NAN_GUARD, nan, 3, UI_MENU_NAN_GUARD_DESC, nullptr);

    opt_group(UI_MENU_GROUP_DIAG);
    static const char* const tr_v[] = {"", "perf"};
    const char* tr_n[] = {T(UI_MENU_OFF), T(UI_MENU_ON)};
    // Any value that is not empty shows as on, also one other than "perf" that was set by hand.
    opt_choice_list("KEZ_TRACE", UI_MENU_TRACE, tr_v, tr_n, 2, UI_MENU_TRACE_DESC, *cfg_value("KEZ_TRACE") ? 1 : 0,
                    nullptr);
    // Opening the folder has its own visible effect, so only a failure is written on the row;
    // copying shows nothing by itself and gets a note for success too.
    if (opt_button("##open_log", UI_MENU_OPEN_LOG, UI_MENU_OPEN_LOG_DESC,
                   note_shown(L.log_note) < 0 ? T(UI_MENU_ACTION_FAILED) : ""))
        open_log_folder();
    const int cn = note_shown(L.copy_note);
    if (opt_button("##copy_info", UI_MENU_COPY_INFO, UI_MENU_COPY_INFO_DESC,
                   cn > 0 ? T(UI_MENU_COPY_INFO_DONE) : cn < 0 ? T(UI_MENU_ACTION_FAILED) : ""))
        copy_system_info();
    if (opt_button("##reset", UI_MENU_RESET, UI_MENU_RESET_DESC, "")) L.open_reset = true;
    opt_end();
    // The button is drawn inside the option list, so its click is only noted there; the popup is
    // opened here, at the level where reset_confirm draws it.
    if (L.open_reset) {
        ImGui::OpenPopup("##reset_confirm");
        L.open_reset = false;
    }
    reset_confirm();
}

// ---- footer ----

void restart_confirm() {
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x * 0.5f, vp->Pos.y + vp->Size.y * 0.5f), ImGuiCond_Always,
                            ImVec2(0.5f, 0.5f));
    if (!ImGui::BeginPopupModal("##restart_confirm", nullptr, CONFIRM_FLAGS)) return;
    menu_tabs()->modal = true;
    confirm_text(T(UI_MENU_RESTART_CONFIRM));
    if (!cfg_last_save_ok()) text_col(RED, T(UI_MENU_SAVE_FAILED));
    ImGui::Spacing();
    const float w = pair_width(T(UI_MENU_RESET_NO), T(UI_MENU_RESTART_YES));
    bool close = button(T(UI_MENU_RESET_NO), ImVec2(w, 0));
    if (ImGui::IsWindowAppearing()) ImGui::SetItemDefaultFocus();
    ImGui::SameLine();
    if (button(T(UI_MENU_RESTART_YES), ImVec2(w, 0))) {
        // Restarts only when the settings were saved, as they would otherwise be lost with the
        // running program. If saving fails the popup still closes and the failure shows in the
        // footer.
        if (cfg_save()) (L.seams.request_restart ? L.seams.request_restart : gfx_window_request_restart)();
        close = true;
    }
    if (close || cancel_pressed()) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
}

void footer() {
    const ImGuiStyle& st = ImGui::GetStyle();
    ImGui::Spacing();
    const float y = ImGui::GetCursorPosY();
    const bool restart = opt_restart_needed();
    // A failed save takes the place of the restart note: there is room for one line, and
    // restarting would not bring in settings that were not written.
    if (!cfg_last_save_ok()) {
        ImGui::SetCursorPosY(y + st.FramePadding.y);
        text_col(RED, T(UI_MENU_SAVE_FAILED));
    } else if (restart) {
        ImGui::SetCursorPosY(y + st.FramePadding.y);
        text_col(GOLD, T(UI_MENU_RESTART_PENDING));
    }
    float w = 0;
    // The restart button's text is measured even while that button is not shown, so the other two
    // do not change their width when it appears.
    for (UiTextId id : {UI_MENU_CONTINUE, UI_MENU_QUIT, UI_MENU_RESTART}) {
        const float tw = ImGui::CalcTextSize(T(id)).x;
        if (tw > w) w = tw;
    }
    w += 4 * st.FramePadding.x;
    const int n = restart ? 3 : 2;
    const float right = ImGui::GetWindowContentRegionMax().x;
    // Right-aligned: three buttons of 150 with a spacing of 8 in a content 1200 wide start at 1200
    // - 450 - 16 = 734. With two buttons they start further right, and the last one keeps its
    // place.
    ImGui::SetCursorPos(ImVec2(right - n * w - (n - 1) * st.ItemSpacing.x, y));
    if (restart) {
        // Opened at the same level at which restart_confirm below looks for the popup.
        if (button(T(UI_MENU_RESTART), ImVec2(w, 0))) ImGui::OpenPopup("##restart_confirm");
        ImGui::SameLine();
    }
    if (button(T(UI_MENU_CONTINUE), ImVec2(w, 0))) menu_set_open(0);
    ImGui::SameLine();
    if (button(T(UI_MENU_QUIT), ImVec2(w, 0))) {
        opt_save_tick(1);
        (L.seams.request_close ? L.seams.request_close : gfx_window_request_close)();
    }
    restart_confirm();
}

// The index is the tab's number everywhere: in tab_content's switch, in MenuTabs and in the ids
// "###tab0" to "###tab8". A new tab also changes the nines, the 18 paddings and the 8 gaps in
// layout_menu.
constexpr UiTextId k_tab_names[9] = {UI_MENU_TAB_SCREEN,      UI_MENU_TAB_GRAPHICS, UI_MENU_TAB_GAME,
                                     UI_MENU_TAB_SOUND,       UI_MENU_TAB_CONTROLS, UI_MENU_TAB_MULTIPLAYER,
                                     UI_MENU_TAB_CHEATS,      UI_MENU_TAB_MENU,     UI_MENU_TAB_ADVANCED};

void tab_content(int k, float s) {
    switch (k) {
        case 0: tab_screen(s); break;
        case 1: tab_graphics(s); break;
        case 2: tab_game(s); break;
        case 3: tab_sound(s); break;
        case 4: tab_controls(s); break;
        case 5: tab_multiplayer(s); break;
        case 6: tab_cheats(s); break;
        case 7: tab_menu(s); break;
        default: tab_advanced(s); break;
    }
}

}  // namespace

void layout_window_sizes(int monitor_known, int mw, int mh, const char* current, LayoutSizes* out) {
    static const int cand[7][2] = {{1280, 720}, {1366, 768}, {1600, 900}, {1920, 1080},
                                   {2560, 1440}, {3200, 1800}, {3840, 2160}};
    // Room for the seven candidates, the monitor's size and the stored one.
    int w[9], h[9], n = 0;
    for (const auto& c : cand)
        if (!monitor_known || (c[0] <= mw && c[1] <= mh)) {
            w[n] = c[0];
            h[n++] = c[1];
        }
    if (monitor_known) {
        // The monitor's own size is added when it is no candidate: 3440x1440 keeps the sizes up to
        // 2560x1440 and adds itself last. No size kept exceeds the monitor in either direction, so
        // the list stays sorted by area with the monitor at the end.
        bool in = false;
        for (int i = 0; i < n; i++) in |= w[i] == mw && h[i] == mh;
        if (!in) {
            w[n] = mw;
            h[n++] = mh;
        }
    }
    int cw = 0, ch = 0;
    // A text that is not two numbers joined by "x" counts as no size and adds no entry.
    const bool valid = current && sscanf(current, "%dx%d", &cw, &ch) == 2;
    // A stored size larger than the monitor in either direction is not added to the list.
    const bool over = valid && monitor_known && (cw > mw || ch > mh);
    if (valid && !over) {
        bool in = false;
        for (int i = 0; i < n; i++) in |= w[i] == cw && h[i] == ch;
        if (!in) {
            // Computed in 64 bits, as the stored numbers come from a text and their product could
            // overflow an int.
            const long long area = (long long)cw * ch;
            int at = 0;
            // Finds the place behind the last size with no larger area. 1920x1200 (2304000) on a
            // 3840x2160 monitor comes after 1920x1080 (2073600) and before 2560x1440 (3686400), so
            // at is 4.
            for (int i = 0; i < n; i++)
                if ((long long)w[i] * h[i] <= area) at = i + 1;
            // Moves the larger sizes up by one, starting at the end so that none is overwritten
            // before it is copied.
            for (int i = n; i > at; i--) {
                w[i] = w[i - 1];
                h[i] = h[i - 1];
            }
            w[at] = cw;
            h[at] = ch;
            n++;
        }
    }
    out->n = n;
    for (int i = 0; i < n; i++) {
        snprintf(out->values[i], sizeof out->values[i], "%dx%d", w[i], h[i]);
        snprintf(out->names[i], sizeof out->names[i], "%d × %d", w[i], h[i]);
    }
    // A stored size too large for the monitor shows as the last entry, the monitor's own:
    // 3840x2160 stored on a 1920x1080 monitor leaves four entries and gives 3. Otherwise -1 names
    // no index.
    out->cur = over ? n - 1 : -1;
}

int layout_selector_step(int idx, int dir, int count, const bool* avail) {
    if (count <= 0) return -1;
    // For lists of three and four the last try comes back to idx itself, so a list whose current
    // entry is the only one available returns that entry.
    const int tries = count == 3 ? 3 : 4;
    for (int k = 1; k <= tries; k++) {
        // the sign of % follows the dividend: add count back so no index comes out negative
        const int i = ((idx + dir * k) % count + count) % count;
        // Takes the first available entry in the direction asked for, going round at the ends: one
        // step left from 0 in a list of four tries (-1 + 4) % 4 = 3 first.
        if (!avail || avail[i]) return i;
    }
    return -1;
}

// Weak, so that the frame tests may put a layout of their own in place.
RT_WEAK void layout_menu(float w, float h, float s) {
    // Within one frame the order is: read the tab keys, draw the bar and the open page, then the
    // footer, then look at Escape. The fields of tabs carry the requests, the focus and the popup
    // state between these steps and into the next frame.
    MenuTabs& tabs = *menu_tabs();
    // Darkens the game's picture behind the menu with black at 0x78 of 255, about 47 %.
    ImGui::GetBackgroundDrawList()->AddRectFilled(ImVec2(0, 0), ImVec2(w, h), IM_COL32(0, 0, 0, 0x78));
    ImGui::SetNextWindowPos(ImVec2(w * 0.5f, h * 0.5f), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    // A share of the target caps the scaled size: 1920 x 1080 at scale 1 gives 1400 x 820, while a
    // small target with a large scale gets at most 88 % of its width and 86 % of its height.
    ImGui::SetNextWindowSize(ImVec2(fminf(1400 * s, 0.88f * w), fminf(820 * s, 0.86f * h)), ImGuiCond_Always);
    ImGui::Begin("##menu", nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings);
    // a text field that held the keyboard at the frame's start: the letters typed are its text,
    // and Escape ends the typing, not the menu
    const bool typing = mgui_text_input_active();
    header(s);

    // The letters E and Q switch tabs, so they are not read as commands while a text field is
    // being typed in or a popup is open. Adding 10 or 8 modulo 9 is one step on or back without a
    // negative number: from 8 on gives 0, from 0 back gives 8.
    if (!tabs.modal && !binds_modal() && !typing) {
        if (mgui_key_pressed(MK_PAD_R1, false) || mgui_key_pressed(MK_E, false))
            tabs.tab_request = (tabs.tab + 10) % 9;
        else if (mgui_key_pressed(MK_PAD_L1, false) || mgui_key_pressed(MK_Q, false))
            tabs.tab_request = (tabs.tab + 8) % 9;
    }
    // The request lasts for this frame only, the focus until the page has been drawn: ImGui may
    // show the requested tab a frame later.
    if (tabs.tab_request >= 0) tabs.focus_page = tabs.tab_request;
    // Remembers whether a popup was open before this frame's drawing. The flag is then cleared,
    // and each popup that is still open sets it again while it draws.
    const bool was_modal = tabs.modal || binds_modal();
    tabs.modal = false;
    const ImGuiStyle& st = ImGui::GetStyle();
    const float bottom = 2 * st.ItemSpacing.y + ImGui::GetFrameHeight();

    // Each name is padded by the frame's padding and two blanks a side where the bar has the room,
    // and by less where it has not (a small window, a language of longer names), down to 3 (at
    // 1080 lines); names that do not fit even so are drawn smaller, down to 70 %, the tabs keeping
    // their height. Only past that does the bar shorten them, with ellipses. A tab is its name
    // (rounded up to a whole pixel), the padding on both sides and one pixel, with 8 gaps between
    // the nine.
    float names = 0;
    for (UiTextId id : k_tab_names) names += ImGui::CalcTextSize(T(id)).x;
    const float bar = ImGui::GetContentRegionAvail().x - 8 * st.ItemInnerSpacing.x - 18;
    const float least = 3 * s, most = st.FramePadding.x + ImGui::CalcTextSize("  ").x;
    // With 1300 pixels of bar, scale 1 and names of 1000 in all, the names keep their size and the
    // padding is (1300 - 1000) / 18, rounded down to 16, if most allows it. Names of 1500 shrink
    // to (1300 - 54) / 1500, about 0.83.
    const float shrink = fmaxf(0.7f, fminf(1.0f, (bar - 18 * least) / names));
    const ImVec2 pad(floorf(fmaxf(least, fminf(most, (bar - names * shrink) / 18))),
                     st.FramePadding.y + (1 - shrink) * ImGui::GetFontSize() * 0.5f);
    // the bar keeps the padding its tabs are drawn with
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, pad);
    const bool bar_open = ImGui::BeginTabBar("##tabs", ImGuiTabBarFlags_NoTabListScrollingButtons);
    ImGui::PopStyleVar();
    if (bar_open) {
        for (int k = 0; k < 9; k++) {
            char label[96];
            snprintf(label, sizeof label, "%s###tab%d", T(k_tab_names[k]), k);
            // The flag makes ImGui select the tab asked for; with no request (-1) it is set on
            // none, and the bar keeps the tab the user clicked.
            const ImGuiTabItemFlags f = k == tabs.tab_request ? ImGuiTabItemFlags_SetSelected : 0;
            ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, pad);
            ImGui::SetWindowFontScale(shrink);
            const bool open = ImGui::BeginTabItem(label, nullptr, f);
            // Back to full size before the page is drawn; the smaller scale is meant for the tab's
            // name alone.
            ImGui::SetWindowFontScale(1);
            ImGui::PopStyleVar();
            if (!open) continue;
            mgui_tab_overline();
            tabs.tab = k;
            // The first row gets focus once, when the requested page is really drawn; leaving the
            // request in place would pull the focus back in each frame.
            if (k == tabs.focus_page) {
                opt_focus_first();
                tabs.focus_page = -1;
            }
            ImGui::Spacing();
            // Has to come before the page, which takes its height from opt_bottom(); otherwise it
            // would cover the footer's place.
            opt_reserve_bottom(bottom);
            tab_content(k, s);
            ImGui::EndTabItem();
        }
        ImGui::EndTabBar();
    }
    tabs.tab_request = -1;
    footer();
    // Both tests are needed. tabs.modal covers a popup drawn in this frame, also one that this
    // very key press has just closed, and was_modal covers one that was open when the frame began.
    // The key so closes the popup and not the menu with it.
    if (!was_modal && !tabs.modal && !typing && cancel_pressed()) menu_set_open(0);
    ImGui::End();
}

void layout_seams(const LayoutSeams* s) {
    // Starts from a fresh state: notes, parked cheat, revealed link and the answer about the
    // validation layer are all forgotten. A null argument leaves all seams empty, which means the
    // real functions.
    L = Layout{};
    if (s) L.seams = *s;
}

int layout_log_note() { return note_shown(L.log_note); }
int layout_copy_note() { return note_shown(L.copy_note); }
// The text of the last copy, empty before the first. The pointer stays the same, and the next copy
// overwrites what it points to.
const char* layout_copied_info() { return L.info; }

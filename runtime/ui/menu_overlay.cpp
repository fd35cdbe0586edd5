// The performance overlay, the release notice and the browser-player notice. Everything here runs
// on the present thread inside the menu's GUI frame, so the state below takes no lock; the
// telemetry, the release check and the stream hand their figures over through their own locks.
//
// Column widths of the panel come from fixed sample values, not the live numbers, so the panel
// keeps its size from frame to frame.
#include "ui/menu_overlay.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <cstdio>
#include <cstring>

#include <vulkan/vulkan.h>

#include "base/cfg.h"
#include "nvn/frame_step.h"
#include "ui/menu.h"
#include "present/perfmon.h"
#include "base/rt.h"
#include "stream/stream_host.h"
#include "ui/ui_text.h"
#include "ui/update_check.h"
#include "present/vk_dlaa.h"
#include "present/vk_swapchain.h"
#include "gpu/device/vk_device.h"

namespace {

// Draws the performance overlay and two fading notices, and keeps in one static object what they
// must remember between frames. perf_tick has to run first in a frame: it stores the frame's time,
// which both notices use to measure their age, and picks up a changed overlay setting. The two
// active calls then say whether a notice is due and start its clock, and the draw calls compute
// the fade from that clock and retire the notice at its end. The notices share a window helper,
// and the player notice reads the release notice's flags to place itself beneath it.
struct Overlay {
    uint32_t perf_ver = UINT32_MAX;  // no settings version seen
    // 0 shows nothing, 1 the small frame-rate line, 2 the full panel.
    int perf_mode;
    uint64_t perf_last_ns;  // the previous frame of the measuring window, 0 none
    // Sum of the frame intervals counted so far; perf_frames counts the same intervals, so the two
    // must be reset together.
    uint64_t perf_win_ns;
    int perf_frames;
    // The last finished reading. Empty means there is none yet, and perf_draw then draws nothing
    // in mode 1.
    char perf_text[96];
    bool gpu_described;
    // toast_checked is set once a release's tag has been compared with the stored one, and from
    // then on toast_start_ns is valid unless toast_done is set too. toast_done ends the notice
    // until menu_ov_reset.
    bool toast_checked, toast_done;
    uint64_t toast_start_ns;
    int mp_player, mp_conn;
    uint64_t mp_start_ns;
    bool mp_on;
    uint64_t now;  // this frame's time, from perf_tick
    MenuOvSeams seams;
};
// Static storage zeroes the members that have no initializer; a local Overlay declared this way
// would leave them undefined.
Overlay O;

// The overlays take no mouse, focus or navigation, so input reaches whatever lies below them. They
// size themselves to their content, which is why the widths measured further down decide the
// panel's size.
constexpr ImGuiWindowFlags PANEL_FLAGS = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                         ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse |
                                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMouseInputs |
                                         ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav |
                                         ImGuiWindowFlags_AlwaysAutoResize;

// A word other than "full" or "fps" turns the overlay off. v must not be null.
int perf_mode_of(const char* v) { return strcmp(v, "full") == 0 ? 2 : strcmp(v, "fps") == 0 ? 1 : 0; }

// Once per process: the rendering GPU's name, PCI bus (VK_EXT_pci_bus_info, else -1) and
// device-local memory for the telemetry. Linux drivers report no adapter LUID, so none is passed.
void perf_gpu_once(const VkOverlayTarget* t) {
    // Without a target or device the flag stays clear, so a later call can still describe the GPU.
    if (O.gpu_described || !t || !t->phys) return;
    O.gpu_described = true;
    char name[VK_MAX_PHYSICAL_DEVICE_NAME_SIZE];
    int bus = -1;
    float local_mib = 0;
    vk_gpu_describe(t->phys, name, sizeof name, &bus, &local_mib);
    perfmon_set_gpu(name, nullptr, bus, local_mib);
}

ImVec4 col(float r, float g, float b) { return ImVec4(r, g, b, 1); }

// Text in a colour; every text of the overlays goes through here, unformatted.
void text_col(const ImVec4& c, const char* s) {
    // The text goes out unformatted, so a percent sign in a GPU or CPU name is printed as it is.
    ImGui::PushStyleColor(ImGuiCol_Text, c);
    ImGui::TextUnformatted(s);
    ImGui::PopStyleColor();
}
void text_disabled(const char* s) { text_col(ImGui::GetStyle().Colors[ImGuiCol_TextDisabled], s); }

// A cell format paired with a value that prints about as wide as that column is expected to get.
struct PerfCol {
    UiTextId fmt;
    float sample;
};
// Each of these lists holds the formats that full_panel puts in that column. A format added to a
// column there needs a sample here, or its text may be wider than the fixed width.
constexpr PerfCol k_col1[] = {{UI_MENU_OV_FMT_PCT, 100}, {UI_MENU_OV_FMT_GB, 888.8f}, {UI_MENU_OV_FMT_FPS, 888},
                              {UI_MENU_OV_FRAME_MS, 888.8f}};
constexpr PerfCol k_col2[] = {{UI_MENU_OV_FMT_TEMP, 188}, {UI_MENU_OV_FMT_GB_OF, 888.8f}, {UI_MENU_OV_LOW1, 888},
                              {UI_MENU_OV_MAX_MS, 8888.8f}};
constexpr PerfCol k_col3[] = {{UI_MENU_OV_FMT_POWER, 888}, {UI_MENU_OV_FMT_MHZ, 8888}, {UI_MENU_OV_GAME_PCT, 100},
                              {UI_MENU_OV_GAME_GB, 888.8f}, {UI_MENU_OV_LOW01, 888}};
constexpr PerfCol k_waits[] = {{UI_MENU_OV_FMT_MS, 888.88f}, {UI_MENU_OV_PER_FRAME, 888.8f}};
constexpr UiTextId k_labels[] = {UI_MENU_OV_GPU, UI_MENU_OV_VRAM, UI_MENU_OV_CPU, UI_MENU_OV_RAM,
                                 UI_MENU_OV_FPS_LABEL, UI_MENU_OV_FRAME_LABEL};

// A fixed-width column as wide as the widest of "-", the samples and the labels.
void perf_column(const char* id, const PerfCol* cols, int n, const UiTextId* labels, int nl) {
    // Starts from the "no reading" text, because a cell with a negative value shows that instead
    // of a number.
    float w = ImGui::CalcTextSize(menu_text(UI_MENU_OV_NONE)).x;
    char buf[64];
    for (int i = 0; i < n; i++) {
        perf_cell_text(cols[i].fmt, cols[i].sample, buf, sizeof buf);
        const float x = ImGui::CalcTextSize(buf).x;
        if (x > w) w = x;
    }
    for (int i = 0; i < nl; i++) {
        const float x = ImGui::CalcTextSize(menu_text(labels[i])).x;
        if (x > w) w = x;
    }
    ImGui::TableSetupColumn(id, ImGuiTableColumnFlags_WidthFixed, w);
}

// Right-aligned when narrower than its cell.
void right_aligned(const ImVec4& c, const char* s) {
    const float avail = ImGui::GetContentRegionAvail().x, w = ImGui::CalcTextSize(s).x;
    // Text as wide as the cell or wider keeps the cursor at the left edge; shifting it would move
    // it out of the cell.
    if (w < avail) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + avail - w);
    text_col(c, s);
}

// A negative v means no reading: perf_cell_text writes the placeholder and the cell turns to the
// disabled colour. Zero counts as a real reading.
void perf_cell(UiTextId fmt, float v) {
    ImGui::TableNextColumn();
    char buf[64];
    perf_cell_text(fmt, v, buf, sizeof buf);
    right_aligned(v < 0 ? ImGui::GetStyle().Colors[ImGuiCol_TextDisabled] : ImGui::GetStyle().Colors[ImGuiCol_Text], buf);
}

// MiB to GiB, with "no reading" kept negative so that perf_cell still recognises it: 8192 gives 8,
// -1 stays -1.
float gb(float mib) { return mib < 0 ? -1 : mib / 1024.0f; }

void label(const ImVec4& c, UiTextId id) {
    ImGui::TableNextColumn();
    text_col(c, menu_text(id));
}

void full_panel(const VkOverlayTarget* t, float s) {
    PerfStats st;
    perfmon_snapshot(&st);
    const float w = (float)t->width;
    // The pivot (1, 0) pins the top right corner, so the panel grows to the left and down. At
    // width 1920 and s = 1 that corner is at (1908, 12).
    ImGui::SetNextWindowPos(ImVec2(w - 12 * s, 12 * s), ImGuiCond_Always, ImVec2(1, 0));
    ImGui::SetNextWindowBgAlpha(0.6f);
    ImGui::Begin("##perf", nullptr, PANEL_FLAGS);
    // behind the open menu's windows, in front of everything otherwise
    if (menu_is_open())
        ImGui::BringWindowToDisplayBack(ImGui::GetCurrentWindow());
    else
        ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
    // Must come before the columns are set up: CalcTextSize measures at the window's current font
    // scale, and the widths would otherwise not match the text drawn.
    ImGui::SetWindowFontScale(0.72f);
    char buf[160];
    snprintf(buf, sizeof buf, menu_text(UI_MENU_VERSION), rt_port_version(), "1.1.1");
    text_disabled(buf);

    const ImVec4 green = col(0.55f, 0.83f, 0.31f), blue = col(0.18f, 0.59f, 0.80f), pink = col(0.80f, 0.45f, 0.70f),
                 white = col(0.95f, 0.95f, 0.95f);
    if (ImGui::BeginTable("##perft", 4)) {
        // All four columns must be declared before the first cell.
        perf_column("##c0", nullptr, 0, k_labels, 6);
        perf_column("##c1", k_col1, 4, nullptr, 0);
        perf_column("##c2", k_col2, 4, nullptr, 0);
        perf_column("##c3", k_col3, 5, nullptr, 0);
        // TableNextColumn wraps to a new row after the fourth cell, so each row must consist of
        // one label and three values. Leaving one out would shift every cell after it.
        label(green, UI_MENU_OV_GPU);
        perf_cell(UI_MENU_OV_FMT_PCT, st.gpu_pct);
        perf_cell(UI_MENU_OV_FMT_TEMP, st.gpu_temp_c);
        perf_cell(UI_MENU_OV_FMT_POWER, st.gpu_power_w);
        label(green, UI_MENU_OV_VRAM);
        perf_cell(UI_MENU_OV_FMT_GB, gb(st.vram_used_mb));
        perf_cell(UI_MENU_OV_FMT_GB_OF, gb(st.vram_total_mb));
        perf_cell(UI_MENU_OV_FMT_MHZ, st.gpu_clock_mhz);
        label(blue, UI_MENU_OV_CPU);
        perf_cell(UI_MENU_OV_FMT_PCT, st.cpu_total_pct);
        perf_cell(UI_MENU_OV_FMT_TEMP, st.cpu_temp_c);
        perf_cell(UI_MENU_OV_GAME_PCT, st.cpu_game_pct);
        label(pink, UI_MENU_OV_RAM);
        perf_cell(UI_MENU_OV_FMT_GB, gb(st.ram_used_mb));
        perf_cell(UI_MENU_OV_FMT_GB_OF, gb(st.ram_total_mb));
        perf_cell(UI_MENU_OV_GAME_GB, gb(st.ram_game_mb));
        ImGui::TableNextRow();
        label(white, UI_MENU_OV_FPS_LABEL);
        perf_cell(UI_MENU_OV_FMT_FPS, st.fps);
        perf_cell(UI_MENU_OV_LOW1, st.low1_fps);
        perf_cell(UI_MENU_OV_LOW01, st.low01_fps);
        label(white, UI_MENU_OV_FRAME_LABEL);
        perf_cell(UI_MENU_OV_FRAME_MS, st.frame_ms_avg);
        perf_cell(UI_MENU_OV_MAX_MS, st.frame_ms_max);
        // An empty fourth cell; the frame-time row has only two values.
        ImGui::TableNextColumn();
        ImGui::EndTable();
    }

    // the graph spans the panel without widening it
    ImGuiWindow* win = ImGui::GetCurrentWindow();
    // The extent before the graph is added, put back below.
    const ImVec2 extent = win->DC.CursorMaxPos;
    // The scale reaches at least 50 ms, so small variations do not fill the graph: a maximum of
    // 16.7 gives 50, a maximum of 80 gives 80.
    const float top = st.frame_ms_max > 50 ? st.frame_ms_max : 50;
    // Reads 120 floats from the start of frame_ms, so that array must hold at least as many.
    ImGui::PlotLines("##ft", st.frame_ms, 120, 0, nullptr, 0, top, ImVec2(ImGui::GetContentRegionAvail().x, 48 * s));
    // Only x is restored. The graph's height must still count towards the window, but its width
    // would feed back into the automatic size.
    win->DC.CursorMaxPos.x = extent.x;

    const ImVec4 gold = col(0.93f, 0.76f, 0.33f);
    if (ImGui::BeginTable("##perfw", 2)) {
        // The label column takes the space that the fixed value column leaves.
        ImGui::TableSetupColumn("##w0", ImGuiTableColumnFlags_WidthStretch);
        perf_column("##w1", k_waits, 2, nullptr, 0);
        const struct {
            UiTextId label;
            UiTextId fmt;
            float v;
        } waits[] = {{UI_MENU_OV_REPLAY, UI_MENU_OV_FMT_MS, st.replay_ms},
                     {UI_MENU_OV_GPU_TIME, UI_MENU_OV_FMT_MS, st.gpu_ms},
                     {UI_MENU_OV_PIPE_WAIT, UI_MENU_OV_FMT_MS, st.pipe_wait_ms},
                     {UI_MENU_OV_SHADER_WAIT, UI_MENU_OV_FMT_MS, st.xlate_ms},
                     {UI_MENU_OV_TEX_UPLOADS, UI_MENU_OV_PER_FRAME, st.tex_uploads}};
        for (const auto& r : waits) {
            label(gold, r.label);
            perf_cell(r.fmt, r.v);
        }
        ImGui::EndTable();
    }

    // the picture: window, game image, scene, scaling, frame limit, presentation
    char vals[6][96];
    snprintf(vals[0], sizeof vals[0], menu_text(UI_MENU_OV_FMT_SIZE), t->width, t->height);
    snprintf(vals[1], sizeof vals[1], menu_text(UI_MENU_OV_FMT_SIZE), (unsigned)t->image_w, (unsigned)t->image_h);
    int out[2] = {0, 0}, scene[2] = {0, 0};
    res_sizes(out, scene);
    // With no scene size known, the scene counts as the full output and shows as 100 percent.
    if (!scene[0] || !scene[1]) scene[0] = out[0], scene[1] = out[1];
    // The percentage compares widths only: 1280 of 1920 gives 66.7. An output width of zero gives
    // 0 instead of a division by zero.
    snprintf(vals[2], sizeof vals[2], menu_text(UI_MENU_OV_FMT_SCENE), (unsigned)scene[0], (unsigned)scene[1],
             out[0] ? scene[0] * 100.0 / out[0] : 0.0);
    // Scaler 0 is none and 1 bilinear. For other values the pixel counts decide: a 1280x720 window
    // (921,600) under a 1920x1080 image (2,073,600) shows the area text, while an equal or larger
    // window shows FSR with its sharpness. The products are taken in 64 bits so large sizes cannot
    // wrap.
    if (t->scaler == 0) {
        snprintf(vals[3], sizeof vals[3], "%s", menu_text(UI_MENU_OV_SCALE_NONE));
    } else if (t->scaler == 1) {
        snprintf(vals[3], sizeof vals[3], "%s", menu_text(UI_MENU_OV_SCALE_BILINEAR));
    } else if ((uint64_t)t->width * t->height < (uint64_t)(uint32_t)t->image_w * (uint32_t)t->image_h) {
        snprintf(vals[3], sizeof vals[3], "%s", menu_text(UI_MENU_OV_SCALE_AREA));
    } else {
        const int sharp = (int)cfg_num("KEZ_SHARPNESS", 50, 0, 100);  // as the FSR pass reads it
        snprintf(vals[3], sizeof vals[3], menu_text(UI_MENU_OV_FMT_FSR), sharp);
    }
    const double hz = frame_step_limit_hz();
    if (hz > 0)
        snprintf(vals[4], sizeof vals[4], menu_text(UI_MENU_OV_FPS), hz);
    else
        snprintf(vals[4], sizeof vals[4], "%s", menu_text(UI_MENU_OV_NONE));
    const char* pm = gfx_window_present_mode();
    // A null mode becomes an empty string, which strcmp can take and which ends up as the
    // placeholder text.
    pm = pm ? pm : "";
    const UiTextId present = strcmp(pm, "mailbox") == 0 ? UI_MENU_PRESENT_MAILBOX
                             : strcmp(pm, "fifo") == 0  ? UI_MENU_PRESENT_VSYNC
                             : strcmp(pm, "immediate") == 0 ? UI_MENU_PRESENT_IMMEDIATE
                                                            : UI_MENU_OV_NONE;
    snprintf(vals[5], sizeof vals[5], "%s", menu_text(present));
    const ImVec4 light = col(0.62f, 0.70f, 0.95f);
    if (ImGui::BeginTable("##perfp", 2)) {
        // Measured from this frame's texts, unlike the sampled columns above, so a longer text
        // widens this column.
        float vw = 0;
        for (const auto& v : vals) {
            const float x = ImGui::CalcTextSize(v).x;
            if (x > vw) vw = x;
        }
        ImGui::TableSetupColumn("##p0", ImGuiTableColumnFlags_WidthStretch);
        ImGui::TableSetupColumn("##p1", ImGuiTableColumnFlags_WidthFixed, vw);
        // Same order as vals, since both are indexed by i.
        static constexpr UiTextId labels[] = {UI_MENU_OV_WINDOW, UI_MENU_OV_OUTPUT, UI_MENU_OV_SCENE,
                                              UI_MENU_OV_SCALING, UI_MENU_OV_LIMIT, UI_MENU_OV_PRESENT};
        for (int i = 0; i < 6; i++) {
            label(light, labels[i]);
            ImGui::TableNextColumn();
            right_aligned(ImGui::GetStyle().Colors[ImGuiCol_Text], vals[i]);
        }
        ImGui::EndTable();
    }
    if (st.gpu_name[0]) text_disabled(st.gpu_name);
    if (st.cpu_name[0]) text_disabled(st.cpu_name);
    ImGui::End();
}

// A notice's window: centred at the top, pivot (0.5, 0), faded by k and in front of every window.
bool notice_begin(const char* id, const VkOverlayTarget* t, float y, float k) {
    ImGui::SetNextWindowPos(ImVec2((float)t->width / 2, y), ImGuiCond_Always, ImVec2(0.5f, 0));
    // This call sets the background's alpha outright, overriding the style's, so k has to be
    // multiplied in here as well as pushed for the text.
    ImGui::SetNextWindowBgAlpha(0.88f * k);
    ImGui::PushStyleVar(ImGuiStyleVar_Alpha, k);
    ImGui::Begin(id, nullptr, PANEL_FLAGS);
    ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
    return true;
}
// Pairs with notice_begin, which leaves both a window and a style variable open.
void notice_end() {
    ImGui::End();
    ImGui::PopStyleVar();
}

}  // namespace

// fmt is a UiTextId whose text must take exactly one floating-point argument; a negative v
// bypasses it for the placeholder.
void perf_cell_text(int fmt, float v, char* out, unsigned cap) {
    if (v < 0)
        snprintf(out, cap, "%s", menu_text(UI_MENU_OV_NONE));
    else
        snprintf(out, cap, menu_text((UiTextId)fmt), (double)v);
}

void perf_tick(uint64_t now, const VkOverlayTarget* t) {
    O.now = now;
    const uint32_t ver = cfg_version();
    // The setting's word is read again only when the settings version has moved, not on each
    // frame.
    if (ver != O.perf_ver) {
        O.perf_ver = ver;
        const int mode = perf_mode_of(cfg_word("KEZ_PERF_OVERLAY"));
        if (mode != O.perf_mode) {
            // Clearing the last time is enough to restart the measurement: the next pass in mode 1
            // skips the counting and falls through to the reset at the end.
            O.perf_last_ns = 0;
            O.perf_text[0] = 0;
            if (mode == 2) perf_gpu_once(t);
            perfmon_mode(mode);
            O.perf_mode = mode;
        }
    }
    // Only the small line is measured here; the full panel takes its figures from
    // perfmon_snapshot.
    if (O.perf_mode != 1) return;
    // Intervals of up to two seconds count. At 16 ms a frame, 31 intervals make 496 ms and the
    // window goes on; the 32nd makes 512 ms, and 32 * 1e9 / 512e6 gives 62.5 fps.
    if (O.perf_last_ns && now - O.perf_last_ns <= 2'000'000'000ull) {
        O.perf_win_ns += now - O.perf_last_ns;
        O.perf_frames++;
        if (O.perf_win_ns < 500'000'000ull) {
            O.perf_last_ns = now;
            return;
        }
        snprintf(O.perf_text, sizeof O.perf_text, menu_text(UI_PERF_LINE_FPS),
                 (double)O.perf_frames * 1e9 / (double)O.perf_win_ns);
    }
    // a finished window, a first frame or a long gap (a minimised window) starts a new one; the
    // gap's frame is no reading, so the old text stays
    O.perf_win_ns = 0;
    O.perf_frames = 0;
    // The frame that closes a window also opens the next, so no interval between them is lost.
    O.perf_last_ns = now;
}

int perf_mode() { return O.perf_mode; }

// In mode 1 nothing appears until the first window of half a second has finished.
void perf_draw(const VkOverlayTarget* t, float s) {
    if (O.perf_mode == 2) return full_panel(t, s);
    if (O.perf_mode != 1 || !O.perf_text[0]) return;
    const float p = 6 * s, w = (float)t->width;
    const ImVec2 ts = ImGui::CalcTextSize(O.perf_text);
    // above the open menu's dimming and behind its windows; over everything when it is closed
    ImDrawList* dl = menu_is_open() ? ImGui::GetBackgroundDrawList() : ImGui::GetForegroundDrawList();
    // The box ends 12 * s from the right edge, with padding p on each side. For width 1920, s = 1
    // and a 60x13 text it runs from (1836, 12) to (1908, 37).
    const ImVec2 a(w - 12 * s - ts.x - 2 * p, 12 * s), b(w - 12 * s, 12 * s + ts.y + 2 * p);
    dl->AddRectFilled(a, b, IM_COL32(0, 0, 0, 0x96), 4 * s);
    dl->AddText(ImVec2(a.x + p, a.y + p), IM_COL32(255, 255, 255, 0xEB), O.perf_text);
}

// Can be called several times a frame: the first call that finds a release compares tags and
// starts the clock, later ones just return true until the notice is done. While the check has no
// release to report, nothing is latched, so a late answer still gets its notice.
bool update_toast_active() {
    if (O.toast_done) return false;
    UpdateInfo info;
    if (!update_check_status(&info)) return false;
    if (O.toast_checked) return true;
    O.toast_checked = true;
    const char* seen = cfg_get("KEZ_UPDATE_NOTIFIED_TAG");
    // A null seen means no tag is stored, so the release is announced.
    if (seen && strcmp(seen, info.tag) == 0) {
        O.toast_done = true;  // announced in an earlier run
        return false;
    }
    O.toast_start_ns = O.now;
    // Stored when the notice starts, not when it ends, so quitting halfway through does not bring
    // it back in the next run.
    cfg_set("KEZ_UPDATE_NOTIFIED_TAG", info.tag);
    (O.seams.settings_save ? O.seams.settings_save : cfg_save)();
    return true;
}

void update_toast_draw(const VkOverlayTarget* t, float s) {
    // the frame may not have asked (the overlay or a player notice was already due)
    if (!update_toast_active()) return;
    const double e = (double)(O.now - O.toast_start_ns) / 1e9;
    // 0.35 s of fading in, full strength until 5.35 s, then 0.45 s of fading out. Setting
    // toast_done also lets a player notice move up to the top position.
    if (e >= 5.8) {
        O.toast_done = true;
        return;
    }
    // Quadratic easing at both ends: e = 0.175 gives 1 - 0.5 * 0.5 = 0.75, and so does e = 5.575
    // on the way out.
    const double k = e < 0.35 ? 1 - (1 - e / 0.35) * (1 - e / 0.35)
                     : e > 5.35 ? 1 - ((e - 5.35) / 0.45) * ((e - 5.35) / 0.45)
                                : 1;
    UpdateInfo info;
    update_check_status(&info);
    char buf[192];
    snprintf(buf, sizeof buf, menu_text(UI_MENU_UPDATE_TOAST), info.tag);
    // The fade also slides the notice: y goes from -56 * s at k = 0 to 14 * s at k = 1.
    notice_begin("##update_toast", t, s * (70 * (float)k - 56), (float)k);
    text_col(ImVec4(0.96f, 0.82f, 0.38f, 1), buf);
    notice_end();
}

// Empties the queue, so of several waiting events only the last is shown, and a new event replaces
// a running notice and restarts its time. mp_toast_draw does not read the queue, so this must be
// called for new events to appear.
bool mp_toast_active() {
    int player = 0, conn = 0;
    while (stream_host_pop_toast(&player, &conn)) {
        O.mp_player = player;
        O.mp_conn = conn;
        O.mp_start_ns = O.now;
        O.mp_on = true;
    }
    return O.mp_on;
}

void mp_toast_draw(const VkOverlayTarget* t, float s) {
    if (!O.mp_on) return;
    const double e = (double)(O.now - O.mp_start_ns) / 1e9;
    if (e >= 3.6) {
        O.mp_on = false;
        return;
    }
    // The same easing with 0.25 s in and 0.35 s out: e = 0.125 gives 0.75, and e = 3.425 gives
    // 0.75 again.
    const double k = e < 0.25 ? 1 - (1 - 4 * e) * (1 - 4 * e)
                     : e > 3.25 ? 1 - ((e - 3.25) / 0.35) * ((e - 3.25) / 0.35)
                                : 1;
    // At full strength this puts y at 62 * s while the release notice is running and at 14 * s
    // otherwise.
    const float o = O.toast_checked && !O.toast_done ? 112.0f : 64.0f;  // below the release notice
    char buf[96];
    snprintf(buf, sizeof buf, menu_text(O.mp_conn ? UI_MENU_PLAYER_CONNECTED : UI_MENU_PLAYER_DISCONNECTED), O.mp_player);
    notice_begin("##mp_toast", t, s * (o * (float)k - 50), (float)k);
    text_col(O.mp_conn ? ImVec4(0.35f, 0.88f, 0.48f, 1) : ImVec4(0.95f, 0.50f, 0.32f, 1), buf);
    notice_end();
}

// Null restores the defaults, so the release tag is saved through cfg_save again.
void menu_ov_seams(const MenuOvSeams* s) { O.seams = s ? *s : MenuOvSeams{}; }

// Keeps the seams but forgets everything else. With perf_ver back at its start value the next
// perf_tick reads the setting again, and a release notice is withheld only if its tag is stored.
void menu_ov_reset() {
    const MenuOvSeams seams = O.seams;
    O = Overlay{};
    O.seams = seams;
}

// The option rows on Dear ImGui 1.86. That version has no key ownership: a focused row keeps left
// and right for itself by cancelling the navigation's move request in those directions.
#include "ui/options.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <imgui.h>
#include <imgui_internal.h>

#include "base/cfg.h"
#include "base/log.h"
#include "base/rt.h"
#include "ui/menu_gui.h"
#include "platform/platform.h"

namespace {

// Each change moves the deadline on by this 400 ms, so a run of quick steps on a row ends in one
// write after the last of them.
constexpr uint64_t SAVE_DELAY_NS = 400000000ull;
constexpr int DESC_CAP = 2048;

// Held by value, since a row's reason may sit in a buffer local to row_text while the text is
// shown later, in opt_end.
struct Desc {
    char text[DESC_CAP];
};

// State shared by all the rows of a page. Requests made between rows (focus_key, disable_next) are
// used up by the row that takes them, the description candidates are collected from opt_begin to
// opt_end, and shown, bottom and restart last across frames.
struct Opt {
    float scale = 1;
    float bottom = 0;
    // focus_req waits for the next opt_begin, which moves it into take_first; the first row or
    // binding cell submitted after that uses it up.
    bool focus_req = false, take_first = false;
    // Holds a row's key, or "key#cell" for a binding cell. It stays pending until an item with
    // that id is submitted or take_first is served, since either clears both requests.
    char focus_key[64] = {};
    bool disable_next = false;
    char disable_note[256] = {};
    // first, focus and hover are gathered anew on each pass over a page; opt_end picks from them
    // into shown, which keeps its text while nothing is hovered or focused.
    Desc first, focus, hover, shown;
    char shown_page[64] = {};  // the page `shown` belongs to
    // Set by a change to a setting that is not live, or by opt_note_restart. Changing the setting
    // back does not clear it.
    bool restart = false;
    // When the changes wait to be saved (0: none). Set by the rows on the present thread, taken by
    // whichever save comes first: the rows' tick or the exit's.
    uint64_t save_at = 0;
    // Keeps a failing save from logging more than once.
    int32_t save_logged = 0;
    // Belongs to the row drawn last: row_text clears it and lr_step may set it, so opt_slider must
    // read it before another row is drawn.
    bool held = false;
    OptSeams seams = {};
};
Opt O;

uint64_t now_ns() { return O.seams.now ? O.seams.now() : plat_now_ns(); }

ImU32 rgba(int r, int g, int b, int a = 255) { return IM_COL32(r, g, b, a); }
const ImU32 GOLD = IM_COL32(236, 194, 84, 255);
const ImVec4 GROUP_COL(0.93f, 0.76f, 0.33f, 1.0f);
const ImVec4 WARN_COL(0.95f, 0.66f, 0.40f, 1.0f);

// Text at pos in the font at size, whole when it ends before x_max, else as much of it as fits
// there with an ellipsis after it (nothing when not even the ellipsis fits).
void text_fitted(ImDrawList* dl, float size, ImVec2 pos, float x_max, ImU32 col, const char* text) {
    ImFont* font = ImGui::GetFont();
    const char* end = text + strlen(text);
    if (pos.x + font->CalcTextSizeA(size, FLT_MAX, 0, text, end).x <= x_max) {
        dl->AddText(font, size, pos, col, text, end);
        return;
    }
    // Static bytes of one UTF-8 character; its width is set aside first, so the cut text and the
    // ellipsis together stay left of x_max.
    static const char ellipsis[] = "\xE2\x80\xA6";  // U+2026, in the menu's glyph ranges
    const float room = x_max - pos.x - font->CalcTextSizeA(size, FLT_MAX, 0, ellipsis).x;
    if (room < 0) return;
    // the longest run of whole characters that fits the room, its trailing blanks dropped
    const float k = size / font->FontSize;
    const char* cut = text;
    float w = 0, cut_w = 0;
    for (const char* p = text; p < end;) {
        unsigned c = 0;
        p += ImTextCharFromUtf8(&c, p, end);
        w += font->GetCharAdvance((ImWchar)c) * k;
        if (w > room) break;
        // The cut moves only past a character that is not a space, so "ab cd" stopped after its
        // blank is drawn as "ab" with the ellipsis right behind it.
        if (c != ' ') {
            cut = p;
            cut_w = w;
        }
    }
    dl->AddText(font, size, pos, col, text, cut);
    dl->AddText(font, size, ImVec2(pos.x + cut_w, pos.y), col, ellipsis);
}

// Builds the description, a blank line, then the reason and its tail; the tail is ignored without
// a reason. snprintf returns the length it wanted, so for a description that was cut n is at least
// DESC_CAP - 1 and the second write is skipped, which keeps the remaining size from wrapping
// around.
void desc_set(Desc& d, const char* text, const char* reason, const char* reason_tail) {
    int n = snprintf(d.text, sizeof d.text, "%s", text ? text : "");
    if (reason && *reason && n >= 0 && n < DESC_CAP - 1)
        snprintf(d.text + n, sizeof d.text - (size_t)n, "\n\n%s%s%s", reason, reason_tail ? " " : "",
                 reason_tail ? reason_tail : "");
}

// ImGui keeps an item focused while the mouse is in use but hides the highlight. Such a row must
// not look lit or react to left and right, so both conditions are needed.
bool nav_visible_focus() {
    ImGuiContext& g = *GImGui;
    return ImGui::IsItemFocused() && !g.NavDisableHighlight;
}

// Focus requests for the item just submitted: by key, or the first row of a new page.
void take_focus_request(const char* id) {
    // Works on ImGui's last item, so it must run straight after the button is submitted and before
    // anything else is.
    ImGuiContext& g = *GImGui;
    const bool by_key = O.focus_key[0] && strcmp(O.focus_key, id) == 0;
    if (!by_key && !O.take_first) return;
    ImGuiWindow* w = ImGui::GetCurrentWindow();
    ImGui::SetFocusID(ImGui::GetItemID(), w->RootWindowForNav);
    // a window that has just appeared would otherwise hand the focus to its first item
    g.NavInitRequest = g.NavInitRequestFromMove = false;
    g.NavInitResultId = 0;
    // Shows the highlight at once and ignores a resting mouse pointer until it moves, so that a
    // row under it does not count as hovered instead.
    g.NavDisableHighlight = false;
    g.NavDisableMouseHover = true;
    const ImRect r(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    // A first row scrolls fully to the top, which also brings headings above it into view; a row
    // asked for by key scrolls only as far as needed to be visible.
    if (O.take_first)
        ImGui::SetScrollY(w, 0);
    else
        ImGui::ScrollToRect(w, r, ImGuiScrollFlags_KeepVisibleEdgeY);
    O.focus_key[0] = 0;
    O.take_first = false;
}

// Left/right of the focused row: the four keys are taken from the navigation.
int lr_step() {
    ImGuiContext& g = *GImGui;
    // Only sideways moves are cancelled; up and down still travel between the rows. row_text calls
    // this just for a focused, unlocked row, so a locked one leaves left and right to the
    // navigation.
    if (g.NavMoveScoringItems && (g.NavMoveDir == ImGuiDir_Left || g.NavMoveDir == ImGuiDir_Right))
        ImGui::NavMoveRequestCancel();
    static const int keys[4] = {MK_LEFT, MK_PAD_DPAD_LEFT, MK_RIGHT, MK_PAD_DPAD_RIGHT};
    for (int k : keys)
        if (mgui_key_held(k) > 1.0f) O.held = true;
    // Left is tested first and wins when both directions are pressed in the same frame.
    if (mgui_key_pressed(MK_LEFT, true) || mgui_key_pressed(MK_PAD_DPAD_LEFT, true)) return -1;
    if (mgui_key_pressed(MK_RIGHT, true) || mgui_key_pressed(MK_PAD_DPAD_RIGHT, true)) return 1;
    return 0;
}

// What a row shows at its right end. Arrows are drawn only when the value is not empty, and a note
// takes the place of the default mark under the value.
struct RowView {
    const char* value;
    bool is_default;
    bool arrows;
    const char* note;
};

// step is 0 for nothing, -1 or 1 for left or right, and 2 for the row being activated; a locked
// row reports 0. lo and hi are the row's screen corners, for callers that place a slider or a
// popup against it.
struct RowOut {
    int step;
    bool locked;
    ImVec2 lo, hi;
};

// The common row: lock, button, focus, step code, descriptions and drawing.
RowOut row_text(const char* key, const char* label, const char* desc, const RowView& v, bool live) {
    ImGuiContext& g = *GImGui;
    const float fs = ImGui::GetFontSize();
    const float s = O.scale;
    bool locked = false;
    const char* reason = nullptr;
    const char* reason_tail = nullptr;
    char note_copy[256];
    // The page's own lock comes before the environment's, and it is cleared here so that it covers
    // one row only. A setting that is not live is not locked: it can still be changed and just
    // carries the restart reason.
    if (O.disable_next) {
        locked = true;
        O.disable_next = false;
        snprintf(note_copy, sizeof note_copy, "%s", O.disable_note);
        reason = note_copy;
    } else if (cfg_from_env(key)) {
        locked = true;
        reason = menu_text(UI_MENU_SET_BY_ENV);
        reason_tail = key;
    } else if (!live) {
        reason = menu_text(UI_MENU_AFTER_RESTART);
    }

    ImGui::PushID(key);
    const float w = ImGui::GetContentRegionAvail().x;
    const float h = floorf(2.2f * fs);
    const ImVec2 lo = ImGui::GetCursorScreenPos();
    const ImVec2 hi(lo.x + w, lo.y + h);
    const bool pressed = ImGui::InvisibleButton("##row", ImVec2(w, h));
    // Lets a widget submitted later on top of the row, such as opt_slider's slider, receive the
    // mouse instead of the full-width button.
    ImGui::SetItemAllowOverlap();
    // Must come before the focus is read below, so that a row given the focus here is drawn lit in
    // the same frame.
    take_focus_request(key);
    const bool hovered = ImGui::IsItemHovered();
    const bool focused = nav_visible_focus();

    int step = 0;
    O.held = false;
    // Activation gives 2 first; a left or right press, or a click on a triangle further down, then
    // replaces it.
    if (pressed && !locked) step = 2;
    if (focused && !locked) {
        const int lr = lr_step();
        if (lr) step = lr;
    }
    const char* value = v.value ? v.value : "";
    const float value_w = ImGui::CalcTextSize(value).x;
    // Laid out from the right edge leftwards. With fs 20, s 1, hi.x 600 and a value 50 wide:
    // right_end is 584, the right triangle starts at 575.6, the value spans 514.6 to 564.6 and the
    // left triangle 495.2 to 503.6.
    const float right_end = hi.x - 16 * s;
    const float tri_w = 0.42f * fs, tri_h = 0.63f * fs, gap = 0.55f * fs;
    const bool arrows = v.arrows && *value;
    const float rtri_x1 = right_end, rtri_x0 = right_end - tri_w;
    const float val_x1 = arrows ? rtri_x0 - gap : right_end;
    const float val_x0 = val_x1 - value_w;
    const float ltri_x1 = val_x0 - gap, ltri_x0 = ltri_x1 - tri_w;
    // The released mouse button tells a click from a key or pad activation, for which the
    // pointer's place must not matter. Each triangle's target is widened by gap on both sides; a
    // click elsewhere on the row stays 2.
    if (pressed && arrows && !locked && g.IO.MouseReleased[0]) {
        const float mx = g.IO.MousePos.x;
        if (mx >= ltri_x0 - gap && mx <= ltri_x1 + gap) step = -1;
        else if (mx >= rtri_x0 - gap && mx <= rtri_x1 + gap) step = 1;
    }

    const char* help = desc ? desc : "";
    Desc d;
    desc_set(d, help, reason, reason_tail);
    if (focused) O.focus = d;
    if (hovered) O.hover = d;
    // Only the first row to get here fills this, as a fallback for a page with nothing hovered or
    // focused.
    if (!O.first.text[0]) O.first = d;

    ImDrawList* dl = ImGui::GetWindowDrawList();
    const bool lit = hovered || focused;
    const float round = 9 * s;
    dl->AddRectFilled(lo, hi, lit ? rgba(255, 255, 255, 22) : rgba(0, 0, 0, 40), round);
    const ImU32 border = locked ? (lit ? rgba(236, 194, 84, 120) : rgba(255, 255, 255, 18))
                                : (lit ? GOLD : rgba(255, 255, 255, 38));
    dl->AddRect(lo, hi, border, round, 0, 2);
    const ImU32 label_col = locked ? rgba(110, 110, 102) : rgba(240, 236, 224);
    // The label must stop 8 scaled pixels before the left triangle, or before the value where
    // there are no arrows; text_fitted cuts it there.
    const float label_x1 = (arrows ? ltri_x0 : val_x0) - 8 * s;
    text_fitted(dl, fs, ImVec2(lo.x + 16 * s, lo.y + 0.25f * fs), label_x1, label_col, label ? label : "");
    if (*value) {
        const ImU32 vc = locked ? rgba(110, 110, 102) : v.is_default ? rgba(205, 205, 195) : rgba(255, 255, 255);
        dl->AddText(ImVec2(val_x0, lo.y + 0.25f * fs), vc, value);
    }
    if (arrows) {
        const ImU32 ac = locked ? rgba(110, 110, 102) : focused ? GOLD : rgba(170, 170, 160);
        const float cy = lo.y + 0.77f * fs;
        dl->AddTriangleFilled(ImVec2(ltri_x0, cy), ImVec2(ltri_x1, cy - tri_h / 2), ImVec2(ltri_x1, cy + tri_h / 2), ac);
        dl->AddTriangleFilled(ImVec2(rtri_x1, cy), ImVec2(rtri_x0, cy - tri_h / 2), ImVec2(rtri_x0, cy + tri_h / 2), ac);
    }
    const float small = 0.72f * fs;
    // An empty but non-null note hides the default mark and draws nothing in its place.
    const char* under_value = v.note ? v.note : v.is_default ? menu_text(UI_MENU_DEFAULT_MARK) : nullptr;
    if (under_value && *under_value) {
        const ImU32 c = v.note ? rgba(220, 170, 100) : rgba(150, 150, 140);
        // CalcTextSize measures at the full font size, so the width is scaled by small / fs, which
        // is 0.72, to right-align the smaller text.
        const float uw = ImGui::CalcTextSize(under_value).x * small / fs;
        dl->AddText(ImGui::GetFont(), small, ImVec2(right_end - uw, lo.y + 1.3f * fs), c, under_value);
    }
    // The line under the label carries the reason alone; the variable's name in reason_tail
    // appears only in the description pane.
    if (reason) {
        char line[320];
        snprintf(line, sizeof line, "%s", reason);
        const ImU32 c = locked ? rgba(200, 150, 90) : rgba(150, 150, 140);
        dl->AddText(ImGui::GetFont(), small, ImVec2(lo.x + 16 * s, lo.y + 1.3f * fs), c, line);
    }
    ImGui::PopID();
    RowOut out;
    out.step = locked ? 0 : step;
    out.locked = locked;
    out.lo = lo;
    out.hi = hi;
    return out;
}

// A key without metadata counts as live, so it shows no restart reason and changing it does not
// ask for a restart.
bool meta_live(const char* key) {
    const CfgMeta* m = cfg_meta(key);
    return !m || m->live;
}

const char* meta_def(const char* key) {
    const CfgMeta* m = cfg_meta(key);
    return m && m->def ? m->def : "";
}

// The one way the rows write a setting: it notes a needed restart, stores the value and starts the
// save delay. A null or empty value resets the key rather than storing an empty string.
void apply(const char* key, const char* value) {
    if (!meta_live(key)) O.restart = true;
    if (!value || !*value) {
        const char* keys[1] = {key};
        cfg_reset(keys, 1);
    } else {
        cfg_set(key, value);
    }
    opt_save_soon();
}

// "%d" of the rounded value for whole steps, else "%g".
void store_number(const char* key, double r, float step) {
    // Six significant digits drop the noise of step arithmetic: 0.35000000000000003 is stored as
    // "0.35". With a step of 1 or more, 12.0 becomes "12".
    char buf[64];
    if (step >= 1)
        snprintf(buf, sizeof buf, "%lld", (long long)llround(r));
    else
        snprintf(buf, sizeof buf, "%g", r);
    apply(key, buf);
}

}  // namespace

// ---- page frame ----

void opt_begin(const char* id, float scale) {
    // Opens an id scope, a child window and a style variable that opt_end closes, so the two calls
    // must be paired, with the rows between them.
    O.scale = scale;
    O.take_first = O.focus_req;
    O.focus_req = false;
    ImGuiContext& g = *GImGui;
    // A directional move still being scored could otherwise settle on another item and take the
    // focus away from the first row.
    if (O.take_first && g.NavMoveScoringItems) ImGui::NavMoveRequestCancel();
    O.first.text[0] = O.focus.text[0] = O.hover.text[0] = 0;
    // Another page (a tab just shown): what the last one showed is not this one's.
    if (strncmp(O.shown_page, id, sizeof O.shown_page - 1) != 0) {
        O.shown.text[0] = 0;
        // At most 63 characters are kept, and the comparison above stops at the same length, so a
        // longer id still matches its shortened copy on the next frame.
        snprintf(O.shown_page, sizeof O.shown_page, "%s", id);
    }
    O.held = false;
    ImGui::PushID(id);
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    // The rows take 58% of the width and leave O.bottom free below. The flattened child lets the
    // navigation pass between its rows and the items of the window around it.
    ImGui::BeginChild("##rows", ImVec2(floorf(avail.x * 0.58f), avail.y - O.bottom), false,
                      ImGuiWindowFlags_NavFlattened);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 5 * scale));
}

void opt_end() {
    ImGui::PopStyleVar();
    ImGui::EndChild();
    // After EndChild the last item is the rows' child window itself; its rectangle places the
    // dividing line and sets the description pane's height.
    const ImVec2 rlo = ImGui::GetItemRectMin(), rhi = ImGui::GetItemRectMax();
    // Order of choice: the hovered row, the focused row, what was shown before on this page, and
    // last the first row.
    if (O.hover.text[0]) O.shown = O.hover;
    else if (O.focus.text[0]) O.shown = O.focus;
    else if (!O.shown.text[0]) O.shown = O.first;
    const float s = O.scale;
    ImGui::GetWindowDrawList()->AddLine(ImVec2(rhi.x + 12 * s, rlo.y), ImVec2(rhi.x + 12 * s, rhi.y),
                                        rgba(236, 194, 84, 110));
    ImGui::SameLine(0, 24 * s);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(14 * s, 6 * s));
    // Without navigation, so that moving right from the rows cannot land in the description pane.
    ImGui::BeginChild("##desc", ImVec2(0, rhi.y - rlo.y), false,
                      ImGuiWindowFlags_NoNav | ImGuiWindowFlags_AlwaysUseWindowPadding);
    ImGui::TextWrapped("%s", O.shown.text);
    ImGui::EndChild();
    ImGui::PopStyleVar();
    ImGui::PopID();
}

// The height stays in force until set again and is read by the next opt_begin, so it has to be set
// before that call.
void opt_reserve_bottom(float h) { O.bottom = h; }
float opt_bottom() { return O.bottom; }
void opt_focus_first() { O.focus_req = true; }
void opt_focus_key(const char* key) { snprintf(O.focus_key, sizeof O.focus_key, "%s", key ? key : ""); }
void opt_disable_next(UiTextId note) { opt_disable_next_text(menu_text(note)); }
// Applies to the next row built through row_text; binding rows do not look at it and take their
// enabled array instead.
void opt_disable_next_text(const char* text) {
    O.disable_next = true;
    snprintf(O.disable_note, sizeof O.disable_note, "%s", text ? text : "");
}
const char* opt_shown_desc() { return O.shown.text; }

// ---- rows ----

bool opt_toggle(const char* key, UiTextId label, UiTextId desc, bool inverted) {
    // The value the run uses: a refused one shows its default, as its reader takes it.
    const char* used = cfg_word(key);
    // Any non-empty word other than "0" counts as on.
    const bool flag = *used && strcmp(used, "0") != 0;
    const bool def = strcmp(meta_def(key), "0") != 0;
    // Inversion changes only the word on the row. A stored "1" on an inverted row reads as off,
    // and a step still writes the opposite of the stored flag.
    const bool shown = inverted ? !flag : flag;
    const RowView v = {menu_text(shown ? UI_MENU_ON : UI_MENU_OFF), flag == def, false, nullptr};
    const RowOut r = row_text(key, menu_text(label), menu_text(desc), v, meta_live(key));
    if (!r.step) return false;
    apply(key, flag ? "0" : "1");
    return true;
}

// Stores nothing itself: true means the row was stepped or activated, and the caller does the
// switching. The id still goes through row_text's environment check like a key.
bool opt_toggle_text(const char* id, const char* label, const char* desc, bool on, const char* value) {
    const RowView v = {value ? value : menu_text(on ? UI_MENU_ON : UI_MENU_OFF), false, false, nullptr};
    return row_text(id, label, desc, v, true).step != 0;
}

bool opt_button(const char* id, UiTextId label, UiTextId desc, const char* value) {
    const RowView v = {value, false, false, nullptr};
    // Only activation counts as a press; left and right on a focused button are taken from the
    // navigation but do nothing.
    return row_text(id, menu_text(label), menu_text(desc), v, true).step == 2;
}

int opt_text_row(const char* id, const char* label, const char* value, const char* note, const char* desc) {
    const RowView v = {value, false, false, note};
    return row_text(id, label, desc, v, true).step;
}

bool opt_choice_list(const char* key, UiTextId label, const char* const* values, const char* const* names, int n,
                     UiTextId desc, int cur, const char* note) {
    const char* value = cfg_word(key);  // what the run uses: a refused value shows its default
    const char* def = meta_def(key);
    // A negative cur asks for a lookup of the stored word. If it is not found, cur stays negative
    // and the row shows the raw word without a default mark.
    if (cur < 0)
        for (int i = 0; i < n; i++)
            if (strcmp(values[i], value) == 0) cur = i;
    int def_i = -1;
    for (int i = 0; i < n; i++)
        if (strcmp(values[i], def) == 0) def_i = i;
    const bool in_list = cur >= 0 && cur < n;
    const RowView v = {in_list ? names[cur] : value, in_list && cur == def_i, true, note};
    const RowOut r = row_text(key, menu_text(label), menu_text(desc), v, meta_live(key));
    char popup[96];
    snprintf(popup, sizeof popup, "##drop_%s", key);
    bool changed = false;
    if (r.step == 2 && n >= 2) {
        ImGui::OpenPopup(popup);
    } else if ((r.step == -1 || r.step == 1) && n >= 1) {
        // Steps stop at the ends instead of wrapping: with n 3 and cur 2, a step right gives 3, is
        // held to 2 and changes nothing. From a value outside the list, either direction picks the
        // first entry.
        int next = in_list ? cur + r.step : 0;
        if (next < 0) next = 0;
        if (next > n - 1) next = n - 1;
        if (!in_list || next != cur) {
            apply(key, values[next]);
            changed = true;
        }
    }
    // The pivot (1, 0) hangs the list by its top right corner under the row's value, so it grows
    // to the left and downwards.
    ImGui::SetNextWindowPos(ImVec2(r.hi.x - 16 * O.scale, r.hi.y), ImGuiCond_Appearing, ImVec2(1, 0));
    ImGui::PushStyleColor(ImGuiCol_PopupBg, ImVec4(28 / 255.f, 22 / 255.f, 14 / 255.f, 246 / 255.f));
    ImGui::PushStyleColor(ImGuiCol_Border, ImVec4(236 / 255.f, 194 / 255.f, 84 / 255.f, 1));
    ImGui::PushStyleColor(ImGuiCol_Header, ImVec4(160 / 255.f, 118 / 255.f, 42 / 255.f, 200 / 255.f));
    ImGui::PushStyleColor(ImGuiCol_HeaderHovered, ImVec4(190 / 255.f, 145 / 255.f, 56 / 255.f, 220 / 255.f));
    if (ImGui::BeginPopup(popup)) {
        for (int i = 0; i < n; i++) {
            ImGui::PushID(i);
            // Picking the entry already in use closes the list without storing anything, so no
            // save or restart note follows.
            if (ImGui::Selectable(names[i], i == cur) && i != cur) {
                apply(key, values[i]);
                changed = true;
                ImGui::CloseCurrentPopup();
            }
            // The list opens with the focus on the current entry, so keys and pad move on from
            // there.
            if (i == cur && ImGui::IsWindowAppearing()) ImGui::SetItemDefaultFocus();
            ImGui::PopID();
        }
        ImGui::EndPopup();
    }
    // Outside the BeginPopup branch because the four colours are pushed whether or not the list is
    // open.
    ImGui::PopStyleColor(4);
    return changed;
}

bool opt_choice(const char* key, UiTextId label, const UiTextId* names, int n, UiTextId desc, const char* note) {
    enum { MAXV = 32 };
    const CfgMeta* m = cfg_meta(key);
    // A writable copy, since the split below puts a terminator in place of each bar; vals point
    // into it, so it has to live until opt_choice_list returns.
    char buf[1024];
    snprintf(buf, sizeof buf, "%s", m && m->values ? m->values : "");
    const char* vals[MAXV + 1];
    int nv = 0;
    // an empty default: the empty value first, so that the first name stands for "automatic"
    if (m && m->def && !*m->def) vals[nv++] = "";
    // The room for 32 listed values does not count the leading empty one, which is why the arrays
    // hold one more.
    const int cap = nv + MAXV;
    for (char* p = buf; *buf && p && nv < cap;) {
        char* bar = strchr(p, '|');
        if (bar) *bar = 0;
        // With an empty default and the values "low|high", vals becomes "", "low", "high" and nv
        // is 3. An empty list is skipped by the *buf test, or it would add one empty value.
        vals[nv++] = p;
        p = bar ? bar + 1 : nullptr;
    }
    // Names and values are paired by position, so the shorter of the two lists sets the count.
    if (n > nv) n = nv;
    const char* nm[MAXV + 1];
    for (int i = 0; i < n; i++) nm[i] = menu_text(names[i]);
    return opt_choice_list(key, label, vals, nm, n, desc, -1, note);
}

bool opt_slider(const char* key, UiTextId label, float lo, float hi, UiTextId desc, float step, const char* fmt,
                const char* note, const char* fallback) {
    // While the key has no value of its own, the row shows the fallback key's value and measures
    // the default mark against that key's default.
    const char* own = cfg_get(key);
    const bool use_fb = fallback && (!own || !*own);
    const char* read = use_fb ? fallback : key;
    const char* dt = meta_def(read);
    // The default comes from the key being read, then from the fallback, and is lo when neither
    // has one.
    double def = lo;
    if (*dt) def = strtod(dt, nullptr);
    else if (fallback && *meta_def(fallback)) def = strtod(meta_def(fallback), nullptr);
    // A value that is no number shows the default its reader uses in its place.
    double v;
    if (!cfg_parse_real(cfg_value(read), -HUGE_VAL, HUGE_VAL, &v)) v = def;
    // The value text stays empty and the arrows off because the slider drawn over the row prints
    // the number itself.
    const RowView view = {"", fabs(v - def) < 0.01 * step, false, note};
    const RowOut r = row_text(key, menu_text(label), menu_text(desc), view, meta_live(key));

    const float fs = ImGui::GetFontSize();
    // The slider is placed back over the row just drawn; the cursor is restored afterwards so that
    // the next row starts below this one.
    const ImVec2 keep = ImGui::GetCursorScreenPos();
    const float sw = 10.5f * fs;
    ImGui::SetCursorScreenPos(ImVec2(r.hi.x - 16 * O.scale - sw, r.lo.y + 0.22f * fs));
    ImGui::PushID(key);
    ImGui::PushItemWidth(sw);
    // Keeps the keyboard and pad focus on the row, whose left and right do the stepping; the
    // slider is for the mouse only.
    ImGui::PushItemFlag(ImGuiItemFlags_NoNav, true);
    ImGui::PushStyleColor(ImGuiCol_FrameBg, ImVec4(0.12f, 0.12f, 0.14f, 0.90f));
    ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, ImVec4(0.20f, 0.20f, 0.24f, 0.95f));
    ImGui::PushStyleColor(ImGuiCol_FrameBgActive, ImVec4(0.25f, 0.22f, 0.14f, 0.95f));
    ImGui::PushStyleColor(ImGuiCol_SliderGrab, ImVec4(0.92f, 0.76f, 0.33f, 1.0f));
    ImGui::PushStyleColor(ImGuiCol_SliderGrabActive, ImVec4(1.0f, 0.85f, 0.42f, 1.0f));
    // locked by its environment variable or by the page: the mouse moves nothing either
    ImGui::BeginDisabled(r.locked);
    float f = (float)v;
    double r_new = v;
    bool want = false;
    if (ImGui::SliderFloat("##s", &f, lo, hi, fmt ? fmt : "%.0f") && !r.locked) {
        double x = std::fmin(std::fmax((double)f, lo), hi);
        // With step 0.05, 0.337 is 6.74 steps, rounds to 7 and gives 0.35. A step of 1 or more
        // rounds to whole numbers. Rounding can pass an end (1 at step 0.6 becomes 1.2), hence the
        // second clamp.
        x = step >= 1 ? std::round(x) : std::round(x / step) * step;
        x = std::fmin(std::fmax(x, (double)lo), (double)hi);
        if (fabs(x - v) >= 0.005 * step) {
            r_new = x;
            want = true;
        }
    }
    ImGui::EndDisabled();
    ImGui::PopStyleColor(5);
    ImGui::PopItemFlag();
    ImGui::PopItemWidth();
    ImGui::PopID();
    ImGui::SetCursorScreenPos(keep);

    // A drag in the same frame wins over the keys. Activating the row, step 2, does nothing here.
    if (!want && (r.step == -1 || r.step == 1)) {
        // A held key moves ten steps at a time only on long ranges: 0 to 100 by 1 has 100 steps
        // and qualifies, 0 to 1 by 0.05 has 20 and does not.
        const int mult = O.held && (hi - lo) / step > 40 ? 10 : 1;
        // The old value is brought onto the step grid before moving: 0.33 at step 0.05 becomes
        // 0.35, then 0.40 to the right. At an end the clamp gives the old value back and nothing
        // is stored.
        double x = std::round(v / step) * step + r.step * step * mult;
        x = std::fmin(std::fmax(x, (double)lo), (double)hi);
        if (fabs(x - v) >= 0.01 * step) {
            if (step < 1) x = std::round(x / step) * step;
            r_new = x;
            want = true;
        }
    }
    if (!want) return false;
    // Choosing the value the fallback has now clears the key instead of storing a copy, so the
    // setting follows the fallback again.
    if (fallback && fabs(r_new - cfg_double(fallback)) < 0.01 * step)
        apply(key, "");
    else
        store_number(key, r_new, step);
    return true;
}

void opt_group_text(const char* title) {
    ImGui::Dummy(ImVec2(0, 6 * O.scale));
    ImGui::PushStyleColor(ImGuiCol_Text, GROUP_COL);
    ImGui::TextWrapped("%s", title ? title : "");
    ImGui::PopStyleColor();
}
void opt_group(UiTextId title) {
    ImGui::Dummy(ImVec2(0, 6 * O.scale));
    ImGui::PushStyleColor(ImGuiCol_Text, GROUP_COL);
    ImGui::TextUnformatted(menu_text(title));
    ImGui::PopStyleColor();
}
void opt_text_str(const char* text, bool warn) {
    if (warn) ImGui::PushStyleColor(ImGuiCol_Text, WARN_COL);
    ImGui::TextWrapped("%s", text ? text : "");
    if (warn) ImGui::PopStyleColor();
}
void opt_text(UiTextId text, bool warn) { opt_text_str(menu_text(text), warn); }

// ---- binding rows ----

namespace {

struct BindCols {
    float left, label_w, gap, cell_w;
    int cells;
};

// Splits the width left for a binding row, 42% of it for the label. With 610 available, scale 1
// and 2 cells: label 256, gap 8, cells 169 wide, starting at 264 and 441 from the left.
BindCols bind_cols(int cells) {
    BindCols c;
    const float avail = ImGui::GetContentRegionAvail().x;
    c.left = ImGui::GetCursorScreenPos().x;
    c.label_w = floorf(0.42f * avail);
    c.gap = floorf(8 * O.scale);
    c.cells = cells;
    c.cell_w = floorf((avail - c.label_w - c.gap * cells) / cells);
    return c;
}
float cell_x(const BindCols& c, int i) { return c.left + c.label_w + c.gap + i * (c.gap + c.cell_w); }

// Text too wide is first shrunk in proportion, down to size 10, and only then cut by text_fitted.
// At size 20 and width 100, a room of 80 gives size 16; a room of 40 would give 8, so 10 is used
// with an ellipsis.
void fit_text(ImDrawList* dl, float x0, float x1, float y, float h, ImU32 col, const char* text, bool centred) {
    if (x1 <= x0 || !text || !*text) return;
    float size = ImGui::GetFontSize();
    ImVec2 ts = ImGui::CalcTextSize(text);
    const float room = x1 - x0;
    if (ts.x > room) {
        size = fmaxf(10.0f, floorf(size * room / ts.x));
        ts = ImGui::GetFont()->CalcTextSizeA(size, FLT_MAX, 0, text);
    }
    const float x = centred && ts.x < room ? x0 + (room - ts.x) / 2 : x0;
    text_fitted(dl, size, ImVec2(x, y + (h - ts.y) / 2), x1, col, text);
}

}  // namespace

void opt_bind_key_header() {
    // The same column arithmetic as a keyboard row of opt_bind_row, which is what keeps the
    // captions centred over its cells.
    const BindCols c = bind_cols(2);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const float y = ImGui::GetCursorScreenPos().y;
    const float fs = ImGui::GetFontSize() * 0.8f;
    const UiTextId ids[2] = {UI_BINDS_COL_KEY1, UI_BINDS_COL_KEY2};
    for (int i = 0; i < 2; i++) {
        const char* t = menu_text(ids[i]);
        const float tw = ImGui::GetFont()->CalcTextSizeA(fs, FLT_MAX, 0, t).x;
        dl->AddText(ImGui::GetFont(), fs, ImVec2(cell_x(c, i) + (c.cell_w - tw) / 2, y), rgba(150, 150, 140), t);
    }
    // Drawing through the draw list does not move the cursor, so this reserves the header's
    // height.
    ImGui::Dummy(ImVec2(ImGui::GetContentRegionAvail().x, 0.96f * ImGui::GetFontSize()));
}

int opt_bind_row(const char* key, const char* setting, const char* label, UiTextId desc, const char* const cells[3],
                 const bool enabled[3], bool controller, const char* note) {
    // The result is -1 for nothing, the cell's index when it was pressed, and 10 plus the index
    // when its binding is to be cleared: the second key cell gives 1 or 11, the controller cell 2
    // or 12.
    const int n = controller ? 1 : 2;
    const BindCols c = bind_cols(n);
    const float fs = ImGui::GetFontSize();
    const float s = O.scale;
    const float h = floorf(1.9f * fs);
    const ImVec2 top = ImGui::GetCursorScreenPos();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    fit_text(dl, top.x + 16 * s, cell_x(c, 0) - 0.3f * fs, top.y, h, rgba(235, 235, 228), label, false);

    const bool env = cfg_from_env(setting) != 0;
    Desc d;
    // A note takes the place of the environment reason. Neither disables a cell here; the enabled
    // array alone decides that.
    desc_set(d, menu_text(desc), note ? note : env ? menu_text(UI_MENU_SET_BY_ENV) : nullptr,
             note ? nullptr : env ? setting : nullptr);
    int result = -1;
    bool any_focus = false, any_hover = false;
    for (int i = 0; i < n; i++) {
        const int cell = controller ? 2 : i;
        const ImVec2 lo(cell_x(c, i), top.y), hi(cell_x(c, i) + c.cell_w, top.y + h);
        const char* text = cells[cell] && *cells[cell] ? cells[cell] : "-";
        // A disabled cell is only drawn: with no button submitted it cannot be focused, hovered or
        // pressed, and a focus request for it stays pending.
        if (!enabled[cell]) {
            dl->AddRect(lo, hi, rgba(255, 255, 255, 22), 6 * s, 0, 1);
            fit_text(dl, lo.x + 4 * s, hi.x - 4 * s, lo.y, h, rgba(110, 110, 102), text, true);
            continue;
        }
        char id[96];
        // This is the form opt_focus_key needs to reach one cell, for example the row's key
        // followed by "#1" for the second key.
        snprintf(id, sizeof id, "%s#%d", key, cell);
        ImGui::SetCursorScreenPos(lo);
        ImGui::PushID(id);
        if (ImGui::InvisibleButton("##cell", ImVec2(c.cell_w, h))) result = cell;
        take_focus_request(id);
        ImGui::PopID();
        const bool hov = ImGui::IsItemHovered();
        const bool foc = nav_visible_focus();
        any_focus |= foc;
        any_hover |= hov;
        if (foc && (mgui_key_pressed(MK_DELETE, false) || mgui_key_pressed(MK_BACKSPACE, false) ||
                    mgui_key_pressed(MK_PAD_FACE_UP, false)))
            result = 10 + cell;
        if (hov || foc) {
            dl->AddRectFilled(lo, hi, rgba(255, 255, 255, 28), 6 * s);
            dl->AddRect(lo, hi, GOLD, 6 * s, 0, 2);
        } else {
            dl->AddRectFilled(lo, hi, rgba(255, 255, 255, 10), 6 * s);
            dl->AddRect(lo, hi, rgba(255, 255, 255, 38), 6 * s, 0, 1);
        }
        fit_text(dl, lo.x + 4 * s, hi.x - 4 * s, lo.y, h, rgba(240, 240, 232), text, true);
    }
    if (any_focus) O.focus = d;
    if (any_hover) O.hover = d;
    if (!O.first.text[0]) O.first = d;
    // The cells moved the cursor about, and disabled ones did not move it at all, so the row's
    // full extent is claimed again from its top.
    ImGui::SetCursorScreenPos(top);
    ImGui::Dummy(ImVec2(ImGui::GetContentRegionAvail().x, h));
    return result;
}

// ---- saving ----

void opt_save_soon() { __atomic_store_n(&O.save_at, now_ns() + SAVE_DELAY_NS, __ATOMIC_RELEASE); }

// Returns 1 while a change still waits out its delay and 0 otherwise. The atomic exchange lets
// just one of several callers do the save. A failed write also returns 0 and is not tried again
// until another change sets a new deadline.
int opt_save_tick(int force) {
    const uint64_t at = __atomic_load_n(&O.save_at, __ATOMIC_ACQUIRE);
    if (!at) return 0;
    if (!force && now_ns() < at) return 1;
    // Taken once: a change made since is in the store already, so this save holds it too.
    if (!__atomic_exchange_n(&O.save_at, 0, __ATOMIC_ACQ_REL)) return 0;
    const int ok = O.seams.save ? O.seams.save() : cfg_save();
    if (!ok && !__atomic_exchange_n(&O.save_logged, 1, __ATOMIC_RELAXED))
        rt_log("menu: could not write kez.ini; the changed settings hold for this session");
    return 0;
}

namespace {
// A change made just before the program ends (within the save's delay) is saved by the end itself.
void save_at_exit() { opt_save_tick(1); }
}  // namespace
// The forced tick ignores the deadline and does nothing when no change is waiting.
RT_EXIT_HOOK(5, "menu settings", save_at_exit);

void opt_note_restart() { O.restart = true; }
bool opt_restart_needed() { return O.restart; }

// Starts over with a fresh state, dropping pending focus requests, the restart note and a save
// still waiting; null goes back to the real clock and cfg_save.
void opt_seams(const OptSeams* s) {
    O = Opt{};
    if (s) O.seams = *s;
}

// The binding pages over the option rows. The live maps are never written: every change is made
// on a copy, and each action's setting is rewritten from it (or reset at its defaults), so the
// input code picks the change up through the settings version.
#include "ui/binds.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include <imgui.h>
#include <imgui_internal.h>

#include "base/cfg.h"
#include "services/input.h"
#include "services/input_bind.h"
#include "base/log.h"
#include "ui/menu_gui.h"
#include "ui/options.h"
#include "platform/platform.h"

namespace {

// Rows record what the user asked for in one shared state, and binds_after_page acts on it: it
// performs a pending reset, polls a running capture and draws its popup. Clearing a cell is the
// exception and takes effect while the row is drawn. Captured and cleared cells both go through
// change, which edits a copy of the player's map, sets the note shown on the row and rewrites the
// settings. Once a capture has started, binds_after_page has to keep running, because the page has
// no other step that ends it.
constexpr int ACTIONS = 25;
constexpr int BUTTONS = 16;  // ids 0..15 have a gamepad cell
constexpr uint64_t DONE_NS = 350000000ull;
// The countdown in binds_capture_hint starts from its own literal 5, so the two must change
// together.
constexpr uint64_t WAIT_NS = 5000000000ull;
constexpr uint64_t NOTE_NS = 5000000000ull;

// An action of -1 means no capture. While done is 0 the capture waits for input; afterwards it
// holds the end time, and action stays set until the popup closes, so binds_modal remains true for
// that moment too.
struct Capture {
    int32_t action = -1;
    // 0 and 1 are the two key slots, 2 is the gamepad slot.
    int32_t cell = 0;
    int32_t player = 0;
    // True for the first poll only, which tells the capture function once that a new capture
    // begins.
    bool reset = false;
    uint64_t start = 0;
    uint64_t done = 0;
};

struct Binds {
    Capture cap;
    int32_t reset_player = -1;
    char note[160] = {};
    int32_t note_action = -1;
    uint64_t note_until = 0;
    BindsSeams seams = {};
};
Binds B;

uint64_t now_ns() { return B.seams.now ? B.seams.now() : plat_now_ns(); }
int capture(int player, int reset, int* id) {
    return B.seams.capture ? B.seams.capture(player, reset, id) : input_capture_for(player, reset, id);
}
int pad_layout_now() { return B.seams.pad_layout ? B.seams.pad_layout() : input_pad_layout(); }

int clamp_player(int p) { return p >= 0 && p < INPUT_MAX_PLAYERS ? p : 0; }

// Relies on the text ids from UI_BIND_A onwards following the order of the actions.
const char* action_label(int action) { return menu_text((UiTextId)(UI_BIND_A + action)); }

// The pad layout a gamepad page shows: the connected pad's, else the setting's pick.
int page_layout() {
    const int l = pad_layout_now();
    return l >= 0 ? l : input_pad_layout_pick(cfg_word("KEZ_PAD_LAYOUT"), 1);
}

// Player 0 has no number in the key and the others count from 1, so player 1 gets KEZ_P2_BIND_ and
// the action's name.
void setting_key(int player, int action, char* out, int size) {
    if (player == 0)
        snprintf(out, (size_t)size, "KEZ_BIND_%s", input_action_name(action));
    else
        snprintf(out, (size_t)size, "KEZ_P%d_BIND_%s", player + 1, input_action_name(action));
}

// Writes from the start of out, replacing its content. For example, 0xE9 becomes 0xC3 (0xC0 | 3)
// and 0xA9 (0x80 | 0x29).
void append_utf8(char* out, int size, unsigned c) {
    char b[5] = {};
    if (c < 0x80) b[0] = (char)c;
    else if (c < 0x800) b[0] = (char)(0xC0 | (c >> 6)), b[1] = (char)(0x80 | (c & 0x3F));
    else if (c < 0x10000)
        b[0] = (char)(0xE0 | (c >> 12)), b[1] = (char)(0x80 | ((c >> 6) & 0x3F)), b[2] = (char)(0x80 | (c & 0x3F));
    else
        b[0] = (char)(0xF0 | (c >> 18)), b[1] = (char)(0x80 | ((c >> 12) & 0x3F)),
        b[2] = (char)(0x80 | ((c >> 6) & 0x3F)), b[3] = (char)(0x80 | (c & 0x3F));
    snprintf(out, (size_t)size, "%s", b);
}

// Rewrites every action's setting of the player from the map; logs each written or reset one.
void write_settings(int player, const InputMap& map) {
    // All actions are compared, not just the edited one, because giving a key or button to one
    // action can change another's binding.
    for (int a = 0; a < ACTIONS; a++) {
        char key[64], line[256];
        setting_key(player, a, key, sizeof key);
        input_map_line(&map, a, line, sizeof line);
        const char* stored = cfg_get(key);
        // A missing setting counts as an empty line, so an action still at its defaults is neither
        // reset nor logged again.
        if (strcmp(line, stored ? stored : "") == 0) continue;
        if (*line) {
            cfg_set(key, line);
        } else {
            const char* keys[1] = {key};
            cfg_reset(keys, 1);
        }
        rt_log("menu: %s = %s", key + 4, *line ? line : "(default)");
    }
}

// An id of 0 clears the cell; row_action passes it for that purpose.
void change(int player, int action, int cell, int id) {
    InputMap map = *input_map_for_player(player);
    char note[160] = {};
    if (cell == 2) {
        const int other = input_map_set_pad(&map, action, page_layout(), id);
        if (other >= 0) snprintf(note, sizeof note, menu_text(UI_BINDS_SWAPPED), action_label(action), action_label(other));
    } else {
        const int other = input_map_set_key(&map, action, cell, id);
        if (other >= 0) {
            char name[64];
            binds_key_label(id, name, sizeof name);
            snprintf(note, sizeof note, menu_text(UI_BINDS_TAKEN), name, action_label(other));
        }
    }
    // A change without a conflict leaves an earlier note standing until its time runs out.
    if (note[0]) {
        memcpy(B.note, note, sizeof B.note);
        B.note_action = action;
        B.note_until = now_ns() + NOTE_NS;
    }
    write_settings(player, map);
    opt_save_soon();
}

void pad_cell_text(const InputMap& map, int action, int layout, char* out, int size) {
    uint8_t pads[8];
    out[0] = 0;
    if (input_map_pads_of(&map, action, layout, pads, 8) < 1) return;
    const int label = input_pad_label(pads[0]);
    static const char* const faces[4] = {"A", "B", "X", "Y"};
    // Labels 1 to 4 are letters and need no translation; 5 to 8 pick a text, so 6 gives
    // UI_PAD_CROSS + 1. Any other label falls back to the button's own text, counted from 1.
    if (label >= 1 && label <= 4)
        snprintf(out, (size_t)size, "%s", faces[label - 1]);
    else if (label >= 5 && label <= 8)
        snprintf(out, (size_t)size, "%s", menu_text((UiTextId)(UI_PAD_CROSS + label - 5)));
    else
        snprintf(out, (size_t)size, "%s", menu_text((UiTextId)(UI_PAD_SOUTH + pads[0] - 1)));
}

void row_action(int player, int action, const InputMap& map, int layout, bool use_pad) {
    char c0[64] = {}, c1[64] = {}, c2[64] = {};
    if (use_pad) {
        pad_cell_text(map, action, layout, c2, sizeof c2);
    } else {
        uint8_t keys[8];
        const int n = input_map_keys_of(&map, action, keys, 8);
        if (n >= 1) binds_key_label(keys[0], c0, sizeof c0);
        if (n >= 2) binds_key_label(keys[1], c1, sizeof c1);
    }
    char id[64], setting[64];
    // binds_after_page builds this same name plus # and the cell to return the focus here, so both
    // formats must stay alike.
    snprintf(id, sizeof id, "BIND_P%d_%s", player + 1, input_action_name(action));
    setting_key(player, action, setting, sizeof setting);
    const UiTextId desc = action < BUTTONS ? UI_BIND_DESC_BTN
                          : action < 20    ? UI_BIND_DESC_MOVE
                          : action < 24    ? UI_BIND_DESC_CAMERA
                                           : UI_BIND_DESC_SHAKE;
    const char* cells[3] = {c0, c1, c2};
    const bool enabled[3] = {true, true, action < BUTTONS};
    const char* note = action == B.note_action && now_ns() < B.note_until ? B.note : nullptr;
    const int r = opt_bind_row(id, setting, action_label(action), desc, cells, enabled, use_pad, note);
    // While a capture runs, a row's result is dropped, clearing included.
    if (B.cap.action >= 0 || r < 0) return;
    // Results 0 to 2 start a capture for that cell; 10 to 12 clear cell r - 10, so 11 empties the
    // second key slot.
    if (r <= 2) {
        B.cap.action = action;
        B.cap.cell = r;
        B.cap.player = player;
        B.cap.reset = true;
        B.cap.start = now_ns();
        B.cap.done = 0;
    } else if (r >= 10 && r <= 12) {
        change(player, action, r - 10, 0);
    }
}

}  // namespace

void binds_key_label(int key, char* out, int size) {
    if (size <= 0) return;
    out[0] = 0;
    if (key <= 0) return;
    if (key >= 37 && key <= 61) {
        snprintf(out, (size_t)size, "%s", menu_text((UiTextId)(UI_KEY_SPACE + key - 37)));
        return;
    }
    // 70 to 79 are the digits and 80 to 84 the operators: 73 shows 3, and 82 shows ops[2], the
    // asterisk.
    if (key >= 70 && key <= 84) {
        static const char* const ops[5] = {"+", "-", "*", "/", "."};
        char d[2] = {(char)('0' + (key - 70)), 0};
        snprintf(out, (size_t)size, menu_text(UI_KEY_NUM_FMT), key <= 79 ? d : ops[key - 80]);
        return;
    }
    if (const int c = input_key_char(key)) {
        append_utf8(out, size, (unsigned)c);
        return;
    }
    const char* name = input_key_name(key);
    int i = 0;
    // The cast matters because toupper is undefined for negative char values.
    for (; name && name[i] && i < size - 1; i++) out[i] = (char)toupper((unsigned char)name[i]);
    out[i] = 0;
}

bool binds_modal() { return B.cap.action >= 0; }

void binds_rows_player(float scale, bool use_pad, int player) {
    (void)scale;
    player = clamp_player(player);
    // A copy taken once, so a cell cleared by one row shows in the rows only from the next frame.
    const InputMap map = *input_map_for_player(player);
    const int layout = use_pad ? page_layout() : 0;
    opt_group(UI_BINDS_GROUP_BUTTONS);
    opt_text(use_pad ? UI_BINDS_HELP_PAD : UI_BINDS_HELP_KEYS, false);
    if (!use_pad) opt_bind_key_header();
    static const int buttons[] = {0, 1, 2, 3, 6, 7, 8, 9, 4, 5, 10, 11, 13, 15, 12, 14};
    for (int a : buttons) row_action(player, a, map, layout, use_pad);
    if (!use_pad) {
        row_action(player, 24, map, layout, false);
        opt_group(UI_BINDS_GROUP_MOVE);
        for (int a : {17, 19, 16, 18}) row_action(player, a, map, layout, false);
        opt_group(UI_BINDS_GROUP_CAMERA);
        for (int a : {21, 23, 20, 22}) row_action(player, a, map, layout, false);
    }
    ImGui::Dummy(ImVec2(0, 6 * scale));
    char id[48];
    snprintf(id, sizeof id, "##binds_reset_p%d_%s", player + 1, use_pad ? "pad" : "kb");
    // Both the keyboard and the pad page request the same reset, which covers every action's whole
    // setting for this player.
    if (opt_button(id, UI_BINDS_RESET, UI_BINDS_RESET_DESC, "")) B.reset_player = player;
}

void binds_rows(float scale, bool use_pad) { binds_rows_player(scale, use_pad, 0); }

void binds_after_page() {
    if (B.reset_player >= 0 && B.cap.action < 0) {
        const int p = B.reset_player;
        char names[ACTIONS][64];
        const char* keys[ACTIONS];
        for (int a = 0; a < ACTIONS; a++) {
            setting_key(p, a, names[a], sizeof names[a]);
            keys[a] = names[a];
        }
        const int n = cfg_reset(keys, ACTIONS);
        opt_save_soon();
        B.note_action = -1;
        rt_log("menu: reset %d button bindings (P%d)", n, p + 1);
    }
    // Cleared even when a running capture blocked the reset, so the request cannot fire later.
    B.reset_player = -1;
    Capture& c = B.cap;
    if (c.action < 0) return;
    if (!ImGui::IsPopupOpen("##bind_capture")) ImGui::OpenPopup("##bind_capture");
    const uint64_t now = now_ns();
    if (!c.done) {
        int id = 0;
        const int got = capture(c.player, c.reset, &id);
        c.reset = false;
        bool end = false;
        if (c.cell == 2) {
            // A pad cell keeps waiting on any result but 2, whereas a key cell binds on 1 and ends
            // unchanged on any other nonzero result.
            if (got == 2) {
                change(c.player, c.action, 2, id);
                end = true;
            }
        } else if (got != 0) {
            if (got == 1) change(c.player, c.action, c.cell, id);
            end = true;
        }
        if (mgui_key_pressed(MK_ESCAPE, false)) end = true;
        if (now - c.start > WAIT_NS) end = true;
        if (end) c.done = now;
    }
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(vp->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    if (ImGui::BeginPopupModal("##bind_capture", nullptr,
                               ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoTitleBar |
                                   ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoScrollbar |
                                   ImGuiWindowFlags_NoCollapse)) {
        ImGui::Text(menu_text(c.cell == 2 ? UI_BINDS_PRESS_PAD : UI_BINDS_PRESS_KEY), action_label(c.action));
        ImGui::TextDisabled(menu_text(UI_BINDS_CANCEL_HINT), binds_capture_hint());
        // Keeps the popup up for 0.35 s after the capture ended, then closes it and focuses the
        // cell. The action is cleared last because the cell's name is built from it.
        if (c.done && now - c.done > DONE_NS) {
            ImGui::CloseCurrentPopup();
            char cell[80];
            snprintf(cell, sizeof cell, "BIND_P%d_%s#%d", c.player + 1, input_action_name(c.action), c.cell);
            opt_focus_key(cell);
            c.action = -1;
        }
        ImGui::EndPopup();
    }
}

int binds_capture_hint() {
    if (B.cap.action < 0) return 0;
    // Counts whole seconds: 0.9 s after the start shows 5, 1.2 s shows 4. The floor of 1 covers
    // the time the popup lingers after a timeout.
    const int left = 5 - (int)((now_ns() - B.cap.start) / 1000000000ull);
    return left < 1 ? 1 : left;
}

// The text is returned even after it has expired, so callers must check action; the next note
// overwrites the same buffer.
const char* binds_note(int* action) {
    if (action) *action = now_ns() < B.note_until ? B.note_action : -1;
    return B.note;
}

void binds_seams(const BindsSeams* s) {
    // Must come before the seams are stored, as it wipes them along with any capture, note or
    // pending reset.
    B = Binds{};
    if (s) B.seams = *s;
}

// Dear ImGui 1.86 reads keys from a key-down table and gamepad navigation from NavInputs; the
// menu queues newer-style events. This unit turns the one into the other.
#include "ui/menu_gui.h"

#include <cfloat>
#include <cstring>

#include <imgui.h>
#include <imgui_internal.h>

namespace {

// Events handed over and not yet applied. The menu's own queue holds 256 between two frames;
// twice that covers what one frame may defer to the next.
constexpr int PENDING_MAX = 512;

// Waiting events sit in pend[0] to pend[n_pend - 1], oldest first. mgui_input appends at the end
// and mgui_apply_input takes from the front, so the order of input survives from frame to frame.
struct Gui {
    MenuEv pend[PENDING_MAX];
    int n_pend;
    float overline[4] = {0.93f, 0.76f, 0.33f, 1.0f};
};
Gui G;

// Pad keys to the navigation inputs they drive.
struct PadNav {
    int key;
    ImGuiNavInput nav;
};
// mgui_apply_input walks this table and writes 1 or 0 per row, so a navigation input should stand
// in one row: with two, the later row would overwrite the earlier.
constexpr PadNav k_pad_nav[] = {
    {MK_PAD_FACE_DOWN, ImGuiNavInput_Activate},  {MK_PAD_FACE_RIGHT, ImGuiNavInput_Cancel},
    {MK_PAD_FACE_UP, ImGuiNavInput_Input},       {MK_PAD_FACE_LEFT, ImGuiNavInput_Menu},
    {MK_PAD_DPAD_LEFT, ImGuiNavInput_DpadLeft},  {MK_PAD_DPAD_RIGHT, ImGuiNavInput_DpadRight},
    {MK_PAD_DPAD_UP, ImGuiNavInput_DpadUp},      {MK_PAD_DPAD_DOWN, ImGuiNavInput_DpadDown},
    {MK_PAD_L1, ImGuiNavInput_FocusPrev},        {MK_PAD_R1, ImGuiNavInput_FocusNext},
    {MK_PAD_L2, ImGuiNavInput_TweakSlow},        {MK_PAD_R2, ImGuiNavInput_TweakFast},
};

// Guards the indexing of the GUI's key tables with codes that come from queued events; MK_NONE (0)
// and MK_COUNT are both outside the range.
bool valid_key(int k) { return k > MK_NONE && k < MK_COUNT; }

}  // namespace

int mgui_context_up() {
    if (ImGui::GetCurrentContext()) return 0;
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad;
    io.BackendPlatformName = "kez_menu";
    // ImGui 1.86 finds its navigation and editing keys through KeyMap, whose values are indices
    // into KeysDown. The table is therefore indexed by MenuKey codes, and no platform key code may
    // be written to it.
    io.KeyMap[ImGuiKey_Tab] = MK_TAB;
    io.KeyMap[ImGuiKey_LeftArrow] = MK_LEFT;
    io.KeyMap[ImGuiKey_RightArrow] = MK_RIGHT;
    io.KeyMap[ImGuiKey_UpArrow] = MK_UP;
    io.KeyMap[ImGuiKey_DownArrow] = MK_DOWN;
    io.KeyMap[ImGuiKey_PageUp] = MK_PAGE_UP;
    io.KeyMap[ImGuiKey_PageDown] = MK_PAGE_DOWN;
    io.KeyMap[ImGuiKey_Home] = MK_HOME;
    io.KeyMap[ImGuiKey_End] = MK_END;
    io.KeyMap[ImGuiKey_Delete] = MK_DELETE;
    io.KeyMap[ImGuiKey_Backspace] = MK_BACKSPACE;
    io.KeyMap[ImGuiKey_Space] = MK_SPACE;
    io.KeyMap[ImGuiKey_Enter] = MK_ENTER;
    io.KeyMap[ImGuiKey_Escape] = MK_ESCAPE;
    io.KeyMap[ImGuiKey_KeyPadEnter] = MK_ENTER;
    G.n_pend = 0;
    return 1;
}

void mgui_input(const MenuEv* ev, int n) {
    // When the buffer is full the newest events are dropped and the older ones stay.
    for (int i = 0; i < n && G.n_pend < PENDING_MAX; i++) G.pend[G.n_pend++] = ev[i];
}

int mgui_pending() { return G.n_pend; }

void mgui_apply_input() {
    ImGuiIO& io = ImGui::GetIO();
    bool key_moved[MK_COUNT] = {};
    bool button_moved[3] = {};
    bool any_button = false;
    int i = 0;
    for (; i < G.n_pend; i++) {
        const MenuEv& e = G.pend[i];
        if (e.type == MENU_EV_KEY) {
            if (!valid_key(e.a)) continue;
            const bool down = e.b != 0;
            // An event that repeats the current state is skipped before the second-change test, so
            // key repeats from the window neither count as a change nor hold up the queue.
            if (io.KeysDown[e.a] == down) continue;
            // The second change of a key ends this frame's input. Press, release, press of Tab
            // takes three frames: down, then up, then down again; without the stop ImGui would see
            // just the last state.
            if (key_moved[e.a]) break;
            key_moved[e.a] = true;
            io.KeysDown[e.a] = down;
        } else if (e.type == MENU_EV_CHAR) {
            if (e.a > 0 && e.a <= 0xFFFF) io.AddInputCharacterUTF16((ImWchar16)e.a);
        } else if (e.type == MENU_EV_MOUSE_POS) {
            // a move after a click this frame waits, so the click lands where it was made
            if (any_button) break;
            io.MousePos = ImVec2(e.x, e.y);
        } else if (e.type == MENU_EV_MOUSE_BUTTON) {
            if (e.a < 0 || e.a > 2) continue;
            const bool down = e.b != 0;
            if (io.MouseDown[e.a] == down) continue;
            if (button_moved[e.a]) break;
            button_moved[e.a] = any_button = true;
            io.MouseDown[e.a] = down;
        } else if (e.type == MENU_EV_WHEEL) {
            io.MouseWheelH += e.x;
            io.MouseWheel += e.y;
        } else if (e.type == MENU_EV_FOCUS) {
            io.AddFocusEvent(e.a != 0);
        }
    }
    G.n_pend -= i;
    // The events left over move to the front for the next frame. The ranges can overlap, hence
    // memmove.
    if (G.n_pend) memmove(G.pend, G.pend + i, (size_t)G.n_pend * sizeof G.pend[0]);
    io.KeyShift = io.KeysDown[MK_LEFT_SHIFT];
    io.KeyCtrl = io.KeysDown[MK_LEFT_CTRL];
    if (io.BackendFlags & ImGuiBackendFlags_HasGamepad)
        for (const PadNav& p : k_pad_nav) io.NavInputs[p.nav] = io.KeysDown[p.key] ? 1.0f : 0.0f;
    // Enter activates the focused item as the pad's A does (this GUI version gives Enter only
    // to text fields)
    if (io.KeysDown[MK_ENTER]) io.NavInputs[ImGuiNavInput_Activate] = 1.0f;
}

void mgui_clear_input() {
    G.n_pend = 0;
    if (!ImGui::GetCurrentContext()) return;
    ImGuiIO& io = ImGui::GetIO();
    // Key, character, mouse and navigation state are cleared one by one, or a key held while the
    // menu closes would still count as down when it opens again.
    io.ClearInputKeys();
    io.ClearInputCharacters();
    for (bool& d : io.MouseDown) d = false;
    io.MouseWheel = io.MouseWheelH = 0;
    // ImGui takes -FLT_MAX as "no mouse", so nothing is hovered until the next mouse move arrives.
    io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
    for (float& v : io.NavInputs) v = 0;
    io.KeyShift = io.KeyCtrl = io.KeyAlt = io.KeySuper = false;
}

bool mgui_text_input_active() {
    const ImGuiContext* g = ImGui::GetCurrentContext();
    // InputTextState keeps the ID of the last edited field after editing ends, so it counts only
    // while that ID is also the active item. A read-only field does not count as typing.
    return g && g->ActiveId && g->ActiveId == g->InputTextState.ID &&
           !(g->InputTextState.Flags & ImGuiInputTextFlags_ReadOnly);
}

bool mgui_key_pressed(int key, bool repeat) { return valid_key(key) && ImGui::IsKeyPressed(key, repeat); }

bool mgui_key_down(int key) { return valid_key(key) && ImGui::GetIO().KeysDown[key]; }

float mgui_key_held(int key) { return valid_key(key) ? ImGui::GetIO().KeysDownDuration[key] : -1.0f; }

void mgui_focus_last_item() {
    ImGuiContext& g = *GImGui;
    // Works on the last submitted item and the current window, so it has to be called straight
    // after the item. The two flags below show the focus frame and let it win over a resting
    // mouse.
    ImGui::SetFocusID(ImGui::GetItemID(), ImGui::GetCurrentWindow());
    g.NavDisableHighlight = false;
    g.NavDisableMouseHover = true;
}

void mgui_set_overline_colour(float r, float g, float b, float a) {
    G.overline[0] = r;
    G.overline[1] = g;
    G.overline[2] = b;
    G.overline[3] = a;
}

void mgui_tab_overline() {
    const ImVec2 lo = ImGui::GetItemRectMin();
    const ImVec2 hi = ImGui::GetItemRectMax();
    const float thick = ImGui::GetFontSize() / 13.0f;  // 2 px at the 1080-line font
    const ImU32 c = ImGui::ColorConvertFloat4ToU32(ImVec4(G.overline[0], G.overline[1], G.overline[2], G.overline[3]));
    ImGui::GetWindowDrawList()->AddRectFilled(lo, ImVec2(hi.x, lo.y + thick), c);
}

// Headless harness of the menu's GUI: the context, a font atlas rasterised on the CPU, input
// through the menu's public event functions and N frames of a layout, with no window or device.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <imgui.h>

#include "ui/menu.h"
#include "services/font_roboto.h"

struct MenuHarness {
    explicit MenuHarness(float w = 1920, float h = 1080, float font_px = 26) {
        mgui_context_up();
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = ImVec2(w, h);
        io.Fonts->Clear();
        ImFontConfig cfg;
        cfg.FontDataOwnedByAtlas = false;
        static const ImWchar ranges[] = {0x0020, 0x00FF, 0x2010, 0x2027, 0};
        io.Fonts->AddFontFromMemoryTTF((void*)font_roboto_ttf(), (int)font_roboto_ttf_size(), font_px, &cfg, ranges);
        unsigned char* px = nullptr;
        int aw = 0, ah = 0;
        io.Fonts->GetTexDataAsRGBA32(&px, &aw, &ah);
        io.Fonts->SetTexID((ImTextureID)(intptr_t)1);
        mgui_clear_input();
        menu_take_reset();
    }
    // One frame: the reset of a changed open state, the queued events, the layout, the draw data.
    ImDrawData* frame(const std::function<void()>& layout = {}) {
        if (menu_take_reset()) mgui_clear_input();
        menu_drain_events();
        mgui_apply_input();
        ImGui::GetIO().DeltaTime = 1.0f / 60.0f;
        ImGui::NewFrame();
        if (layout) layout();
        ImGui::Render();
        return ImGui::GetDrawData();
    }
    void frames(int n, const std::function<void()>& layout = {}) {
        for (int i = 0; i < n; i++) frame(layout);
    }
};

// A GUI item as the layout reported it through its `item` seam.
struct MenuItemBox {
    std::string label;
    ImVec2 lo, hi;
};

// Clicks the middle of the n-th of `items` (drawn last frame) with this text, and runs the frames
// that take the click in; whether there was one. `items` may be refilled by the layout meanwhile.
inline bool menu_click(MenuHarness& h, const std::vector<MenuItemBox>& items, const std::function<void()>& layout,
                       const std::string& label, int nth = 0) {
    for (const MenuItemBox& it : items)
        if (it.label == label && nth-- == 0) {
            const ImVec2 c((it.lo.x + it.hi.x) / 2, (it.lo.y + it.hi.y) / 2);
            // a move first: the GUI ignores hovering after keyboard focus until the mouse moves
            menu_event_mouse_pos(c.x + 1, c.y);
            h.frame(layout);
            menu_event_mouse_pos(c.x, c.y);
            menu_event_mouse_button(0, 1);
            h.frame(layout);
            menu_event_mouse_button(0, 0);
            h.frames(2, layout);
            return true;
        }
    return false;
}

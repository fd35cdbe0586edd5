// Headless harness of the menu's GUI: the context, a font atlas rasterised on the CPU, input
// through the menu's public event functions and N frames of a layout, with no window or device.
#pragma once

#include <functional>

#include <imgui.h>

#include "ui/menu.h"

struct MenuHarness {
    explicit MenuHarness(float w = 1920, float h = 1080, float font_px = 26) {
        mgui_context_up();
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = ImVec2(w, h);
        io.Fonts->Clear();
        ImFontConfig cfg;
        cfg.FontDataOwnedByAtlas = false;
        static const ImWchar ranges[] = {0x0020, 0x00FF, 0x2010, 0x2027, 0};
        io.Fonts->AddFontFromMemoryTTF((void*)menu_roboto_ttf(), (int)menu_roboto_ttf_size(), font_px, &cfg, ranges);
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

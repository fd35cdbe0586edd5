// The GUI's Vulkan drawing replaced at link time (-Wl,--wrap of menu_render_up, menu_render_fonts,
// menu_render_draw and menu_render_down) for the menu's tests without a device: the font atlas is
// rasterised on the CPU and nothing is recorded. Included by one source file of each program
// linked with those wraps.
#pragma once

#include <imgui.h>

#include "ui/menu.h"

inline int menu_render_stub_fail_up;  // 1: the drawing's set-up fails

extern "C" int __wrap__Z14menu_render_upPK15VkOverlayTarget(const VkOverlayTarget*) { return !menu_render_stub_fail_up; }
extern "C" int __wrap__Z17menu_render_fontsPK15VkOverlayTarget(const VkOverlayTarget*) {
    unsigned char* px = nullptr;
    int w = 0, h = 0;
    ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&px, &w, &h);
    return px != nullptr;
}
extern "C" void __wrap__Z16menu_render_drawP17VkCommandBuffer_TP10ImDrawData(VkCommandBuffer, ImDrawData*) {}
extern "C" void __wrap__Z16menu_render_downv() {}

// Stand-in until the menu's Vulkan drawing is built: the font atlas is rasterised on the CPU and
// nothing is recorded, so an open menu lays out its frame but shows nothing on screen.
#include "menu_render.h"

#include <imgui.h>

namespace {
int g_fail;
}

void menu_render_fail(int on) { __atomic_store_n(&g_fail, on, __ATOMIC_RELAXED); }

int menu_render_up(const MenuTarget*) { return !__atomic_load_n(&g_fail, __ATOMIC_RELAXED); }

int menu_render_fonts(const MenuTarget*) {
    if (__atomic_load_n(&g_fail, __ATOMIC_RELAXED)) return 0;
    unsigned char* px = nullptr;
    int w = 0, h = 0;
    ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&px, &w, &h);
    return px != nullptr;
}

void menu_render_draw(VkCommandBuffer, ImDrawData*) {}

void menu_render_down() {}

// The in-game settings menu. For now only its open flag: the menu's drawing and settings pages
// are not part of this build, so opening it shows nothing, but the game still receives no input
// while it is open.
#pragma once

// Non-zero while the menu is open; one word read without a lock.
int menu_is_open();
// Opens the menu when closed and closes it when open; logs "menu: open" or "menu: closed".
void menu_toggle();

#include <cstddef>
#include <cstdint>

union SDL_Event;
// Offered every event of the game window after the input code saw it; non-zero consumes it. The
// menu's drawing is not built: nothing is consumed.
int menu_window_event(const SDL_Event* e);

// What the presenter hands the menu with every picture.
#include <vulkan/vulkan.h>
struct MenuTarget {
    VkInstance instance;
    VkPhysicalDevice phys;
    VkDevice device;
    uint32_t queue_family;  // the graphics family
    VkQueue queue;
    VkFormat format;           // of the image the menu draws on
    uint32_t width, height;    // of that image
    int32_t image_w, image_h;  // the game picture's size (the source rectangle)
    int32_t scaler;            // 0 unscaled, 1 scaling blit, 2 FSR or area pass
};
// Per presented picture: 1 when the menu has something to draw on t, and *shot (when shot is not
// null) null or a screenshot path for this picture. The menu draws nothing yet: 0, no shot.
int menu_overlay_frame(uint64_t frame, const MenuTarget* t, const char** shot);
// Records the menu's drawing inside the rendering the presenter began (nothing yet).
void menu_overlay_draw(VkCommandBuffer cb);
// Releases the menu's Vulkan objects with the presenter's (none yet).
void menu_vk_release();

// The embedded Roboto Medium TrueType font (read-only, for the whole run) and its size in bytes.
const uint8_t* menu_roboto_ttf();
size_t menu_roboto_ttf_size();

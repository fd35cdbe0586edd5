// The menu's drawing of the GUI's draw data into the presenter's picture.
#pragma once

#include <vulkan/vulkan.h>

struct MenuTarget;
struct ImDrawData;

// Sets the drawing up for the target's format; 1 on success.
int menu_render_up(const MenuTarget* t);
// Builds the GUI's font atlas and uploads it under the queue lock (a replaced atlas image is
// destroyed after a queue-idle wait); 1 on success.
int menu_render_fonts(const MenuTarget* t);
// Records the draw data inside the rendering the presenter began.
void menu_render_draw(VkCommandBuffer cb, ImDrawData* d);
// Releases what the drawing holds (the device is idle).
void menu_render_down();

// Test seam: a non-zero value makes the pipeline's creation fail.
void menu_render_fail(int on);

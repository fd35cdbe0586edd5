// The menu's drawing of the GUI's draw data into the presenter's picture.
#pragma once

#include <vulkan/vulkan.h>

struct VkOverlayTarget;
struct ImDrawData;

// Sets the drawing up for the target's format; 1 on success.
int menu_render_up(const VkOverlayTarget* t);
// Builds the GUI's font atlas and uploads it on the graphics queue under the queue lock (a
// replaced atlas image is destroyed after a queue-idle wait); 1 on success. t is not read.
int menu_render_fonts(const VkOverlayTarget* t);
// Outside any rendering, before menu_render_draw: draws the draw data onto transparent black in
// the layer (an image of the target's size and format) when it differs from what the layer holds;
// 1 when the layer holds it, and the next menu_render_draw then lays the layer on in one pass.
// 0 (drawn directly then) where the layer cannot be made or the draw data calls back into code.
int menu_render_layer(VkCommandBuffer cb, ImDrawData* d);
// Records the draw data inside the rendering the presenter began (or the layer, see above).
void menu_render_draw(VkCommandBuffer cb, ImDrawData* d);
// Times the layer was drawn since the start (for tests and benches).
uint64_t menu_render_layer_draws();
// After menu_render_layer found the layer ready: the picture and the layer in one pass onto the
// target (menu_overlay_over); 1 when recorded.
struct VkOverlayPicture;
int menu_render_over(VkCommandBuffer cb, const VkOverlayPicture* p, uint32_t width, uint32_t height);
// Pictures drawn so since the start (for tests and benches).
uint64_t menu_render_overs();
// Releases what the drawing holds (the device is idle).
void menu_render_down();

// Test seam: a non-zero value makes the pipeline's creation fail.
void menu_render_fail(int on);

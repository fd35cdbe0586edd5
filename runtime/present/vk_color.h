// The colour adjustment pass of the presenter: brightness, contrast, saturation and gamma
// (KEZ_COLOR_*) applied by a fragment pass to the game's picture before it is scaled onto the
// swapchain image. With all four neutral it records nothing and costs nothing.
#pragma once

#include <cstdint>

#include <vulkan/vulkan.h>

#include "present/vk_kit.h"

// Records the pass on cb over the rectangle shown of the picture in (general layout) and hands its
// output as *out (general layout, the rectangle at (0, 0), R16G16B16A16_SFLOAT): 1, or 0 when
// nothing was recorded (neutral settings, or a failure).
// `shown` is the format the picture is finally stored in (the swapchain's): the formula works on
// the codes that format holds, so with an sRGB one the pass encodes what it reads and hands back
// decoded values, which the store into that format encodes again. Present thread only.
int vk_color_record(VkCommandBuffer cb, VkKitPicture* in, VkFormat shown, VkKitPicture* out);
// Destroys the pass's objects; the next picture sets up again.
void vk_color_release();
// The four values the shader takes (brightness, contrast, saturation, gamma) from the settings; a
// value that is not a finite number counts as its default.
void vk_color_settings(float out[4]);

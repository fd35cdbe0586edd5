// FSR 1 upscaling (EASU, then RCAS sharpening) and the area downscale of the presenter: the
// game's picture scaled by compute passes and copied into the swapchain image's letterbox
// rectangle. KEZ_UPSCALER "bilinear", equal sizes or a failed set-up decline, and the presenter
// scales with a linear-filter blit.
#pragma once

#include <cstdint>

#include <vulkan/vulkan.h>

#include "present/vk_kit.h"

// Scales the rectangle shown of the picture in (general layout) into the rectangle out of dst
// (transfer-destination layout) on cb; 1 when it recorded the whole scaling, 0 when it recorded
// nothing. Present thread only.
int vk_fsr_record(VkCommandBuffer cb, VkKitPicture* in, VkImage dst, const int out[4]);
// Destroys the pass's objects; the next scaled picture sets up again.
void vk_fsr_release();

// FSR 1 upscaling (EASU, then RCAS sharpening) and the area downscale of the presenter: the
// game's picture scaled by compute passes and copied into the swapchain image's letterbox
// rectangle. KEZ_UPSCALER "bilinear", equal sizes or a failed set-up decline, and the presenter
// scales with a linear-filter blit.
#pragma once

#include <cstdint>

#include <vulkan/vulkan.h>

// Scales the rectangle crop of src (format fmt, sw x sh, general layout) into the rectangle out of
// dst (transfer-destination layout) on cb for frame slot slot; 1 when it recorded the whole
// scaling, 0 when it recorded nothing. Present thread only.
int vk_fsr_record(VkCommandBuffer cb, uint32_t slot, VkImage src, VkFormat fmt, int sw, int sh, const int crop[4],
                  VkImage dst, const int out[4]);
// Destroys the pass's objects; the next scaled picture sets up again.
void vk_fsr_release();

// SMAA 1x on the presented picture: colour edge detection, blending weights through the lookup
// tables AreaTex and SearchTex (generated at build time from their definition, see
// runtime/shaders/smaa/), and neighbourhood blending, as compute passes over a copy of the
// picture's rectangle, copied back in place. KEZ_SMAA picks the preset ("low", "medium", "high");
// any other value, or DLAA being available, turns it off.
#pragma once

#include <vulkan/vulkan.h>

// Anti-aliases the rectangle to {x, y, w, h} of dst (format fmt, transfer-destination layout,
// holding the scaled picture) on cb; 1 when it recorded the passes (dst is back in the
// transfer-destination layout), 0 when it recorded nothing. With an sRGB fmt the edges are found on
// the encoded colour. Present thread only.
int vk_smaa_record(VkCommandBuffer cb, VkImage dst, VkFormat fmt, const int to[4]);
// The presenter's word on the command buffer of the last vk_smaa_record: submitted (1) or not (0).
// The lookup tables that recording copies in are there for later ones only once it was submitted.
void vk_smaa_submitted(int submitted);
// 1 while the setting asks for SMAA and DLAA is not available: vk_smaa_record may then record.
int vk_smaa_wanted();
// Destroys every object of the pass (the caller waited for the device to be idle); the next use
// sets up again.
void vk_smaa_release();

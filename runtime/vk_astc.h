// ASTC textures on the GPU: whether the device samples an ASTC format itself and whether decoded
// ASTC is re-encoded to BC3.
#pragma once

#include <vulkan/vulkan.h>

// 1 when ASTC textures of this format are sampled natively.
int vk_astc_native(VkFormat astc_format);
// 1 when ASTC decoded on the GPU is re-encoded to BC3.
int vk_astc_bc();

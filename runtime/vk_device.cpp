// Vulkan device bring-up. Not part of this build yet: there is never a device context, so
// everything that asks the GPU (format support, ASTC modes) takes its answer for "no device".
#include "vk.h"

VkCtx* vk_ctx() { return nullptr; }

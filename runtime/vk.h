// The Vulkan device context shared by the GPU side. This tree holds only the part that the
// texture format mapping reads (the chosen GPU); the device bring-up owns the rest of the record.
#pragma once

#include <vulkan/vulkan.h>

struct VkCtx {
    VkInstance instance;
    VkPhysicalDevice phys;  // the chosen GPU
};

// The device context once the device is up, else null.
VkCtx* vk_ctx();

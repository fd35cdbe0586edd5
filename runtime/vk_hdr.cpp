// HDR10 output: not built, so it declines (see vk_hdr.h).
#include "vk_hdr.h"

// Nearly every call declines with 0 or null or does nothing; only the active flag's store and the
// pixel fill write anything.
int vk_hdr_surface_format(const VkSurfaceFormatKHR*, uint32_t, VkSurfaceFormatKHR*) { return 0; }

namespace {
int32_t g_active;
}  // namespace

void vk_hdr_set_active(int on) { __atomic_store_n(&g_active, on, __ATOMIC_RELAXED); }

void vk_hdr_metadata(VkSwapchainKHR, int) {}

VkImage vk_hdr_encode(VkCommandBuffer, uint32_t, VkImage, VkFormat, const int*) { return VK_NULL_HANDLE; }

VkImageView vk_hdr_ui_target(VkCommandBuffer, uint32_t, uint32_t) { return VK_NULL_HANDLE; }

void vk_hdr_ui_compose(VkCommandBuffer, VkImageView, VkFormat, uint32_t, uint32_t) {}

// out needs room for 4 * px bytes, and px 0 writes nothing; the packed input is not read.
void vk_hdr_to_srgb8(const uint32_t*, uint8_t* out, uint64_t px, int) {
    for (uint64_t i = 0; i < px; i++) {
        out[4 * i] = out[4 * i + 1] = out[4 * i + 2] = 0;
        out[4 * i + 3] = 255;
    }
}

void vk_hdr_release() {}

// HDR10 output of the presenter. Not part of this build: no HDR10 swapchain format is ever chosen,
// so the swapchain stays SDR and the presenter never asks for encoding, the menu's target or the
// screenshot conversion. (The setting and the replay's hooks are in gfx.h and vk_dlaa.h.)
#pragma once

#include <cstdint>

#include <vulkan/vulkan.h>

// 1 and *out set when an HDR10 format of the n offered is chosen; 0 here.
int vk_hdr_surface_format(const VkSurfaceFormatKHR* formats, uint32_t n, VkSurfaceFormatKHR* out);
// Whether the swapchain is HDR10 (stored; nothing reads it here) and its metadata (nothing here).
void vk_hdr_set_active(int on);
void vk_hdr_metadata(VkSwapchainKHR swapchain, int new_sc);
// The encoded picture of the rectangle crop of src, or null: null here.
VkImage vk_hdr_encode(VkCommandBuffer cb, uint32_t slot, VkImage src, VkFormat fmt, const int crop[4]);
// The menu's target view, or null: null here. Its composition onto the swapchain image: nothing.
VkImageView vk_hdr_ui_target(VkCommandBuffer cb, uint32_t w, uint32_t h);
void vk_hdr_ui_compose(VkCommandBuffer cb, VkImageView dst, VkFormat fmt, uint32_t w, uint32_t h);
// Converts px packed 10-bit PQ pixels to RGBA8 (never asked for here: it writes opaque black).
void vk_hdr_to_srgb8(const uint32_t* in, uint8_t* out, uint64_t px, int a2r);
// Destroys the HDR pass's objects (none here).
void vk_hdr_release();

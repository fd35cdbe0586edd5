// HDR10 output of the presenter: the swapchain's HDR10 format and metadata, the per-picture encode
// into ST 2084 (PQ) on BT.2020 primaries (scene mode from the game's own tonemap inputs, else HUD
// mode at the UI white), the menu's 8-bit target and its composition, and the conversion of HDR10
// screenshots back to 8-bit sRGB. Driven by KEZ_HDR (read once), KEZ_HDR_PEAK_NITS,
// KEZ_HDR_PAPER_WHITE and KEZ_HDR_UI_NITS (live). The replay's hooks and the present source are
// declared in vk_dlaa.h and vk_present.h.
#pragma once

#include <cstdint>

#include <vulkan/vulkan.h>

#include "present/vk_kit.h"

// The boolean setting KEZ_HDR, read once and cached.
int vk_hdr_wanted();
// The four HDR values of the support buffer: paper white over UI nits, peak over paper white
// (1 when the peak is not above the paper white), 0, 0.
void vk_hdr_support(float out[4]);
// A destroyed image: the tonemap inputs that name it are forgotten.
void vk_hdr_image_gone(VkImage image);

// Sets the cached KEZ_HDR to 0: later queries answer 0.
void vk_hdr_off();
// 1 and *out set when an HDR10 format (the ST 2084 colour space, A2B10G10R10 before A2R10G10B10)
// of the n offered is chosen, else 0; 0 silently while HDR is not wanted. The first call while
// wanted logs the offered formats and what was chosen, later calls log nothing.
int vk_hdr_surface_format(const VkSurfaceFormatKHR* formats, uint32_t n, VkSurfaceFormatKHR* out);
// Whether the swapchain in use is HDR10.
void vk_hdr_set_active(int on);
int vk_hdr_active();
// Sends the HDR metadata for swapchain: always for a new one (new_sc 1), else only after a change
// of the settings. Nothing without VK_EXT_hdr_metadata.
void vk_hdr_metadata(VkSwapchainKHR swapchain, int new_sc);
// Records the encode of the rectangle shown of picture pic (GENERAL layout) and hands the encoded
// picture as *encoded (R16G16B16A16_SFLOAT, w x h, GENERAL layout, PQ codes): 1, or 0 (the passes
// could not be made, an image or view failed). Present thread only.
int vk_hdr_encode(VkCommandBuffer cb, VkKitPicture* pic, VkKitPicture* encoded);
// The menu's w x h R8G8B8A8_UNORM target, moved to COLOR_ATTACHMENT_OPTIMAL, or null. The caller
// clears it and draws the menu into it; then vk_hdr_ui_compose blends it at the UI white onto dst
// (a view of format fmt in COLOR_ATTACHMENT_OPTIMAL, w x h).
VkImageView vk_hdr_ui_target(VkCommandBuffer cb, uint32_t w, uint32_t h);
void vk_hdr_ui_compose(VkCommandBuffer cb, VkImageView dst, VkFormat fmt, uint32_t w, uint32_t h);
// Converts px packed 10-bit PQ pixels (A2B10G10R10, or A2R10G10B10 when a2r) to opaque RGBA8 sRGB
// at the UI white.
void vk_hdr_to_srgb8(const uint32_t* in, uint8_t* out, uint64_t px, int a2r);
// Destroys the passes' objects; the next picture makes them again. The memo, the nits and the
// tonemap inputs stay.
void vk_hdr_release();

// The nits in use: peak, paper white, UI white; each at least 80, a value that is not a finite
// number counts as 80. Reloaded when the settings changed.
struct VkHdrNits {
    float peak, game, ui;
};
VkHdrNits vk_hdr_nits();
// The tonemap inputs as last recorded by a tonemap draw (light and bloom null: none), copied
// under their lock.
struct VkHdrInputs {
    VkImage light, bloom;
    VkFormat lfmt, bfmt;
    uint32_t lw, lh;
    float exposure;
    uint64_t frame;
};
VkHdrInputs vk_hdr_inputs();

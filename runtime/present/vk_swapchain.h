// The presenter: the game window's Vulkan surface and swapchain, the recording of each picture
// onto a swapchain image (letterbox bars, the post-passes, the menu, screenshot and stream copies),
// its submission, and the flip queue the present thread empties at the paced instants. It uses the
// graphics queue's lock (vk_queue_lock, gpu/vk_device.h) around its submissions and presents.
//
// The present thread's calls: vk_present_blit and vk_present_blit_ahead (vk_present.h),
// vk_present_flip and vk_present_ahead_max (gfx.h). gfx_window_start, gfx_window_release_vk and
// the screenshot requests gfx_shot_request and gfx_shots_request are declared in gfx.h too.
#pragma once

#include <cstdint>

#include <vulkan/vulkan.h>

#include "nvn/gfx.h"
#include "gpu/vk_device.h"

// "mailbox", "immediate" or "fifo" for the current swapchain, "" before the first.
const char* gfx_window_present_mode();
// 1 while the swapchain is HDR10.
int gfx_present_hdr();
// Hands the stream every read-back copy that has finished and drops those still running: the
// stream calls it as it stops, so the pictures it was shown last still go out.
void vk_present_stream_flush();
// Waits out a recording or flip in progress.
void vk_thumbs_frame(uint64_t frame);
// The letterbox rectangle {x, y, width, height} of a cw x ch picture in a dw x dh target: the
// aspect kept (KEZ_ASPECT "fit") with equal bars, or the whole target ("stretch", or an empty
// picture).
void gfx_fit_rect(int cw, int ch, int dw, int dh, int out[4]);
// The source rectangle {x, y, width, height} of a w x h picture for the window's crop (null, or
// x, y, width, height as the game set them): a crop of positive size with its origin raised to 0
// and cut at the picture's edges; the whole picture without one. 0 (the whole picture given) when
// the crop leaves nothing of the picture.
int gfx_crop_rect(int w, int h, const int* crop, int out[4]);
// Converts px captured texels of a swapchain of format fmt to RGBA8: red and blue exchanged for
// the two B8G8R8A8 formats, kept for the others, alpha opaque. 0 (nothing written) for a format
// whose texels are not 4 bytes: such a swapchain takes no screenshots.
int gfx_shot_rgba8(const uint8_t* in, uint8_t* out, uint64_t px, VkFormat fmt);
// One image barrier over the whole colour subresource, queue families ignored (vk_image_barrier).
inline void sync_barrier(VkCommandBuffer cb, VkImage img, VkImageLayout from, VkImageLayout to,
                         VkPipelineStageFlags2 s0, VkAccessFlags2 a0, VkPipelineStageFlags2 s1, VkAccessFlags2 a1) {
    vk_image_barrier(cb, img, from, to, s0, a0, s1, a1);
}

// The presenter's start lock (recursive, taken before every other lock of the presenter); the
// emulated vsync's start runs under it too.
void vk_present_start_lock();
void vk_present_start_unlock();

// Test seams, null fields keep Vulkan's own call: the queue submission, the image acquisition,
// the queue present, the surface's formats (the two-call query) and the wait for a frame slot's
// fence.
struct VkSwapchainSeams {
    VkResult (*submit)(VkQueue q, uint32_t n, const VkSubmitInfo2* s, VkFence f);
    VkResult (*acquire)(VkDevice d, VkSwapchainKHR sc, uint64_t timeout, VkSemaphore sem, VkFence f, uint32_t* index);
    VkResult (*present)(VkQueue q, const VkPresentInfoKHR* info);
    VkResult (*formats)(VkPhysicalDevice phys, VkSurfaceKHR surface, uint32_t* n, VkSurfaceFormatKHR* out);
    VkResult (*fence_wait)(VkDevice d, VkFence f, uint64_t timeout);
};
void vk_swapchain_seams(const VkSwapchainSeams* s);

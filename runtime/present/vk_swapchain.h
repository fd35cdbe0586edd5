// The presenter: the game window's Vulkan surface and swapchain, the recording of each picture
// onto a swapchain image (letterbox bars, the post-passes, the menu, screenshot and stream copies),
// its submission, and the flip queue the present thread empties at the paced instants. It uses the
// graphics queue's lock (vk_queue_lock, gpu/vk_device.h) around its submissions and presents.
//
// The present thread's calls: vk_present_blit and vk_present_blit_ahead (vk_present.h),
// vk_present_flip and vk_present_ahead_max (below).
#pragma once

#include <cstdint>

#include <vulkan/vulkan.h>

#include "base/rows.h"
#include "gpu/device/vk_device.h"
#include "present/vk_kit.h"

// Brings the presenter up once: the device (its failure stops the process), the window, its
// surface and swapchain. Called before every picture.
void gfx_window_start();
// Waits for the device to be idle and destroys what presentation made on it (nothing before the
// presenter started); the window stays, and the next picture starts the presenter again.
void gfx_window_release_vk();
// The presenter's swapchain-dirty flag (atomic): the swapchain must be made again before the next
// picture. The window sets it when its size changes.
extern int32_t gfx_swapchain_dirty;
// Pictures that may be recorded ahead of their flips: 2 before there is a swapchain, else the
// images that can surely be acquired without a present (at least 1, at most 10).
int vk_present_ahead_max();
// Presents the oldest picture of the flip queue; 1 when a picture went to the screen, 0 when
// there was none (the presenter dropped it, as it does while the window is minimised) or its
// present failed.
int vk_present_flip();
// Screenshots the present thread takes: one of the next presented picture to path, or of the
// next n pictures named "%s-%02d.png" from prefix (a new series replaces a running one). A path
// (or a series' longest name) over 259 characters is refused with a line, as is a prefix over 251.
void gfx_shot_request(const char* path);
void gfx_shots_request(const char* prefix, int n);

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
// The bars around the letterbox box of a dw x dh target (above, below, left, right; none empty)
// into out; their count, 0 when the box covers the target.
int gfx_bar_rects(const int box[4], int dw, int dh, VkClearRect out[4]);
// The source rectangle {x, y, width, height} of a w x h picture for the window's crop (null, or
// x, y, width, height as the game set them): a crop of positive size with its origin raised to 0
// and cut at the picture's edges; the whole picture without one. 0 (the whole picture given) when
// the crop leaves nothing of the picture.
int gfx_crop_rect(int w, int h, const int* crop, int out[4]);
// Converts px captured texels of a swapchain of format fmt to RGBA8: red and blue exchanged for
// the two B8G8R8A8 formats, kept for the others, alpha opaque. 0 (nothing written) for a format
// whose texels are not 4 bytes: such a swapchain takes no screenshots.
int gfx_shot_rgba8(const uint8_t* in, uint8_t* out, uint64_t px, VkFormat fmt);

// ---- the presenter's lists, filled by the layers above at link time ----

// What the presenter hands an overlay with every picture.
struct VkOverlayTarget {
    VkInstance instance;
    VkPhysicalDevice phys;
    VkDevice device;
    uint32_t queue_family;  // the graphics family
    VkQueue queue;
    VkFormat format;           // of the image the overlay draws on
    uint32_t width, height;    // of that image
    int32_t image_w, image_h;  // the game picture's size (the source rectangle)
    int32_t scaler;            // 0 unscaled, 1 scaling blit, 2 FSR or area pass
};
// The picture the presenter would blit onto the target, for an overlay's over.
struct VkOverlayPicture {
    VkKitPicture* picture;  // in the general layout, sampled; rect: the part shown
    VkImage target;    // the target, in the transfer-destination layout
    VkImageView view;  // its view of the overlay's format
    int box[4];        // where the part goes on the target (the letterbox rectangle)
    int encode;        // the target is an sRGB image seen through a UNORM view
};
// An overlay drawn over every picture, on the present thread under the presenter's lock, rows in
// their order. frame: 1 when it draws on this picture (*shot: null or a screenshot path for it;
// the first row's path wins). prepare (may be null): before anything is drawn, 1 when its layer
// is ready for over. over (may be null): the picture scaled as the blit would with the layer on
// top, in one pass, taken where one overlay alone draws; 0 when it cannot (the presenter blits).
// draw: inside the rendering the presenter began. release: with the presenter's Vulkan objects.
struct VkOverlay {
    int order;
    int (*frame)(uint64_t frame, const VkOverlayTarget* t, const char** shot);
    int (*prepare)(VkCommandBuffer cb);
    int (*over)(VkCommandBuffer cb, const VkOverlayPicture* p, uint32_t width, uint32_t height);
    void (*draw)(VkCommandBuffer cb);
    void (*release)();
};
#define VK_OVERLAY(...) RT_ROW(kez_vk_overlay, VkOverlay) = __VA_ARGS__

// A taker of the presented pictures, read back at its size on the present thread; the first row
// whose active answers 1 is served. target_size sets the size it wants; push hands it a picture.
// On a device that is the processor the pictures come at the swapchain's own size, unscaled: the
// taker scales them (a blit there is the game's processors' work).
struct VkPictureTap {
    int order;
    int (*active)();
    int (*target_size)(int* w, int* h);
    void (*push)(const uint8_t* bgra, int w, int h, int stride);
};
#define VK_PICTURE_TAP(...) RT_ROW(kez_vk_picture_tap, VkPictureTap) = __VA_ARGS__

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

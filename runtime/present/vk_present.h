// The present thread and its pacing (the replay engine's): a present runs the per-frame steps,
// finds the colour image of the presented texture and hands one job to the "vk present" thread
// through a one-slot mailbox. That thread runs frame generation, records the pictures, issues the
// present's own submission on the timeline and flips the pictures at their target times, sleeping
// until 1 ms before a target and yielding for the rest. The caller returns once the job is in the
// mailbox, so the game's next frame overlaps the pacing and the flips of this one.
#pragma once

#include <cstdint>

#include <vulkan/vulkan.h>

struct tex_t;
struct VkTexImage;

// The hand-off record.
struct PresentJob {
    VkImage image;   // the colour image to show
    VkFormat format;
    int w;
    int h;
    int has_crop;    // 1 when crop holds a rectangle
    int crop[4];     // x, y, width, height of the window's crop
    uint64_t frame;  // the back end's frame number
    uint64_t at;     // target display time in ns (kernel clock)
    uint64_t queued; // when the game presented, ns
    uint64_t value;  // the timeline value reserved for this present, or 0
};

// The back end's present step for frame: the per-frame steps, then the job for the present
// thread. A texture without a colour image (no storage, depth or stencil only) is skipped; a
// skipped present still uses up a reserved value (non-zero) with an empty submission.
void present_image(const tex_t* t, const int* crop, uint64_t at_ns, uint64_t queued, uint64_t frame, uint64_t value);
// Waits until the present thread is idle: no job waits in the mailbox and the one taken last has
// been submitted and recorded (its flips may still be ahead). Booked as drain time.
void vk_present_drain();
// Waits until every job handed over has been flipped and its trace line written: the end of a
// run, so that its last presents are neither cut off nor missing from the trace.
void vk_present_finish();
// The mailbox hand-off alone: starts the present thread on first use and waits only until the
// slot is free.
void vk_present_hand(const PresentJob* job);
// Presents skipped for lack of a colour image so far.
int vk_present_skipped();
// The end of the run has begun (the window closes): from now on no present reaches the window, each
// is dropped as a skipped one is (its reserved value still used up); the job the present thread
// holds is finished. For good.
void vk_present_stop();

// Pictures recorded onto the window's swapchain images by the presenter (vk_swapchain.cpp): the
// game's image in layout, cropped when crop is given, after the flips still queued; and a picture
// recorded ahead of its flip, queued behind them. An image in the general layout is one the passes
// before the window (colour adjustment, FSR, the open menu's one pass) may sample: it has the
// sampled usage, as the game's textures and the presenter's own images do.
void vk_present_blit(VkImage image, VkImageLayout layout, VkFormat format, int w, int h, const int* crop);
void vk_present_blit_ahead(VkImage image, VkImageLayout layout, VkFormat format, int w, int h, const int* crop);
// The game's presented texture before the hand-off; image and format stay as they are. With HDR
// wanted it turns the tonemap tracking of the draws on (vk_hdr_track).
void vk_hdr_present_source(const VkTexImage* img, VkImage* image, VkFormat* format);

// Test seams, set before the first present (null fields keep the default): the clock
// (kern_now_ns), the high-resolution wait (plat_wait_ns), the yield (plat_yield) and the
// present's own submission (vk_sync_submit with no handles).
struct VkPresentSeams {
    uint64_t (*now)();
    void (*sleep)(uint64_t ns);
    void (*yield)();
    uint64_t (*submit)();
};
void vk_present_seams(const VkPresentSeams* s);

// What the presenter's passes (colour, FSR, SMAA, HDR10, frame generation, DLSS) and the menu's
// renderer share to set up and record their work: image barriers, images with their views,
// descriptor and push-constant layouts, one-target rendering, mapped buffers, a one-shot
// submission, and the picture handed down the presenter's chain with its view.
//
// The picture views belong to the present thread and live per frame slot: the view of a slot's
// picture is made at most once while that slot's recording is made, by the first pass that asks,
// and destroyed when the slot's next picture is handed in (its recording has then finished: the
// presenter waits on a slot's fence before recording into it again) or by vk_kit_release.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "gpu/device/vk.h"
#include "gpu/mem/vk_alloc.h"
#include "gpu/mem/vk_image2d.h"

// ---- barriers ----

// One layout change of level 0, layer 0 of a colour image, from s0/a0 to s1/a1.
struct VkKitChange {
    VkImage img;
    VkImageLayout from, to;
    VkPipelineStageFlags2 s0;
    VkAccessFlags2 a0;
    VkPipelineStageFlags2 s1;
    VkAccessFlags2 a1;
};
// One change as one barrier command.
void vk_kit_barrier(VkCommandBuffer cb, VkImage img, VkImageLayout from, VkImageLayout to, VkPipelineStageFlags2 s0,
                    VkAccessFlags2 a0, VkPipelineStageFlags2 s1, VkAccessFlags2 a1);
// The n changes (at most 32) and, when s0 is not 0, a memory barrier from s0/a0 to s1/a1, as one
// barrier command.
void vk_kit_barriers(VkCommandBuffer cb, const VkKitChange* changes, uint32_t n, VkPipelineStageFlags2 s0 = 0,
                     VkAccessFlags2 a0 = 0, VkPipelineStageFlags2 s1 = 0, VkAccessFlags2 a1 = 0);
inline void vk_kit_barrier_list(VkCommandBuffer cb, std::initializer_list<VkKitChange> changes,
                                VkPipelineStageFlags2 s0 = 0, VkAccessFlags2 a0 = 0, VkPipelineStageFlags2 s1 = 0,
                                VkAccessFlags2 a1 = 0) {
    vk_kit_barriers(cb, changes.begin(), (uint32_t)changes.size(), s0, a0, s1, a1);
}
// Every write of every stage before, every access of every stage after.
void vk_kit_full_barrier(VkCommandBuffer cb);

// ---- images ----

// A 2D colour image of one level and layer, its memory, its view and its size.
struct VkKitImage : VkImage2d {
    uint32_t w, h;
};
// A w x h image in fmt for usage (optimal tiling, device memory preferred) and its view; false when
// either fails, *out empty then.
bool vk_kit_image_new(uint32_t w, uint32_t h, VkFormat fmt, VkImageUsageFlags usage, VkKitImage* out);
// The same in fmt, viewed in view_fmt, a format of the same size (the image mutable between them).
bool vk_kit_image_viewed_new(uint32_t w, uint32_t h, VkFormat fmt, VkFormat view_fmt, VkImageUsageFlags usage,
                             VkKitImage* out);
// The view, then the image (either may be null); *im empty after.
void vk_kit_image_free(VkKitImage* im);
// *im at w x h: kept when it has that size, else made again after a device-idle wait (pictures in
// flight may read the old one); false when it cannot be made, *im empty then.
bool vk_kit_image_fit(VkKitImage* im, uint32_t w, uint32_t h, VkFormat fmt, VkImageUsageFlags usage);
// Replaces *slot by a 2D view of img in fmt; false (*slot null) when it cannot be made.
bool vk_kit_view(VkImageView* slot, VkImage img, VkFormat fmt);
// Destroys *v (may be null); null after.
void vk_kit_view_free(VkImageView* v);

// ---- layouts and descriptors ----

// A descriptor set layout and a pipeline layout of that one set and push constants.
struct VkKitLayout {
    VkDescriptorSetLayout dsl;
    VkPipelineLayout layout;
};
// n descriptors (at most 8) of the types at bindings 0 to n - 1 for the stages, pushed when
// recording (pooled: from a pool's sets instead), and push bytes of constants for push_stages (0:
// the descriptors' stages). False when either layout fails (what was made stays for
// vk_kit_layout_free).
bool vk_kit_layout_new(uint32_t n, const VkDescriptorType* types, VkShaderStageFlags stages, uint32_t push,
                       VkKitLayout* out, VkShaderStageFlags push_stages = 0, bool pooled = false);
void vk_kit_layout_free(VkKitLayout* l);
// vkCmdPushDescriptorSetKHR of the device, or null without VK_KHR_push_descriptor.
PFN_vkCmdPushDescriptorSetKHR vk_kit_push_fn();
// A write of one image descriptor at binding.
VkWriteDescriptorSet vk_kit_image_write(uint32_t binding, VkDescriptorType type, const VkDescriptorImageInfo* info);
// Destroys the pipelines of the list (null ones skipped).
void vk_kit_pipelines_free(const VkPipeline* p, uint32_t n);

// ---- one-target rendering ----

// Begins a dynamic rendering onto view (colour-attachment layout) over the whole w x h target,
// stored, with load as its load operation, and sets the viewport and scissor to the whole target.
void vk_kit_render_begin(VkCommandBuffer cb, VkImageView view, uint32_t w, uint32_t h, VkAttachmentLoadOp load);
void vk_kit_render_end(VkCommandBuffer cb);

// ---- buffers ----

// A buffer, its memory and, for host memory, where it is mapped.
struct VkKitBuffer {
    VkBuffer buf;
    VmaAllocation alloc;
    VkDeviceSize size;
    void* map;
};
// Where a buffer's memory is: the device's (not mapped), the host's written in order by the
// processor (uploads), or the host's read back at random.
enum VkKitMemory { VK_KIT_DEVICE, VK_KIT_HOST_WRITE, VK_KIT_HOST_READ };
// A buffer of size bytes for usage; false when it or its mapping fails, *out empty then.
bool vk_kit_buffer_new(VkDeviceSize size, VkBufferUsageFlags usage, VkKitMemory mem, VkKitBuffer* out);
void vk_kit_buffer_free(VkKitBuffer* b);

// ---- one-shot submission ----

// Records rec(cb, user) into a command buffer of its own, submits it to the graphics queue and
// waits until it has run (gpu/device's submission, under the queue lock); false when a step fails.
bool vk_kit_submit_once(void (*rec)(VkCommandBuffer cb, void* user), void* user);

// ---- the picture handed down the chain ----

// A picture as the presenter hands it to its passes: the image (sampled, in layout), its format
// and size, the rectangle shown {x, y, width, height}, and the frame slot of the recording.
struct VkKitPicture {
    VkImage image;
    VkFormat format;
    int w, h;
    int rect[4];
    VkImageLayout layout;
    uint32_t slot;
    VkImageView view;  // a pass's own output hands its view; else made by vk_kit_picture_view
};
// The picture of frame slot slot; the slot's views of the previous picture are destroyed.
VkKitPicture vk_kit_picture(uint32_t slot, VkImage image, VkFormat format, int w, int h, const int rect[4],
                            VkImageLayout layout);
// A pass's output image as the picture it hands on (its own view, the rectangle at (0, 0)).
VkKitPicture vk_kit_output(uint32_t slot, VkImage image, VkImageView view, VkFormat format, int w, int h);
// The picture's 2D view in fmt (its own format: vk_kit_picture_view), made on the first call of the
// frame for that format; null when it cannot be made.
VkImageView vk_kit_picture_view_as(VkKitPicture* p, VkFormat fmt);
inline VkImageView vk_kit_picture_view(VkKitPicture* p) { return vk_kit_picture_view_as(p, p->format); }
// Destroys the picture views; with the presenter's Vulkan objects.
void vk_kit_release();

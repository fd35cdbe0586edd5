// Hooks of the GPU side that have no effect in this runtime: a capture tool's, the GPU
// breadcrumbs and pass marks, the contact shadows, the motion surveys and the HDR shader swap.
// They are called where the runtime they come from calls them; the weak ones may be replaced by a
// test that watches the calls.
#pragma once

#include <cstdint>

#include <vulkan/vulkan.h>

struct VkCtx;
struct VkExec;
struct VkPassMark;

// Before the Vulkan instance is made.
void rdoc_init();

// GPU breadcrumbs: the kinds a command buffer is marked with, and the marks (nothing here, weak).
enum : int {
    VK_CRUMB_SUBMIT = 1,
    VK_CRUMB_SUBMIT_END = 2,
    VK_CRUMB_UPLOAD = 3,
    VK_CRUMB_UPLOAD_END = 4,
    VK_CRUMB_ASTC = 5,
    VK_CRUMB_PRESENT = 6,
    VK_CRUMB_PRESENT_END = 7,
};
void vk_crumb(VkCommandBuffer cb, int kind, uint64_t value);
void vk_crumbs_init(VkCtx* c);
void vk_crumbs_report();
void vk_pass_marks_report();
// The boolean setting KEZ_PASS_CRUMBS (NVIDIA diagnostic checkpoints wanted), read once.
int vk_pass_marks_want_nv();
// Pass marks are not made here: begin returns null, end does nothing.
VkPassMark* vk_pass_mark_begin(VkCommandBuffer cb, int kind, uint64_t fence);
void vk_pass_mark_end(VkCommandBuffer cb, const VkPassMark* m);

// The contact shadows are not part of this runtime: their strength is 0, and there is nothing
// to flush before transfers and dispatches nor to release with the presenter's objects.
int vk_contact_strength();
void vk_contact_flush();
void vk_contact_release();
// Per-draw motion hooks of the replay: nothing here.
void vk_mvsurvey_draw(VkExec* ex);
void vk_mvprev_draw(VkExec* ex);

// Called for every loaded NVN2 fragment shader so that it may replace the module; changes nothing.
void vk_hdr_shader_swap(uint32_t** spirv, uint64_t* words);

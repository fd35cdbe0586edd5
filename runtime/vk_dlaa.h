// DLSS and DLAA through NVIDIA's NGX: what the device bring-up and the present ask of it. NGX is
// not loaded on this system, so DLSS/DLAA is never available and the hooks change nothing.
#pragma once

#include <cstdint>

#include <vulkan/vulkan.h>

// Appends the instance extensions NGX asks for (none without NGX) while *count stays below cap.
void vk_dlaa_instance_exts(const char** names, int* count, int cap);
// The same for the device extensions the device offers.
void vk_dlaa_device_exts(const VkExtensionProperties* offered, int n_offered, const char** names, int* count,
                         int cap);
// Starts NGX on the device when DLSS/DLAA is wanted; without NGX, nothing.
void vk_dlaa_init();
// 1 when DLSS/DLAA is wanted and NGX started with DLAA: never here.
int vk_dlaa_available();
// The per-present step.
void vk_dlaa_frame();
// The texture image DLAA swapped and the view to sample in its place: none.
extern VkImage vk_dlaa_swap_img;
extern VkImageView vk_dlaa_swap_view;
// The end of a replayed submission: nothing without NGX.
void vk_dlaa_submission_end();
struct VkExec;
// A pass of the replay is about to open on ex's targets: nothing without NGX.
void vk_dlaa_pass(VkExec* ex);
struct GfxShader;
struct VkPipeInfo;
// Per draw of the main replay state, in command order: nothing without NGX.
void vk_dlaa_draw(VkExec* ex);
// Viewport 0 shifted by the DLAA jitter: left as it is without NGX.
void vk_dlaa_viewport(VkExec* ex, VkViewport* v);
// The fragment shader to use instead of fs: fs without NGX.
const GfxShader* vk_dlaa_fs_swap(const GfxShader* fs);
// Nonzero when DLAA replaces the game's own anti-aliasing pass drawn with fs: never without NGX.
int vk_dlaa_skip_draw(VkExec* ex, const GfxShader* fs);
// Motion-vector survey and previous-position hooks of a draw: nothing here.
void vk_mvsurvey_draw(VkExec* ex);
void vk_mvprev_draw(VkExec* ex);
// HDR tracking of draws (vk_hdr.cpp): vk_hdr_track turns 1 at the first present with HDR wanted
// (read it atomically); from then on every draw goes to the tonemap recognition.
extern int vk_hdr_track;
void vk_hdr_draw(VkExec* ex, const VkPipeInfo* info, const GfxShader* fs);
// Pass marks are not made here: begin returns null, end does nothing.
struct VkPassMark;
VkPassMark* vk_pass_mark_begin(VkCommandBuffer cb, int kind, uint64_t fence);
void vk_pass_mark_end(VkCommandBuffer cb, const VkPassMark* m);
// Contact shadows are off: nothing to flush before a dispatch.
void vk_contact_flush();
// Whether object motion vectors are used (DLAA active): never here, so no snapshot is kept.
int vk_mvprev_on();
// The number of DLSS evaluations so far: 0 here.
uint64_t vk_dlaa_evals();
// The previous frame's camera block and the DLAA jitter for the per-object motion draws: 1 with
// *out and jitter[0..1], else 0 with both untouched. Without NGX there is no previous camera: 0.
int vk_dlaa_prev_camera(VkDescriptorBufferInfo* out, float* jitter);

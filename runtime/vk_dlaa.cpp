// DLSS and DLAA stand-ins: no NGX, so nothing is asked for and nothing starts. Weak, so tests may
// put their own in place.
#include "vk_dlaa.h"

__attribute__((weak)) void vk_dlaa_instance_exts(const char**, int*, int) {}

__attribute__((weak)) void vk_dlaa_device_exts(const VkExtensionProperties*, int, const char**, int*, int) {}

__attribute__((weak)) void vk_dlaa_init() {}

__attribute__((weak)) int vk_dlaa_available() { return 0; }

__attribute__((weak)) void vk_dlaa_frame() {}

__attribute__((weak)) VkImage vk_dlaa_swap_img = VK_NULL_HANDLE;
__attribute__((weak)) VkImageView vk_dlaa_swap_view = VK_NULL_HANDLE;

__attribute__((weak)) void vk_dlaa_submission_end() {}
__attribute__((weak)) void vk_dlaa_pass(VkExec*) {}

__attribute__((weak)) void vk_dlaa_draw(VkExec*) {}
__attribute__((weak)) void vk_dlaa_viewport(VkExec*, VkViewport*) {}
__attribute__((weak)) const GfxShader* vk_dlaa_fs_swap(const GfxShader* fs) { return fs; }
__attribute__((weak)) int vk_dlaa_skip_draw(VkExec*, const GfxShader*) { return 0; }
__attribute__((weak)) void vk_mvsurvey_draw(VkExec*) {}
__attribute__((weak)) void vk_mvprev_draw(VkExec*) {}
__attribute__((weak)) VkPassMark* vk_pass_mark_begin(VkCommandBuffer, int, uint64_t) { return nullptr; }
__attribute__((weak)) void vk_pass_mark_end(VkCommandBuffer, const VkPassMark*) {}
__attribute__((weak)) void vk_contact_flush() {}
__attribute__((weak)) int vk_mvprev_on() { return 0; }
__attribute__((weak)) uint64_t vk_dlaa_evals() { return 0; }
__attribute__((weak)) int vk_dlaa_prev_camera(VkDescriptorBufferInfo*, float*) { return 0; }

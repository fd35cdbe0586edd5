// Replay state and the command-record walk: stand-in until the replay engine records submissions.
// Nothing is recorded yet (vk_sync_submit's stand-in submits empty command buffers), so no thread
// is ever inside a recording, and inline uploads go into the memory module's upload batches.
#include "vk_exec.h"

#include "vk_mem_upload.h"

uint64_t vk_exec_recording_fence() { return 0; }

VkCommandBuffer vk_exec_inline_begin(int* reopen) {
    *reopen = 0;
    return vk_upload_begin();
}

// A staging buffer of the open batch: freed when the batch has finished.
VkBuffer vk_exec_inline_buffer(VkDeviceSize size) {
    VkBuffer b = VK_NULL_HANDLE;
    vk_staging(size, &b, nullptr);
    return b;
}

void vk_exec_inline_end(int) { vk_upload_end(); }

void vk_exec_image_gone(VkImage) {}

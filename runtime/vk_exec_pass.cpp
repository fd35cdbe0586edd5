// Render targets, passes, clears and barriers of the replay. A stand-in until passes are
// recorded: a pass "begins" by looking up its targets in the texture cache (which makes their
// images) once after every change, and never opens; clears are skipped. The global barrier and
// the inline uploads are real.
#include "vk_exec.h"

#include "vk_mem_upload.h"
#include "vk_rec.h"
#include "vk_texture.h"

void vk_exec_pass_begin(VkExec* ex) {
    if (ex->rt_resolved) return;
    ex->rt_resolved = 1;
    const int n = ex->rt.n < 0 ? 0 : ex->rt.n > 8 ? 8 : ex->rt.n;
    for (int i = 0; i < n; i++)
        if (ex->rt.color[i]) vk_texture_get(ex->rt.color[i]);
    if (ex->rt.depth) vk_texture_get(ex->rt.depth);
}

void vk_exec_pass_end(VkExec*) {}

void vk_exec_clear_color(VkExec* ex, const p_clear_color*) { vk_exec_pass_begin(ex); }

void vk_exec_clear_ds(VkExec* ex, const p_clear_ds*) { vk_exec_pass_begin(ex); }

void vk_exec_barrier(VkExec* ex) {
    if (ex->barrier_at == ex->recorded) return;
    rec_memory_barrier(ex->cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT,
                       VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT | VK_PIPELINE_STAGE_2_HOST_BIT,
                       VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT | VK_ACCESS_2_HOST_READ_BIT);
    ex->recorded++;
    ex->barrier_at = ex->recorded;
}

// Until the walk has inline command buffers of its own, inline uploads go into an upload batch,
// which runs before the submission being recorded.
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

// No views are cached while no pass is recorded.
void vk_exec_image_gone(VkImage) {}

// Performance counters, off until the overlay exists: every call is a no-op. Weak, so tests may
// put their own in place. Also the A/B switch and the checkpoint marker of the recorder.
#include "perfmon.h"

#include "gfx.h"
#include "vk_device.h"

__attribute__((weak)) uint64_t perf_begin() { return 0; }

__attribute__((weak)) void perf_end(int, uint64_t) {}

__attribute__((weak)) void perf_count(int) {}

__attribute__((weak)) void perf_note_pipe_wait(uint64_t) {}

__attribute__((weak)) void perf_present(uint64_t) {}

__attribute__((weak)) void perf_flip() {}

__attribute__((weak)) void perf_log_flush() {}

__attribute__((weak)) void perf_replay_thread() {}

__attribute__((weak)) void perf_replay(uint64_t) {}

__attribute__((weak)) void perf_gpu_wait(uint64_t) {}

__attribute__((weak)) int perf_gpu_timing() { return 0; }

__attribute__((weak)) void perf_gpu_busy(uint64_t) {}

void (*perf_gpu_stats)(PerfGpu* g);

void vk_pass_mark_cmd(VkCommandBuffer cb, uint32_t id, int) {
    if (PFN_vkCmdSetCheckpointNV fn = vk_nv_checkpoint_fn()) fn(cb, (const void*)(uintptr_t)id);
}

// No variant of any feature is selected by an A/B switch here.
__attribute__((weak)) int rt_ab() { return 0; }

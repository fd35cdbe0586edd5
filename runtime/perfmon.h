// Performance counters of the frame: stage timers and event counters for the overlay, read by
// the presentation side. No overlay exists yet, so counting is off: perf_begin answers 0 and
// nothing is added.
#pragma once

#include <cstdint>

#include <vulkan/vulkan.h>

struct PerfGpu;

// Stage timers (perf_end) and event counters (perf_count).
enum : int {
    PERF_PACE = 0,   // present-pacing waits
    PERF_FENCE = 1,  // fence waits
    PERF_DRAIN = 2,  // waits for the present thread
    PERF_PIPE = 3,
    PERF_TEX = 5,
    PERF_ASTC = 6,
};
enum : int {
    PERF_CNT_PIPE_ASYNC = 0,
    PERF_CNT_PIPE_SKIP = 1,
    PERF_CNT_TEX_UP = 2,
    PERF_CNT_TEX_REUP = 3,
    PERF_CNT_SHADER_SKIP = 4,
    PERF_CNT_PIPE_WAIT = 5,
    PERF_CNT_ONESHOT_WAIT = 6,
    PERF_CNT_PIPE_BUILT = 7,
    PERF_CNT_TEX_NEW = 8,
    PERF_CNT_TEX_ALIAS = 9,
    PERF_CNT_WB = 10,
    PERF_CNT_WB_SKIP = 11,
};

// A start time while counting is on, else 0.
uint64_t perf_begin();
// Adds the time since t0 to the timer `kind` when t0 is not 0.
void perf_end(int kind, uint64_t t0);
// Adds 1 to an event counter while counting is on.
void perf_count(int kind);
// Counts a pipeline wait above 16 ms.
void perf_note_pipe_wait(uint64_t ns);
// Per-present and per-flip bookkeeping.
void perf_present(uint64_t frame);
void perf_flip();
// Writes the whole-run frame-rate statistics line, once; the exits call it. Nothing is counted
// yet: a weak stand-in that writes nothing.
void perf_log_flush();
// Marks the calling thread as the replay thread whose waits the overlay counts.
void perf_replay_thread();
// Adds the time since t0 to the frame's replay time when t0 is not 0.
void perf_replay(uint64_t t0);
// A fence wait that began at t0 ended.
void perf_gpu_wait(uint64_t t0);
// 1 while GPU timestamps are wanted (the "perf" trace or the overlay's full mode): never yet, as
// neither reads them.
int perf_gpu_timing();
// Adds GPU busy time to the statistics.
void perf_gpu_busy(uint64_t ns);
// Set when the timeline submission starts: fills the GPU timing sums and clears them.
extern void (*perf_gpu_stats)(PerfGpu* g);
// A GPU checkpoint carrying id in cb when the device offers NVIDIA checkpoints; else nothing.
// end is not used.
void vk_pass_mark_cmd(VkCommandBuffer cb, uint32_t id, int end);

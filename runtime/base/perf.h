// Performance counters of the frame: per-frame stage timers and event counters that every layer
// adds to. Only the presenting game thread and the replay thread add stage times; every other
// thread's work (pipeline workers, completion) is not charged to the frame. Counting is on while
// the "perf" trace is on or the overlay shows its full mode; while it is off perf_begin answers 0
// and perf_end, perf_count return after one test. The statistics and the overlay's telemetry read
// them (present/perfmon).
#pragma once

#include <cstdint>

// Stage timers (perf_end).
enum : int {
    PERF_PACE = 0,   // the game's texture acquire
    PERF_FENCE = 1,  // fence waits
    PERF_DRAIN = 2,  // presents, submissions, replay, drains and back-end operations
    PERF_PIPE = 3,   // pipeline creation
    PERF_XLATE = 4,
    PERF_TEX = 5,    // texel reads and uploads
    PERF_ASTC = 6,   // ASTC decoding
    PERF_N = 7,
};
// Event counters (perf_count); running totals, never reset.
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
    PERF_CNT_N = 12,
};

// The GPU figures of the statistics (perf_gpu_stats): every counter is the sum since the previous
// call, which clears it.
struct PerfGpu {
    int have_gpu;     // GPU timing is set up
    int have_vram;    // the two video-memory figures are known
    int vram_exact;   // from the memory-budget extension
    uint64_t gpu_ns;  // busy: the union of the timed parts' intervals
    uint64_t gpu_parts;
    uint64_t gpu_missed;  // parts left untimed
    uint64_t vram_used;
    uint64_t vram_budget;
    int have_idle;  // the host and GPU clocks correlate: the idle figures mean something
    uint64_t idle_ns;     // from one part's end to the next one's start
    uint64_t starved_ns;  // of it, while the next part was not submitted yet
    uint64_t queued_ns;   // from a part's submission to its start
    uint64_t idle_gaps;   // idle gaps above 0.5 ms
    uint64_t max_gap_ns;
};

// The overlay mode (0 off, 1 frame rate, 2 full); counting is on in mode 2 or with the "perf"
// trace.
void perf_set_overlay(int mode);
// A start time while counting is on, else 0.
uint64_t perf_begin();
// Adds the time since t0 to the stage `kind` of the current frame when t0 is not 0 and the caller
// is the presenting thread or the replay thread.
void perf_end(int kind, uint64_t t0);
// Adds 1 to an event counter while counting is on.
void perf_count(int kind);
// The running count of an event counter, and the current frame's time of a stage.
int64_t perf_count_total(int kind);
uint64_t perf_stage_ns(int kind);
// Counts a pipeline wait of 16 ms or more; the running count of them.
void perf_note_pipe_wait(uint64_t waited_ns);
int64_t perf_pipe_waits();
// Marks the calling thread as the replay thread.
void perf_replay_thread();
// Marks the calling thread as the presenting one and sets counting on or off again (the trace or
// the overlay may have changed).
void perf_render_thread();
// Adds the time since t0 to the frame's replay time when t0 is not 0.
void perf_replay(uint64_t t0);
// 1 while GPU timestamps are wanted: the "perf" trace or the overlay's full mode.
int perf_gpu_timing();
// GPU busy time measured so far.
void perf_gpu_busy(uint64_t ns);
uint64_t perf_gpu_busy_total();
// Set by the GPU timing once it runs: fills the GPU sums since the previous call and clears them.
extern void (*perf_gpu_stats)(PerfGpu* g);
// A fence wait that began at t0 ended (nothing is done with it).
void perf_gpu_wait(uint64_t t0);
// Called when the guest main thread is made (nothing is done with it).
void perf_main_thread();

// A flip takes the frame: 0 while the overlay is off (nothing taken); else the frame's stage
// times, its replay time (which starts again from 0) and the running texture-upload count.
int perf_take_frame(uint64_t stages[PERF_N], uint64_t* replay_ns, int64_t* tex_uploads);
// After the flip: the next frame's stage times start from 0 while counting is on.
void perf_frame_done();

// The clock of the counters and the statistics; null gives back the default (the host's
// monotonic clock, the kernel's).
uint64_t perf_now();
void perf_clock(uint64_t (*now)());

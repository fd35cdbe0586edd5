// Performance counters. They are relaxed atomics that any thread adds to. The present thread
// reads the stage times and clears them once a flip; a stage that ends on another thread in
// between lands in the next frame or is lost, which the figures tolerate.
#include "base/perf.h"

#include "base/atomics.h"
#include "platform/platform.h"
#include "base/rt.h"

// Null until the GPU timing stores its function here, so a caller has to test it before calling.
void (*perf_gpu_stats)(PerfGpu* g);

namespace {

// Never null: perf_clock puts plat_now_ns in place of a null argument, which lets perf_now call it
// untested.
uint64_t (*g_now)() = plat_now_ns;

bool tracing_perf() { return (rt_load_relaxed(&rt_trace) & RT_TRACE_PERF) != 0; }

struct Counters {
    int32_t overlay;  // 0 off, 1 frame rate, 2 full
    int32_t on;       // stage timing and event counting
    // Both stay 0 until perf_render_thread and perf_replay_thread store the ids that perf_end
    // compares with the caller's.
    uint32_t render_tid, replay_tid;
    uint64_t frame_ns[PERF_N];
    int64_t counts[PERF_CNT_N];
    uint64_t replay_ns;
    uint64_t gpu_total;
    int64_t pipe_waits_16ms;
};
Counters C;

}  // namespace

uint64_t perf_now() { return rt_load_relaxed(&g_now)(); }

void perf_clock(uint64_t (*now)()) { rt_store_relaxed(&g_now, now ? now : plat_now_ns); }

void perf_set_overlay(int mode) {
    rt_store_relaxed(&C.overlay, (int32_t)mode);
    rt_store_relaxed(&C.on, (int32_t)(tracing_perf() || mode == 2));
}

// The 0 doubles as the mark for "not timed": perf_end and perf_replay skip it, so a stage begun
// while counting was off adds nothing even if counting comes on before it ends.
uint64_t perf_begin() { return rt_load_relaxed(&C.on) ? perf_now() : 0; }

void perf_end(int kind, uint64_t t0) {
    if (!t0) return;
    const uint32_t tid = plat_thread_id();
    // The unsigned cast turns a negative kind into a huge value, so one comparison keeps the index
    // inside frame_ns at both ends.
    if ((tid != rt_load_relaxed(&C.render_tid) && tid != rt_load_relaxed(&C.replay_tid)) || (unsigned)kind >= PERF_N)
        return;
    rt_add_relaxed(&C.frame_ns[kind], perf_now() - t0);
}

void perf_count(int kind) {
    if (!rt_load_relaxed(&C.on) || (unsigned)kind >= PERF_CNT_N) return;
    rt_add_relaxed(&C.counts[kind], (int64_t)1);
}

int64_t perf_count_total(int kind) { return (unsigned)kind < PERF_CNT_N ? rt_load_relaxed(&C.counts[kind]) : 0; }

uint64_t perf_stage_ns(int kind) { return (unsigned)kind < PERF_N ? rt_load_relaxed(&C.frame_ns[kind]) : 0; }

void perf_note_pipe_wait(uint64_t waited_ns) {
    // Counted whether or not counting is on; 16,000,000 ns is included, 15,999,999 ns is not.
    if (waited_ns >= 16000000) rt_add_relaxed(&C.pipe_waits_16ms, (int64_t)1);
}

int64_t perf_pipe_waits() { return rt_load_relaxed(&C.pipe_waits_16ms); }

void perf_replay_thread() { rt_store_relaxed(&C.replay_tid, plat_thread_id()); }

void perf_render_thread() {
    rt_store_relaxed(&C.render_tid, plat_thread_id());
    rt_store_relaxed(&C.on, (int32_t)(tracing_perf() || rt_load_relaxed(&C.overlay) == 2));
}

void perf_replay(uint64_t t0) {
    if (t0) rt_add_relaxed(&C.replay_ns, perf_now() - t0);
}

// Tests the trace and the overlay afresh instead of C.on, which changes only when perf_set_overlay
// or perf_render_thread runs.
int perf_gpu_timing() { return tracing_perf() || rt_load_relaxed(&C.overlay) == 2; }

void perf_gpu_busy(uint64_t ns) { rt_add_relaxed(&C.gpu_total, ns); }

uint64_t perf_gpu_busy_total() { return rt_load_relaxed(&C.gpu_total); }

void perf_gpu_wait(uint64_t) {}

void perf_main_thread() {}

// A return of 0 leaves the three outputs unwritten. The stage times are only copied here;
// perf_frame_done clears them, so it must come after this call.
int perf_take_frame(uint64_t stages[PERF_N], uint64_t* replay_ns, int64_t* tex_uploads) {
    if (rt_load_relaxed(&C.overlay) == 0) return 0;
    for (int i = 0; i < PERF_N; i++) stages[i] = rt_load_relaxed(&C.frame_ns[i]);
    *replay_ns = rt_take_relaxed(&C.replay_ns);
    *tex_uploads = rt_load_relaxed(&C.counts[PERF_CNT_TEX_UP]);
    return 1;
}

void perf_frame_done() {
    if (rt_load_relaxed(&C.on))
        for (uint64_t& t : C.frame_ns) rt_store_relaxed(&t, (uint64_t)0);
}

// Performance counters. They are relaxed atomics that any thread adds to. The present thread
// reads the stage times and clears them once a flip; a stage that ends on another thread in
// between lands in the next frame or is lost, which the figures tolerate.
#include "base/perf.h"

#include "platform/platform.h"
#include "base/rt.h"

void (*perf_gpu_stats)(PerfGpu* g);

namespace {

template <class T>
T ld(const T& v) {
    return __atomic_load_n(&v, __ATOMIC_RELAXED);
}
template <class T>
void st(T& v, T x) {
    __atomic_store_n(&v, x, __ATOMIC_RELAXED);
}
template <class T>
void add(T& v, T x) {
    __atomic_fetch_add(&v, x, __ATOMIC_RELAXED);
}

uint64_t (*g_now)() = plat_now_ns;

bool tracing_perf() { return (ld(rt_trace) & RT_TRACE_PERF) != 0; }

struct Counters {
    int32_t overlay;  // 0 off, 1 frame rate, 2 full
    int32_t on;       // stage timing and event counting
    uint32_t render_tid, replay_tid;
    uint64_t frame_ns[PERF_N];
    int64_t counts[PERF_CNT_N];
    uint64_t replay_ns;
    uint64_t gpu_total;
    int64_t pipe_waits_16ms;
};
Counters C;

}  // namespace

uint64_t perf_now() { return ld(g_now)(); }

void perf_clock(uint64_t (*now)()) { st(g_now, now ? now : plat_now_ns); }

void perf_set_overlay(int mode) {
    st(C.overlay, (int32_t)mode);
    st(C.on, (int32_t)(tracing_perf() || mode == 2));
}

uint64_t perf_begin() { return ld(C.on) ? perf_now() : 0; }

void perf_end(int kind, uint64_t t0) {
    if (!t0) return;
    const uint32_t tid = plat_thread_id();
    if ((tid != ld(C.render_tid) && tid != ld(C.replay_tid)) || (unsigned)kind >= PERF_N) return;
    add(C.frame_ns[kind], perf_now() - t0);
}

void perf_count(int kind) {
    if (!ld(C.on) || (unsigned)kind >= PERF_CNT_N) return;
    add(C.counts[kind], (int64_t)1);
}

int64_t perf_count_total(int kind) { return (unsigned)kind < PERF_CNT_N ? ld(C.counts[kind]) : 0; }

uint64_t perf_stage_ns(int kind) { return (unsigned)kind < PERF_N ? ld(C.frame_ns[kind]) : 0; }

void perf_note_pipe_wait(uint64_t waited_ns) {
    if (waited_ns >= 16000000) add(C.pipe_waits_16ms, (int64_t)1);
}

int64_t perf_pipe_waits() { return ld(C.pipe_waits_16ms); }

void perf_replay_thread() { st(C.replay_tid, plat_thread_id()); }

void perf_render_thread() {
    st(C.render_tid, plat_thread_id());
    st(C.on, (int32_t)(tracing_perf() || ld(C.overlay) == 2));
}

void perf_replay(uint64_t t0) {
    if (t0) add(C.replay_ns, perf_now() - t0);
}

int perf_gpu_timing() { return tracing_perf() || ld(C.overlay) == 2; }

void perf_gpu_busy(uint64_t ns) { add(C.gpu_total, ns); }

uint64_t perf_gpu_busy_total() { return ld(C.gpu_total); }

void perf_gpu_wait(uint64_t) {}

void perf_main_thread() {}

int perf_take_frame(uint64_t stages[PERF_N], uint64_t* replay_ns, int64_t* tex_uploads) {
    if (ld(C.overlay) == 0) return 0;
    for (int i = 0; i < PERF_N; i++) stages[i] = ld(C.frame_ns[i]);
    *replay_ns = __atomic_exchange_n(&C.replay_ns, (uint64_t)0, __ATOMIC_RELAXED);
    *tex_uploads = ld(C.counts[PERF_CNT_TEX_UP]);
    return 1;
}

void perf_frame_done() {
    if (ld(C.on))
        for (uint64_t& t : C.frame_ns) st(t, (uint64_t)0);
}

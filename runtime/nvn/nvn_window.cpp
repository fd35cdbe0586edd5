// NVN windows and present pacing.
//
// The present never sleeps: it works out a display time, hands it with the image to the back
// end and notes when the image is free again; the wait happens when the game next acquires that
// image. Present and acquire give the virtual core up, so other guest threads run meanwhile.
// Window records are not locked (the game presents from one thread); the present period is one
// word that other threads read.
#include "nvn/nvn_window.h"

#include "base/cfg.h"
#include "nvn/frame_step.h"
#include "nvn/gfx_vsync.h"
#include "nvn/gfx.h"
#include "base/hooks.h"
#include "base/perf.h"
#include "core/kernel.h"
#include "base/log.h"
#include "nvn/nvn.h"
#include "nvn/nvn_backend.h"
#include "nvn/nvn_queue.h"
#include "platform/platform.h"
#include "base/rt.h"

namespace {

uint64_t g_present_period_ns;

// Present intervals of the "perf" trace; the game presents from one thread.
struct Presents {
    int have;
    uint64_t last, sum, worst, count, over175, over20, over25;
};
Presents g_presents;

// Sleeping gives way to spinning within this much of the target; a sleep stops this much short
// of it, so the wake-up's lateness is absorbed by the spin.
constexpr uint64_t SPIN_NS = 550000;
constexpr uint64_t SLEEP_MARGIN_NS = 500000;

win_builder_t* wb(const Cpu* c) { return (win_builder_t*)arg_p(c, 0); }
win_t* win(const Cpu* c) { return (win_t*)arg_p(c, 0); }

}  // namespace

NvnPace nvn_pace_decide(uint64_t anchor, uint64_t now, int32_t interval, const NvnPaceInputs& in) {
    NvnPace r;
    if (in.realtime) {
        r.period = in.cap_ns;
    } else {
        const uint64_t span = interval >= 1 ? (uint64_t)interval * 1000000000ull : 1000000000ull;
        r.period = span / (uint64_t)(in.vsync_hz > 0 ? in.vsync_hz : 60);
    }
    if (in.background_ns > r.period) r.period = in.background_ns;
    if (r.period == 0 || anchor == 0) {
        r.anchor = r.display = now;
        return r;
    }
    const uint64_t due = anchor + r.period;
    if (now <= due) {
        r.anchor = r.display = due;
    } else {
        // Less than a period behind, the schedule keeps its phase; further behind it restarts.
        r.display = now;
        r.anchor = now - due >= r.period ? now : due;
    }
    return r;
}

NvnPaceInputs nvn_pace_inputs() {
    return {frame_step_realtime(), frame_step_cap_ns(), gfx_vsync_hz(), gfx_background_period_ns()};
}

const NvnWaitClock nvn_real_clock = {
    [](void*) { return kern_now_ns(); },
    [](void*, uint64_t ns) { plat_wait_ns(ns); },
    [](void*) { plat_pause(); },
    nullptr,
};

void nvn_wait_until(uint64_t target, const NvnWaitClock& clk) {
    for (uint64_t now = clk.now(clk.ctx); now < target; now = clk.now(clk.ctx)) {
        if (target - now > SPIN_NS)
            clk.sleep_ns(clk.ctx, target - now - SLEEP_MARGIN_NS);
        else
            clk.pause(clk.ctx);
    }
}

void nvn_window_acquire(win_t* w, int32_t* index, const NvnWaitClock& clk) {
    uint32_t i = 0;
    if (w->active != 0) {
        // A window whose initialisation failed may hold any count: no image outside the ring.
        if (w->active < 0 || w->active > 4)
            rt_fatal("nvn: WindowAcquireTexture on window %p with %d active textures", (void*)w, w->active);
        i = w->next % (uint32_t)w->active;
        ++w->next;
    }
    if (index) *index = (int32_t)i;
    if (const uint64_t at = w->avail[i]) {
        const uint64_t t0 = perf_begin();
        nvn_wait_until(at, clk);
        perf_end(PERF_PACE, t0);
    }
}

uint64_t nvn_present_period_ns() { return __atomic_load_n(&g_present_period_ns, __ATOMIC_RELAXED); }

// ---- window builders ----

NVN_ENTRY(nvnWindowBuilderSetDefaults) {
    win_builder_t* b = wb(c);
    b->native = nullptr;
    b->ntex = 0;
    b->interval = 1;
    b->active = 0;
    for (tex_t*& t : b->tex) t = nullptr;
}
NVN_ENTRY(nvnWindowBuilderSetDevice) { wb(c)->dev = arg_p(c, 1); }
NVN_ENTRY(nvnWindowBuilderSetNativeWindow) { wb(c)->native = arg_p(c, 1); }
NVN_ENTRY(nvnWindowBuilderSetPresentInterval) { wb(c)->interval = (int32_t)arg_x(c, 1); }
NVN_ENTRY(nvnWindowBuilderSetTextures) {
    win_builder_t* b = wb(c);
    const int32_t n = (int32_t)arg_x(c, 1);
    tex_t* const* list = (tex_t* const*)arg_p(c, 2);
    if ((uint32_t)n > 4 || (n > 0 && !list))
        rt_fatal("nvn: WindowBuilderSetTextures with %d textures at %p", n, (const void*)list);
    b->ntex = n;
    for (int32_t i = 0; i < n; ++i) b->tex[i] = list[i];
}
NVN_ENTRY(nvnWindowBuilderSetNumActiveTextures) {
    const int32_t n = (int32_t)arg_x(c, 1);
    if (n < 2 || n > 4) rt_fatal("nvn: unsupported active texture count %d", n);
    wb(c)->active = n;
}
NVN_ENTRY(nvnWindowBuilderGetNumActiveTextures) {
    const win_builder_t* b = wb(c);
    ret_x(c, (uint64_t)(uint32_t)(b->active ? b->active : b->ntex));
}

// ---- windows ----

NVN_ENTRY(nvnWindowInitialize) {
    win_t* w = win(c);
    const win_builder_t* b = (const win_builder_t*)arg_p(c, 1);
    *w = win_t{};
    w->magic = NVN_MAGIC_WIND;
    w->native = b->native;
    w->ntex = b->ntex;
    w->interval = b->interval;
    w->active = b->active ? b->active : b->ntex;
    if (w->ntex < 2 || w->ntex > 4 || w->active < 2 || w->active > w->ntex) {
        rt_log("nvn: WindowInitialize with %d textures, %d active", w->ntex, w->active);
        ret_x(c, 0);
        return;
    }
    for (int i = 0; i < 4; ++i) w->tex[i] = b->tex[i];
    const tex_t* t = w->tex[0];
    rt_log("nvn: WindowInitialize %d textures, interval %d, first %ux%u format %#x", w->ntex, w->interval,
           t ? t->d.width : 0u, t ? t->d.height : 0u, t ? (unsigned)t->d.format : 0u);
    ret_x(c, 1);
}
NVN_ENTRY(nvnWindowFinalize) {}
NVN_ENTRY(nvnWindowSetNumActiveTextures) {
    win_t* w = win(c);
    const int32_t n = (int32_t)arg_x(c, 1);
    if (n < 2 || n > w->ntex) rt_fatal("nvn: invalid active window texture count %d", n);
    w->active = n;
}
NVN_ENTRY(nvnWindowGetNumActiveTextures) {
    const win_t* w = win(c);
    ret_x(c, (uint64_t)(uint32_t)(w->active ? w->active : w->ntex));
}
NVN_ENTRY(nvnWindowSetPresentInterval) {
    win_t* w = win(c);
    const int32_t v = (int32_t)arg_x(c, 1);
    if (v != w->interval) rt_log("nvn: present interval %d -> %d", w->interval, v);
    w->interval = v;
}
NVN_ENTRY(nvnWindowSetCrop) {
    win_t* w = win(c);
    const int32_t r[4] = {(int32_t)arg_x(c, 1), (int32_t)arg_x(c, 2), (int32_t)arg_x(c, 3), (int32_t)arg_x(c, 4)};
    const bool changed = r[0] != w->crop[0] || r[1] != w->crop[1] || r[2] != w->crop[2] || r[3] != w->crop[3];
    if (changed && (rt_trace & RT_TRACE_GFX)) rt_log("nvn: WindowCrop %d,%d %dx%d", r[0], r[1], r[2], r[3]);
    for (int i = 0; i < 4; ++i) w->crop[i] = r[i];
}

NVN_ENTRY(nvnWindowAcquireTexture) {
    win_t* w = win(c);
    sync_t* s = (sync_t*)arg_p(c, 1);
    int32_t* index = (int32_t*)arg_p(c, 2);
    {
        KernCoreAway away;
        nvn_window_acquire(w, index, nvn_real_clock);
        if (s) {
            // Fenced with 3 and fence 0: a wait on it answers already signalled.
            s->fenced = 3;
            s->fence = 0;
        }
    }
    ret_x(c, 0);
}

NVN_ENTRY(nvnQueuePresentTexture) {
    win_t* w = (win_t*)arg_p(c, 1);
    const int32_t index = (int32_t)arg_x(c, 2);
    movie_tick(c);
    res_present(c);
    KernCoreAway away;
    if (!w || w->magic != NVN_MAGIC_WIND || index < 0 || index > 3 || index >= w->ntex || !w->tex[index])
        rt_fatal("nvn: QueuePresentTexture of image %d on window %p", index, (void*)w);
    const tex_t* t = w->tex[index];
    const uint64_t presents = ++w->presents;
    const NvnPace p = nvn_pace_decide(w->pace, kern_now_ns(), w->interval, nvn_pace_inputs());
    __atomic_store_n(&g_present_period_ns, p.period, __ATOMIC_RELAXED);
    w->pace = p.anchor;
    gfx_backend()->present(t, w->crop, p.display);
    w->ticket[index] = presents;
    w->avail[index] = cfg_on("KEZ_FRAME_QUEUE") ? p.display : p.display + p.period;
    frame_step_present(p.display, w->interval);
    rt_frame_presented(t, presents);
}

void rt_frame_presented(const tex_t*, uint64_t n) {
    // By the 120th present the game has asked for its procedures and stored their addresses. n
    // counts the presents of one window: the first window to reach 120 runs the scan.
    static uint8_t scanned;
    if (n == 120 && !__atomic_exchange_n(&scanned, (uint8_t)1, __ATOMIC_RELAXED)) nvn_procs_scan();
    if (!(__atomic_load_n(&rt_trace, __ATOMIC_RELAXED) & RT_TRACE_PERF)) return;
    const uint64_t now = perf_now();
    if (g_presents.have) {
        const uint64_t d = now - g_presents.last;
        g_presents.sum += d;
        g_presents.count++;
        if (d > g_presents.worst) g_presents.worst = d;
        g_presents.over175 += d > 17500000;
        g_presents.over20 += d > 20000000;
        g_presents.over25 += d > 25000000;
    }
    g_presents.have = 1;
    g_presents.last = now;
    if (g_presents.count < 600) return;
    rt_log("perf: frames %.2f ms average, worst %.1f ms, over 17.5 ms %llu, over 20 ms %llu, over 25 ms %llu (of 600)",
           (double)g_presents.sum / 600 / 1e6, (double)g_presents.worst / 1e6, (unsigned long long)g_presents.over175,
           (unsigned long long)g_presents.over20, (unsigned long long)g_presents.over25);
    if (void (*stats)(PerfGpu*) = __atomic_load_n(&perf_gpu_stats, __ATOMIC_RELAXED)) {
        PerfGpu g{};
        stats(&g);
        if (g.have_gpu)
            rt_log("perf: GPU busy %.2f ms a frame in %.1f parts (%llu parts not timed)", (double)g.gpu_ns / 600 / 1e6,
                   (double)g.gpu_parts / 600, (unsigned long long)g.gpu_missed);
    }
    g_presents = Presents{1, now, 0, 0, 0, 0, 0, 0};
}

// The frame-rate cap and patches (frame_step.h).
//
// The cap's memo is single words that any caller may write with the same value. The catch-up
// state belongs to the one game thread that runs the logic tick; rt_patch_on is plain bytes that
// the game library reads. Guest words are read and written through the platform's copying calls
// after the readable check, so a page unmapped in between fails the copy instead of faulting.
#include "nvn/frame_step.h"

#include <cstdlib>
#include <cstring>

#include "base/cfg.h"
#include "core/dispatch.h"
#include "nvn/gfx_vsync.h"
#include "core/kernel.h"
#include "core/ldr.h"
#include "base/log.h"
#include "core/mem.h"
#include "nvn/nvn_window.h"
#include "platform/platform.h"

#include "profiles/0400B7E5A19C2000/frame_rate.h"

namespace {

constexpr int64_t TICK_NS = 16666667;         // the game's logic tick, 1/60 s
constexpr int64_t STALL_NS = 100000000;       // a longer gap is not caught up
constexpr uint64_t WINDOW_NS = 2000000000ull;  // the statistics window

// The memo of fps_limit_target: cached was computed under configuration version seen, and counts
// only once init is set. A cached 0 means unlimited.
struct Cap {
    uint32_t seen;
    int init;
    int cached;
};
Cap C = {0, 0, 60};

// Lateness gathers in accum_ns and is turned into credit, the number of coming ticks that may skip
// their wait. prev_ns 0 means no wait has been timed yet.
struct CatchUp {
    uint8_t skip_tick;
    int64_t prev_ns;
    int64_t accum_ns;
    int credit;
    uint64_t waits, skips;
    uint64_t win_start_ns, win_ticks;
};
CatchUp T;

FrameStepSeams seams = {kern_now_ns, gfx_vsync_refresh_hz, nullptr};

int compute_cap() {
    const char* v = cfg_word("KEZ_FPS_LIMIT");
    if (strcmp(v, "unlimited") == 0) return 0;
    long t;
    if (strcmp(v, "display") == 0) {
        t = seams.refresh_hz();
    } else {
        char* end;
        t = strtol(v, &end, 10);
        if (end == v || *end) t = 0;
    }
    // Anything outside 30..1000000 falls back to 60, including text that is no number and a
    // display rate of 0. So "144" gives 144, "20" gives 60, and "0" gives 60, not unlimited.
    return t < 30 || t > 1000000 ? 60 : (int)t;
}

// The guest routine of a profile place, null when there is no profile or nothing there.
GuestFn routine(uint64_t FpsProfile::*place) {
    const FpsProfile* p = frame_step_profile();
    return p ? rt_dispatch_lookup(p->*place) : nullptr;
}

// Called after each timed wait, so the gap runs from wait to wait. A 40 ms gap adds 23333333 ns of
// lateness, which buys one skipped wait and leaves 6666666 ns for later.
void catch_up(uint64_t now_ns) {
    const int64_t now = (int64_t)now_ns;
    if (T.prev_ns) {
        const int64_t gap = now - T.prev_ns;
        // A stall this long is not made up: the lateness starts again from nothing.
        if (gap > STALL_NS) {
            T.accum_ns = 0;
        } else if (gap > 0) {
            T.accum_ns += gap - TICK_NS;
            // Early ticks are not saved up against later lateness.
            if (T.accum_ns < 0) T.accum_ns = 0;
        }
        int64_t extra = T.accum_ns / TICK_NS;
        // At most two waits are skipped in a row. A 90 ms gap is four ticks late: two are granted
        // and the rest is dropped, so the game does not race to catch up.
        if (extra > 2) {
            extra = 2;
            T.accum_ns = 0;
        } else if (extra >= 1) {
            T.accum_ns -= extra * TICK_NS;
        }
        T.credit = (int)extra;
    }
    T.prev_ns = now;
}

}  // namespace

extern "C" {
// Byte 0 follows KEZ_DYNAMIC_FPS at each present. ov_dynamic_fps_sync writes byte 1: 1 on a
// skipped tick, 0 on one that waits with the setting on.
uint8_t rt_patch_on[16];

// Decides for each logic tick whether to wait. It must run before the present, flush and acquire
// hooks of the same tick, because they act on the skip_tick it leaves.
void ov_dynamic_fps_sync(Cpu* c) {
    const GuestFn wait = routine(&FpsProfile::sync);
    if (!wait) return;
    if (!cfg_on("KEZ_DYNAMIC_FPS")) {
        T.skip_tick = 0;
        wait(c);
        return;
    }
    const uint64_t start = seams.now();
    if (!T.win_start_ns) T.win_start_ns = start;
    T.win_ticks++;
    // Spending credit returns without the guest's wait, so the next tick follows at once.
    if (T.credit >= 1) {
        T.skips++;
        T.credit--;
        T.skip_tick = 1;
        __atomic_store_n(&rt_patch_on[1], 1, __ATOMIC_RELAXED);
        return;
    }
    T.skip_tick = 0;
    __atomic_store_n(&rt_patch_on[1], 0, __ATOMIC_RELAXED);
    wait(c);
    T.waits++;
    const uint64_t now = seams.now();
    catch_up(now);
    // Checked only on ticks that wait. win_ticks counts skipped ticks too and restarts with each
    // window, while waits and skips are totals for the run: 120 ticks in 2 s print 60.0.
    if (now - T.win_start_ns >= WINDOW_NS) {
        rt_log("dynamic_fps: %.1f ticks/s | waits=%llu skips=%llu credit=%d",
               (double)T.win_ticks * 1e9 / (double)(now - T.win_start_ns), (unsigned long long)T.waits,
               (unsigned long long)T.skips, T.credit);
        T.win_start_ns = now;
        T.win_ticks = 0;
    }
}

// A skipped tick presents nothing, so several logic ticks can share one picture.
void ov_dynamic_fps_present(Cpu* c) {
    if (T.skip_tick) return;
    if (const GuestFn f = routine(&FpsProfile::present)) f(c);
}

void ov_dynamic_fps_flush(Cpu* c) {
    if (T.skip_tick) return;
    if (const GuestFn f = routine(&FpsProfile::flush)) f(c);
}

void ov_dynamic_fps_acquire(Cpu* c) {
    const GuestFn f = routine(&FpsProfile::acquire);
    if (!f) return;
    // Unlike present and flush, the acquire routine still runs on a skipped tick, with x1 set to
    // 0.
    if (T.skip_tick) c->x[1] = 0;
    f(c);
}
}

int fps_limit_target() {
    // Read before the setting, so that a change made during the computation leaves an older
    // version in the memo and the next call computes again. "display" bypasses the memo because
    // the refresh rate can change without a new configuration version.
    const uint32_t v = cfg_version();
    if (__atomic_load_n(&C.init, __ATOMIC_RELAXED) && __atomic_load_n(&C.seen, __ATOMIC_RELAXED) == v &&
        strcmp(cfg_word("KEZ_FPS_LIMIT"), "display") != 0)
        return __atomic_load_n(&C.cached, __ATOMIC_RELAXED);
    const int t = compute_cap();
    __atomic_store_n(&C.cached, t, __ATOMIC_RELAXED);
    __atomic_store_n(&C.seen, v, __ATOMIC_RELAXED);
    __atomic_store_n(&C.init, 1, __ATOMIC_RELAXED);
    return t;
}

int frame_step_realtime() { return fps_limit_target() != 60 || gfx_vsync_hz() != 60; }

uint64_t frame_step_cap_ns() {
    int t = fps_limit_target();
    // A cap of 60 gives way to a different vsync rate: at 120 Hz the period is 8333333 ns. An
    // unlimited cap gives 0.
    if (t == 60 && gfx_vsync_hz() != 60) t = gfx_vsync_hz();
    return t >= 1 ? 1000000000ull / (uint64_t)t : 0;
}

// Keeps the game's own target rate in step with the cap. target_cell holds a pointer to the 32-bit
// rate, so both are checked and copied in turn; unlimited is written as 10000.
void frame_step_present(uint64_t, int32_t) {
    __atomic_store_n(&rt_patch_on[0], (uint8_t)cfg_on("KEZ_DYNAMIC_FPS"), __ATOMIC_RELAXED);
    const int cap = fps_limit_target();
    uint32_t wanted = 60;
    if (cap != 60)
        wanted = cap == 0 ? 10000 : (uint32_t)cap;
    else if (gfx_vsync_hz() != 60)
        wanted = (uint32_t)gfx_vsync_hz();
    const FpsProfile* p = frame_step_profile();
    if (!p || !mem_guest_readable(p->target_cell, 8)) return;
    uint64_t at = 0;
    if (plat_mem_peek(&at, (const void*)(uintptr_t)p->target_cell, 8) != 8 || !at || !mem_guest_readable(at, 4)) return;
    uint32_t old = 0;
    // Writing only on a difference also keeps the log to one line per change.
    if (plat_mem_peek(&old, (const void*)(uintptr_t)at, 4) != 4 || old == wanted) return;
    if (plat_mem_poke((void*)(uintptr_t)at, &wanted, 4) == 4) rt_log("frame_rate: target fps global %u -> %u", old, wanted);
}

double frame_step_limit_hz() {
    const uint64_t p = nvn_present_period_ns();
    return p ? 1e9 / (double)p : 0.0;
}

// Looks the module up on each call, so the profile appears once "main" is loaded. If one of its
// five addresses lies outside that module the whole profile is refused, and the hooks then do
// nothing. A profile set through the seams skips this check.
const FpsProfile* frame_step_profile() {
    if (const FpsProfile* t = __atomic_load_n(&seams.profile, __ATOMIC_ACQUIRE)) return t;
    const FpsProfile* p = &FPS_PROFILE_0400B7E5A19C2000;
    const uint64_t places[] = {p->target_cell, p->sync, p->present, p->flush, p->acquire};
    for (int i = 0; i < ldr_count(); ++i) {
        const RtLoaded* m = ldr_module(i);
        if (strcmp(m->name, "main") != 0) continue;
        for (const uint64_t a : places)
            if (a < m->base || a >= m->base + m->size) return nullptr;
        return p;
    }
    return nullptr;
}

// A null pointer, or a null member, puts the normal source back.
void frame_step_seams(const FrameStepSeams* s) {
    seams.now = s && s->now ? s->now : kern_now_ns;
    seams.refresh_hz = s && s->refresh_hz ? s->refresh_hz : gfx_vsync_refresh_hz;
    __atomic_store_n(&seams.profile, s ? s->profile : nullptr, __ATOMIC_RELEASE);
}

FrameStepCatchUp frame_step_catch_up() { return {T.skip_tick, T.credit, T.accum_ns, T.waits, T.skips}; }

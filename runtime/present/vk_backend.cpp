// The Vulkan back end. Each operation first starts the Vulkan side (vk_sync_start), keeps the
// two worker threads out of the way where it touches what they use (it drains the replay queue,
// then waits until the present thread is idle) and hands the work to its module: pools to the
// memory module, texture and sampler registrations and texel transfers to the texture cache,
// submissions to the replay walk on the timeline, fences to the timeline, guest writes to write
// tracking.
//
// Replay runs in one of two modes, chosen once a run by KEZ_REPLAY_ASYNC. Synchronous: a
// submission is replayed on the submitting thread before submit returns. Asynchronous: submits,
// presents and texture releases go into a ring of 1024 items and the "vk replay" thread runs them
// in queue order; a submit returns the timeline value reserved for it at queueing, which the replay
// later signals, so the game's fences keep working; a present waits until the previous present
// has been replayed (the replay is at most one frame behind).
//
// Locks: rl guards the ring, the replay thread's state, the drain statistics and the replay
// check's counters; every change broadcasts rcv, the one condition of every wait on the queue.
// Values are reserved under rl, so reservation order is queue order. rl and the present lock are
// never held together: an operation drains under rl first and waits for present idle afterwards,
// and the replay thread runs items with rl released. A guest thread gives its core up before it
// waits on rcv and takes it back after releasing rl, never while holding it.
#include "present/vk_backend.h"

#include <cstdlib>
#include <cstring>

#include "base/cfg.h"
#include "nvn/gfx.h"
#include "platform/platform.h"
#include "nvn/nvn_prep.h"
#include "nvn/nvn_submit.h"

#include "core/kernel.h"
#include "base/log.h"
#include "present/perfmon.h"
#include "gpu/device/vk_device.h"
#include "gpu/replay/vk_exec.h"
#include "gpu/mem/vk_mem_census.h"
#include "gpu/mem/vk_mem_mirror.h"
#include "gpu/mem/vk_mem_pool.h"
#include "gpu/mem/vk_mem_track.h"
#include "gpu/mem/vk_mem_upload.h"
#include "present/vk_present.h"
#include "gpu/device/vk_sync.h"
#include "gpu/tex/vk_tex_gpu.h"
#include "gpu/tex/vk_tex_sampler.h"
#include "gpu/tex/vk_tex_upload.h"
#include "gpu/tex/vk_texture.h"

namespace {

constexpr int RQ_CAP = 1024;
// The statistics line comes every this many game frames.
constexpr uint64_t STATS_PERIOD = 1800;
// Detailed replay-check difference lines of a run.
constexpr int32_t CHECK_LOGS = 40;

const char* const dr_name[DR_COUNT] = {
    "pool_fini",    "map_virtual", "texture_release (queued)",  "program_release", "finish",      "read_texels (writer fence)",
    "write_texels", "guest_read (writer fence)", "frame bound", "queue full",      "check drain",
};

void default_present(const tex_t* t, const int* crop, uint64_t at_ns, uint64_t queued, uint64_t frame,
                     uint64_t value) {
    present_image(t, crop, at_ns, queued, frame, value);
}

struct Replay {
    PlatMutex rl;
    PlatCond rcv;
    ReplayItem rq[RQ_CAP];
    int rq_head, rq_n;
    int r_busy, r_started;
    uint64_t r_submit_done, r_presents_queued, r_presents_done;
    uint64_t game_frames;  // written by the present operation only (atomically: several threads may present)
    uint64_t dr_calls[DR_COUNT], dr_waits[DR_COUNT], dr_ns[DR_COUNT];
    uint64_t ck_reads, ck_diff, ck_diff_unexplained, ck_diff_idle;
    int32_t n_logged;
    VkReplaySeams seams;
};
Replay R = {{}, {}, {}, 0, 0, 0, 0, 0, 0, 0, 0, {}, {}, {}, 0, 0, 0, 0, 0, {submit_sync, default_present}};

// The replay mode: -1 until the first operation that asks decides it; the replay check likewise.
int g_async = -1;
int g_check = -1;

// 1 when this back end is the active one and replays on its own thread.
int async_active() { return gfx_backend() == &gfx_vulkan_backend && vk_replay_async(); }

// Waits on rcv with rl held until done() holds, with the calling thread's core given up outside
// rl; books the wait under why. rl is held again on return.
template <class F>
void wait_rl(int why, F done) {
    if (done()) return;
    const uint64_t t0 = kern_now_ns(), p0 = perf_begin();
    plat_mutex_unlock(&R.rl);
    int away = kern_core_away();
    plat_mutex_lock(&R.rl);
    while (!done()) plat_cond_wait(&R.rcv, &R.rl);
    R.dr_waits[why]++;
    R.dr_ns[why] += kern_now_ns() - t0;
    if (away) {
        plat_mutex_unlock(&R.rl);
        kern_core_back(&away);
        plat_mutex_lock(&R.rl);
    }
    perf_end(PERF_DRAIN, p0);
}

void count_call(int why) {
    plat_mutex_lock(&R.rl);
    R.dr_calls[why]++;
    plat_mutex_unlock(&R.rl);
}

// A wait for a GPU value outside the queue, booked under why: nothing for 0 or a value reached.
void fence_wait_counted(int why, uint64_t f) {
    if (!f || vk_sync_fence_done() >= f) return;
    const uint64_t t0 = kern_now_ns();
    vk_sync_fence_wait(f, ~0ull);
    const uint64_t ns = kern_now_ns() - t0;
    plat_mutex_lock(&R.rl);
    R.dr_waits[why]++;
    R.dr_ns[why] += ns;
    plat_mutex_unlock(&R.rl);
}

void* own_copy(const void* p, size_t n) {
    void* c = malloc(n);
    if (!c) rt_fatal("vk: out of memory (replay queue)");
    memcpy(c, p, n);
    return c;
}

void replay_main(void*) {
    perf_replay_thread();
    plat_mutex_lock(&R.rl);
    for (;;) {
        while (R.rq_n == 0) plat_cond_wait(&R.rcv, &R.rl);
        const ReplayItem it = R.rq[R.rq_head];
        R.rq_head = (R.rq_head + 1) % RQ_CAP;
        R.rq_n--;
        R.r_busy = 1;
        plat_cond_broadcast(&R.rcv);
        plat_mutex_unlock(&R.rl);
        switch (it.kind) {
        case RI_SUBMIT: {
            const uint64_t f = R.seams.submit(it.h, it.n);
            if (f != it.value)
                rt_fatal("vk: replayed submission signalled %llu, queued as %llu", (unsigned long long)f,
                         (unsigned long long)it.value);
            free(it.h);
            plat_mutex_lock(&R.rl);
            R.r_submit_done = it.submit_no;
            break;
        }
        case RI_PRESENT: {
            const uint64_t frame = __atomic_add_fetch(&gfx_counters.frames, 1, __ATOMIC_RELAXED);
            R.seams.present(it.tex, it.has_crop ? it.crop : nullptr, it.at, it.queued, frame, it.value);
            plat_mutex_lock(&R.rl);
            R.r_presents_done++;
            break;
        }
        default:
            vk_present_drain();
            vk_texture_release(it.tex);
            free((void*)it.tex);
            plat_mutex_lock(&R.rl);
            break;
        }
        R.r_busy = 0;
        plat_cond_broadcast(&R.rcv);
    }
}

// The statistics line of the period that ends at game frame `frame`; the period's counters start
// again from zero.
void stats_line(uint64_t frame) {
    VkReplayStats st{};
    plat_mutex_lock(&R.rl);
    memcpy(st.calls, R.dr_calls, sizeof st.calls);
    memcpy(st.waits, R.dr_waits, sizeof st.waits);
    memcpy(st.ns, R.dr_ns, sizeof st.ns);
    st.ck_reads = R.ck_reads;
    st.ck_diff = R.ck_diff;
    st.ck_diff_unexplained = R.ck_diff_unexplained;
    st.ck_diff_idle = R.ck_diff_idle;
    memset(R.dr_calls, 0, sizeof R.dr_calls);
    memset(R.dr_waits, 0, sizeof R.dr_waits);
    memset(R.dr_ns, 0, sizeof R.dr_ns);
    plat_mutex_unlock(&R.rl);
    char text[1024];
    vk_replay_line(&st, text);
    rt_log("vk: replay queue at frame %llu:%s", (unsigned long long)frame, text);
}

// Decided once: unset or exactly "0" is off.
int replay_check() {
    int on = __atomic_load_n(&g_check, __ATOMIC_RELAXED);
    if (on >= 0) return on;
    on = cfg_bool("KEZ_REPLAY_CHECK");
    int undecided = -1;
    if (__atomic_compare_exchange_n(&g_check, &undecided, on, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED) && on)
        rt_log("vk: KEZ_REPLAY_CHECK: every ReadTexels is read again after a full replay drain and compared");
    return on;
}

// The replay check of one read: the same region read again after a full drain is compared with
// what the read returned. Only logs and counts; never changes the read.
void check_read(const tex_t* t, const view_t* v, const NVNcopyRegion* r, const uint8_t* dst, uint64_t row,
                uint64_t img, int busy_at_read) {
    const size_t n = vk_texture_texel_span(t, v, r, row, img);
    if (!n) return;
    uint8_t* again = (uint8_t*)malloc(n);
    if (!again) return;
    // Bytes the read does not write compare equal.
    memcpy(again, dst, n);
    const uint64_t f0 = vk_texture_last_write(t);
    replay_drain(DR_CHECK);
    const uint64_t f1 = vk_texture_last_write(t);
    // A write the drain replayed is awaited as the read awaited its writer's.
    if (f1 && vk_sync_fence_done() < f1) vk_sync_fence_wait(f1, ~0ull);
    vk_read_texels(t, v, r, again, row, img);
    size_t at = 0;
    while (at < n && again[at] == dst[at]) at++;
    free(again);
    const int differ = at < n;
    if (differ && __atomic_add_fetch(&R.n_logged, 1, __ATOMIC_RELAXED) <= CHECK_LOGS)
        rt_log("vk: replay check: ReadTexels of %p (format %#x, %dx%dx%d at %d,%d,%d) differs at byte %zu of %zu; "
               "writer fence %llu at the read, %llu after the drain, done %llu; queue %s at the read",
               (const void*)t->mem, (unsigned)t->d.format, r->width, r->height, r->depth, r->xoffset, r->yoffset,
               r->zoffset, at, n, (unsigned long long)f0, (unsigned long long)f1,
               (unsigned long long)vk_sync_fence_done(), busy_at_read ? "busy" : "idle");
    plat_mutex_lock(&R.rl);
    R.ck_reads++;
    if (differ) {
        R.ck_diff++;
        if (f0 == f1) R.ck_diff_unexplained++;
        if (!busy_at_read) R.ck_diff_idle++;
    }
    plat_mutex_unlock(&R.rl);
}

// Waits until the present thread is idle with an empty mailbox.
void present_idle() { vk_present_drain(); }

// Without a time limit; nothing for 0 or a value already reached.
void wait_for(uint64_t f) {
    if (f && vk_sync_fence_done() < f) vk_sync_fence_wait(f, ~0ull);
}

int pool_init(pool_t* p) {
    vk_sync_start();
    return vk_pool_init(p);
}
void pool_fini(pool_t* p) {
    vk_sync_start();
    replay_drain(DR_POOL_FINI);
    present_idle();
    vk_pool_fini(p);
}
int pool_map_virtual(pool_t* v, int n, const void* r) {
    vk_sync_start();
    replay_drain(DR_MAP_VIRTUAL);
    present_idle();
    return vk_pool_map_virtual(v, n, (const nvn_mapping_t*)r);
}
void texture_register(int id, const tex_t* t, const view_t* v) {
    vk_sync_start();
    vk_texture_register(id, t, v);
}
void sampler_register(int id, const samp_par* s) {
    vk_sync_start();
    vk_sampler_register(id, s);
}
// Queued: the replay thread releases the item's own copy of the record after every submission
// queued before it, which may still use the texture.
void texture_release(const tex_t* t) {
    vk_sync_start();
    if (!async_active()) {
        present_idle();
        vk_texture_release(t);
        return;
    }
    if (!t || !t->mem) return;
    ReplayItem it{};
    it.kind = RI_RELEASE;
    it.tex = (const tex_t*)own_copy(t, sizeof *t);
    count_call(DR_TEX_RELEASE);
    replay_enqueue(&it);
}
// Programs own no Vulkan objects; the drain keeps a queued replay from reading a released one.
void program_release(const prog_t*) { replay_drain(DR_PROG_RELEASE); }
uint64_t submit(const uint64_t* h, int n) {
    if (!async_active()) return submit_sync(h, n);
    vk_sync_start();
    ReplayItem it{};
    it.kind = RI_SUBMIT;
    it.n = n;
    it.submit_no = nvn_submit_count();
    if (n > 0) it.h = (uint64_t*)own_copy(h, (size_t)n * sizeof *h);
    return replay_enqueue(&it);
}
int fence_wait(uint64_t v, uint64_t t) {
    vk_sync_start();
    return vk_sync_fence_wait(v, t);
}
uint64_t fence_done() {
    vk_sync_start();
    return vk_sync_fence_done();
}
// Synchronous: replayed here, with no timeline value reserved. Asynchronous: queued once the
// previous present has been replayed (the front end gave the core up already).
void present(const tex_t* t, const int* crop, uint64_t at_ns) {
    vk_sync_start();
    if (!async_active()) {
        const uint64_t frame = __atomic_add_fetch(&gfx_counters.frames, 1, __ATOMIC_RELAXED);
        perf_present(frame);
        present_image(t, crop, at_ns, kern_now_ns(), frame, 0);
        return;
    }
    plat_mutex_lock(&R.rl);
    R.dr_calls[DR_FRAME]++;
    wait_rl(DR_FRAME, [] { return R.r_presents_done >= R.r_presents_queued; });
    R.r_presents_queued++;
    plat_mutex_unlock(&R.rl);
    const uint64_t frame = __atomic_add_fetch(&R.game_frames, 1, __ATOMIC_RELAXED);
    perf_present(frame);
    if (frame % STATS_PERIOD == 0) stats_line(frame);
    ReplayItem it{};
    it.kind = RI_PRESENT;
    it.at = at_ns;
    it.queued = kern_now_ns();
    it.tex = t;
    if (crop) {
        it.has_crop = 1;
        memcpy(it.crop, crop, sizeof it.crop);
    }
    replay_enqueue(&it);
}
void finish() {
    vk_sync_start();
    replay_drain(DR_FINISH);
    present_idle();
    vk_sync_finish();
}
// Waits for the GPU write of the texture known now, then reads. Asynchronously the queue is not
// drained: only the write known at the time of the read is awaited.
void read_texels(const tex_t* t, const view_t* v, const NVNcopyRegion* r, uint8_t* dst, uint64_t row, uint64_t img) {
    vk_sync_start();
    if (!async_active()) {
        wait_for(vk_texture_last_write(t));
        vk_read_texels(t, v, r, dst, row, img);
        return;
    }
    const uint64_t f = vk_texture_last_write(t);
    plat_mutex_lock(&R.rl);
    R.dr_calls[DR_READ_TEXELS]++;
    const int busy = R.rq_n > 0 || R.r_busy;
    plat_mutex_unlock(&R.rl);
    fence_wait_counted(DR_READ_TEXELS, f);
    vk_read_texels(t, v, r, dst, row, img);
    if (replay_check()) check_read(t, v, r, dst, row, img, busy);
}
void write_texels(const tex_t* t, const view_t* v, const NVNcopyRegion* r, const uint8_t* src, uint64_t row,
                  uint64_t img) {
    vk_sync_start();
    replay_drain(DR_WRITE_TEXELS);
    present_idle();
    wait_for(vk_texture_last_write(t));
    vk_write_texels(t, v, r, src, row, img);
}
void guest_written(uint64_t a, uint64_t n) {
    vk_sync_start();
    vk_guest_written(a, n);
}
// The game is about to read the range: dirty GPU-written textures in it are written back once
// their GPU writes are done. Returns at once when none is dirty.
void guest_read(uint64_t a, uint64_t n) {
    if (!vk_texture_cpu_stale(a, n)) return;
    vk_sync_start();
    const int async = async_active();
    const uint64_t f = vk_texture_dirty_fence(a, n);
    if (async) count_call(DR_GUEST_READ);
    if (f && vk_sync_fence_done() < f) {
        int away = kern_core_away();
        if (async)
            fence_wait_counted(DR_GUEST_READ, f);
        else
            wait_for(f);
        kern_core_back(&away);
    }
    present_idle();
    vk_texture_write_back(a, n);
}
void cpu_synced(uint64_t f) {
    if (!vk_texture_small_dirty()) return;
    vk_sync_start();
    present_idle();
    vk_texture_write_back_small(f);
}

}  // namespace

int vk_replay_async() {
    int on = __atomic_load_n(&g_async, __ATOMIC_RELAXED);
    if (on >= 0) return on;
    // Concurrent first calls read the same setting and store the same value.
    on = cfg_on("KEZ_REPLAY_ASYNC") ? 1 : 0;
    rt_log("vk: replay %s (KEZ_REPLAY_ASYNC=%d)",
           on ? "on its own thread, at most one frame behind the game" : "on the submitting thread", on);
    __atomic_store_n(&g_async, on, __ATOMIC_RELAXED);
    return on;
}

uint64_t submit_sync(const uint64_t* handles, int n) {
    vk_sync_start();
    present_idle();
    vk_texture_new_submit();
    return vk_sync_submit(handles, n);
}

uint64_t replay_enqueue(ReplayItem* it) {
    plat_mutex_lock(&R.rl);
    if (!R.r_started) {
        if (!plat_thread_spawn(replay_main, nullptr, "vk replay", 0)) {
            plat_mutex_unlock(&R.rl);
            rt_fatal("vk: cannot start the replay thread");
        }
        R.r_started = 1;
    }
    // Each pass that finds the ring full counts.
    while (R.rq_n == RQ_CAP) {
        R.dr_calls[DR_FULL]++;
        wait_rl(DR_FULL, [] { return R.rq_n < RQ_CAP; });
    }
    it->value = it->kind == RI_RELEASE ? 0 : vk_sync_reserve();
    R.rq[(R.rq_head + R.rq_n) % RQ_CAP] = *it;
    R.rq_n++;
    plat_cond_broadcast(&R.rcv);
    plat_mutex_unlock(&R.rl);
    return it->value;
}

void replay_drain(int why) {
    if (!async_active()) return;
    plat_mutex_lock(&R.rl);
    R.dr_calls[why]++;
    wait_rl(why, [] { return R.rq_n == 0 && !R.r_busy; });
    plat_mutex_unlock(&R.rl);
}

void vk_replay_stats(VkReplayStats* out) {
    plat_mutex_lock(&R.rl);
    memcpy(out->calls, R.dr_calls, sizeof out->calls);
    memcpy(out->waits, R.dr_waits, sizeof out->waits);
    memcpy(out->ns, R.dr_ns, sizeof out->ns);
    out->ck_reads = R.ck_reads;
    out->ck_diff = R.ck_diff;
    out->ck_diff_unexplained = R.ck_diff_unexplained;
    out->ck_diff_idle = R.ck_diff_idle;
    out->presents_queued = R.r_presents_queued;
    out->presents_done = R.r_presents_done;
    out->submit_done = R.r_submit_done;
    out->game_frames = __atomic_load_n(&R.game_frames, __ATOMIC_RELAXED);
    out->queued = R.rq_n;
    out->busy = R.r_busy;
    plat_mutex_unlock(&R.rl);
}

void vk_replay_line(const VkReplayStats* s, char* out) {
    const size_t cap = 1024;
    size_t len = 0;
    out[0] = 0;
    // Appends what fits; the limits below keep every entry whole.
    auto put = [&](int k) {
        if (k > 0) len += (size_t)k < cap - len ? (size_t)k : cap - len - 1;
    };
    for (int i = 0; i < DR_COUNT && len < 928; i++)
        if (s->calls[i] || s->waits[i])
            put(snprintf(out + len, cap - len, "%s %s %llu calls, %llu waited %.1f ms", len ? ";" : "", dr_name[i],
                         (unsigned long long)s->calls[i], (unsigned long long)s->waits[i], (double)s->ns[i] / 1e6));
    if (s->ck_reads && len < 896)
        put(snprintf(out + len, cap - len,
                     "; check (run): %llu reads, %llu differ, %llu without a recorded write, %llu with the queue idle",
                     (unsigned long long)s->ck_reads, (unsigned long long)s->ck_diff,
                     (unsigned long long)s->ck_diff_unexplained, (unsigned long long)s->ck_diff_idle));
    if (!len) snprintf(out, cap, " no waits");
}

void vk_replay_seams(const VkReplaySeams* s) {
    R.seams.submit = s && s->submit ? s->submit : submit_sync;
    R.seams.present = s && s->present ? s->present : default_present;
}

namespace {

int replay_async() { return gfx_backend() == &gfx_vulkan_backend ? vk_replay_async() : 0; }

// Asynchronously: the number of the last submission the replay thread finished. Synchronously
// the front end's own answer: the oldest synchronous submission still in the back end, minus 1;
// its plain submission count would call a submission replayed while its replay on another thread
// still walks the copy.
uint64_t replayed_submits() {
    if (!async_active()) return nvn_sync_replayed();
    plat_mutex_lock_shared(&R.rl);
    const uint64_t r = R.r_submit_done;
    plat_mutex_unlock_shared(&R.rl);
    return r;
}

}  // namespace

const GfxBackend gfx_vulkan_backend = {
    "vulkan",     pool_init, pool_fini,  pool_map_virtual, texture_register, sampler_register,
    texture_release, program_release, submit, fence_wait, fence_done, present, finish,
    read_texels,  write_texels, guest_written, guest_read, cpu_synced, replay_async, replayed_submits,
    vk_mem_pool_flushed,
};

GFX_BACKEND("vulkan", &gfx_vulkan_backend);

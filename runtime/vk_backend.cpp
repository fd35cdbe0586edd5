// The Vulkan back end, the operations built so far. Each one first starts the Vulkan side
// (vk_sync_start), then hands the work to its module: pools to the memory module, texture and
// sampler registrations to the texture cache, submissions to the replay walk on the
// timeline (buffer copies on the GPU, events, counters, uniform updates and fills on the CPU;
// nothing is drawn), fences to the timeline, guest writes to write tracking. A present counts the
// frame and goes to the present thread (vk_present), whose mailbox it waits on only until the
// slot is free.
// Texture releases go to the texture cache, which keeps their images for a later registration of
// the same texture. Texel transfers, guest reads and CPU syncs go to the texture cache's
// GPU-written textures once the GPU writes they depend on are done.
// Replay runs on the submitting thread (the synchronous mode): there is no replay thread whose
// queue an operation would drain yet. Operations that touch what the present thread records or
// submits first wait until it is idle (vk_present_drain): a present's own submission then
// precedes the next game submission, which never waits for the pacing and flips.
#include "vk_backend.h"

#include "cfg.h"
#include "nvn_prep.h"

#include "kernel.h"
#include "log.h"
#include "perfmon.h"
#include "vk_device.h"
#include "vk_exec.h"
#include "vk_mem_census.h"
#include "vk_mem_pool.h"
#include "vk_mem_track.h"
#include "vk_mem_upload.h"
#include "vk_present.h"
#include "vk_sync.h"
#include "vk_tex_gpu.h"
#include "vk_tex_sampler.h"
#include "vk_tex_upload.h"
#include "vk_texture.h"

namespace {

// The replay mode: -1 until the first operation that asks decides it.
int g_async = -1;

// Waits until the replay thread is idle with its queue empty; at once in synchronous mode.
void replay_drain() { vk_replay_async(); }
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
    replay_drain();
    present_idle();
    vk_pool_fini(p);
}
int pool_map_virtual(pool_t* v, int n, const void* r) {
    vk_sync_start();
    replay_drain();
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
void texture_release(const tex_t* t) {
    vk_sync_start();
    vk_replay_async();
    present_idle();
    vk_texture_release(t);
}
// Programs own no Vulkan objects; the drain keeps a queued replay from reading a released one.
void program_release(const prog_t*) { replay_drain(); }
uint64_t submit(const uint64_t* h, int n) {
    vk_replay_async();
    return submit_sync(h, n);
}
int fence_wait(uint64_t v, uint64_t t) {
    vk_sync_start();
    return vk_sync_fence_wait(v, t);
}
uint64_t fence_done() {
    vk_sync_start();
    return vk_sync_fence_done();
}
// No timeline value is reserved for a present replayed on the game's thread.
void present(const tex_t* t, const int* crop, uint64_t at_ns) {
    vk_sync_start();
    vk_replay_async();
    const uint64_t frame = __atomic_add_fetch(&gfx_counters.frames, 1, __ATOMIC_RELAXED);
    perf_present(frame);
    present_image(t, crop, at_ns, kern_now_ns(), frame, 0);
}
void finish() {
    vk_sync_start();
    replay_drain();
    present_idle();
    vk_sync_finish();
}
// Waits for the GPU write of the texture known now, then reads.
void read_texels(const tex_t* t, const view_t* v, const NVNcopyRegion* r, uint8_t* dst, uint64_t row, uint64_t img) {
    vk_sync_start();
    wait_for(vk_texture_last_write(t));
    vk_read_texels(t, v, r, dst, row, img);
}
void write_texels(const tex_t* t, const view_t* v, const NVNcopyRegion* r, const uint8_t* src, uint64_t row,
                  uint64_t img) {
    vk_sync_start();
    replay_drain();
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
    vk_replay_async();
    const uint64_t f = vk_texture_dirty_fence(a, n);
    if (f && vk_sync_fence_done() < f) {
        int away = kern_core_away();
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
    // Concurrent first calls read the same setting and store the same value. Replay on a thread
    // of its own is not built yet: a run that asks for it replays on the submitting thread.
    const int asked = cfg_bool("KEZ_REPLAY_ASYNC");
    on = 0;
    rt_log("vk: replay %s (KEZ_REPLAY_ASYNC=%d)%s", on ? "on its own thread, at most one frame behind the game" : "on the submitting thread",
           asked, asked && !on ? ": replay on its own thread is not built yet" : "");
    __atomic_store_n(&g_async, on, __ATOMIC_RELAXED);
    return on;
}

uint64_t submit_sync(const uint64_t* handles, int n) {
    vk_sync_start();
    present_idle();
    vk_texture_new_submit();
    return vk_sync_submit(handles, n);
}

int gfx_replay_async() { return gfx_backend() == &gfx_vulkan_backend ? vk_replay_async() : 0; }

// In synchronous mode the front end's own answer: the oldest synchronous submission still in the
// back end, minus 1. Its plain submission count would call a submission replayed while its
// replay on another thread still walks the copy.
uint64_t gfx_replayed_submits() { return nvn_sync_replayed(); }

const GfxBackend gfx_vulkan_backend = {
    "vulkan",     pool_init, pool_fini,  pool_map_virtual, texture_register, sampler_register,
    texture_release, program_release, submit, fence_wait, fence_done, present, finish,
    read_texels,  write_texels, guest_written, guest_read, cpu_synced,
};

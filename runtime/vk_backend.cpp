// The Vulkan back end, the operations built so far. Each one first starts the Vulkan side
// (vk_sync_start), then hands the work to its module: pools to the memory module, texture and
// sampler registrations to the texture cache, submissions to the stand-in replay walk on the
// timeline (buffer copies on the GPU, events, counters, uniform updates and fills on the CPU;
// nothing is drawn), fences to the timeline, guest writes to write tracking. A present counts the
// frame and goes to the present thread (vk_present), whose mailbox it waits on only until the
// slot is free. Operations that touch what the present thread records or submits first wait until
// it is idle (vk_present_drain): a present's own submission then precedes the next game
// submission, which never waits for the pacing and flips.
// Texture releases go to the texture cache, which keeps their images for a later registration of
// the same texture. Texel transfers, guest reads and CPU syncs go to the texture cache's
// GPU-written textures once the GPU writes they depend on are done.
// Replay is synchronous: there is no replay thread whose queue an operation would drain.
#include "vk_backend.h"

#include "kernel.h"
#include "log.h"
#include "perfmon.h"
#include "vk_device.h"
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
    vk_present_drain();
    vk_pool_fini(p);
}
int pool_map_virtual(pool_t* v, int n, const void* r) {
    vk_sync_start();
    vk_present_drain();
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
    vk_present_drain();
    vk_texture_release(t);
}
void program_release(const prog_t*) { vk_sync_start(); }
// The texture cache's per-submission pass, then the submission.
uint64_t submit(const uint64_t* h, int n) {
    vk_sync_start();
    vk_present_drain();
    vk_texture_new_submit();
    return vk_sync_submit(h, n);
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
    const uint64_t frame = __atomic_add_fetch(&gfx_counters.frames, 1, __ATOMIC_RELAXED);
    perf_present(frame);
    present_image(t, crop, at_ns, kern_now_ns(), frame, 0);
}
void finish() {
    vk_sync_start();
    vk_present_drain();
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
    vk_present_drain();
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
    const uint64_t f = vk_texture_dirty_fence(a, n);
    if (f && vk_sync_fence_done() < f) {
        int away = kern_core_away();
        wait_for(f);
        kern_core_back(&away);
    }
    vk_present_drain();
    vk_texture_write_back(a, n);
}
void cpu_synced(uint64_t f) {
    if (!vk_texture_small_dirty()) return;
    vk_sync_start();
    vk_present_drain();
    vk_texture_write_back_small(f);
}

}  // namespace

const GfxBackend gfx_vulkan_backend = {
    "vulkan",     pool_init, pool_fini,  pool_map_virtual, texture_register, sampler_register,
    texture_release, program_release, submit, fence_wait, fence_done, present, finish,
    read_texels,  write_texels, guest_written, guest_read, cpu_synced,
};

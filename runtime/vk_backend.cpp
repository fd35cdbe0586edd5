// The Vulkan back end's stand-in until the replay engine exists: the device comes up (the boot's
// prewarm), but every operation is the null back end's: events, counters, copies and uniform
// updates carried out on the CPU, fences complete at once, frames counted, nothing drawn. The first
// operation says so in the log.
#include "vk_backend.h"

#include "log.h"
#include "platform/platform.h"

namespace {

PlatOnce g_noted;

void say(void*) {
    rt_log("gfx: the Vulkan replay engine is not part of this build: the null back end's operations stand in "
           "(nothing is drawn)");
}

const GfxBackend& null_ops() {
    plat_once(&g_noted, say, nullptr);
    return gfx_null_backend;
}

int pool_init(pool_t* p) { return null_ops().pool_init(p); }
void pool_fini(pool_t* p) { null_ops().pool_fini(p); }
int pool_map_virtual(pool_t* v, int n, const void* r) { return null_ops().pool_map_virtual(v, n, r); }
void texture_register(int id, const tex_t* t, const view_t* v) { null_ops().texture_register(id, t, v); }
void sampler_register(int id, const samp_par* s) { null_ops().sampler_register(id, s); }
void texture_release(const tex_t* t) { null_ops().texture_release(t); }
void program_release(const prog_t* p) { null_ops().program_release(p); }
uint64_t submit(const uint64_t* h, int n) { return null_ops().submit(h, n); }
int fence_wait(uint64_t v, uint64_t t) { return null_ops().fence_wait(v, t); }
uint64_t fence_done() { return null_ops().fence_done(); }
void present(const tex_t* t, const int* crop, uint64_t at) { null_ops().present(t, crop, at); }
void finish() { null_ops().finish(); }
void read_texels(const tex_t* t, const view_t* v, const NVNcopyRegion* r, uint8_t* dst, uint64_t row, uint64_t img) {
    null_ops().read_texels(t, v, r, dst, row, img);
}
void write_texels(const tex_t* t, const view_t* v, const NVNcopyRegion* r, const uint8_t* src, uint64_t row,
                  uint64_t img) {
    null_ops().write_texels(t, v, r, src, row, img);
}
void guest_written(uint64_t a, uint64_t n) { null_ops().guest_written(a, n); }
void guest_read(uint64_t a, uint64_t n) { null_ops().guest_read(a, n); }
void cpu_synced(uint64_t f) { null_ops().cpu_synced(f); }

}  // namespace

const GfxBackend gfx_vulkan_backend = {
    "vulkan",     pool_init, pool_fini,  pool_map_virtual, texture_register, sampler_register,
    texture_release, program_release, submit, fence_wait, fence_done, present, finish,
    read_texels,  write_texels, guest_written, guest_read, cpu_synced,
};

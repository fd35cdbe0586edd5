// The Vulkan back end's placeholder: the table exists so that the choice of back end has its two
// answers, and each operation stops the process, pointing at the setting that runs without a GPU.
#include "vk_backend.h"

#include "log.h"

namespace {

[[noreturn]] void absent() {
    rt_fatal("gfx: the Vulkan back end is not part of this build (KEZ_GPU=null runs without a GPU)");
}

int pool_init(pool_t*) { absent(); }
void pool_fini(pool_t*) { absent(); }
int pool_map_virtual(pool_t*, int, const void*) { absent(); }
void texture_register(int, const tex_t*, const view_t*) { absent(); }
void sampler_register(int, const samp_par*) { absent(); }
void texture_release(const tex_t*) { absent(); }
void program_release(const prog_t*) { absent(); }
uint64_t submit(const uint64_t*, int) { absent(); }
int fence_wait(uint64_t, uint64_t) { absent(); }
uint64_t fence_done() { absent(); }
void present(const tex_t*, const int*, uint64_t) { absent(); }
void finish() { absent(); }
void read_texels(const tex_t*, const view_t*, const NVNcopyRegion*, uint8_t*, uint64_t, uint64_t) { absent(); }
void write_texels(const tex_t*, const view_t*, const NVNcopyRegion*, const uint8_t*, uint64_t, uint64_t) { absent(); }
void guest_written(uint64_t, uint64_t) { absent(); }
void guest_read(uint64_t, uint64_t) { absent(); }
void cpu_synced(uint64_t) { absent(); }

}  // namespace

const GfxBackend gfx_vulkan_backend = {
    "vulkan",     pool_init, pool_fini,  pool_map_virtual, texture_register, sampler_register,
    texture_release, program_release, submit, fence_wait, fence_done, present, finish,
    read_texels,  write_texels, guest_written, guest_read, cpu_synced,
};

// Graphics back-end interface: the one table of operations through which the NVN front end
// reaches a GPU, the choice of back end for the run, and the null back end, which runs the game
// without a GPU or a window.
#pragma once

#include <cstdint>

#include "nvn/gfx.h"
#include "nvn/nvn_records.h"

// A back end: its name ("null" or "vulkan", used in log lines) and its 17 operations, in slot
// order. Every operation is called on a guest thread by the NVN front end; the long ones (pool
// set-up, tear-down and mapping, submit, fence_wait, present, finish, texel transfers) with the
// thread's virtual core given away.
struct GfxBackend {
    const char* name;
    int (*pool_init)(pool_t* p);  // non-zero on success; 0 refuses the pool
    void (*pool_fini)(pool_t* p);
    int (*pool_map_virtual)(pool_t* v, int n, const void* requests);  // validated requests; 0 is fatal to the caller
    void (*texture_register)(int id, const tex_t* t, const view_t* v);
    void (*sampler_register)(int id, const samp_par* s);
    void (*texture_release)(const tex_t* t);
    void (*program_release)(const prog_t* p);
    uint64_t (*submit)(const uint64_t* handles, int n);  // the fence value that completes with it
    int (*fence_wait)(uint64_t value, uint64_t timeout_ns);  // non-zero when reached
    uint64_t (*fence_done)();
    void (*present)(const tex_t* t, const int* crop, uint64_t at_ns);
    void (*finish)();
    void (*read_texels)(const tex_t* t, const view_t* v, const NVNcopyRegion* r, uint8_t* dst, uint64_t row,
                        uint64_t img);
    void (*write_texels)(const tex_t* t, const view_t* v, const NVNcopyRegion* r, const uint8_t* src,
                         uint64_t row, uint64_t img);
    void (*guest_written)(uint64_t addr, uint64_t size);
    void (*guest_read)(uint64_t addr, uint64_t size);
    void (*cpu_synced)(uint64_t fence);
};

// The active back end, chosen on the first call from the configuration's gpu and the same ever
// after: exactly "null" picks the null back end, anything else (unset included) the Vulkan one.
const GfxBackend* gfx_backend();
// The table that gfx_backend would choose for a KEZ_GPU value.
const GfxBackend* gfx_backend_for(const char* gpu);
// Makes t the active back end for the rest of the process (tests put their spy in place).
void gfx_backend_use(const GfxBackend* t);

extern const GfxBackend gfx_null_backend;

// The null back end's CPU work for one record: signals an event, reports a counter (value 0, the
// clock's time), copies a buffer, writes uniform data or fills a buffer in the game's memory;
// records naming GPU-only addresses change nothing. Returns 1 for those five ops (0 for any other,
// which it leaves alone) with the guest range it wrote in *addr and *size (0 when none). A
// CPU-visible range outside every memory pool stops the process.
int nvn_null_op(uint32_t op, const void* payload, uint64_t* addr, uint64_t* size);

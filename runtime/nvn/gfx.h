// Graphics back-end interface: the one table of operations through which the NVN front end
// reaches a GPU, the choice of back end for the run, and the graphics counters.
#pragma once

#include <cstdint>

#include "base/rows.h"
#include "nvn/nvn_records.h"

// A back end: its name ("null" or "vulkan", used in log lines) and its operations, in slot order. Every operation is called on a guest thread by the NVN front end; the long ones (pool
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
    // The replay's answers, null where a back end has none: 1 when it replays on a thread of its
    // own (null: 0); the last submission whose replay has finished (null: nvn_sync_replayed());
    // the game flushed [off, off + size) of the pool (null: nothing).
    int (*replay_async)();
    uint64_t (*replayed_submits)();
    void (*pool_flushed)(pool_t* pool, uint64_t off, uint64_t size);
};

// The back ends linked into the program, one row each, named as their table.
struct GfxBackendRow {
    const char* name;
    const GfxBackend* table;
};
#define GFX_BACKEND(name, table) RT_ROW(kez_gfx_backend, GfxBackendRow) = {name, table}

// The active back end, chosen on the first call from the configuration's gpu and the same ever
// after: exactly "null" picks the null back end, anything else (unset included) the Vulkan one.
const GfxBackend* gfx_backend();
// The table that gfx_backend would choose for a KEZ_GPU value (null when that back end is not
// linked).
const GfxBackend* gfx_backend_for(const char* gpu);
// Makes t the active back end for the rest of the process (tests put their spy in place).
void gfx_backend_use(const GfxBackend* t);

// The graphics counters, changed atomically. Diagnostics number frames as frames + 1.
struct GfxStats {
    uint64_t frames;  // frames presented
    uint64_t nvn_calls;
    uint64_t nvn_distinct;
    uint64_t unimplemented;
    uint64_t validation_errors;
    uint64_t shader_failures;
    uint64_t draws_skipped;
};
// The one record of the system; the graphics back end's definition replaces the zero stand-in.
extern GfxStats gfx_counters;

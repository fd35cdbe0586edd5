// The null back end: it accepts every object, counts fences and frames and shows nothing; the
// run's graphics counters are defined here.
#include "nvn/nvn_backend.h"

#include <cstring>

#include "core/kernel.h"
#include "base/log.h"
#include "nvn/nvn_ops.h"
#include "nvn/nvn_pin.h"
#include "nvn/nvn_pool.h"
#include "nvn/nvn_submit.h"
#include "nvn/nvn_tex.h"

GfxStats gfx_counters;

namespace {

uint64_t g_fence;  // submissions the null back end has executed

int null_pool_init(pool_t*) { return 1; }
void null_pool_fini(pool_t*) {}
int null_pool_map_virtual(pool_t*, int, const void*) { return 1; }
void null_texture_register(int, const tex_t*, const view_t*) {}
void null_sampler_register(int, const samp_par*) {}
void null_texture_release(const tex_t*) {}
void null_program_release(const prog_t*) {}

// A CPU-visible range a record touches must lie in a memory pool.
void need_pool(const char* what, uint64_t addr, uint64_t size) {
    if (!nvn_pool_find(addr, size ? size : 1))
        rt_fatal("gfx: null back end: %s at %#llx (%llu bytes) is in no memory pool", what, (unsigned long long)addr,
                 (unsigned long long)size);
}

// Runs the records whose effects the game can see in its own memory: events, counter reports,
// buffer copies, uniform updates and buffer fills.
void null_walk(const uint8_t* p) {
    uint64_t a, n;
    for (const op_hdr* h = (const op_hdr*)p; h->op != OP_END; h = nvn_op_next(h))
        nvn_null_op(h->op, nvn_op_payload(h), &a, &n);
}

uint64_t null_submit(const uint64_t* handles, int n) {
    nvn_pins_sweep(nvn_submit_count(), nullptr, 0);
    for (int i = 0; i < n; i++) null_walk((const uint8_t*)(uintptr_t)handles[i]);
    return __atomic_add_fetch(&g_fence, 1, __ATOMIC_ACQ_REL);
}

int null_fence_wait(uint64_t value, uint64_t) { return __atomic_load_n(&g_fence, __ATOMIC_ACQUIRE) >= value; }
uint64_t null_fence_done() { return __atomic_load_n(&g_fence, __ATOMIC_ACQUIRE); }
void null_present(const tex_t*, const int*, uint64_t) { __atomic_fetch_add(&gfx_counters.frames, 1, __ATOMIC_RELAXED); }
void null_finish() {}

// Zeros: row bytes for each block row of max(height, 1) texel rows, in each of max(depth, 1)
// images: the rows the front end checked the strides against (a 4 x 4 block covers 4 texel rows).
void null_read_texels(const tex_t* t, const view_t*, const NVNcopyRegion* r, uint8_t* dst, uint64_t row,
                      uint64_t img) {
    int bh = 1;
    nvn_fmt_bpb(t->d.format, nullptr, &bh);
    if (bh < 1) bh = 1;
    const uint64_t h = r->height > 0 ? (uint64_t)r->height : 1;
    const uint64_t rows = (h + (uint64_t)bh - 1) / (uint64_t)bh;
    const uint64_t images = r->depth > 0 ? (uint64_t)r->depth : 1;
    for (uint64_t z = 0; z < images; z++) memset(dst + z * img, 0, row * rows);
}

void null_write_texels(const tex_t*, const view_t*, const NVNcopyRegion*, const uint8_t*, uint64_t, uint64_t) {}
void null_guest_written(uint64_t, uint64_t) {}
void null_guest_read(uint64_t, uint64_t) {}
void null_cpu_synced(uint64_t) {}

}  // namespace

// GPU-only addresses have no CPU memory: records that name them change nothing.
int nvn_null_op(uint32_t op, const void* a, uint64_t* addr, uint64_t* size) {
    *addr = *size = 0;
    switch (op) {
    case OP_SIGNAL_EVENT: {
        const p_signal_event* e = (const p_signal_event*)a;
        if (e->mode == 1)
            __atomic_fetch_add(e->val, e->value, __ATOMIC_ACQ_REL);
        else
            __atomic_store_n(e->val, e->value, __ATOMIC_RELEASE);
        *addr = (uint64_t)(uintptr_t)e->val, *size = 4;
        return 1;
    }
    case OP_REPORT_COUNTER: {
        const p_report_counter* r = (const p_report_counter*)a;
        if (nvn_gpu_only(r->addr)) return 1;
        need_pool("counter report", r->addr, sizeof(NVNcounterData));
        const NVNcounterData d{0, kern_now_ns() >> 5};
        memcpy((void*)(uintptr_t)r->addr, &d, sizeof d);
        *addr = r->addr, *size = sizeof d;
        return 1;
    }
    case OP_COPY_B2B: {
        const p_copy_b2b* b = (const p_copy_b2b*)a;
        const bool src = !nvn_gpu_only(b->src);
        if (src) need_pool("buffer copy source", b->src, b->size);
        if (nvn_gpu_only(b->dst)) return 1;
        need_pool("buffer copy target", b->dst, b->size);
        if (src) {
            memmove((void*)(uintptr_t)b->dst, (const void*)(uintptr_t)b->src, b->size);
            *addr = b->dst, *size = b->size;
        }
        return 1;
    }
    case OP_UPDATE_UB: {
        const p_update_ub* u = (const p_update_ub*)a;
        if (nvn_gpu_only(u->dst)) return 1;
        need_pool("uniform update", u->dst, u->size);
        memcpy((void*)(uintptr_t)u->dst, nvn_ub_data(u), u->size);
        *addr = u->dst, *size = u->size;
        return 1;
    }
    case OP_CLEAR_BUF: {
        const p_clear_buf* f = (const p_clear_buf*)a;
        if (nvn_gpu_only(f->addr)) return 1;
        need_pool("buffer fill", f->addr, f->size);
        uint8_t* d = (uint8_t*)(uintptr_t)f->addr;
        for (uint64_t i = 0; i < f->size / 4; i++) memcpy(d + i * 4, &f->value, 4);
        *addr = f->addr, *size = f->size / 4 * 4;
        return 1;
    }
    default: return 0;
    }
}

const GfxBackend gfx_null_backend = {
    "null",
    null_pool_init,
    null_pool_fini,
    null_pool_map_virtual,
    null_texture_register,
    null_sampler_register,
    null_texture_release,
    null_program_release,
    null_submit,
    null_fence_wait,
    null_fence_done,
    null_present,
    null_finish,
    null_read_texels,
    null_write_texels,
    null_guest_written,
    null_guest_read,
    null_cpu_synced,
    nullptr,
    nullptr,
    nullptr,
};

GFX_BACKEND("null", &gfx_null_backend);

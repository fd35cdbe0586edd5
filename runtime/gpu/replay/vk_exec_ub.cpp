// Uniform-buffer updates of the replay. Vulkan records no buffer copy inside a pass, so an update
// inside a pass is overlaid instead of ending the pass: its bytes go to transient memory, the
// range becomes an overlay that draws of the pass bind from, and the copy into the real buffer
// waits in a batch that the next barrier (which always precedes the next pass) records first.
// Updates that cannot be overlaid end the pass and are copied at once. Every update of a
// submission is also noted in the update list, from which the frame dumps and the storage-buffer
// address reads see uniform data as the GPU will.
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "base/hooks.h"
#include "base/cfg.h"
#include "base/log.h"
#include "nvn/nvn_pool.h"
#include "base/rt.h"
#include "gpu/replay/vk_exec.h"
#include "gpu/replay/vk_exec_desc.h"
#include "gpu/replay/vk_exec_ub.h"
#include "gpu/replay/vk_usnap.h"
#include "gpu/mem/vk_mem_census.h"
#include "gpu/mem/vk_mem_mirror.h"
#include "gpu/mem/vk_mem_pool.h"
#include "gpu/mem/vk_mem_track.h"
#include "gpu/device/vk_rec.h"

namespace {

typedef unsigned long long ull;

constexpr uint64_t PERF_CALLS = 600;

int g_unbacked_warned;
uint64_t g_perf_calls;

void ub_warn(const char* fmt, ...) RT_PRINTF(1, 2);
void ub_warn(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vk_warn_once_at(&g_unbacked_warned, fmt, ap);
    va_end(ap);
}

bool meets(uint64_t a0, uint64_t a1, uint64_t b0, uint64_t b1) { return a0 < b1 && b0 < a1; }

// Reads KEZ_UB_OVERLAY on first use; 2 asks rt_ab(), which answers 0 here.
int mode_of(OvState* ov) {
    if (ov->mode < 0) ov->mode = rt_knob("UB_OVERLAY", "1");
    return ov->mode == 2 ? (rt_ab() ? 1 : 0) : ov->mode;
}

// The update's bytes into transient memory, copied into the span's buffer at once (the pass has
// ended): one recorded command.
void copy_now(VkExec* ex, const p_update_ub* u, VkMemSpan* sp) {
    vk_exec_barrier(ex);
    VkBuffer buf;
    VkDeviceSize off;
    uint8_t* dst = scratch(ex, u->size, &buf, &off);
    memcpy(dst, nvn_ub_data(u), u->size);
    if (vk_mirror_on && sp->pool) vk_mem_pick(sp);
    const VkBufferCopy r{off, sp->offset, u->size};
    rc_vkCmdCopyBuffer(ex->cb, buf, sp->buffer, 1, &r);
    ex->recorded++;
}

// What every update that reaches a buffer tells the memory module, the snapshots and the lists.
void wrote(VkExec* ex, const p_update_ub* u, const VkMemSpan* sp) {
    vk_mem_gpu_wrote(sp, u->size);
    vk_usnap_drop(u->dst, u->size);
    vk_mem_count(sp->cls, VK_MUSE_GPU_WRITE, u->size);
    note_written(ex, u->dst, u->size);
    upd_note(ex, u);
}

// The list a context reads: its own, or the snapshot a pass slice was given.
const UpdList* list_read(const DrawCtx* c) { return c->updv ? c->updv : &c->UPD; }

void upd_apply(const UpdList* l, uint64_t fence, uint64_t addr, uint8_t* out, size_t n) {
    if (!l || l->fence != fence || !l->n) return;
    const uint32_t k = l->n < UPD_RING ? l->n : UPD_RING;
    const uint64_t end = addr + n;
    for (uint32_t i = l->n - k; i != l->n; i++) {
        const UpdEntry& e = l->u[i % UPD_RING];
        if (!meets(e.lo, e.hi, addr, end)) continue;
        const uint64_t lo = e.lo > addr ? e.lo : addr, hi = e.hi < end ? e.hi : end;
        memcpy(out + (lo - addr), e.data + (lo - e.lo), hi - lo);
    }
}

}  // namespace

int ub_bind(VkExec* ex, uint64_t addr, uint64_t n, uint64_t align, VkDescriptorBufferInfo* out) {
    OvState* ov = &dc_cur()->OV;
    const uint64_t hi = addr + n;
    if (ov->mode < 1 || ov->fence != ex->fence || !ov->n || !meets(addr, hi, ov->lo, ov->hi)) return 0;
    const OvEntry* found = nullptr;
    for (uint32_t i = ov->n; i > 0 && !found; i--)
        if (meets(ov->o[i - 1].lo, ov->o[i - 1].hi, addr, hi)) found = &ov->o[i - 1];
    if (!found) return 0;
    ov->c_bind++;
    const OvEntry& e = *found;
    if (e.lo <= addr && hi <= e.hi) {
        const VkDeviceSize off = e.off + (addr - e.lo);
        if (align <= 1 || off % align == 0) {
            *out = {e.buf, off, n};
            return 1;
        }
    }
    // Straddles overlays (or sits misaligned in one): a copy with every update applied.
    bool mixed = ov->f_over != 0;
    for (uint32_t k = 0; k < ov->nf && !mixed; k++) mixed = meets(ov->f[k].addr, ov->f[k].size, addr, hi);
    if (mixed) ov->c_mixed++;
    ub_merged_copy(ex, addr, n, out);
    ov->c_merged++;
    return 1;
}

int ub_upd_value(const VkExec* ex, uint64_t addr, uint64_t* v) {
    const UpdList* l = list_read(dc_cur());
    if (l->fence != ex->fence || !l->n) return 0;
    const uint32_t k = l->n < UPD_RING ? l->n : UPD_RING;
    for (uint32_t i = l->n; i != l->n - k; i--) {
        const UpdEntry& e = l->u[(i - 1) % UPD_RING];
        if (!meets(e.lo, e.hi, addr, addr + 8)) continue;
        if (e.lo > addr || e.hi < addr + 8) return 0;
        memcpy(v, e.data + (addr - e.lo), 8);
        return 1;
    }
    return 0;
}

void ub_upd_apply(const VkExec* ex, uint64_t addr, uint64_t n, uint8_t* dst) {
    upd_apply(list_read(dc_cur()), ex->fence, addr, dst, n);
}

int ov_mode() { return mode_of(&dc_cur()->OV); }

void ov_sub(const VkExec* ex) {
    OvState* ov = &dc_cur()->OV;
    if (ov->fence == ex->fence) return;
    if (ov->np)
        rt_log("vk: %u overlaid uniform updates of submission %llu were never copied into their buffers", ov->np,
               (ull)ov->fence);
    ov->fence = ex->fence;
    ov->n = ov->np = ov->nf = 0;
    ov->f_over = 0;
    ov->lo = UINT64_MAX;
    ov->hi = 0;
}

void ov_span() {
    OvState* ov = &dc_cur()->OV;
    ov->lo = UINT64_MAX;
    ov->hi = 0;
    for (uint32_t i = 0; i < ov->n; i++) {
        if (ov->o[i].lo < ov->lo) ov->lo = ov->o[i].lo;
        if (ov->o[i].hi > ov->hi) ov->hi = ov->o[i].hi;
    }
}

void ov_add(uint64_t lo, uint64_t hi, VkBuffer buf, VkDeviceSize off, const VkMemSpan* sp) {
    OvState* ov = &dc_cur()->OV;
    for (uint32_t i = 0; i < ov->n; i++)
        if (ov->o[i].lo == lo && ov->o[i].hi == hi) {
            memmove(&ov->o[i], &ov->o[i + 1], sizeof(OvEntry) * (ov->n - i - 1));
            ov->n--;
            break;
        }
    for (uint32_t i = 0; i < ov->np; i++)
        if (ov->p[i].dst == lo && ov->p[i].size == hi - lo) {
            memmove(&ov->p[i], &ov->p[i + 1], sizeof(OvCopy) * (ov->np - i - 1));
            ov->np--;
            break;
        }
    if (ov->n >= OV_MAX || ov->np >= OV_MAX) rt_fatal("vk: uniform overlay list full");
    ov->o[ov->n++] = OvEntry{lo, hi, ++ov->serial, buf, off};
    ov->p[ov->np++] = OvCopy{lo, buf, off, *sp, hi - lo};
    if (lo < ov->lo) ov->lo = lo;
    if (hi > ov->hi) ov->hi = hi;
}

void ov_retire(uint64_t lo, uint64_t hi) {
    OvState* ov = &dc_cur()->OV;
    if (!ov->n || !meets(lo, hi, ov->lo, ov->hi)) return;
    uint32_t k = 0;
    for (uint32_t i = 0; i < ov->n; i++)
        if (!meets(ov->o[i].lo, ov->o[i].hi, lo, hi)) ov->o[k++] = ov->o[i];
    if (k == ov->n) return;
    ov->n = k;
    ov_span();
}

uint64_t ov_at(const VkExec* ex, uint64_t addr, uint64_t n) {
    const OvState* ov = &dc_cur()->OV;
    if (!ov->n || ov->fence != ex->fence || !meets(addr, addr + n, ov->lo, ov->hi)) return 0;
    for (uint32_t i = ov->n; i > 0; i--)
        if (meets(ov->o[i - 1].lo, ov->o[i - 1].hi, addr, addr + n)) return ov->o[i - 1].serial;
    return 0;
}

// Overlays of the calling thread's pass exist (the build skip then folds their serials in).
int ov_active() { return dc_cur()->OV.n != 0; }

void upd_note(const VkExec* ex, const p_update_ub* u) {
    UpdList* l = &dc_cur()->UPD;
    if (l->fence != ex->fence) {
        l->fence = ex->fence;
        l->n = 0;
    }
    l->u[l->n % UPD_RING] = UpdEntry{u->dst, u->dst + u->size, nvn_ub_data(u)};
    l->n++;
}

void vk_draw_ub_update(VkExec* ex, const p_update_ub* u) {
    if (!u->size) return;
    if (vk_dump_armed()) vk_dump_update_ub(ex, u);
    VkMemSpan sp;
    if (!vk_mem_resolve(u->dst, u->size, &sp)) {
        ub_warn("UpdateUniformBuffer to %#llx is not backed: dropped", (ull)u->dst);
        return;
    }
    OvState* ov = &dc_cur()->OV;
    const uint64_t lo = u->dst, hi = u->dst + u->size;
    bool overlay = false;
    if (mode_of(ov)) {
        ov_sub(ex);
        ov->c_update++;
        bool foreign = ov->f_over != 0;
        for (uint32_t i = 0; i < ov->nf && !foreign; i++) foreign = meets(ov->f[i].addr, ov->f[i].size, lo, hi);
        if (!ex->in_pass) {
            ov->c_outside++;
            ov_retire(lo, hi);
        } else if (ov->n >= OV_MAX || ov->np >= OV_MAX || foreign) {
            ov->c_inpass++;
            ov_retire(lo, hi);
        } else {
            overlay = true;
        }
    }
    if (!overlay) {
        copy_now(ex, u, &sp);
        wrote(ex, u, &sp);
        return;
    }
    VkBuffer buf;
    VkDeviceSize off;
    uint8_t* dst = scratch(ex, u->size, &buf, &off);
    memcpy(dst, nvn_ub_data(u), u->size);
    if (vk_mirror_on && sp.pool) vk_mem_pick(&sp);
    ov_add(lo, hi, buf, off, &sp);
    wrote(ex, u, &sp);
    ov->c_overlaid++;
}

void vk_exec_ub_flush(VkExec* ex) {
    OvState* ov = &dc_cur()->OV;
    if (!ov->np || ov->fence != ex->fence) return;
    rec_memory_barrier(ex->cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                       VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT, VK_PIPELINE_STAGE_2_COPY_BIT,
                       VK_ACCESS_2_TRANSFER_WRITE_BIT);
    for (uint32_t i = 0; i < ov->np; i++) {
        const OvCopy& c = ov->p[i];
        const VkBufferCopy r{c.soff, c.sp.offset, c.size};
        rc_vkCmdCopyBuffer(ex->cb, c.src, c.sp.buffer, 1, &r);
    }
    ex->recorded += 1 + (int)ov->np;
    ov->n = ov->np = 0;
    ov_span();
    ov->c_flush++;
}

void vk_exec_ub_foreign(VkExec* ex, uint64_t addr, uint64_t n) {
    OvState* ov = &dc_cur()->OV;
    // The mode is read here too: a write noted before the first update must still count.
    if (!n || mode_of(ov) < 1) return;
    ov_sub(ex);
    // A shader about to write where an overlay's copy still waits: the copy goes first, or it
    // would land over what the shader writes. (A transfer has placed its barrier already.)
    for (uint32_t i = 0; i < ov->np; i++) {
        if (!meets(ov->p[i].dst, ov->p[i].dst + ov->p[i].size, addr, addr + n)) continue;
        const int reopen = ex->in_pass;
        vk_exec_barrier(ex);
        if (reopen) vk_exec_pass_begin(ex);
        ov->c_early++;
        break;
    }
    if (ov->nf < OV_FOREIGN)
        ov->f[ov->nf++] = Range{addr, addr + n};
    else
        ov->f_over = 1;
    ov_retire(addr, addr + n);
}

int vk_exec_ub_peek(const VkExec* ex, uint64_t addr, void* out, size_t n) {
    int res;
    if (const void* snap = vk_usnap_bytes(addr, n)) {
        memcpy(out, snap, n);
        res = 2;
    } else {
        VkMemSpan sp;
        // Only guest memory the host can read: a device-local pool's range (the GPU-only window)
        // has no host bytes behind its address.
        if (!n || !vk_mem_resolve(addr, n, &sp) || sp.alloc || nvn_gpu_only(addr)) return 0;
        memcpy(out, (const void*)(uintptr_t)addr, n);
        res = 4;
    }
    const DrawCtx* c = dc_cur();
    upd_apply(list_read(c), ex->fence, addr, (uint8_t*)out, n);
    const UpdList* own = &c->UPD;
    if (own->fence == ex->fence && own->n) {
        const uint32_t k = own->n < UPD_RING ? own->n : UPD_RING;
        for (uint32_t i = own->n - k; i != own->n; i++) {
            const UpdEntry& e = own->u[i % UPD_RING];
            if (meets(e.lo, e.hi, addr, addr + n)) {
                res |= 1;
                break;
            }
        }
    }
    return res;
}

void vk_exec_ub_perf() {
    if (++g_perf_calls % PERF_CALLS) return;
    const double k = (double)PERF_CALLS;
    DrawCtx* dc = dc_cur();
    if (dc->DD.mode >= 0 && dc->DD.calls) {
        rt_log("perf: dynamic state per submission: %.1f calls, %.1f commands (a full set counts 1), %.1f calls with "
               "nothing changed%s",
               (double)dc->DD.calls / k, (double)dc->DD.cmds / k, (double)dc->DD.empty / k,
               dc->DD.mode == 0 ? " (KEZ_DYN_DELTA=0)" : "");
        dc->DD.calls = dc->DD.cmds = dc->DD.empty = 0;
    }
    OvState* ov = &dc->OV;
    if (ov->mode != 1) return;
    rt_log("perf: uniform updates per submission %.1f: %.1f overlaid in a pass (copied in %.2f batches), %.1f copied "
           "in a pass, %.1f outside one; bindings from an overlay %.1f (%.1f merged, %.1f over other GPU writes), "
           "%.2f batches brought forward for a storage write",
           (double)ov->c_update / k, (double)ov->c_overlaid / k, (double)ov->c_flush / k, (double)ov->c_inpass / k,
           (double)ov->c_outside / k, (double)ov->c_bind / k, (double)ov->c_merged / k, (double)ov->c_mixed / k,
           (double)ov->c_early / k);
    ov->c_update = ov->c_overlaid = ov->c_flush = ov->c_bind = ov->c_merged = ov->c_mixed = ov->c_inpass =
        ov->c_outside = ov->c_early = 0;
}

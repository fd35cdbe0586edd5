// Draw and dispatch ops of the replay: binds change the replay state only; draws and dispatches
// are prepared (vk_exec_prep), have their index data and indirect arguments resolved to pool
// buffers, and are recorded. NVN primitives Vulkan lacks (quads, line loops, byte indices) are
// converted on the CPU into transient memory. Every recorded draw and dispatch leaves a crumb
// (vk_draw_crumbs) that the watchdog and the device-lost report print.
#include "gpu/replay/vk_exec_draw_int.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "base/cfg.h"
#include "gpu/device/vk_hooks.h"
#include "base/log.h"
#include "nvn/nvn_texture.h"
#include "base/rt.h"
#include "gpu/device/vk_device.h"
#include "gpu/device/vk_draw_crumbs.h"
#include "platform/platform.h"
#include "gpu/replay/vk_draw_hooks.h"
#include "gpu/replay/vk_exec.h"
#include "gpu/replay/vk_usnap.h"
#include "gpu/replay/vk_exec_par.h"
#include "gpu/mem/vk_mem_census.h"
#include "gpu/mem/vk_mem_mirror.h"
#include "gpu/mem/vk_mem_pool.h"
#include "gpu/mem/vk_memory.h"
#include "gpu/pipe/vk_pipeline.h"
#include "gpu/device/vk_rec.h"
#include "gpu/replay/vk_xfer.h"

namespace {

typedef unsigned long long ull;

constexpr int NVN_PRIM_LINE_LOOP = 2;
constexpr int NVN_PRIM_QUADS = 7;

PlatOnce g_said;
// The first multi draw swaps this to 1 and is the one that logs; exchange makes that hold even
// when slices on several threads record at once.
std::atomic<int> first_multi{0};

// Static storage, so it is zero-filled before any code runs; vk_draw_dc_main_make relies on that
// and sets only the fields that start at another value.
DrawCtx draw_main;

void say(void*) {
    rt_log("vk: the replay walks every submission and records its passes, clears, buffer copies, uniform "
           "updates, draws and dispatches on the GPU, and its events, counters and fills on the CPU");
}

const char* op_name(uint32_t op) {
    static char buf[16];
    snprintf(buf, sizeof buf, "%u", op);
    return buf;
}

// Types 0, 1 and 2 give 1, 2 and 4 bytes. The shift takes any value, so callers reject other types
// before they get here.
uint32_t index_size(int itype) { return 1u << itype; }

// ---- binds ----

void bind_buf(VkExec* ex, p_bind_buf (*arr)[18], int cap_index, const p_bind_buf* b) {
    // Stage and index are signed, so both ends are checked. A bind that fails the test leaves the
    // slot with what it held before.
    if (b->stage >= 0 && b->stage <= 5 && b->index >= 0 && b->index < cap_index) {
        arr[b->stage][b->index] = *b;
    } else {
        warn_once(W_BIND, "a buffer bind at index %d of stage %d is out of range: ignored", b->index, b->stage);
    }
    (void)ex;
}

// Copies n words of elem bytes from first into a zeroed array of 16 when the range fits.
template <class T>
void bind_array(T* dst, const T* src, int first, int n, bool zero_rest) {
    // Written as n > 16 - first so that a large n cannot overflow a sum. With first 14, n 2 is
    // copied and n 3 drops the whole bind, with no warning.
    if (first < 0 || n < 0 || first > 16 || n > 16 - first) return;
    // With zero_rest the bind replaces the whole set, so slots outside first..first + n - 1 become
    // zero. Vertex attributes and streams bind that way; vertex buffers keep their other slots.
    if (zero_rest) memset(dst, 0, sizeof(T) * 16);
    memcpy(dst + first, src, sizeof(T) * (size_t)n);
}

// Stores the payload in ex and raises the change bits that later tell draw preparation what to
// rebuild; no Vulkan command is recorded here. A bit is raised even when the bind itself was
// ignored as out of range, which costs a rebuild and changes no result.
void op_bind(VkExec* ex, uint32_t op, const void* p) {
    DrawCtx* dc = dc_cur();
    switch (op) {
    case OP_BIND_PROGRAM: {
        const p_bind_program* b = (const p_bind_program*)p;
        ex->prog = b->prog;
        ex->prog_stages = b->stages;
        ex->changed |= VK_EXEC_CHG_PROG | VK_EXEC_CHG_RES;
        dc->bind_gen++;
        break;
    }
    case OP_BIND_STATE: {
        const p_bind_state* b = (const p_bind_state*)p;
        // Kinds 0 to 2 count as blend state, 3 to 5 as raster state, and the rest, such as the
        // point size of kind 6, as resources.
        uint32_t grp = b->kind <= 2 ? VK_EXEC_CHG_BLEND : b->kind <= 5 ? VK_EXEC_CHG_RASTER : VK_EXEC_CHG_RES;
        if (b->kind == 4) {
            // Cull mode, front face and the offset enables are dynamic state: the pipeline stays.
            poly_st w;
            // This has to compare with the old word, so it runs before case 4 below overwrites
            // ex->pipe.poly. The XOR leaves the bits that differ: if none lie outside
            // DRAW_POLY_DYN_BITS, the cheaper change bit is enough. Binding the same word again
            // gives 0 and takes this path too.
            memcpy(&w, b->bytes, sizeof w);
            if (!((w ^ ex->pipe.poly) & ~DRAW_POLY_DYN_BITS)) grp = VK_EXEC_CHG_POLYDYN;
        }
        ex->changed |= grp;
        switch (b->kind) {
        case 0: {
            blend_st w;
            memcpy(&w, b->bytes, sizeof w);
            // The target's index travels in the low three bits of the state word itself, so the
            // slot is in 0..7 whatever the payload holds.
            ex->pipe.blend[w & 7] = w;
            break;
        }
        case 1: memcpy(&ex->pipe.color, b->bytes, 4); break;
        case 2: memcpy(&ex->pipe.chmask, b->bytes, 4); break;
        case 3: memcpy(&ex->pipe.ms, b->bytes, 10); break;
        case 4: memcpy(&ex->pipe.poly, b->bytes, 4); break;
        case 5: memcpy(&ex->pipe.ds, b->bytes, 8); break;
        case 6: memcpy(&ex->point_size, b->bytes, 4); break;
        default: break;
        }
        break;
    }
    case OP_BIND_VATTR: {
        const p_bind_vattr* b = (const p_bind_vattr*)p;
        bind_array<va_st>(ex->pipe.vattr, b->st, b->first, b->n, true);
        ex->changed |= VK_EXEC_CHG_VINPUT;
        break;
    }
    case OP_BIND_VSTREAM: {
        const p_bind_vstream* b = (const p_bind_vstream*)p;
        bind_array<vs_st>(ex->pipe.vstream, b->st, b->first, b->n, true);
        ex->changed |= VK_EXEC_CHG_VINPUT | VK_EXEC_CHG_VBUF;  // the strides bind with the buffers
        break;
    }
    case OP_BIND_VBUF: {
        const p_bind_vbuf* b = (const p_bind_vbuf*)p;
        bind_array<NVNbufferRange>(ex->vbuf, b->r, b->first, b->n, false);
        ex->changed |= VK_EXEC_CHG_VBUF;
        break;
    }
    case OP_BIND_UBO:
        bind_buf(ex, ex->ubo, 18, (const p_bind_buf*)p);
        ex->changed |= VK_EXEC_CHG_RES;
        dc->bind_gen++;
        break;
    case OP_BIND_SSBO: {
        const p_bind_buf* b = (const p_bind_buf*)p;
        // Checked here and not in bind_buf, whose row type has 18 slots; storage buffers have 16 a
        // stage, the number vk_c0_fill writes into the bank.
        if (b->stage >= 0 && b->stage <= 5 && b->index >= 0 && b->index < 16)
            ex->ssbo[b->stage][b->index] = *b;
        else
            warn_once(W_BIND, "a buffer bind at index %d of stage %d is out of range: ignored", b->index, b->stage);
        ex->changed |= VK_EXEC_CHG_RES;
        dc->bind_gen++;
        break;
    }
    case OP_BIND_TEX: {
        const p_bind_handles* b = (const p_bind_handles*)p;
        // A stage out of range is passed on as a null array, which bind_handles reports and
        // ignores. The last argument picks how handles are rebased: 0 for a texture with its
        // sampler, 1 for a sampler, 2 for an image.
        bind_handles(ex, b->stage >= 0 && b->stage < 6 ? ex->tex[b->stage] : nullptr, 128, b, 0);
        ex->changed |= VK_EXEC_CHG_RES;
        ex->tex_serial++;
        dc->bind_gen++;
        break;
    }
    case OP_BIND_SAMP: {
        const p_bind_handles* b = (const p_bind_handles*)p;
        bind_handles(ex, b->stage >= 0 && b->stage < 6 ? ex->samp[b->stage] : nullptr, 128, b, 1);
        ex->changed |= VK_EXEC_CHG_RES;
        break;
    }
    case OP_BIND_IMG: {
        const p_bind_handles* b = (const p_bind_handles*)p;
        bind_handles(ex, b->stage >= 0 && b->stage < 6 ? ex->img[b->stage] : nullptr, 32, b, 2);
        ex->changed |= VK_EXEC_CHG_RES;
        ex->tex_serial++;
        dc->bind_gen++;
        break;
    }
    default: break;
    }
}

// ---- draws ----

// Resolves [addr, addr + n) for the GPU: the span, switched to its mirror where mirrors are on.
bool resolve_gpu(uint64_t addr, uint64_t n, uint64_t align, VkMemSpan* sp) {
    // An empty range is looked up as one byte, so the address must still be backed. Address 0
    // means nothing is bound and fails.
    if (!addr || !vk_mem_resolve(addr, n ? n : 1, sp)) return false;
    // The offset inside the pool's buffer is tested, not the guest address, because the offset is
    // what the Vulkan command receives and has alignment rules for.
    if (align > 1 && sp->offset % align) return false;
    if (vk_mirror_on && sp->pool) vk_mem_use(sp);
    return true;
}

void note_bound(const VkMemSpan& sp) {
    if (sp.pool && (rt_trace & RT_TRACE_PERF)) vk_mem_bound_note(sp.pool);
}

// Zero or negative instance counts draw one instance, so a draw is not lost over them.
int32_t instances_of(int32_t n) { return n < 1 ? 1 : n; }

// Draws converted indices (n uint32 or 2-byte words) from data.
void draw_converted(VkExec* ex, const void* data, uint32_t n, VkIndexType type, int32_t inst, int32_t base_vertex,
                    int32_t base_instance) {
    // bind_index copies the data into scratch memory, which is why callers may free their list as
    // soon as this returns. The draw then starts at index 0 of that copy.
    bind_index(ex, data, (uint64_t)n * (type == VK_INDEX_TYPE_UINT16 ? 2 : 4), type);
    rc_vkCmdDrawIndexed(ex->cb, n, (uint32_t)inst, 0, base_vertex, (uint32_t)base_instance);
    ex->recorded++;
}

// Never asks malloc for 0 bytes, for which a null result would be legal; null therefore means out
// of memory. The caller frees the list.
uint32_t* index_list(uint64_t n) {
    uint32_t* l = (uint32_t*)malloc(n ? n * 4 : 4);
    if (!l) rt_fatal("vk: out of memory");
    return l;
}

// Draws without indices. Quads and line loops get a generated index list with first already added
// to each index, so they go out with base vertex 0; other primitives are recorded as a plain
// vkCmdDraw.
void op_draw(VkExec* ex, const p_draw* d) {
    if (d->count <= 0) return;
    DrawCtx* dc = dc_cur();
    // Stored ahead of prepare_draw, so that the draw is prepared with its own base instance and
    // not with that of the draw before it.
    dc->c0_binst = (uint32_t)d->base_instance;
    if (!prepare_draw(ex, d->prim, d->count, 0)) return;
    const int32_t inst = instances_of(d->instances);
    crumb_draw(ex, 0, (uint32_t)d->count, (uint32_t)inst, (uint32_t)d->prim, dc);
    dc->frame->draws++;
    // Quads of 3 vertices or fewer are not drawn: the console draws no partial quad.
    if (d->prim == NVN_PRIM_QUADS) {
        // Integer division drops the leftover vertices: a count of 10 gives 2 quads and ignores
        // the last 2.
        const uint32_t q = (uint32_t)d->count / 4;
        if (!q) return;
        uint32_t* l = index_list((uint64_t)q * 6);
        for (uint32_t i = 0; i < q; i++) {
            const uint32_t v = (uint32_t)d->first + 4 * i;
            uint32_t* o = l + 6 * i;
            // Two triangles that share the diagonal from the first to the third corner. With first
            // 8, quad 0 becomes 8, 9, 10 and 8, 10, 11, which keeps the quad's winding.
            o[0] = v, o[1] = v + 1, o[2] = v + 2, o[3] = v, o[4] = v + 2, o[5] = v + 3;
        }
        draw_converted(ex, l, q * 6, VK_INDEX_TYPE_UINT32, inst, 0, d->base_instance);
        free(l);
        return;
    }
    // The loop is drawn as a strip with its first vertex repeated at the end: first 5 and count 3
    // give 5, 6, 7, 5. A single vertex has nothing to close and falls through to the plain draw.
    if (d->prim == NVN_PRIM_LINE_LOOP && d->count >= 2) {
        const uint32_t n = (uint32_t)d->count + 1;
        uint32_t* l = index_list(n);
        for (uint32_t i = 0; i + 1 < n; i++) l[i] = (uint32_t)d->first + i;
        l[n - 1] = (uint32_t)d->first;
        draw_converted(ex, l, n, VK_INDEX_TYPE_UINT32, inst, 0, d->base_instance);
        free(l);
        return;
    }
    rc_vkCmdDraw(ex->cb, (uint32_t)d->count, (uint32_t)inst, (uint32_t)d->first, (uint32_t)d->base_instance);
    ex->recorded++;
}

// Reads index i of type itype from the guest bytes.
inline uint32_t index_at(const uint8_t* p, int itype, uint64_t i) {
    // Wider indices are read with memcpy because the guest address need not be aligned to the
    // index size.
    switch (itype) {
    case 0: return p[i];
    case 1: {
        uint16_t v;
        memcpy(&v, p + 2 * i, 2);
        return v;
    }
    default: {
        uint32_t v;
        memcpy(&v, p + 4 * i, 4);
        return v;
    }
    }
}

// Takes one of two paths. Indices of 16 or 32 bits for primitives Vulkan has are bound in place
// from the guest's buffer; quads and byte indices are read on the CPU, converted and drawn from
// scratch memory.
void op_draw_idx(VkExec* ex, const p_draw_idx* d) {
    if (d->count <= 0) return;
    if (d->itype < 0 || d->itype > 2) {
        warn_once(W_INDEX, "index type %d is unknown: draw skipped", d->itype);
        return;
    }
    DrawCtx* dc = dc_cur();
    dc->c0_binst = (uint32_t)d->base_instance;
    const int restart = restart_for(ex, d->prim, d->itype);
    if (!prepare_draw(ex, d->prim, d->count, restart)) return;
    const int32_t inst = instances_of(d->instances);
    crumb_draw(ex, 1, (uint32_t)d->count, (uint32_t)inst, (uint32_t)d->prim, dc);
    dc->frame->draws++;
    const uint32_t isz = index_size(d->itype);
    // Widened to 64 bits before the multiplication, as 0x7fffffff indices of 4 bytes would not fit
    // in 32.
    const uint64_t bytes = (uint64_t)(uint32_t)d->count * isz;
    VkMemSpan sp;
    if (!d->ibuf || !vk_mem_resolve(d->ibuf, bytes, &sp)) {
        warn_once(W_INDEX, "index buffer %#llx is not backed: draws with it are skipped", (ull)d->ibuf);
        return;
    }
    const bool quads = d->prim == NVN_PRIM_QUADS;
    if (!quads && d->itype > 0) {
        // Vulkan requires the bind offset to be a multiple of the index size. The converting paths
        // below read through memcpy and have no such need.
        if (sp.offset % isz) {
            warn_once(W_INDEX, "index buffer %#llx is not aligned to its index size: draw skipped", (ull)d->ibuf);
            return;
        }
        if (vk_mirror_on && sp.pool) vk_mem_use(&sp);
        rc_vkCmdBindIndexBuffer(ex->cb, sp.buffer, sp.offset,
                                d->itype == 1 ? VK_INDEX_TYPE_UINT16 : VK_INDEX_TYPE_UINT32);
        ex->recorded++;
        vk_mem_count(sp.cls, VK_MUSE_IB, bytes);
        note_bound(sp);
        rc_vkCmdDrawIndexed(ex->cb, (uint32_t)d->count, (uint32_t)inst, 0, d->base_vertex, (uint32_t)d->base_instance);
        ex->recorded++;
        // Runs after the mirror switch above, so it is given the buffer and offset that the draw
        // itself was recorded with.
        if (!ex->draw) vk_draw_mvobj(ex, d, sp.buffer, sp.offset);
        return;
    }
    // Indices converted on the CPU are read from guest memory: only imported (host) memory holds
    // them there; device-local pools keep theirs on the GPU alone.
    if (sp.alloc) {
        if (quads)
            warn_once(W_INDEX, "indexed quads in device-local memory: draw skipped");
        else
            warn_once(W_INDEX, "byte indices in device-local memory: draw skipped");
        return;
    }
    // The guest address is used as a host pointer as it stands, which holds only for the memory
    // that passed the test above.
    const uint8_t* src = (const uint8_t*)(uintptr_t)d->ibuf;
    if (!quads) {
        // Only type 0 reaches this branch, so an index is one byte and bytes is also the index
        // count. The widened list takes twice that size.
        uint16_t* w = (uint16_t*)malloc(2 * (size_t)bytes);
        if (!w) rt_fatal("vk: out of memory");
        vk_draw_widen_bytes(src, w, bytes, restart);
        vk_mem_count(sp.cls, VK_MUSE_CPU_READ, bytes);
        vk_mem_count(VK_MCLS_SCRATCH, VK_MUSE_IB, 2 * bytes);
        draw_converted(ex, w, (uint32_t)bytes, VK_INDEX_TYPE_UINT16, inst, d->base_vertex, d->base_instance);
        free(w);
        return;
    }
    // As in op_draw, an incomplete last quad is dropped. The indices keep their guest values here,
    // so base_vertex is still passed to the draw.
    const uint32_t q = (uint32_t)d->count / 4;
    if (!q) return;
    uint32_t* l = index_list((uint64_t)q * 6);
    vk_draw_expand_quads(src, d->itype, q, l);
    vk_mem_count(sp.cls, VK_MUSE_CPU_READ, bytes);
    draw_converted(ex, l, q * 6, VK_INDEX_TYPE_UINT32, inst, d->base_vertex, d->base_instance);
    free(l);
}

// Four bytes is the alignment Vulkan asks of indirect arguments and of the draw count.
bool ind_args(uint64_t ind, uint64_t n, VkMemSpan* sp) { return resolve_gpu(ind, n, 4, sp); }

// One indexed draw whose arguments the GPU reads. Both addresses are resolved before prepare_draw,
// so a draw that cannot be made leaves no crumb and is not counted.
void op_draw_idx_ind(VkExec* ex, const p_draw_idx_ind* d) {
    // Byte indices are refused: widening them needs the index count, and that lies in the
    // arguments, which are not read on the CPU.
    if (d->itype != 1 && d->itype != 2) {
        warn_once(W_INDEX, "indirect draw with index type %d: skipped", d->itype);
        return;
    }
    VkMemSpan isp, ibsp;
    // 20 bytes is one VkDrawIndexedIndirectCommand, five 32-bit words.
    if (!ind_args(d->ind, 20, &isp)) {
        warn_once(W_INDIRECT, "indirect draw arguments at %#llx are not backed or not aligned: draws skipped",
                  (ull)d->ind);
        return;
    }
    // Only the first byte is looked up, because how many indices the draw reads is not known here.
    if (!resolve_gpu(d->ibuf, 1, index_size(d->itype), &ibsp)) {
        warn_once(W_INDEX, "index buffer %#llx is not backed or not aligned: indirect draws skipped", (ull)d->ibuf);
        return;
    }
    DrawCtx* dc = dc_cur();
    dc->c0_binst = 0;
    const int restart = restart_for(ex, d->prim, d->itype);
    // The real count is in the GPU's arguments, so the largest int32 goes in its place.
    if (!prepare_draw(ex, d->prim, 0x7fffffff, restart)) return;
    crumb_draw(ex, 2, 0, 0, (uint32_t)d->prim, dc);
    dc->frame->draws++;
    rc_vkCmdBindIndexBuffer(ex->cb, ibsp.buffer, ibsp.offset,
                            d->itype == 1 ? VK_INDEX_TYPE_UINT16 : VK_INDEX_TYPE_UINT32);
    rc_vkCmdDrawIndexedIndirect(ex->cb, isp.buffer, isp.offset, 1, 20);
    ex->recorded += 2;
    vk_mem_count(isp.cls, VK_MUSE_IND, 20);
    note_bound(isp);
    note_bound(ibsp);
}

// Up to max draws from an array of argument records, with or without indices and with or without a
// count read by the GPU. All ranges are resolved first, so a bad address skips the op before a
// crumb is taken.
void op_draw_ind_multi(VkExec* ex, const p_draw_ind_multi* d) {
    if (d->max < 1) return;
    // These need a rewritten index list, and the vertex counts it would be built from are in the
    // arguments.
    if (d->prim == NVN_PRIM_QUADS || d->prim == NVN_PRIM_LINE_LOOP) {
        warn_once(W_INDIRECT, "indirect draw of primitive %d (quads or a line loop): skipped", d->prim);
        return;
    }
    // A negative index type means a draw without indices. Its records are then 16 bytes, four
    // 32-bit words, against 20 for an indexed one.
    const bool indexed = d->itype >= 0;
    if (indexed && d->itype != 1 && d->itype != 2) {
        warn_once(W_INDEX, "indirect draw with index type %d: skipped", d->itype);
        return;
    }
    const uint32_t rec = indexed ? 20 : 16;
    // A stride below 1 stands for tightly packed records.
    const uint32_t stride = d->stride < 1 ? rec : (uint32_t)d->stride;
    // The argument range in 64 bits: max × stride may not fit in 32.
    const uint64_t span = rec + (uint64_t)stride * (uint64_t)(d->max - 1);
    VkMemSpan isp, csp{}, ibsp{};
    if (!ind_args(d->ind, span, &isp)) {
        warn_once(W_INDIRECT, "indirect draw arguments at %#llx are not backed or not aligned: draws skipped",
                  (ull)d->ind);
        return;
    }
    // Address 0 means there is no GPU count, and exactly max draws are issued.
    if (d->count && !ind_args(d->count, 4, &csp)) {
        warn_once(W_INDIRECT, "indirect draw count at %#llx is not backed or not aligned: draws skipped",
                  (ull)d->count);
        return;
    }
    int restart = 0;
    if (indexed) {
        if (!resolve_gpu(d->ibuf, 1, index_size(d->itype), &ibsp)) {
            warn_once(W_INDEX, "index buffer %#llx is not backed or not aligned: indirect draws skipped",
                      (ull)d->ibuf);
            return;
        }
        restart = restart_for(ex, d->prim, d->itype);
    }
    DrawCtx* dc = dc_cur();
    dc->c0_binst = 0;
    if (!prepare_draw(ex, d->prim, 0x7fffffff, restart)) return;
    crumb_draw(ex, 3, (uint32_t)d->max, stride, (uint32_t)d->prim, dc);
    dc->frame->draws++;
    // Commands without a recorder packet are made directly, once the recorder has made what it
    // holds: the index buffer's bind among them.
    if (indexed) {
        rc_vkCmdBindIndexBuffer(ex->cb, ibsp.buffer, ibsp.offset,
                                d->itype == 1 ? VK_INDEX_TYPE_UINT16 : VK_INDEX_TYPE_UINT32);
        if (d->count) {
            rec_drain();
            vkCmdDrawIndexedIndirectCount(ex->cb, isp.buffer, isp.offset, csp.buffer, csp.offset, (uint32_t)d->max,
                                          stride);
        } else {
            rc_vkCmdDrawIndexedIndirect(ex->cb, isp.buffer, isp.offset, (uint32_t)d->max, stride);
        }
    } else {
        rec_drain();
        if (d->count)
            vkCmdDrawIndirectCount(ex->cb, isp.buffer, isp.offset, csp.buffer, csp.offset, (uint32_t)d->max, stride);
        else
            vkCmdDrawIndirect(ex->cb, isp.buffer, isp.offset, (uint32_t)d->max, stride);
    }
    ex->recorded += 2;
    vk_mem_count(isp.cls, VK_MUSE_IND, (uint64_t)d->max * stride);
    note_bound(isp);
    if (d->count) note_bound(csp);
    if (indexed) note_bound(ibsp);
    if (!first_multi.exchange(1))
        rt_log("vk: first %s indirect draw%s (max %d, stride %u)", indexed ? "indexed" : "non-indexed",
               d->count ? " with a GPU count" : "", d->max, stride);
}

// ---- dispatches ----

void crumb_disp(const VkExec* ex, uint32_t kind, uint32_t x, uint32_t y, uint32_t z, const GfxShader* cs);

// Serves direct and indirect dispatches. An indirect one keeps its counts at 0 on the CPU; they
// are copied by the GPU into the shader's c0 bank before the dispatch reads them.
void op_dispatch(VkExec* ex, uint32_t op, const void* p) {
    uint32_t dim[3] = {0, 0, 0};
    VkMemSpan isp{};
    const bool ind = op == OP_DISPATCH_IND;
    if (!ind) {
        const p_dispatch* d = (const p_dispatch*)p;
        if (d->x <= 0 || d->y <= 0 || d->z <= 0) return;
        dim[0] = (uint32_t)d->x, dim[1] = (uint32_t)d->y, dim[2] = (uint32_t)d->z;
    }
    if (!ex->prog) {
        warn_once(W_PROGRAM, "a dispatch without a bound program is skipped");
        return;
    }
    if (ind) {
        const p_dispatch_ind* d = (const p_dispatch_ind*)p;
        // 12 bytes holds the three 32-bit group counts. resolve_gpu is not used here because the
        // switch to the mirror waits until the shader and pipeline are known to exist.
        if (!d->ind || !vk_mem_resolve(d->ind, 12, &isp) || isp.offset % 4) {
            warn_once(W_INDIRECT, "indirect dispatch arguments at %#llx are not backed or not aligned: skipped",
                      (ull)d->ind);
            return;
        }
    } else {
        vk_contact_flush();
    }
    cb_res(ex);
    dummies_init_once();
    int present = 0, pending = 0;
    const GfxShader* cs = shader_for(ex, 5, &present, &pending, 1);
    if (!cs) return;
    VkPipeInfo info{};
    const VkPipeline pl = vk_pipeline_compute(cs, &info);
    if (!pl || !info.layout) {
        warn_once(W_PIPELINE, "a compute pipeline could not be created: dispatches with it are skipped");
        return;
    }
    vk_exec_barrier(ex);
    if (ind && vk_mirror_on && isp.pool) vk_mem_use(&isp);
    DrawCtx* dc = dc_cur();
    bind_pipeline(ex, VK_PIPELINE_BIND_POINT_COMPUTE, pl);
    // The counts must be in place before bind_resources, which runs with them for this dispatch.
    // For an indirect dispatch they are three zeros.
    memcpy(dc->c0_dim, dim, sizeof dim);
    // Cleared first, so that finding it set after bind_resources means a compute bank was put in
    // place for this very dispatch and the copy below has a target.
    if (ind) dc->B.c0_valid[2] = 0;
    bind_resources(ex, &info);
    if (ind && dc->B.c0_valid[2]) {
        // The same 12 bytes go to offsets 512 and 4, the two places where vk_c0_fill stores the
        // group counts for stage 5.
        const VkBufferCopy r[2] = {{isp.offset, dc->B.c0_off[2] + 512, 12}, {isp.offset, dc->B.c0_off[2] + 4, 12}};
        rc_vkCmdCopyBuffer(ex->cb, isp.buffer, dc->B.c0_buf[2], 2, r);
        ex->recorded++;
        // The copy has to be finished before the shader reads the bank. The valid flag is then
        // dropped, so a later dispatch does not take over a bank that holds this one's counts.
        vk_exec_barrier(ex);
        dc->B.c0_valid[2] = 0;
    }
    // The mark may be null, so each use of it below is guarded.
    VkPassMark* m = vk_pass_mark_begin(ex->cb, VK_MARK_DISPATCH, ex->fence);
    if (m) {
        m->step = ex->mark_dispatches++;
        m->w = dim[0], m->h = dim[1], m->d = dim[2];
        m->draws = 0;
        m->ncolor = 0;
        m->first[0] = cs, m->first[1] = nullptr;
        m->last[0] = m->last[1] = nullptr;
    }
    // Left before the dispatch is recorded: with checkpoints, the GPU passes this number on its
    // way into the dispatch, so work that hangs is covered by the last number reached.
    crumb_disp(ex, ind ? 5 : 4, dim[0], dim[1], dim[2], cs);
    if (ind) {
        rc_vkCmdDispatchIndirect(ex->cb, isp.buffer, isp.offset);
        vk_mem_count(isp.cls, VK_MUSE_IND, 12);
        note_bound(isp);
    } else {
        rc_vkCmdDispatch(ex->cb, dim[0], dim[1], dim[2]);
    }
    if (m) vk_pass_mark_end(ex->cb, m);
    ex->recorded++;
    if (vk_dump_armed()) {
        // The dump's line: the group counts (0 for an indirect dispatch) and the call site.
        const p_dispatch dd{(int32_t)dim[0], (int32_t)dim[1], (int32_t)dim[2], 0,
                            ind ? ((const p_dispatch_ind*)p)->caller : ((const p_dispatch*)p)->caller};
        vk_dump_dispatch(ex, cs, pl, &info, &dd);
    }
}

// ---- crumbs ----

void key8(uint8_t* out, const GfxShader* s) {
    if (s)
        memcpy(out, gfx_shader_key(s), 8);
    else
        memset(out, 0, 8);
}

// The calling thread's next crumb for ex's draw or dispatch (vk_draw_crumbs.h).
DrawCrumb* crumb_take(const VkExec* ex, uint32_t* seq) {
    return vk_draw_crumbs_take(ex->fence, ex->prog ? ex->prog->serial : 0, (uint32_t)ex->pass_w, (uint32_t)ex->pass_h,
                               seq);
}

// On devices with NV checkpoints the crumb's number goes into the command stream.
void crumb_mark(const VkExec* ex, uint32_t seq, DrawCtx* dc) {
    // The device's answer, asked once a command buffer.
    BoundState& B = dc->B;
    // The separate flag lets a null answer be remembered too. It lives in BoundState, which
    // vk_exec_draw_new_cb clears.
    if (!B.cp_known) {
        B.cp_fn = vk_nv_checkpoint_fn();
        B.cp_known = 1;
    }
    PFN_vkCmdSetCheckpointNV fn = B.cp_fn;
    if (!fn || !ex->cb) return;
    // The checkpoint call bypasses the recorder. Without the drain it would land in the command
    // buffer ahead of commands the recorder still holds, and the number would point at the wrong
    // place.
    rec_drain();
    // Vulkan treats the marker as an opaque pointer and hands it back unread, so the sequence
    // number can travel in it.
    fn(ex->cb, (const void*)(uintptr_t)seq);
}

void crumb_disp(const VkExec* ex, uint32_t kind, uint32_t x, uint32_t y, uint32_t z, const GfxShader* cs) {
    uint32_t seq;
    DrawCrumb* c = crumb_take(ex, &seq);
    c->kind = kind;
    c->a = x, c->b = y, c->c = z;
    memset(c->vs, 0, 8);
    memset(c->fs, 0, 8);
    key8(c->cs, cs);
    crumb_mark(ex, seq, dc_cur());
}

}  // namespace

// ---- the draw context ----

void dc_init_ctx(DrawCtx* dc, VkExecFrame* frame) {
    memset(dc, 0, sizeof *dc);
    vk_draw_dc_init_zeroed(dc, frame);
}

// Expects zero-filled memory and sets only what must not start at zero; dc_init_ctx is the variant
// for memory with other contents. The frame is where the context's draws are counted.
void vk_draw_dc_init_zeroed(DrawCtx* dc, VkExecFrame* frame) {
    dc->BS.on = dc->DD.mode = dc->RS.on = dc->OV.mode = dc->SM.on = dc->PM.on = dc->LD.on = -1;
    dc->OV.lo = UINT64_MAX;  // no overlays
    dc->bind_gen = 1;
    dc->frame = frame;
}

uint32_t vk_draw_hooks = VK_HOOK_UNREAD;
int vk_hdr_track = 0;

// The replay hook table: one empty row so that the section exists in every link.
VK_REPLAY_HOOKS({});
RT_ROWS(kez_vk_replay_hooks, VkReplayHooks);

namespace {
constexpr RtSlotName k_replay_hook_slots[] = {
    RT_SLOT(VkReplayHooks, up_available), RT_SLOT(VkReplayHooks, up_evals), RT_SLOT(VkReplayHooks, up_due),
    RT_SLOT(VkReplayHooks, up_draw), RT_SLOT(VkReplayHooks, up_pass), RT_SLOT(VkReplayHooks, up_viewport),
    RT_SLOT(VkReplayHooks, up_fs_swap), RT_SLOT(VkReplayHooks, up_skip_draw), RT_SLOT(VkReplayHooks, up_submission_end),
    RT_SLOT(VkReplayHooks, up_mvprev_on), RT_SLOT(VkReplayHooks, up_prev_camera), RT_SLOT(VkReplayHooks, hdr_wanted),
    RT_SLOT(VkReplayHooks, hdr_support), RT_SLOT(VkReplayHooks, hdr_image_gone), RT_SLOT(VkReplayHooks, hdr_draw)
};
RtSlotTable<VkReplayHooks> g_replay_hooks = {RT_SLOT_ROWS(kez_vk_replay_hooks, k_replay_hook_slots)};
}  // namespace

const VkReplayHooks* vk_replay_hooks() { return rt_slots_once(&g_replay_hooks); }

// Null unless a context was set for this thread, in which case dc_cur falls back to the main one;
// vk_exec_draw_slices_begin uses that to reach it. constinit keeps the variable free of a run-time
// initializer, so each access stays cheap.
constinit thread_local DrawCtx* vk_dc_tls = nullptr;
DrawCtx* vk_dc_main;

DrawCtx* vk_draw_dc_main_make() {
    // Made once a process, on zero-filled static storage: clearing it would only fault its pages in.
    vk_draw_dc_init_zeroed(&draw_main, &vk_exec_frame);
    vk_dc_main = &draw_main;
    return vk_dc_main;
}

void vk_draw_dc_set_thread(DrawCtx* dc) { vk_dc_tls = dc; }

// A new command buffer inherits no bindings from the one before it. Zeroing the record clears its
// valid flags, so the next draw binds everything again and does not skip what looks unchanged.
void vk_exec_draw_new_cb() { memset(&dc_cur()->B, 0, sizeof(BoundState)); }

void vk_exec_draw_shaders(const GfxShader** vs, const GfxShader** fs) {
    const DrawCtx* dc = dc_cur();
    *vs = dc->B.st_valid ? dc->B.st.vs : nullptr;
    *fs = dc->B.st_valid ? dc->B.st.fs : nullptr;
}

// ---- binds ----

void bind_handles(const VkExec* ex, uint64_t* dst, int cap, const p_bind_handles* b, int kind) {
    // Every bound of the copy is checked: a negative first or count would write before the array.
    if (!dst || b->stage < 0 || b->stage >= 6 || b->first < 0 || b->n < 0 || b->n > 32 || b->first > cap ||
        b->n > cap - b->first) {
        warn_once(W_BIND, "a bind of %d handles at %d of stage %d is out of range: ignored", b->n, b->first, b->stage);
        return;
    }
    // The handles are stored as given first, then rebased in place, so with both pool bases at 0
    // the early return leaves them right.
    uint64_t* o = dst + b->first;
    memcpy(o, b->h, 8 * (size_t)b->n);
    const int32_t tb = nvn_tex_pool_base(ex->tex_pool), sb = nvn_samp_pool_base(ex->samp_pool);
    if (!tb && !sb) return;
    for (int i = 0; i < b->n; i++) {
        const uint64_t h = o[i];
        // Zero means unbound and has to stay zero; adding the base would turn it into the pool's
        // first entry.
        if (!h) continue;
        if (kind == 1) {
            // The low 12 bits are the sampler id: handle 5 with a base of 256 becomes 261.
            o[i] = (h & 0xfff) + (uint64_t)(int64_t)sb;
            continue;
        }
        // A texture id rebased past the 20-bit id space would wrap onto another texture.
        const uint64_t id = (h & 0xfffff) + (uint64_t)(int64_t)tb;
        if (id > 0xfffff) {
            warn_once(W_BIND, "a handle %#llx rebased by %d leaves the texture id space: left unbound", (ull)h, tb);
            o[i] = 0;
            continue;
        }
        if (kind == 2) {
            // An image handle carries no sampler, so the texture id alone is kept.
            o[i] = id;
            continue;
        }
        // Bits 0 to 19 hold the texture id and bits 20 to 31 the sampler id, with sampler 0 left
        // as it is. With bases 0x100 and 0x10, handle 0x00300005 becomes 0x01300105. The upper
        // half of the handle is kept; bits of it that the shift brings into samp fall off again in
        // the shift back by 20.
        const uint32_t samp = (uint32_t)(h >> 20) + ((h >> 20 & 0xfff) ? (uint32_t)sb : 0);
        o[i] = (h & 0xffffffff00000000ull) | (uint32_t)((samp << 20) | (uint32_t)id);
    }
}

// ---- vertex and index buffers ----

int vb_used_on() {
    // Starts at -1 for not yet read; the setting is then read once and kept for the life of the
    // process. It is on by default.
    static int on = -1;
    if (on < 0) on = vk_draw_setting_bool("KEZ_VB_USED", 1);
    return on;
}

// Binds the vertex buffers that differ from what the command buffer already has. It goes from
// cheap to dear: leave at once when nothing changed, reuse a slot's last lookup when its range is
// the same, and only then resolve the address.
void bind_vertex_buffers(VkExec* ex) {
    DrawCtx* dc = dc_cur();
    BoundState& B = dc->B;
    const bool dyn = vk_pipeline_vertex_input_dynamic() != 0;
    // Bit b stands for binding b, 17 in all. With a valid pipeline state only the bindings in its
    // mask are looked at; otherwise all of them are.
    const uint32_t used = vb_used_on() && B.st_valid ? B.vmask : 0x1ffffu;
    // Nothing that feeds the bindings changed since the last call: each would be kept.
    const int dm = dirty_mode(dc);
    const bool clean = dm && B.vb_valid && !(ex->changed & VK_EXEC_CHG_VBUF) && dc->LD.vb_used == used &&
                       dc->LD.vb_dyn == (int)dyn && B.vgen == vk_mem_gen();
    // Mode 1 trusts the test and leaves. Another nonzero mode does the full work anyway, and the
    // check near the end stops the process if a binding turns out to have changed.
    if (clean && dm == 1) return;
    uint32_t changed = 0;
    if (!B.vb_valid) {
        // The first call in a command buffer points all 17 slots at the zero buffer and marks them
        // changed, so each one is bound to something from then on. Slot 16 has no guest buffer and
        // stays on the zero buffer with stride 0.
        for (int b = 0; b < 17; b++) {
            B.vb[b] = Z.zbuf;
            B.vo[b] = 0;
            B.vsz[b] = ZERO_BUFFER_SIZE;
            B.vstr[b] = b < 16 ? ex->pipe.vstream[b].stride : 0;
            B.vcls[b] = 0;
            B.vpool[b] = nullptr;
        }
        B.vres = 0;
        changed = 0x1ffff;
    }
    const uint64_t gen = vk_mem_gen();
    // A new generation means that an address may now resolve elsewhere, so the saved lookups are
    // dropped, though the bindings themselves are still compared below.
    if (gen != B.vgen) {
        B.vres = 0;
        B.vgen = gen;
    }
    for (int b = 0; b < 17; b++) {
        if (!(used >> b & 1)) continue;
        VkBuffer buf = Z.zbuf;
        VkDeviceSize off = 0, size = ZERO_BUFFER_SIZE, stride = 0;
        int cls = 0;
        void* pool = nullptr;
        if (b < 16) {
            stride = ex->pipe.vstream[b].stride;
            const NVNbufferRange& r = ex->vbuf[b];
            // The lookup is reused only if its bit is set and the guest range is the same byte for
            // byte.
            if ((B.vres >> b & 1) && !memcmp(&B.vin[b], &r, sizeof r)) {
                buf = B.vb[b], off = B.vo[b], size = B.vsz[b], cls = B.vcls[b], pool = B.vpool[b];
            } else {
                VkMemSpan sp;
                if (r.address && vk_mem_resolve(r.address, 1, &sp)) {
                    if (vk_mirror_on && sp.pool) vk_mem_use(&sp);
                    buf = sp.buffer, off = sp.offset;
                    // The size is cut to what is backed behind the address: 256 asked with 100
                    // available binds 100. A size of 0 takes everything available.
                    size = r.size && r.size < sp.avail ? r.size : sp.avail;
                    cls = sp.cls, pool = sp.pool;
                }
                B.vin[b] = r;
                // A failed lookup is remembered as well and keeps the zero buffer, until the range
                // or the memory generation changes.
                B.vres |= 1u << b;
            }
        }
        // With dynamic vertex input the strides are not passed to the bind, so a different stride
        // alone is no reason to bind again.
        if (buf != B.vb[b] || off != B.vo[b] || size != B.vsz[b] || (!dyn && stride != B.vstr[b])) changed |= 1u << b;
        B.vb[b] = buf, B.vo[b] = off, B.vsz[b] = size, B.vstr[b] = stride, B.vcls[b] = cls, B.vpool[b] = pool;
    }
    if (changed) {
        // One call covers the lowest to the highest changed slot. If slots 1 and 4 changed, the
        // mask is 0x12, lo is 1, hi is 4, and slots 2 and 3 are bound again with their stored
        // values. The mask must not be 0, for which ctz and clz are undefined.
        const int lo = __builtin_ctz(changed), hi = 31 - __builtin_clz(changed);
        rc_vkCmdBindVertexBuffers2(ex->cb, (uint32_t)lo, (uint32_t)(hi - lo + 1), B.vb + lo, B.vo + lo, B.vsz + lo,
                                   dyn ? nullptr : B.vstr + lo);
        ex->recorded++;
        for (int b = lo; b <= hi; b++) {
            // Class 0 marks a slot on the zero buffer, which is left out of the memory statistics.
            if (!B.vcls[b]) continue;
            vk_mem_count(B.vcls[b], VK_MUSE_VB, B.vsz[b]);
            if (B.vpool[b] && (rt_trace & RT_TRACE_PERF)) vk_mem_bound_note(B.vpool[b]);
        }
    }
    if (clean && changed) rt_fatal("vk_exec: dirty-state check: vertex buffers changed with no vertex buffer bind");
    B.vb_valid = 1;
    dc->LD.vb_used = used;
    dc->LD.vb_dyn = dyn;
    ex->changed &= ~VK_EXEC_CHG_VBUF;
}

void bind_index(VkExec* ex, const void* data, uint64_t bytes, VkIndexType type) {
    VkBuffer buf;
    VkDeviceSize off;
    // The copy lives in scratch memory at an offset that scratch picks, so data is needed only
    // until this returns.
    uint8_t* p = scratch(ex, bytes, &buf, &off);
    memcpy(p, data, bytes);
    rc_vkCmdBindIndexBuffer(ex->cb, buf, off, type);
    ex->recorded++;
}

// ---- CPU index conversions ----

void vk_draw_widen_bytes(const uint8_t* src, uint16_t* out, uint64_t n, int restart) {
    // With restart on, the byte 0xff becomes 0xffff, the restart value Vulkan uses for 16-bit
    // indices. With it off, 0xff is plain vertex 255 and must stay so.
    const uint16_t ff = restart ? 0xffff : 0xff;
    for (uint64_t i = 0; i < n; i++) out[i] = src[i] == 0xff ? ff : src[i];
}

void vk_draw_expand_quads(const uint8_t* src, int itype, uint32_t q, uint32_t* out) {
    for (uint32_t i = 0; i < q; i++) {
        // The 64-bit factor keeps the index position from wrapping for large q. The output needs
        // room for 6 × q indices: corners 7, 8, 9, 4 are written as 7, 8, 9 and 7, 9, 4.
        const uint32_t i0 = index_at(src, itype, 4ull * i), i1 = index_at(src, itype, 4ull * i + 1),
                       i2 = index_at(src, itype, 4ull * i + 2), i3 = index_at(src, itype, 4ull * i + 3);
        uint32_t* o = out + 6 * (size_t)i;
        o[0] = i0, o[1] = i1, o[2] = i2, o[3] = i0, o[4] = i2, o[5] = i3;
    }
}

// ---- the c0 bank ----

void vk_c0_fill(uint8_t* bank, int stage, const p_bind_buf* ssbo, const p_bind_buf* ubo, const uint32_t* dispatch,
                uint32_t base_instance) {
    // The bank must be 2048 bytes. It is cleared first, so stages other than 0, 1 and 5 get zeros
    // only, and gaps between the records are zero too.
    memset(bank, 0, 2048);
    if (stage != 0 && stage != 1 && stage != 5) return;
    // A buffer record takes 16 bytes: the address in 8, the size in 4, and 4 that stay zero.
    auto rec = [&](uint32_t at, const p_bind_buf& b) {
        const uint32_t size = (uint32_t)b.size;
        memcpy(bank + at, &b.addr, 8);
        memcpy(bank + at + 8, &size, 4);
    };
    const uint32_t sbase = vk_c0_ssbo_base(stage);
    for (int i = 0; i < 16; i++) rec(sbase + 16 * i, ssbo[i]);
    if (stage == 5) {
        // Stage 5 gets its group counts at two offsets, then the first 16 uniform buffers from 528
        // on, the last of them at 768. base_instance is not used for it, just as dispatch is not
        // read for stages 0 and 1.
        memcpy(bank + 4, dispatch, 12);
        memcpy(bank + 512, dispatch, 12);
        for (int i = 0; i < 16; i++) rec(528 + 16 * i, ubo[i]);
        return;
    }
    const float f = 2047.0f;
    memcpy(bank + 1552, &f, 4);
    memcpy(bank + 1604, &base_instance, 4);
}

// ---- crumbs ----

void crumb_draw(const VkExec* ex, uint32_t kind, uint32_t count, uint32_t inst, uint32_t prim, DrawCtx* dc) {
    uint32_t seq;
    DrawCrumb* c = crumb_take(ex, &seq);
    // Kinds 0 to 3 are the plain, indexed, indirect and multi-indirect draws; crumb_disp uses 4
    // and 5. An indirect draw passes 0 for both counts, and a multi-indirect one passes its
    // maximum and stride in their place.
    c->kind = kind;
    c->a = count, c->b = inst, c->c = prim;
    if (!dc) dc = dc_cur();
    // A shader handed out lives as long as the process: its key is kept beside its address.
    const GfxShader* vs = dc->B.st_valid ? dc->B.st.vs : nullptr;
    const GfxShader* fs = dc->B.st_valid ? dc->B.st.fs : nullptr;
    // The key is copied again only when the shader differs from the last crumb's. A zeroed context
    // starts with a null shader and a zero key, which agree with each other.
    if (vs != dc->CK.vs) key8(dc->CK.kvs, vs), dc->CK.vs = vs;
    if (fs != dc->CK.fs) key8(dc->CK.kfs, fs), dc->CK.fs = fs;
    memcpy(c->vs, dc->CK.kvs, 8);
    memcpy(c->fs, dc->CK.kfs, 8);
    memset(c->cs, 0, 8);
    crumb_mark(ex, seq, dc);
}

// ---- the op handler ----

void vk_exec_draw_note() { plat_once(&g_said, say, nullptr); }

// The op decides what p points to, so the two must match. Any op not listed here ends the process,
// since the replay would otherwise go on with a command silently lost.
void vk_exec_op_draw(VkExec* ex, uint32_t op, const void* p) {
    switch (op) {
    case OP_BIND_PROGRAM:
    case OP_BIND_STATE:
    case OP_BIND_VATTR:
    case OP_BIND_VSTREAM:
    case OP_BIND_VBUF:
    case OP_BIND_UBO:
    case OP_BIND_SSBO:
    case OP_BIND_TEX:
    case OP_BIND_SAMP:
    case OP_BIND_IMG:
        op_bind(ex, op, p);
        break;
    case OP_UPDATE_UB: vk_draw_ub_update(ex, (const p_update_ub*)p); break;
    case OP_DRAW: op_draw(ex, (const p_draw*)p); break;
    case OP_DRAW_IDX: op_draw_idx(ex, (const p_draw_idx*)p); break;
    case OP_DRAW_IDX_IND: op_draw_idx_ind(ex, (const p_draw_idx_ind*)p); break;
    case OP_DRAW_IND_MULTI: op_draw_ind_multi(ex, (const p_draw_ind_multi*)p); break;
    case OP_DISPATCH:
    case OP_DISPATCH_IND: op_dispatch(ex, op, p); break;
    default: rt_fatal("vk: op %s is not a draw op", op_name(op));
    }
}

// ---- stand-ins of neighbouring services ----

// Occlusion queries (vk_xfer).
// A slice's query was begun outside the pass, before its slices.
// Idle unless a query counts: the query code keeps VK_HOOK_OQ raised while one does.
void vk_draw_oq_draw(VkExec* ex) {
    if (!ex->draw && (vk_draw_hooks_now() & VK_HOOK_OQ)) vk_exec_oq_draw(ex);
}
void vk_draw_oq_dropped(VkExec* ex) {
    if (!ex->draw && (vk_draw_hooks_now() & VK_HOOK_OQ)) vk_exec_oq_dropped();
}
// Per-object motion vectors: vk_draw_mvobj is vk_mvobj's.

// ---- slice contexts ----

namespace {

constexpr int SLICE_CTX = 16;
// Made on first use and kept for later passes, so the cost of setting up a context is paid once a
// slot.
DrawCtx* slice_ctx[SLICE_CTX];
UpdList* upd_snap[SLICE_CTX];

}  // namespace

// Has to run before the slices do: it makes the contexts that are still missing and, if snap names
// a slot, copies the main context's update list there for the slices to read.
void vk_exec_draw_slices_begin(int threads, int snap) {
    DrawCtx* main = vk_dc_tls;
    // dc_cur returns the main context only while this thread has none set, so the pointer is
    // cleared for the call and put back right after.
    vk_dc_tls = nullptr;
    DrawCtx* m = dc_cur();
    vk_dc_tls = main;
    const int n = threads < SLICE_CTX ? threads : SLICE_CTX;
    bool made = false;
    for (int k = 0; k < n; k++) {
        if (slice_ctx[k]) continue;
        // Fresh zero pages: a context is 3.2 MB, and clearing it would fault in every page on
        // this thread; a slice touches only the pages it uses.
        DrawCtx* c = (DrawCtx*)calloc(1, sizeof(DrawCtx));
        if (!c) rt_fatal("vk: out of memory");
        vk_draw_dc_init_zeroed(c, nullptr);
        // Each slice counts into its own frame, so threads do not share counters while recording;
        // vk_exec_draw_slices_end adds them up.
        c->frame = &c->helper_frame;
        c->slice = 1;
        // The release store pairs with the acquire load in vk_exec_draw_slice_ctx: a thread that
        // sees the pointer also sees the fields set above.
        __atomic_store_n(&slice_ctx[k], c, __ATOMIC_RELEASE);
        made = true;
    }
    if (snap >= 0 && snap < SLICE_CTX) {
        if (!upd_snap[snap]) {
            upd_snap[snap] = (UpdList*)malloc(sizeof(UpdList));
            if (!upd_snap[snap]) rt_fatal("vk: out of memory");
        }
        UpdList* u = upd_snap[snap];
        u->fence = m->UPD.fence;
        u->n = m->UPD.n;
        // At most 4096 entries are copied, however large n is. The snapshot's storage is kept and
        // written over the next time the same slot is used.
        const uint32_t k = m->UPD.n < 4096 ? m->UPD.n : 4096;
        memcpy(u->u, m->UPD.u, sizeof(UpdEntry) * k);
    }
    if (made) {
        const int t = threads < SLICE_CTX ? threads : SLICE_CTX;
        // Asked for only when a context was added. One thread asks for 16, three for 8 × 3 + 8 =
        // 32, and from seven on the result stays at 64.
        const int want = threads < 2 ? 16 : 8 * t + 8 < 64 ? 8 * t + 8 : 64;
        vk_exec_spare_pools(want);
    }
}

DrawCtx* vk_exec_draw_slice_ctx(int k) {
    // Null comes back for a number out of range and also for a slot whose context was not made
    // yet.
    if (k < 0 || k >= SLICE_CTX) return nullptr;
    return __atomic_load_n(&slice_ctx[k], __ATOMIC_ACQUIRE);
}

void vk_exec_draw_slice_view(DrawCtx* c, int snap) {
    // The view points into the shared snapshot and copies nothing, so that slot must not be filled
    // again while a slice still reads it.
    c->updv = snap >= 0 && snap < SLICE_CTX ? upd_snap[snap] : nullptr;
}

// Returns the context that was set before, so that the caller can hand it back here when the slice
// is done.
DrawCtx* vk_exec_draw_slice_enter(DrawCtx* c) {
    DrawCtx* prev = vk_dc_tls;
    vk_dc_tls = c;
    return prev;
}

// Forgets what the current context has bound and cached, more than vk_exec_draw_new_cb does, while
// its settings, counters and storage stay. Only counts and valid flags are reset, not the arrays
// behind them, and the raised generation marks results kept from earlier binds as old.
void vk_exec_draw_rebase(VkExec*) {
    DrawCtx* dc = dc_cur();
    memset(&dc->B, 0, sizeof dc->B);
    memset(dc->DS.n, 0, sizeof dc->DS.n);
    memset(dc->DS.pn, 0, sizeof dc->DS.pn);
    dc->RS.hn = 0;
    dc->SM.valid = 0;
    dc->PM.valid = 0;
    dc->bind_gen++;
}

// To be called once the slices have finished, as it reads and clears their contexts without a
// lock. The thread count should be the one given at the start: a context beyond it keeps its
// numbers until a later call reaches it.
void vk_exec_draw_slices_end(int threads) {
    const int n = threads < SLICE_CTX ? threads : SLICE_CTX;
    for (int k = 0; k < n; k++) {
        DrawCtx* c = slice_ctx[k];
        if (!c) continue;
        VkExecFrame& f = c->helper_frame;
        VkExecFrame& t = vk_exec_frame;
        t.passes += f.passes, t.draws_seen += f.draws_seen, t.draws += f.draws, t.clears += f.clears;
        t.copies += f.copies, t.dispatches += f.dispatches, t.submits += f.submits;
        t.fb_draws += f.fb_draws, t.fb_barriers += f.fb_barriers, t.fb_restarts += f.fb_restarts;
        t.fb_layouts += f.fb_layouts;
        // Cleared after being added, so that the next pass does not count the same work twice.
        memset(&f, 0, sizeof f);
        // The list holds pairs, two entries for each call, and i + 1 < n keeps the loop from
        // reading half a pair. The slices only collect them; the drops are made here, on one
        // thread.
        for (uint32_t i = 0; i + 1 < c->drops.n; i += 2) vk_usnap_drop(c->drops.r[i], c->drops.r[i + 1]);
        c->drops.n = 0;
    }
}

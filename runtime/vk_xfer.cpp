// Transfer, event and counter ops of the replay, the part built so far: buffer copies run on the
// GPU between the pool buffers their ranges resolve to; events, counter reports, uniform updates
// and buffer fills run on the CPU when the submission is recorded, as the null back end runs
// them. The copies' ranges are counted for the memory census. Every guest write is stamped for write tracking: the CPU's at once, the GPU's by a
// completion callback once the submission's value is reached. Texture clears of whole levels run
// on the GPU and mark the texture GPU-written; texture copies, other clears and the rendering
// switches are not replayed yet (logged once each).
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "nvn_backend.h"
#include "nvn_pool.h"
#include "start.h"
#include "vk_exec.h"
#include "vk_exec_ub.h"
#include "vk_mem_census.h"
#include "vk_mem_mirror.h"
#include "vk_mem_pool.h"
#include "vk_mem_shadow.h"
#include "vk_mem_track.h"
#include "vk_memory.h"
#include "vk_rec.h"
#include "vk_sync.h"
#include "vk_tex_gpu.h"

namespace {

typedef unsigned long long ull;

// Once per kind: the transfer ops' own kinds, then one per op not replayed yet.
enum : int { XW_BUFFER, XW_OVERLAP, XW_CLEAR_PART, XW_NOT_YET, XW_COUNT = XW_NOT_YET + OP_COUNT_ };
int g_warned[XW_COUNT];

void xfer_warn(int key, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void xfer_warn(int key, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vk_warn_once_at(&g_warned[key], fmt, ap);
    va_end(ap);
}

struct Written {
    uint64_t addr, size;
};

void written(void* arg) {
    Written* w = (Written*)arg;
    vk_gpu_written(w->addr, w->size);
    free(w);
}

// The GPU writes size bytes of guest memory at addr in this submission: announced to the shadows
// now, and written back (from a shadow) and stamped once it completes.
void note_gpu_write(VkExec* ex, uint64_t addr, uint64_t size) {
    if (nvn_gpu_only(addr)) return;
    vk_mem_gpu_pending(addr, size);
    Written* w = (Written*)malloc(sizeof *w);
    if (!w) rt_fatal("vk: out of memory (completion queue)");
    *w = Written{addr, size};
    vk_completion_add(ex->fence, written, w);
}

// In chunks that one source and one destination buffer each hold.
void copy_b2b(VkExec* ex, const p_copy_b2b* b) {
    uint64_t src = b->src, dst = b->dst, left = b->size, done = 0;
    while (left) {
        VkMemSpan s, d;
        if (!vk_mem_resolve(src, 1, &s) || !vk_mem_resolve(dst, 1, &d)) {
            xfer_warn(XW_BUFFER, "buffer copy %#llx -> %#llx (%llu bytes) leaves backed memory: rest skipped",
                      (ull)b->src, (ull)b->dst, (ull)b->size);
            break;
        }
        // Mirrored pools are copied in their mirrors; what lands there is written back.
        vk_mem_pick(&s);
        vk_mem_pick(&d);
        uint64_t n = left < s.avail ? left : s.avail;
        if (d.avail < n) n = d.avail;
        if (s.buffer == d.buffer && s.offset < d.offset + n && d.offset < s.offset + n) {
            xfer_warn(XW_OVERLAP, "buffer copy %#llx -> %#llx overlaps within one buffer: skipped", (ull)b->src,
                      (ull)b->dst);
            break;
        }
        if (!done) vk_exec_barrier(ex);
        const VkBufferCopy r{s.offset, d.offset, n};
        rc_vkCmdCopyBuffer(ex->cb, s.buffer, d.buffer, 1, &r);
        ex->recorded++;
        vk_mem_count(s.cls, VK_MUSE_COPY_SRC, n);
        vk_mem_count(d.cls, VK_MUSE_GPU_WRITE, n);
        if (rt_trace & RT_TRACE_PERF) {
            vk_mem_bound_note(s.pool);
            vk_mem_bound_note(d.pool);
        }
        vk_mem_gpu_wrote(&d, n);
        vk_exec_ub_foreign(ex, dst, n);
        // Each piece lies in one pool, whose shadow gets its bytes back.
        note_gpu_write(ex, dst, n);
        src += n, dst += n, left -= n, done += n;
    }
}

// Clears of whole levels on the GPU through the texture cache; other boxes are not replayed yet.
void clear_tex(VkExec* ex, const p_clear_tex* p) {
    VkClearColorValue c;
    memcpy(&c, &p->c, sizeof c);
    vk_exec_barrier(ex);
    if (vk_texture_clear_record(ex->cb, p->tex, p->has_view ? &p->view : nullptr, &p->r, &c, p->mask)) {
        ex->recorded++;
        return;
    }
    xfer_warn(XW_CLEAR_PART, "a texture clear of part of a level or of masked channels is not replayed yet: skipped");
}

}  // namespace

int vk_exec_cpu_op(uint32_t op, const void* payload) {
    uint64_t addr, size;
    if (!nvn_null_op(op, payload, &addr, &size)) return 0;
    vk_guest_written(addr, size);
    return 1;
}

void vk_exec_op_xfer(VkExec* ex, uint32_t op, const void* payload) {
    switch (op) {
    case OP_COPY_B2B: copy_b2b(ex, (const p_copy_b2b*)payload); break;
    case OP_SIGNAL_EVENT:
    case OP_REPORT_COUNTER:
    case OP_CLEAR_BUF: vk_exec_cpu_op(op, payload); break;
    case OP_RESET_COUNTER: break;  // the reported values are always 0
    case OP_CLEAR_TEX: clear_tex(ex, (const p_clear_tex*)payload); break;
    case OP_COPY_B2T:
    case OP_COPY_T2B:
        // The buffer side is looked up and counted for the census.
        vk_exec_need_range("texture copy buffer", op == OP_COPY_B2T ? VK_MUSE_COPY_SRC : VK_MUSE_GPU_WRITE,
                           ((const p_copy_b2t*)payload)->src, 1, false);
        [[fallthrough]];
    case OP_COPY_T2T:
    case OP_RENDER_ENABLE:
    case OP_RENDER_COND:
        xfer_warn(XW_NOT_YET + (int)op, "%s is not replayed yet: skipped", nvn_op_name(op));
        break;
    default: rt_fatal("vk: op %s is not a transfer", nvn_op_name(op));
    }
}

// Uniform snapshots are not taken yet: uniform updates run on the CPU when they are walked.
void vk_usnap_begin(const uint64_t*, int, uint64_t) {}

void vk_usnap_end(uint64_t) {}

const void* vk_usnap_bytes(uint64_t, uint64_t) { return nullptr; }

void vk_usnap_drop(uint64_t, uint64_t) {}

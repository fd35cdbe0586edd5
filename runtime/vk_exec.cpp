// Replay state and the command-record walk: a stand-in until the replay engine records draws.
// The walk visits every record of a submission in the replay's order and checks each header as
// the replay does. It resolves what the records bind (buffer ranges to pool buffers, texture
// handles and render targets to the texture cache's images, which uploads the textures the game
// binds, and to their samplers) and hands the records whose effects the game sees in its own
// memory to the transfer ops.
// Passes, clears, draws and dispatches are not recorded: nothing is drawn, as the first
// submission's log line says.
//
// One submission at a time: the caller holds the submission lock, so X is plain data.
#include "vk_exec.h"

#include <cstring>

#include "log.h"
#include "nvn_pin.h"
#include "nvn_submit.h"
#include "nvn_texture.h"
#include "platform/platform.h"
#include "start.h"
#include "vk_mem_census.h"
#include "vk_mem_mirror.h"
#include "vk_mem_pool.h"
#include "vk_mem_upload.h"
#include "vk_mem_writeback.h"
#include "vk_memory.h"
#include "vk_rec.h"
#include "vk_tex_sampler.h"
#include "vk_texture.h"

namespace {

typedef unsigned long long ull;

constexpr int MAX_CALL_DEPTH = 8;
constexpr uint64_t UNRESOLVED_LOGGED = 16;

VkExec X;
bool x_ready;
thread_local int x_here;
uint64_t n_unresolved;
PlatOnce g_said;

void say(void*) {
    rt_log("vk: the replay walks every submission, resolving its buffers, textures and render targets, and runs "
           "its buffer copies on the GPU and its events, counters, uniform updates and fills on the CPU; passes, "
           "clears and draws are not recorded yet (nothing is drawn)");
}

// A buffer range the record binds or reads; an unresolvable one is skipped. A resolved range is
// counted for the memory census by its class and use (VK_MUSE_*), and with the perf trace bit its
// imported pool is noted as bound. A bound range of an imported pool switches to its mirror in
// mirror mode.
void need_range(const char* what, int use, uint64_t addr, uint64_t size, bool bound = true) {
    if (!addr) return;
    VkMemSpan sp;
    if (vk_mem_resolve(addr, size ? size : 1, &sp)) {
        vk_mem_count(sp.cls, use, size);
        if (sp.pool && (rt_trace & RT_TRACE_PERF)) vk_mem_bound_note(sp.pool);
        if (bound && vk_mirror_on && sp.pool) vk_mem_use(&sp);
        return;
    }
    const uint64_t n = ++n_unresolved;
    if (n <= UNRESOLVED_LOGGED)
        rt_log("vk: %s range %#llx (%llu bytes) is in no pool buffer: skipped (%llu so far)", what, (ull)addr,
               (ull)size, (ull)n);
}

// Texture (kind 0) and image (kind 2) handles to texture IDs against the bound pool's base, as the
// draw code rebases them, and each ID to its image: resolution uploads what changed. The sampler
// ID of a texture or separate sampler (kind 1) handle (bits 20 and up, against the sampler pool's
// base) makes its sampler.
void need_textures(const VkExec* ex, const p_bind_handles* b, int kind) {
    if (b->n < 1 || b->n > 32) return;
    const int32_t tb = nvn_tex_pool_base(ex->tex_pool);
    const int32_t sb = kind != 2 ? nvn_samp_pool_base(ex->samp_pool) : 0;
    vk_texture_lock();
    for (int i = 0; i < b->n; i++) {
        const uint64_t h = b->h[i];
        if (!h) continue;
        if (kind != 1) {
            const int id = kind == 2 ? (int)((h & 0xfffff) + (uint64_t)tb) : (int)((h + (uint64_t)tb) & 0xfffff);
            vk_texture_by_id_locked(id, nullptr, nullptr);
        }
        if (kind != 2) vk_sampler_by_id_locked((int)((h >> 20 & 0xfff) + (uint64_t)sb));
    }
    vk_texture_unlock();
}

void set_targets(VkExec* ex, const p_set_rt* rt) {
    if (!memcmp(rt, &ex->rt, sizeof *rt)) return;
    ex->rt = *rt;
    const int n = rt->n < 0 ? 0 : rt->n > 8 ? 8 : rt->n;
    for (int i = 0; i < n; i++)
        if (rt->color[i]) vk_texture_get(rt->color[i]);
    if (rt->depth) vk_texture_get(rt->depth);
}

// Header checks of the replay: a record of at least 8 bytes, a multiple of 8, a known op.
void check(const op_hdr* h) {
    if (h->size < 8 || h->size % 8 || h->op >= OP_COUNT_)
        rt_fatal("vk: corrupt command record at %p: op %u size %u", (const void*)h, h->op, h->size);
}

void walk(VkExec* ex, const op_hdr* h, int depth) {
    for (;;) {
        check(h);
        const void* p = nvn_op_payload(h);
        switch (h->op) {
        case OP_END: return;
        case OP_JUMP: h = (const op_hdr*)(uintptr_t)((const p_jump*)p)->target; continue;
        case OP_CALL:
            if (depth >= MAX_CALL_DEPTH) rt_fatal("vk: command buffer calls nested deeper than %d", MAX_CALL_DEPTH);
            walk(ex, (const op_hdr*)(uintptr_t)((const p_jump*)p)->target, depth + 1);
            break;
        case OP_SET_RT: set_targets(ex, (const p_set_rt*)p); break;
        case OP_SET_TEX_POOL: ex->tex_pool = ((const p_set_pool*)p)->pool; break;
        case OP_SET_SAMP_POOL: ex->samp_pool = ((const p_set_pool*)p)->pool; break;
        case OP_BIND_VBUF: {
            const p_bind_vbuf* b = (const p_bind_vbuf*)p;
            for (int i = 0; i < b->n && i < 16; i++)
                need_range("vertex buffer", VK_MUSE_VB, b->r[i].address, b->r[i].size);
            break;
        }
        case OP_BIND_UBO:
        case OP_BIND_SSBO: {
            const p_bind_buf* b = (const p_bind_buf*)p;
            if (h->op == OP_BIND_UBO)
                need_range("uniform buffer", VK_MUSE_UBO, b->addr, b->size);
            else
                need_range("storage buffer", VK_MUSE_SSBO, b->addr, b->size);
            break;
        }
        case OP_BIND_TEX: need_textures(ex, (const p_bind_handles*)p, 0); break;
        case OP_BIND_SAMP: need_textures(ex, (const p_bind_handles*)p, 1); break;
        case OP_BIND_IMG: need_textures(ex, (const p_bind_handles*)p, 2); break;
        case OP_UPDATE_UB: vk_exec_cpu_op(h->op, p); break;
        case OP_COPY_B2T:
        case OP_COPY_T2B:
            need_range("texture copy buffer", h->op == OP_COPY_B2T ? VK_MUSE_COPY_SRC : VK_MUSE_GPU_WRITE,
                       ((const p_copy_b2t*)p)->src, 1, false);
            [[fallthrough]];
        case OP_SIGNAL_EVENT:
        case OP_REPORT_COUNTER:
        case OP_COPY_B2B:
        case OP_RESET_COUNTER:
        case OP_COPY_T2T:
        case OP_CLEAR_TEX:
        case OP_RENDER_ENABLE:
        case OP_RENDER_COND:
        case OP_CLEAR_BUF: vk_exec_op_xfer(ex, h->op, p); break;
        default: break;
        }
        h = nvn_op_next(h);
    }
}

}  // namespace

int vk_exec_record(VkCommandBuffer cb, const uint64_t* handles, int n, uint64_t fence) {
    plat_once(&g_said, say, nullptr);
    if (!x_ready) {
        memset(&X, 0, sizeof X);
        x_ready = true;
    }
    // The current render targets stay pinned.
    const tex_t* kept[9];
    for (int i = 0; i < 8; i++) kept[i] = X.rt.color[i];
    kept[8] = X.rt.depth;
    nvn_pins_sweep(nvn_submit_count(), kept, 9);
    X.cb = cb;
    X.fence = fence;
    X.recorded = 0;
    X.barrier_at = -1;
    x_here = 1;
    if (n > 0) {
        vk_mem_mirror_begin();
        for (int i = 0; i < n; i++) {
            if (!handles[i]) rt_fatal("vk: command handle %d of a submission is null", i);
            walk(&X, (const op_hdr*)(uintptr_t)handles[i], 0);
        }
        // What the GPU wrote into mirrors goes back to guest memory within the submission.
        X.recorded += vk_mem_mirror_end(cb, fence);
    }
    x_here = 0;
    // What the GPU wrote is visible to later commands and to the host once the value is reached.
    if (X.recorded > 0) vk_exec_barrier(&X);
    X.cb = VK_NULL_HANDLE;
    return X.recorded;
}

void vk_exec_barrier(VkExec* ex) {
    if (ex->barrier_at == ex->recorded) return;
    rec_memory_barrier(ex->cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT,
                       VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT | VK_PIPELINE_STAGE_2_HOST_BIT,
                       VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT | VK_ACCESS_2_HOST_READ_BIT);
    ex->recorded++;
    ex->barrier_at = ex->recorded;
}

uint64_t vk_exec_recording_fence() { return x_here ? X.fence : 0; }

VkCommandBuffer vk_exec_inline_begin(int* reopen) {
    *reopen = 0;
    return vk_upload_begin();
}

// A staging buffer of the open batch: freed when the batch has finished.
VkBuffer vk_exec_inline_buffer(VkDeviceSize size) {
    VkBuffer b = VK_NULL_HANDLE;
    vk_staging(size, &b, nullptr);
    return b;
}

void vk_exec_inline_end(int) { vk_upload_end(); }

void vk_exec_image_gone(VkImage) {}

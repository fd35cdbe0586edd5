// Replay state and the command-record walk. vk_exec_record keeps the one replay state X, walks
// every handle's records in order, validates each record against its op's payload and hands it
// to its handler; state ops are applied here. Long command buffers are cut into parts between
// passes. It also keeps the frame counters and the frame log.
//
// One submission at a time: the caller holds the submission lock, so X, the split state and the
// frame counters are plain data.
#include "gpu/replay/vk_exec.h"
#include "gpu/replay/vk_exec_par.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/cfg.h"
#include "core/kernel.h"
#include "base/log.h"
#include "nvn/nvn_pin.h"
#include "nvn/nvn_submit.h"
#include "nvn/nvn_texture.h"
#include "base/rt.h"
#include "gpu/device/vk.h"
#include "gpu/replay/vk_draw_hooks.h"
#include "gpu/mem/vk_mem_writeback.h"
#include "gpu/mem/vk_memory.h"
#include "gpu/pipe/vk_pipeline.h"
#include "gpu/device/vk_sync.h"
#include "gpu/replay/vk_usnap.h"

// Replays submissions into Vulkan command buffers: vk_exec_record resets the per-submission fields
// of X, walks each handle and then closes the last pass, adds a final barrier and queues the
// attachment views for release. Bindings, render targets and fixed state stay in X from one
// submission to the next, so a submission may rely on what an earlier one set. State ops store
// values and set bits in dirty or changed; draw, clear and transfer ops go to handlers that get
// the same state. split_check runs between records and may replace X.cb, so the command buffer
// given to vk_exec_record need not be the one in use at the end.
VkExecFrame vk_exec_frame;

namespace {

typedef unsigned long long ull;

// Handles start at depth 0, so eight nested calls are accepted and a ninth is fatal. The bound
// also stops a command buffer that calls itself before it uses up the stack.
constexpr int MAX_CALL_DEPTH = 8;
constexpr int FW_MAX = 64;
constexpr uint64_t PERF_SUBS = 240;

// A render target written during the current frame, keyed by its memory address. Two textures over
// the same memory share one entry, which keeps the size and format of the first one noted.
struct FrameWrite {
    uint64_t mem;
    uint32_t w, h;
    int32_t fmt;
    uint32_t writes;
};

VkExec X;
bool x_ready;
// Set only on the recording thread, and only while handles are walked and the last pass is closed.
// Other threads read their own copy, 0, so they never take X for theirs.
thread_local int x_here;

// -1 means the settings are not read yet, 0 means splitting is off, and a positive value is the
// number of draws and dispatches a part needs before it may be cut.
int split_n = -1;
uint64_t split_ns;
int split_draws;
// The value of X.recorded when the open part began; the difference between the two is what the
// current command buffer holds.
int part_start;
uint64_t part_t0;
uint64_t n_parts, n_subs;

FrameWrite fw[FW_MAX];
int nfw;

int warned[W_COUNT];

uint64_t (*g_clock)() = kern_now_ns;

// Fixed payload sizes by op; ops with arrays of n elements add them in record_fits.
constexpr uint32_t payload_min(uint32_t op) {
    switch (op) {
    case OP_END:
    case OP_BEGIN: return 0;
    case OP_JUMP:
    case OP_CALL: return sizeof(p_jump);
    case OP_SIGNAL_EVENT: return sizeof(p_signal_event);
    case OP_REPORT_COUNTER: return sizeof(p_report_counter);
    case OP_COPY_B2B: return sizeof(p_copy_b2b);
    case OP_UPDATE_UB: return sizeof(p_update_ub);
    case OP_SET_RT: return sizeof(p_set_rt);
    case OP_CLEAR_COLOR: return sizeof(p_clear_color);
    case OP_CLEAR_DS: return sizeof(p_clear_ds);
    case OP_VIEWPORTS: return sizeof(p_viewports);
    case OP_SCISSOR: return sizeof(p_scissor);
    case OP_DEPTH_RANGE: return sizeof(p_depth_range);
    case OP_BIND_PROGRAM: return sizeof(p_bind_program);
    case OP_BIND_STATE: return sizeof(p_bind_state);
    case OP_BIND_VATTR:
    case OP_BIND_VSTREAM:
    // Only the count and what precedes its elements; record_fits adds the elements.
    case OP_BIND_VBUF: return 8;
    case OP_BIND_UBO:
    case OP_BIND_SSBO: return sizeof(p_bind_buf);
    case OP_BIND_TEX:
    case OP_BIND_SAMP:
    // The offset of the array, not the size of the struct, so that a record carrying fewer handles
    // than the struct declares is still accepted.
    case OP_BIND_IMG: return offsetof(p_bind_handles, h);
    case OP_STENCIL: return sizeof(p_stencil);
    case OP_POLY_OFFSET: return sizeof(p_poly_offset);
    case OP_DRAW: return sizeof(p_draw);
    case OP_DRAW_IDX: return sizeof(p_draw_idx);
    case OP_DISPATCH: return sizeof(p_dispatch);
    case OP_BARRIER: return sizeof(p_barrier);
    case OP_SET_TEX_POOL:
    case OP_SET_SAMP_POOL: return sizeof(p_set_pool);
    case OP_COPY_B2T:
    case OP_COPY_T2B: return sizeof(p_copy_b2t);
    case OP_COPY_STRIDE:
    case OP_COPY_IMAGE_STRIDE: return sizeof(p_copy_stride);
    case OP_BLEND_COLOR: return sizeof(p_blend_color);
    case OP_COPY_T2T: return sizeof(p_copy_t2t);
    case OP_RESET_COUNTER: return sizeof(p_reset_counter);
    case OP_CLEAR_TEX: return sizeof(p_clear_tex);
    case OP_DEPTH_CLAMP:
    case OP_RENDER_ENABLE:
    case OP_RASTER_DISCARD:
    case OP_PATCH_SIZE: return sizeof(p_flag);
    case OP_RENDER_COND: return sizeof(p_render_cond);
    case OP_PRIM_RESTART: return sizeof(p_prim_restart);
    case OP_DRAW_IDX_IND: return sizeof(p_draw_idx_ind);
    case OP_DISPATCH_IND: return sizeof(p_dispatch_ind);
    case OP_CLEAR_BUF: return sizeof(p_clear_buf);
    case OP_DRAW_IND_MULTI: return sizeof(p_draw_ind_multi);
    default: return 0;
    }
}

// Bounds a count before it is multiplied into a byte size: -1 becomes 0, and 40 with a cap of 32
// becomes 32. Elements past the cap are not demanded of the record.
uint64_t clampn(int32_t n, int32_t cap) { return n < 0 ? 0 : n > cap ? (uint64_t)cap : (uint64_t)n; }

// The payload holds everything its handler reads: the fixed part, the elements its count names
// (as far as the handlers read them) and an update's data.
bool record_fits(const op_hdr* h) {
    // check must test the minimum size first: a size smaller than the header would wrap this
    // unsigned subtraction and make any payload seem to fit.
    const uint64_t have = h->size - sizeof(op_hdr);
    if (have < payload_min(h->op)) return false;
    const uint8_t* p = (const uint8_t*)nvn_op_payload(h);
    switch (h->op) {
    // The fixed part is known to fit by now, so the subtraction cannot wrap, whereas adding the
    // record's own size to a constant might.
    case OP_UPDATE_UB: return ((const p_update_ub*)p)->size <= have - sizeof(p_update_ub);
    // Three buffers, for example, need 8 + 16 * 3 = 56 payload bytes.
    case OP_BIND_VBUF: return 8 + 16 * clampn(((const p_bind_vbuf*)p)->n, 16) <= have;
    case OP_BIND_VATTR: return 8 + 4 * clampn(((const p_bind_vattr*)p)->n, 16) <= have;
    case OP_BIND_VSTREAM: return 8 + 8 * clampn(((const p_bind_vstream*)p)->n, 16) <= have;
    case OP_BIND_TEX:
    case OP_BIND_SAMP:
    case OP_BIND_IMG: return offsetof(p_bind_handles, h) + 8 * clampn(((const p_bind_handles*)p)->n, 32) <= have;
    default: return true;
    }
}

// A record of at least 8 bytes, a multiple of 8, a known op, with the payload its op reads.
void check(const op_hdr* h) {
    // The order matters: record_fits relies on the size test, and it reads the payload only for a
    // known op.
    if (h->size < 8 || h->size % 8 || h->op >= OP_COUNT_ || !record_fits(h))
        rt_fatal("vk: corrupt command record at %p: op %u size %u", (const void*)h, h->op, h->size);
}

void read_split_settings() {
    split_n = (int)cfg_num("KEZ_SPLIT_DRAWS", 64, 0, 1000);
    const int us = (int)cfg_num("KEZ_SPLIT_US", 1000, 0, 1000000);
    // Kept in nanoseconds to match g_clock: 1000 us becomes 1000000. A value of 0 drops the time
    // condition and leaves the draw count alone to decide.
    split_ns = (uint64_t)us * 1000;
    rt_log("vk: replay command buffer split every %d draws between passes, parts of at least %d us%s", split_n,
           us < 1 ? 0 : us, split_n ? "" : " (off)");
}

// At a record boundary outside a pass, after enough draws and time, the part recorded so far is
// submitted and recording goes on in a fresh command buffer of the same value.
void split_check(VkExec* ex) {
    // The cheap way out for records that come before the threshold. While split_n is -1 the test
    // falls through, so that the settings get read.
    if (split_n >= 0 && split_draws < split_n) return;
    if (split_n < 0) read_split_settings();
    // A Vulkan render pass cannot be cut here and continued in another command buffer. split_draws
    // keeps its value meanwhile, so the split can happen at the first boundary after the pass
    // ends.
    if (!split_n || ex->in_pass || split_draws < split_n) return;
    const uint64_t now = g_clock();
    if (split_ns && now - part_t0 < split_ns) return;
    // Cleared even when the part turns out to be empty, so another full count of draws is needed
    // before the next attempt. A part that is merely too young returns above and keeps its count.
    split_draws = 0;
    if (X.recorded == part_start) return;
    X.cb = vk_sync_split();
    part_start = X.recorded;
    part_t0 = now;
    // A fresh command buffer inherits no dynamic state or bindings from the previous one, so all
    // of it must be set again before the next draw.
    X.dirty = VK_EXEC_DIRTY_ALL;
    vk_exec_draw_new_cb();
    n_parts++;
}

// Draws and dispatches both count towards the next split, but in separate frame counters. walk
// also sends uniform updates through here, which count as neither.
void count_draw(uint32_t op) {
    switch (op) {
    case OP_DRAW:
    case OP_DRAW_IDX:
    case OP_DRAW_IDX_IND:
    case OP_DRAW_IND_MULTI:
        vk_exec_frame.draws_seen++;
        split_draws++;
        break;
    case OP_DISPATCH:
    case OP_DISPATCH_IND:
        vk_exec_frame.dispatches++;
        split_draws++;
        break;
    default: break;
    }
}

void transfer(VkExec* ex, uint32_t op, const void* p) {
    if (vk_dump_armed()) vk_dump_copy(ex, op, p);
    vk_exec_op_xfer(ex, op, p);
}

const op_hdr* target_of(const void* p) { return (const op_hdr*)(uintptr_t)((const p_jump*)p)->target; }

// A jump replaces h at the same depth, while a call recurses, so an end record returns to the
// record after the call. Jumps go straight to their target without a split check.
void walk(VkExec* ex, const op_hdr* h, int depth) {
    for (;;) {
        check(h);
        const void* p = nvn_op_payload(h);
        const uint32_t op = h->op;
        // Each record is validated before it is offered here. One that par_take accepts skips the
        // switch, the counters and the split check below.
        if (par_take(ex, h)) {
            h = nvn_op_next(h);
            continue;
        }
        switch (op) {
        case OP_END: return;
        case OP_JUMP: h = target_of(p); continue;
        case OP_BEGIN: break;
        case OP_CALL:
            if (depth >= MAX_CALL_DEPTH) rt_fatal("vk: command buffer calls nested deeper than %d", MAX_CALL_DEPTH);
            walk(ex, target_of(p), depth + 1);
            break;
        case OP_SET_RT:
            // Setting identical targets again leaves the open pass running. When they differ, the
            // pass must end before ex->rt is overwritten, since until then it describes the
            // targets that pass was opened with.
            if (memcmp(p, &ex->rt, sizeof ex->rt)) {
                vk_exec_pass_end(ex);
                memcpy(&ex->rt, p, sizeof ex->rt);
                ex->rt_resolved = 0;
            }
            break;
        case OP_CLEAR_COLOR:
            vk_exec_frame.clears++;
            vk_exec_clear_color(ex, (const p_clear_color*)p);
            break;
        case OP_CLEAR_DS: vk_exec_clear_ds(ex, (const p_clear_ds*)p); break;
        case OP_BARRIER: vk_exec_barrier(ex); break;
        case OP_DRAW:
        case OP_DRAW_IDX:
            if (par_draw(ex, h)) {
                h = nvn_op_next(h);
                continue;
            }
            count_draw(op);
            vk_exec_op_draw(ex, op, p);
            // Tested after the handler has run, so that a draw which opened the pass itself is
            // counted too.
            if (ex->in_pass) par_pass_draws++;
            break;
        case OP_UPDATE_UB:
        case OP_DISPATCH:
        case OP_DRAW_IDX_IND:
        case OP_DISPATCH_IND:
        case OP_DRAW_IND_MULTI:
            count_draw(op);
            vk_exec_op_draw(ex, op, p);
            break;
        case OP_BIND_PROGRAM:
        case OP_BIND_STATE:
        case OP_BIND_VATTR:
        case OP_BIND_VSTREAM:
        case OP_BIND_VBUF:
        case OP_BIND_UBO:
        case OP_BIND_SSBO:
        case OP_BIND_TEX:
        case OP_BIND_SAMP:
        case OP_BIND_IMG: vk_exec_op_draw(ex, op, p); break;
        case OP_COPY_B2B:
        case OP_COPY_B2T:
        case OP_COPY_T2B:
        case OP_COPY_T2T:
            vk_exec_frame.copies++;
            transfer(ex, op, p);
            break;
        case OP_CLEAR_TEX: transfer(ex, op, p); break;
        case OP_SIGNAL_EVENT:
        case OP_REPORT_COUNTER:
        case OP_RESET_COUNTER:
        case OP_RENDER_ENABLE:
        case OP_RENDER_COND:
        case OP_CLEAR_BUF: vk_exec_op_xfer(ex, op, p); break;
        // Ops not listed above end up in state_op, which ignores those it has no case for.
        default: state_op(ex, op, p); break;
        }
        split_check(ex);
        h = nvn_op_next(h);
    }
}

// Destroys the attachment views of one completed submission: a count, then the handles.
void free_views(void* arg) {
    uint64_t* list = (uint64_t*)arg;
    VkCtx* c = vk_ctx();
    // Without a context the views are skipped, but the list is still freed.
    for (uint64_t i = 0; c && i < list[0]; i++) vkDestroyImageView(c->device, (VkImageView)(uintptr_t)list[1 + i], nullptr);
    free(list);
}

void perf_step(int n) {
    if (!(rt_trace & RT_TRACE_PERF) || n <= 0) return;
    n_subs++;
    vk_exec_ub_perf();
    if (n_subs < PERF_SUBS) return;
    // With 240 submissions and 60 splits this prints (240 + 60) / 240 = 1.25. Submissions without
    // handles are left out of the count.
    rt_log("perf: replay command buffer parts per submission %.2f", (double)(n_subs + n_parts) / (double)n_subs);
    par_perf_log();
    n_subs = 0;
    n_parts = 0;
}

}  // namespace

uint32_t vk_exec_min_size(uint32_t op) { return (uint32_t)sizeof(op_hdr) + payload_min(op); }

// Records no Vulkan command. Values that become dynamic state set a dirty bit, while those that
// feed pipeline or resource selection set a changed bit; a new value without its bit would go
// unnoticed by the code that tests them.
void state_op(VkExec* ex, uint32_t op, const void* payload) {
    switch (op) {
    case OP_VIEWPORTS: {
        // Only viewports 0 to 15 of the payload's 16 are read; a negative index is skipped.
        const p_viewports* v = (const p_viewports*)payload;
        const int n = v->n < 16 ? v->n : 16;
        for (int i = 0; i < n; i++) {
            // Computed in 64 bits so that a large first cannot overflow. With first 14 and n 4,
            // viewports 14 and 15 are written and the loop stops at 16.
            const int64_t index = (int64_t)v->first + i;
            if (index >= 16) break;
            if (index < 0) continue;
            memcpy(ex->vp[index], v->v[i], sizeof ex->vp[index]);
            if (ex->vp_n < (uint32_t)index + 1) ex->vp_n = (uint32_t)index + 1;
        }
        ex->has_vp = 1;
        ex->dirty |= VK_EXEC_DIRTY_VIEWPORT;
        break;
    }
    case OP_SCISSOR: {
        const p_scissor* s = (const p_scissor*)payload;
        if (s->index == 0) {
            ex->scissor = *s;
            ex->has_scissor = 1;
        } else if (s->index > 0 && s->index < 16) {
            ex->scissor_n[s->index] = *s;
            // Scissor 0 has its own field and flag; the others are marked by bit, so index 3 sets
            // 0x8.
            ex->scissor_mask |= 1u << s->index;
        }
        ex->dirty |= VK_EXEC_DIRTY_SCISSOR;
        break;
    }
    case OP_DEPTH_RANGE: {
        const p_depth_range* d = (const p_depth_range*)payload;
        ex->depth_range[0] = d->n;
        ex->depth_range[1] = d->f;
        // Vulkan carries the depth range inside the viewport, so the viewports have to be set
        // again.
        ex->dirty |= VK_EXEC_DIRTY_VIEWPORT;
        break;
    }
    case OP_STENCIL: {
        const p_stencil* s = (const p_stencil*)payload;
        for (int f = 0; f < 2; f++) {
            // Bit 0 selects element 0 and bit 1 element 1; a face value of 3 updates both.
            if (!(s->face & (1 << f))) continue;
            if (s->which == 0)
                ex->st_vmask[f] = (uint32_t)s->value_mask;
            else if (s->which == 1)
                ex->st_wmask[f] = (uint32_t)s->mask;
            else
                ex->st_ref[f] = (uint32_t)s->ref;
        }
        ex->dirty |= VK_EXEC_DIRTY_STENCIL;
        break;
    }
    case OP_POLY_OFFSET:
        ex->poly_offset = *(const p_poly_offset*)payload;
        ex->dirty |= VK_EXEC_DIRTY_DEPTH_BIAS;
        break;
    case OP_BLEND_COLOR:
        memcpy(ex->blend_color, ((const p_blend_color*)payload)->rgba, sizeof ex->blend_color);
        ex->dirty |= VK_EXEC_DIRTY_BLEND_CONST;
        break;
    case OP_SET_TEX_POOL:
        ex->tex_pool = ((const p_set_pool*)payload)->pool;
        ex->tex_serial++;
        ex->changed |= VK_EXEC_CHG_RES;
        break;
    case OP_SET_SAMP_POOL:
        ex->samp_pool = ((const p_set_pool*)payload)->pool;
        ex->changed |= VK_EXEC_CHG_RES;
        break;
    case OP_COPY_STRIDE: ex->copy_stride = ((const p_copy_stride*)payload)->stride; break;
    case OP_COPY_IMAGE_STRIDE: ex->copy_image_stride = ((const p_copy_stride*)payload)->stride; break;
    case OP_DEPTH_CLAMP:
        ex->pipe.depth_clamp = ((const p_flag*)payload)->value != 0;
        ex->changed |= VK_EXEC_CHG_RASTER;
        break;
    case OP_RASTER_DISCARD:
        ex->pipe.raster_discard = ((const p_flag*)payload)->value != 0;
        ex->changed |= VK_EXEC_CHG_RASTER;
        break;
    case OP_PRIM_RESTART:
        ex->prim_restart = *(const p_prim_restart*)payload;
        ex->changed |= VK_EXEC_CHG_RASTER;
        break;
    case OP_PATCH_SIZE:
        ex->patch_size = ((const p_flag*)payload)->value;
        ex->changed |= VK_EXEC_CHG_RASTER;
        break;
    default: break;
    }
}

// Returns the number of commands in the last part only, since earlier parts were handed over when
// they were split off: 500 recorded with the last split at 420 gives 80. With n of 0 no handle is
// walked; pending work is flushed and the pass closed.
int vk_exec_record(VkCommandBuffer cb, const uint64_t* handles, int n, uint64_t fence) {
    vk_exec_draw_note();
    if (!x_ready) {
        memset(&X, 0, sizeof X);
        // Defaults that are not zero, applied once after the memset: full stencil masks and a
        // depth range of 0 to 1.
        X.st_vmask[0] = X.st_vmask[1] = X.st_wmask[0] = X.st_wmask[1] = 0xff;
        X.depth_range[1] = 1.0f;
        vk_pipe_state_defaults(&X.pipe);
        X.barrier_at = -1;
        X.changed = VK_EXEC_CHG_ALL;
        vk_dump_init();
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
    X.in_pass = 0;
    X.mark = nullptr;
    X.mark_passes = X.mark_dispatches = 0;
    X.rt_resolved = 0;
    X.nviews = 0;
    X.nfbl = 0;
    // The command buffer is new, so everything has to be set in it again, although the values in X
    // carry over. changed is left alone, as it follows the state and not the command buffer.
    X.dirty = VK_EXEC_DIRTY_ALL;
    X.barrier_at = -1;
    vk_exec_frame.submits++;
    part_start = 0;
    split_draws = 0;
    part_t0 = g_clock();
    x_here = 1;
    if (n > 0) {
        vk_mem_mirror_begin();
        vk_usnap_begin(handles, n, fence);
        for (int i = 0; i < n; i++) {
            if (!handles[i]) rt_fatal("vk: command handle %d of a submission is null", i);
            walk(&X, (const op_hdr*)(uintptr_t)handles[i], 0);
        }
        par_flush(&X);
        vk_exec_pass_end(&X);
        if (const auto end = vk_replay_hooks()->up_submission_end) end(&X);
    } else {
        par_flush(&X);
        vk_exec_pass_end(&X);
    }
    x_here = 0;
    // What the GPU wrote is visible to later commands and to the host once the value is reached.
    if (X.recorded > 0) vk_exec_barrier(&X);
    if (n > 0) {
        // What the GPU wrote into mirrors goes back to guest memory within the submission.
        X.recorded += vk_mem_mirror_end(X.cb, fence);
        vk_usnap_end(fence);
    }
    if (X.nviews > 0) {
        // The GPU may use the views until the fence value is reached, so ownership passes to a
        // list freed on completion. Three views take four words: the count 3, then the handles.
        uint64_t* list = (uint64_t*)malloc(8 * (1 + (size_t)X.nviews));
        if (!list) rt_fatal("vk: out of memory");
        list[0] = (uint64_t)X.nviews;
        for (int i = 0; i < X.nviews; i++) list[1 + i] = (uint64_t)(uintptr_t)X.views[i].view;
        vk_completion_add(fence, free_views, list);
        X.nviews = 0;
    }
    X.cb = VK_NULL_HANDLE;
    perf_step(n);
    return X.recorded - part_start;
}

// A slice answers with its own fence first; 0 means that the calling thread is not recording.
uint64_t vk_exec_recording_fence() { return par_in_slice() ? par_slice_fence() : x_here ? X.fence : 0; }

// Lets draws that did not pass through count_draw count towards the next split.
void vk_exec_split_add(int draws) { split_draws += draws; }

VkExec* vk_exec_main() { return x_here ? &X : nullptr; }

void vk_exec_frame_written(const tex_t* t) {
    if (!(rt_trace & RT_TRACE_GFX) || !t || !t->mem) return;
    const uint64_t mem = (uint64_t)(uintptr_t)t->mem;
    for (int i = 0; i < nfw; i++)
        if (fw[i].mem == mem) {
            fw[i].writes++;
            return;
        }
    // Once the table is full, further targets are left out of the frame's list; those already in
    // it go on counting.
    if (nfw < FW_MAX) fw[nfw++] = {mem, t->d.width, t->d.height, t->d.format, 1};
}

void vk_exec_frame_log(const tex_t* p, uint64_t frame) {
    if (!(rt_trace & RT_TRACE_GFX)) return;
    char list[512];
    size_t len = 0;
    list[0] = 0;
    int written = 0;
    const uint64_t pmem = p ? (uint64_t)(uintptr_t)p->mem : 0;
    for (int i = 0; i < nfw; i++) {
        if (pmem && fw[i].mem == pmem) written = 1;
        // Skips the text but not the loop, so that written is still found for a target that no
        // longer fits in the list.
        if (len > 463) continue;
        const int k = snprintf(list + len, sizeof list - len, " %p:%ux%u/%#x*%u", (void*)(uintptr_t)fw[i].mem,
                               fw[i].w, fw[i].h, (unsigned)fw[i].fmt, fw[i].writes);
        // snprintf returns the length it wanted, not what it stored. With 40 bytes left and 50
        // wanted, len grows by 39 and stays on the terminator.
        if (k > 0) len += (size_t)k < sizeof list - len ? (size_t)k : sizeof list - len - 1;
    }
    const VkExecFrame& f = vk_exec_frame;
    rt_log("frame %llu: submits %llu passes %llu draws %llu/%llu clears %llu copies %llu dispatches %llu; present %p "
           "%ux%u/%#x written %d; feedback draws %llu barriers %llu restarts %llu layouts %llu; targets%s",
           (ull)frame, (ull)f.submits, (ull)f.passes, (ull)f.draws, (ull)f.draws_seen, (ull)f.clears, (ull)f.copies,
           (ull)f.dispatches, p ? (const void*)p->mem : nullptr, p ? p->d.width : 0u,
           p ? p->d.height : 0u, p ? (unsigned)p->d.format : 0u, written, (ull)f.fb_draws,
           (ull)f.fb_barriers, (ull)f.fb_restarts, (ull)f.fb_layouts, list);
    // The counters restart only here, so while graphics tracing is off they keep adding up over
    // frames.
    memset(&vk_exec_frame, 0, sizeof vk_exec_frame);
    nfw = 0;
}

void vk_warn_once_at(int* flag, const char* fmt, va_list ap) {
    // The exchange gives 0 to exactly one caller, so threads that race here still log a single
    // line.
    if (__atomic_exchange_n(flag, 1, __ATOMIC_RELAXED)) return;
    char msg[256];
    vsnprintf(msg, sizeof msg, fmt, ap);
    rt_log("vk: %s (logged once)", msg);
}

void warn_once(int key, const char* fmt, ...) {
    if (key < 0 || key >= W_COUNT) return;
    va_list ap;
    va_start(ap, fmt);
    vk_warn_once_at(&warned[key], fmt, ap);
    va_end(ap);
}

void vk_exec_clock_seam(uint64_t (*now)()) {
    g_clock = now ? now : kern_now_ns;
    // Makes the next split check read the settings again, so a test can change both clock and
    // settings.
    split_n = -1;
}

// Unlike vk_exec_main, this answers on any thread and also between submissions.
const VkExec* vk_exec_state() { return &X; }

int vk_exec_frame_targets() { return nfw; }

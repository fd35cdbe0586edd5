// NVN recorded commands.
//
// Each procedure reads its arguments from the registers nvn_sig.def names, checks what the game
// can get wrong, and writes its records through rec in call order; a recorder with an emulated
// command-memory size sets hw_next just before the rec it applies to. Guest addresses are read
// directly. Argument policies differ on purpose: what the replay cannot represent and a correct
// game never asks for stops the process (scissors and depth ranges out of range, an unknown
// conditional mode, an oversized uniform update); what the game can recover from is logged and
// dropped or clamped.
//
// Runs on the guest thread that records the command buffer; touches only that buffer's
// recording, the texture pins and the write watch. Shared state is the read-once deferred switch
// and the once-per-run log counters, all atomic.
#include "nvn/nvn_record.h"

#include <atomic>
#include <cstring>

#include "base/cfg.h"
#include "nvn/diag.h"
#include "base/log.h"
#include "nvn/nvn.h"
#include "nvn/nvn_cmd.h"
#include "nvn/nvn_ops.h"
#include "nvn/nvn_pin.h"

namespace {

// Also the bound for SetScissors and SetDepthRanges. The checks compare first + n with it, so
// first 15 with n 1 passes and first 15 with n 2 does not.
constexpr int MAX_VIEWPORTS = 16;
constexpr int MAX_STREAMS = 16;
constexpr int MAX_HANDLES = 32;
constexpr int MAX_TARGETS = 8;
constexpr uint32_t VBUF_DROP_LOGS = 8;
constexpr int32_t NVN_COPY_FLAGS_LINEAR_FILTER_BIT = 1;

// State shared by all recording threads. vbuf_drops is a plain word because nvn_log_first takes
// its address, so the reset below goes through an atomic builtin instead of std::atomic.
struct RecState {
    std::atomic<int> deferred{-1};  // KEZ_DEFERRED_BUFS, -1 until first read
    uint32_t vbuf_drops = 0;  // nvn_log_first
    // Becomes 1 when the first differing depth range is logged, which silences later ones until
    // nvn_record_reset.
    std::atomic<int> range_logged{0};
};
RecState R;

// The game's event storage starts with its magic word and the pointer to the event's word.
struct ev_rec {
    uint32_t magic;
    // Sits at offset 8, after four bytes of padding, as in ev_t of nvn_queue.h; the two layouts
    // must stay equal.
    volatile uint32_t* val;
};

// Argument 0 is the command buffer, so the other integer and pointer arguments count from 1. Float
// arguments (arg_s) have their own numbering from 0.
cmd_t* obj(const Cpu* c) { return (cmd_t*)arg_p(c, 0); }
// Drops the upper half of the register before taking the sign, so a register holding
// 0x00000000FFFFFFFF reads as -1, whatever its high bits are.
int32_t i32(const Cpu* c, int i) { return (int32_t)(uint32_t)arg_x(c, i); }
uint32_t u32(const Cpu* c, int i) { return (uint32_t)arg_x(c, i); }

// Appends one record and returns its payload to fill in. Records with a trailing array pass their
// own byte count. Fields a caller leaves unwritten, such as those of an absent view, keep what rec
// handed back.
template <class T>
T* put(cmd_t* o, uint32_t op, size_t payload = sizeof(T)) {
    return (T*)rec(o, op, payload);
}

// Two threads may both find -1 and both read the knob. Relaxed order is enough because no other
// data is published through this value.
int deferred_on() {
    int v = R.deferred.load(std::memory_order_relaxed);
    if (v < 0) {
        // Folding the knob to 0 or 1 keeps a negative setting such as -5 from being stored and
        // taken for the unread mark.
        v = rt_knob("DEFERRED_BUFS", "1") != 0 ? 1 : 0;
        R.deferred.store(v, std::memory_order_relaxed);
    }
    return v;
}

// Cheap gate tested before the range lookups, so that recording pays one relaxed load while the
// watch is off.
int watching() { return __atomic_load_n(&diag_watch_on, __ATOMIC_RELAXED) != 0; }

// Records keep the pointer tex_pin returns, not the game's texture address. The callers pin before
// they open the record.
const tex_t* pin(uint64_t texture) { return tex_pin((const tex_t*)(uintptr_t)texture); }

// A view argument: copied when given.
void take_view(uint64_t at, view_t* v, uint8_t* has) {
    // A null address leaves both the view and its flag untouched, so the flag is what tells a
    // given view from an absent one.
    if (!at) return;
    memcpy(v, (const void*)(uintptr_t)at, sizeof *v);
    *has = 1;
}
// A null region likewise leaves the destination as it was, and no flag notes the difference.
void take_region(uint64_t at, NVNcopyRegion* r) {
    if (at) memcpy(r, (const void*)(uintptr_t)at, sizeof *r);
}
// Copies four 32-bit components as raw bytes, so the same helper serves float colours and the
// unsigned values of ClearTextureui.
void take4(uint64_t at, void* out) {
    if (at) memcpy(out, (const void*)(uintptr_t)at, 16);
}

// ---- buffer binds ----

void bind_buf(cmd_t* o, uint32_t op, int stage, int index, uint64_t addr, uint64_t size, uint64_t src) {
    if (watching()) {
        const int uniform = op == OP_BIND_UBO;
        // Every uniform range is reported while the watch is on, even one that misses the watched
        // memory; the mark and the note below need a hit.
        if (uniform) diag_watch_uniform(index, addr, size);
        if (diag_watch_hits(addr, size)) {
            diag_watch_mark_cmd(o);
            diag_watch_note("bind %s%s stage %d index %d %#llx+%#llx cmdbuf %p", uniform ? "uniform" : "storage",
                            src ? " (deferred)" : "", stage, index, (unsigned long long)addr,
                            (unsigned long long)size, (void*)o);
        }
    }
    o->hw_next = 20;
    // Both forms use the same op. The deferred payload still holds the address and size as they
    // are now, and adds where the game's range entry lives, so its payload type differs from the
    // plain one.
    if (src) {
        auto p = put<p_bind_buf_def>(o, op);
        p->b = {stage, index, addr, size};
        p->src = src;
    } else {
        *put<p_bind_buf>(o, op) = {stage, index, addr, size};
    }
}

// Writes one record per range instead of one for the array: first 2 with n 3 fills slots 2, 3 and
// 4, each charged 20 bytes of emulated command memory. A count below 1 records nothing.
void bind_bufs(Cpu* c, uint32_t op, int deferred) {
    cmd_t* o = obj(c);
    const int stage = i32(c, 1), first = i32(c, 2), n = i32(c, 3);
    const NVNbufferRange* r = (const NVNbufferRange*)arg_p(c, 4);
    if (n < 1) return;
    // The knob is consulted for the deferred forms alone, and when it is 0 they record exactly
    // what the plain forms do. When it is on, src points into the game's own array, which the
    // record does not own.
    const int def = deferred && deferred_on();
    for (int i = 0; i < n; i++)
        bind_buf(o, op, stage, first + i, r[i].address, r[i].size, def ? (uint64_t)(uintptr_t)&r[i] : 0);
}

// ---- handle binds ----

void bind_handles(cmd_t* o, uint32_t op, int stage, int first, int n, const uint64_t* h, uint64_t src, uint64_t hw) {
    o->hw_next = hw;
    // The fixed fields before h take 24 bytes and each handle 8, so two handles make a 40-byte
    // payload. This host size is unrelated to hw, the emulated size.
    auto p = put<p_bind_handles>(o, op, 24 + 8 * (size_t)n);
    p->stage = stage;
    p->first = first;
    p->n = n;
    p->src = src;
    // With no handles the array pointer may be null, so the copy is skipped; the record itself is
    // still written.
    if (n) memcpy(p->h, h, 8 * (size_t)n);
}

void bind_one(Cpu* c, uint32_t op, uint64_t hw) {
    // The handle lives on this stack frame, which is fine because bind_handles copies it before
    // returning. There is no game array behind it, hence src 0.
    const uint64_t h = arg_x(c, 3);
    bind_handles(obj(c), op, i32(c, 1), i32(c, 2), 1, &h, 0, hw);
}

// per is the emulated bytes per handle; the deferred forms keep the array's address.
void bind_many(Cpu* c, uint32_t op, uint64_t per, int deferred) {
    const int n = i32(c, 3);
    // A count of 0 passes and gives a record without handles. A count outside 0 to 32 drops the
    // whole bind; it is not clamped.
    if (n < 0 || n > MAX_HANDLES) {
        rt_log("nvn: bind of %d handles", n);
        return;
    }
    const uint64_t at = arg_x(c, 4);
    // The handles are copied even for the deferred forms, which add the array's address in src.
    // The emulated size agrees with the single binds: 4 * 1 + 16 is the 20 of BindTexture, 8 * 1 +
    // 16 the 24 of the separate forms. deferred_on plays no part here.
    bind_handles(obj(c), op, i32(c, 1), i32(c, 2), n, (const uint64_t*)(uintptr_t)at, deferred ? at : 0,
                 per * (uint64_t)n + 16);
}

// ---- vertex buffers ----

void bind_vbufs(cmd_t* o, int first, int n, const NVNbufferRange* r) {
    if (first < 0 || n < 0) {
        rt_log("nvn: BindVertexBuffers first %d n %d", first, n);
        return;
    }
    // The sum is taken in 64 bits, as first + n can exceed the range of int.
    const int64_t end = (int64_t)first + n;
    // Visits the streams past the last supported one just to report them. With first 14 and n 4 it
    // starts at stream 16 and looks at r[2] and r[3].
    for (int64_t s = first < MAX_STREAMS ? MAX_STREAMS : first; s < end; s++) {
        const NVNbufferRange& d = r[s - first];
        // An all-zero range binds nothing, so losing it is not worth a log line.
        if (!d.address && !d.size) continue;
        if (nvn_log_first(&R.vbuf_drops, VBUF_DROP_LOGS))
            rt_log("[RED] nvn: BindVertexBuffers: stream %d (past the 16 NVN has) gets %#llx+%#llx: dropped", (int)s,
                   (unsigned long long)d.address, (unsigned long long)d.size);
    }
    // Must follow the loop above: a bind that lies wholly past the limit still has its drops
    // logged, but writes no record.
    if (first >= MAX_STREAMS) return;
    // Keeps the part that fits: first 14 with n 4 gives k 2, charged 48 bytes, with a 40-byte
    // payload. An n of 0 still writes a record with no streams.
    const int k = end > MAX_STREAMS ? MAX_STREAMS - first : n;
    o->hw_next = k ? 24 * (uint64_t)k : NVN_HW_NONE;  // 24 bytes a stream, none for none
    auto p = put<p_bind_vbuf>(o, OP_BIND_VBUF, 8 + 16 * (size_t)k);
    p->first = first;
    p->n = k;
    if (k) memcpy(p->r, r, 16 * (size_t)k);
}

// Copies the game's state object into the record, so the game may change the object afterwards.
// kind tells the reader which layout bytes holds and must match the numbers used by the entry
// points below; SetPointSize takes 6. A null object leaves bytes untouched.
void bind_state(Cpu* c, int kind, size_t bytes) {
    const void* st = arg_p(c, 1);
    auto p = put<p_bind_state>(obj(c), OP_BIND_STATE);
    p->kind = kind;
    if (st) memcpy(p->bytes, st, bytes);
}

// Stores exactly 0 or 1.
void flag(Cpu* c, uint32_t op) { put<p_flag>(obj(c), op)->value = nvn_arg_bool(c, 1) ? 1 : 0; }

// Three entry points share one record type. Each fills one of the three value fields, and which (0
// value mask, 1 mask, 2 reference) says which field counts; the other two carry no argument.
void stencil(Cpu* c, int which) {
    auto p = put<p_stencil>(obj(c), OP_STENCIL);
    p->face = i32(c, 1);
    (which == 0 ? p->value_mask : which == 1 ? p->mask : p->ref) = i32(c, 2);
    p->which = which;
}

// The clear value is copied as raw bits, and is_uint records whether the caller passed them as
// floats or unsigned integers.
void clear_tex(Cpu* c, uint8_t is_uint) {
    const tex_t* t = pin(arg_x(c, 1));
    auto p = put<p_clear_tex>(obj(c), OP_CLEAR_TEX);
    p->tex = t;
    take_view(arg_x(c, 2), &p->view, &p->has_view);
    p->is_uint = is_uint;
    take_region(arg_x(c, 3), &p->r);
    take4(arg_x(c, 4), &p->c);
    p->mask = i32(c, 5);
}

// COPY_B2T and COPY_T2B share their payload; only the argument order differs.
void copy_bt(Cpu* c, uint32_t op, uint64_t buf, int tex, int view, int region, int flags) {
    // tex, view, region and flags are argument positions, not values; buf is the one already
    // fetched by the caller.
    const tex_t* t = pin(arg_x(c, tex));
    auto p = put<p_copy_b2t>(obj(c), op);
    // Holds the buffer address in both directions, so for COPY_T2B this field is the destination
    // despite its name.
    p->src = buf;
    p->tex = t;
    take_view(arg_x(c, view), &p->view, &p->has_view);
    take_region(arg_x(c, region), &p->r);
    p->flags = i32(c, flags);
}

// Arguments 1 to 4 sit in the same place in all three direct indexed draws. The callers supply
// what differs, including the emulated size.
void draw_idx(cmd_t* o, const Cpu* c, int32_t base_vertex, int32_t base_instance, int32_t instances, uint64_t hw) {
    o->hw_next = hw;
    auto p = put<p_draw_idx>(o, OP_DRAW_IDX);
    *p = {i32(c, 1), i32(c, 2), i32(c, 3), base_vertex, base_instance, instances, arg_x(c, 4)};
}

}  // namespace

void nvn_record_reset() {
    R.deferred.store(-1);
    __atomic_store_n(&R.vbuf_drops, 0u, __ATOMIC_RELAXED);
    R.range_logged.store(0);
}

// ---- events, counters and small writes ----

NVN_ENTRY(nvnCommandBufferSignalEvent) {
    // Takes the pointer to the event's word out of the game's storage now, so the record does not
    // depend on the event object later. A null event records a null word.
    const ev_rec* ev = (const ev_rec*)arg_p(c, 1);
    auto p = put<p_signal_event>(obj(c), OP_SIGNAL_EVENT);
    p->val = ev ? ev->val : nullptr;
    p->mode = u32(c, 2);
    p->value = u32(c, 5);
}

NVN_ENTRY(nvnCommandBufferResetCounter) { put<p_reset_counter>(obj(c), OP_RESET_COUNTER)->type = u32(c, 1); }

NVN_ENTRY(nvnCommandBufferReportCounter) {
    *put<p_report_counter>(obj(c), OP_REPORT_COUNTER) = {u32(c, 1), arg_x(c, 2)};
}

// Recorded as a 4-byte buffer clear, so no op of its own is needed. The value comes first here and
// the address second, the reverse of ClearBuffer.
NVN_ENTRY(nvnCommandBufferReportValue) {
    auto p = put<p_clear_buf>(obj(c), OP_CLEAR_BUF);
    p->addr = arg_x(c, 2);
    p->size = 4;
    p->value = u32(c, 1);
}

NVN_ENTRY(nvnCommandBufferClearBuffer) {
    auto p = put<p_clear_buf>(obj(c), OP_CLEAR_BUF);
    p->addr = arg_x(c, 1);
    p->size = arg_x(c, 2);
    p->value = u32(c, 3);
}

NVN_ENTRY(nvnCommandBufferCopyBufferToBuffer) {
    cmd_t* o = obj(c);
    const uint64_t src = arg_x(c, 1), dst = arg_x(c, 2), size = arg_x(c, 3);
    // Tests the destination range, the memory this command changes; the source is merely named in
    // the note. The copy is recorded whether or not it hits.
    if (watching() && diag_watch_hits(dst, size)) {
        diag_watch_mark_cmd(o);
        diag_watch_note("update CopyBufferToBuffer %#llx -> %#llx+%#llx cmdbuf %p", (unsigned long long)src,
                        (unsigned long long)dst, (unsigned long long)size, (void*)o);
    }
    *put<p_copy_b2b>(o, OP_COPY_B2B) = {src, dst, size};
}

NVN_ENTRY(nvnCommandBufferUpdateUniformBuffer) {
    cmd_t* o = obj(c);
    // The target is the buffer's base address plus the update offset, so the record carries a
    // single final address.
    const uint64_t dst = arg_x(c, 1) + arg_x(c, 3), size = arg_x(c, 4);
    const void* data = arg_p(c, 5);
    // Has to come before the size is used for the payload below, since the data is stored inside
    // the record.
    if (size > NVN_UB_MAX) rt_fatal("nvn: UpdateUniformBuffer of %#llx bytes", (unsigned long long)size);
    if (watching() && diag_watch_hits(dst, size)) {
        diag_watch_mark_cmd(o);
        diag_watch_note("update UpdateUniformBuffer %#llx+%#llx cmdbuf %p", (unsigned long long)dst,
                        (unsigned long long)size, (void*)o);
    }
    // The data follows the fixed part directly: a 256-byte update takes sizeof(p_update_ub) + 256.
    // Copying it now lets the game reuse its source memory once the call returns.
    auto p = put<p_update_ub>(o, OP_UPDATE_UB, sizeof(p_update_ub) + size);
    p->dst = dst;
    p->size = size;
    if (size && data) memcpy((uint8_t*)(p + 1), data, size);
}

// ---- render targets, clears and copies ----

NVN_ENTRY(nvnCommandBufferSetRenderTargets) {
    int n = i32(c, 1);
    if (n < 0 || n > MAX_TARGETS) {
        rt_log("nvn: SetRenderTargets with %d colour targets", n);
        // Clamps instead of dropping the call, so the depth target and the remaining colours still
        // take effect: -1 becomes 0 and 9 becomes 8.
        n = n < 0 ? 0 : MAX_TARGETS;
    }
    const uint64_t* texs = (const uint64_t*)arg_p(c, 2);
    const uint64_t* views = (const uint64_t*)arg_p(c, 3);
    const tex_t* color[MAX_TARGETS] = {};
    // The textures are pinned into a local array first, so all pins are done before the record is
    // opened. A null array gives null colours for the whole count.
    for (int i = 0; i < n; i++) color[i] = texs ? pin(texs[i]) : nullptr;
    const tex_t* depth = pin(arg_x(c, 4));
    auto p = put<p_set_rt>(obj(c), OP_SET_RT);
    p->n = n;
    for (int i = 0; i < n; i++) {
        p->color[i] = color[i];
        // Both the array of views and its entries may be null; either way the target's has_cview
        // is not set.
        if (views) take_view(views[i], &p->cview[i], &p->has_cview[i]);
    }
    p->depth = depth;
    take_view(arg_x(c, 5), &p->dview, &p->has_dview);
}

NVN_ENTRY(nvnCommandBufferClearColor) {
    auto p = put<p_clear_color>(obj(c), OP_CLEAR_COLOR);
    p->index = i32(c, 1);
    take4(arg_x(c, 2), p->rgba);
    p->mask = i32(c, 3);
}

// The depth value is float argument 0 while the integers start at 1, because the two kinds are
// numbered separately.
NVN_ENTRY(nvnCommandBufferClearDepthStencil) {
    *put<p_clear_ds>(obj(c), OP_CLEAR_DS) = {arg_s(c, 0), nvn_arg_bool(c, 1) ? 1 : 0, i32(c, 2), i32(c, 3)};
}

NVN_ENTRY(nvnCommandBufferClearTexture) { clear_tex(c, 0); }
NVN_ENTRY(nvnCommandBufferClearTextureui) { clear_tex(c, 1); }

// The buffer is argument 1 here and argument 4 in the reverse copy, which shifts texture, view and
// region by one; flags is argument 5 in both.
NVN_ENTRY(nvnCommandBufferCopyBufferToTexture) { copy_bt(c, OP_COPY_B2T, arg_x(c, 1), 2, 3, 4, 5); }
NVN_ENTRY(nvnCommandBufferCopyTextureToBuffer) { copy_bt(c, OP_COPY_T2B, arg_x(c, 4), 1, 2, 3, 5); }

NVN_ENTRY(nvnCommandBufferCopyTextureToTexture) {
    const tex_t* src = pin(arg_x(c, 1));
    const tex_t* dst = pin(arg_x(c, 4));
    auto p = put<p_copy_t2t>(obj(c), OP_COPY_T2T);
    p->src = src;
    p->dst = dst;
    take_view(arg_x(c, 2), &p->sv, &p->has_sv);
    take_region(arg_x(c, 3), &p->sr);
    take_view(arg_x(c, 5), &p->dv, &p->has_dv);
    take_region(arg_x(c, 6), &p->dr);
    p->flags = i32(c, 7);
}

// Expressed as a linearly filtered texture copy between full-size regions, without views. A
// 1920x1080 source and a 960x540 target give {0, 0, 0, 1920, 1080, 1} and {0, 0, 0, 960, 540, 1}.
// A null texture leaves its region unset.
NVN_ENTRY(nvnCommandBufferDownsample) {
    const tex_t* src = pin(arg_x(c, 1));
    const tex_t* dst = pin(arg_x(c, 2));
    auto p = put<p_copy_t2t>(obj(c), OP_COPY_T2T);
    p->src = src;
    p->dst = dst;
    if (src) p->sr = {0, 0, 0, (int32_t)src->d.width, (int32_t)src->d.height, 1};
    if (dst) p->dr = {0, 0, 0, (int32_t)dst->d.width, (int32_t)dst->d.height, 1};
    p->flags = NVN_COPY_FLAGS_LINEAR_FILTER_BIT;
}

NVN_ENTRY(nvnCommandBufferSetCopyRowStride) { put<p_copy_stride>(obj(c), OP_COPY_STRIDE)->stride = (int64_t)arg_x(c, 1); }
NVN_ENTRY(nvnCommandBufferSetCopyImageStride) {
    put<p_copy_stride>(obj(c), OP_COPY_IMAGE_STRIDE)->stride = (int64_t)arg_x(c, 1);
}

// ---- viewports, scissors, depth ranges and switches ----

NVN_ENTRY(nvnCommandBufferSetViewport) {
    // The single form takes integers in arguments 1 to 4 and converts them, since the record
    // stores viewports as floats. It sets viewport 0.
    auto p = put<p_viewports>(obj(c), OP_VIEWPORTS);
    p->first = 0;
    p->n = 1;
    for (int k = 0; k < 4; k++) p->v[0][k] = (float)i32(c, 1 + k);
}

NVN_ENTRY(nvnCommandBufferSetViewports) {
    const int first = i32(c, 1), n = i32(c, 2);
    // The 64-bit sum keeps a huge n from wrapping past the check. First 8 with n 8 passes; first 8
    // with n 9 drops the whole call.
    if (first < 0 || n < 0 || (int64_t)first + n > MAX_VIEWPORTS) {
        rt_log("nvn: SetViewports first %d n %d", first, n);
        return;
    }
    const float* v = (const float*)arg_p(c, 3);
    auto p = put<p_viewports>(obj(c), OP_VIEWPORTS);
    p->first = first;
    p->n = n;
    // k counts from the start of both arrays; the viewport it stands for is first + k. Each entry
    // is four floats, 16 bytes.
    for (int k = 0; k < n; k++) memcpy(p->v[k], v + 4 * k, 16);
}

NVN_ENTRY(nvnCommandBufferSetScissor) {
    *put<p_scissor>(obj(c), OP_SCISSOR) = {i32(c, 1), i32(c, 2), i32(c, 3), i32(c, 4), 0};
}

NVN_ENTRY(nvnCommandBufferSetScissors) {
    const int first = i32(c, 1), n = i32(c, 2);
    if (first < 0 || n < 0 || (int64_t)first + n > MAX_VIEWPORTS) rt_fatal("nvn: SetScissors first %d n %d", first, n);
    const int32_t* r = (const int32_t*)arg_p(c, 3);
    cmd_t* o = obj(c);
    // One record per rectangle, each carrying its own viewport index, so first 2 with n 2 writes
    // records for 2 and 3. An n of 0 writes none.
    for (int i = 0; i < n; i++)
        *put<p_scissor>(o, OP_SCISSOR) = {r[4 * i], r[4 * i + 1], r[4 * i + 2], r[4 * i + 3], first + i};
}

NVN_ENTRY(nvnCommandBufferSetDepthRange) { *put<p_depth_range>(obj(c), OP_DEPTH_RANGE) = {arg_s(c, 0), arg_s(c, 1)}; }

NVN_ENTRY(nvnCommandBufferSetDepthRanges) {
    const int first = i32(c, 1), n = i32(c, 2);
    if (first < 0 || n < 0 || (int64_t)first + n > MAX_VIEWPORTS)
        rt_fatal("nvn: SetDepthRanges first %d n %d", first, n);
    const float* r = (const float*)arg_p(c, 3);
    // Replay keeps one depth range: later ranges that differ are dropped, the first of the run said.
    for (int i = 1; i < n; i++) {
        // Compares bits, not values, so 0.0 and -0.0 count as different. That affects the log line
        // alone.
        if (!memcmp(r + 2 * i, r, 8)) continue;
        if (!R.range_logged.exchange(1, std::memory_order_relaxed))
            rt_log("nvn: SetDepthRanges: differing range %d ignored (single-range replay)", first + i);
        // One differing range is enough, so the scan ends here even when the log line was already
        // spent.
        break;
    }
    // The kept range is that of viewport 0. A call starting at a later viewport, such as first 2
    // with n 3, records nothing.
    if (first == 0 && n >= 1) *put<p_depth_range>(obj(c), OP_DEPTH_RANGE) = {r[0], r[1]};
}

NVN_ENTRY(nvnCommandBufferSetDepthClamp) { flag(c, OP_DEPTH_CLAMP); }
NVN_ENTRY(nvnCommandBufferSetRenderEnable) { flag(c, OP_RENDER_ENABLE); }
NVN_ENTRY(nvnCommandBufferSetRasterizerDiscard) { flag(c, OP_RASTER_DISCARD); }

NVN_ENTRY(nvnCommandBufferSetPrimitiveRestart) {
    *put<p_prim_restart>(obj(c), OP_PRIM_RESTART) = {nvn_arg_bool(c, 1) ? 1 : 0, u32(c, 2)};
}

NVN_ENTRY(nvnCommandBufferSetRenderEnableConditional) {
    const int mode = i32(c, 1);
    if (mode != 0 && mode != 1) rt_fatal("nvn: SetRenderEnableConditional: unknown mode %d", mode);
    auto p = put<p_render_cond>(obj(c), OP_RENDER_COND);
    p->mode = mode;
    p->addr = arg_x(c, 2);
}

// Borrows the flag payload to carry a plain integer; unlike the switches above, the value is not
// folded to 0 or 1.
NVN_ENTRY(nvnCommandBufferSetPatchSize) { put<p_flag>(obj(c), OP_PATCH_SIZE)->value = i32(c, 1); }

// The record is written even when the colour pointer is null; take4 then leaves rgba alone.
NVN_ENTRY(nvnCommandBufferSetBlendColor) { take4(arg_x(c, 1), put<p_blend_color>(obj(c), OP_BLEND_COLOR)->rgba); }

NVN_ENTRY(nvnCommandBufferSetPolygonOffsetClamp) {
    *put<p_poly_offset>(obj(c), OP_POLY_OFFSET) = {arg_s(c, 0), arg_s(c, 1), arg_s(c, 2)};
}

NVN_ENTRY(nvnCommandBufferSetStencilValueMask) { stencil(c, 0); }
NVN_ENTRY(nvnCommandBufferSetStencilMask) { stencil(c, 1); }
NVN_ENTRY(nvnCommandBufferSetStencilRef) { stencil(c, 2); }

// ---- program, state objects and vertex input ----

NVN_ENTRY(nvnCommandBufferBindProgram) {
    // Stores the program's address without copying the program, so the record still depends on the
    // game's object.
    auto p = put<p_bind_program>(obj(c), OP_BIND_PROGRAM);
    p->prog = (const prog_t*)arg_p(c, 1);
    p->stages = i32(c, 2);
}

NVN_ENTRY(nvnCommandBufferBindBlendState) { bind_state(c, 0, 8); }
NVN_ENTRY(nvnCommandBufferBindColorState) { bind_state(c, 1, 4); }
NVN_ENTRY(nvnCommandBufferBindChannelMaskState) { bind_state(c, 2, 4); }
NVN_ENTRY(nvnCommandBufferBindMultisampleState) { bind_state(c, 3, 10); }
NVN_ENTRY(nvnCommandBufferBindPolygonState) { bind_state(c, 4, 4); }
NVN_ENTRY(nvnCommandBufferBindDepthStencilState) { bind_state(c, 5, 8); }

// There is no state object for this one: the float's bits travel in bytes under kind 6.
NVN_ENTRY(nvnCommandBufferSetPointSize) {
    auto p = put<p_bind_state>(obj(c), OP_BIND_STATE);
    p->kind = 6;
    const float size = arg_s(c, 0);
    memcpy(p->bytes, &size, sizeof size);
}

NVN_ENTRY(nvnCommandBufferBindVertexAttribState) {
    const int n = i32(c, 1);
    if (n < 0 || n > MAX_STREAMS) {
        rt_log("nvn: BindVertexAttribState n %d", n);
        return;
    }
    const uint8_t* st = (const uint8_t*)arg_p(c, 2);
    cmd_t* o = obj(c);
    // The emulated size stays 68 whatever n is, while the host payload grows: n 3 takes 8 + 4 * 3
    // = 20 bytes.
    o->hw_next = 68;
    auto p = put<p_bind_vattr>(o, OP_BIND_VATTR, 8 + 4 * (size_t)n);
    p->n = n;
    // The game's objects are 8 bytes apart, but the first 4 bytes of each are kept, so attribute 2
    // is read from offset 16.
    for (int i = 0; i < n; i++) memcpy(&p->st[i], st + NVN_VATTR_STORAGE * i, 4);
}

NVN_ENTRY(nvnCommandBufferBindVertexStreamState) {
    const int n = i32(c, 1);
    if (n < 0 || n > MAX_STREAMS) {
        rt_log("nvn: BindVertexStreamState n %d", n);
        return;
    }
    const uint8_t* st = (const uint8_t*)arg_p(c, 2);
    cmd_t* o = obj(c);
    // Unlike the attribute bind this grows with n: two streams are charged 72 bytes.
    o->hw_next = 4 * (uint64_t)n + 64;
    auto p = put<p_bind_vstream>(o, OP_BIND_VSTREAM, 8 + 8 * (size_t)n);
    p->n = n;
    for (int i = 0; i < n; i++) memcpy(&p->st[i], st + NVN_VSTREAM_STORAGE * i, 8);
}

NVN_ENTRY(nvnCommandBufferBindVertexBuffer) {
    // Wraps the pair in a local range so that single binds get the same stream limit and drop
    // logging as the array form. bind_vbufs copies it before returning.
    const NVNbufferRange r = {arg_x(c, 2), arg_x(c, 3)};
    bind_vbufs(obj(c), i32(c, 1), 1, &r);
}

NVN_ENTRY(nvnCommandBufferBindVertexBuffers) {
    bind_vbufs(obj(c), i32(c, 1), i32(c, 2), (const NVNbufferRange*)arg_p(c, 3));
}

// ---- uniform and storage buffers ----

NVN_ENTRY(nvnCommandBufferBindUniformBuffer) {
    bind_buf(obj(c), OP_BIND_UBO, i32(c, 1), i32(c, 2), arg_x(c, 3), arg_x(c, 4), 0);
}
NVN_ENTRY(nvnCommandBufferBindUniformBuffers) { bind_bufs(c, OP_BIND_UBO, 0); }
NVN_ENTRY(nvnCommandBufferBindUniformBuffersDeferred) { bind_bufs(c, OP_BIND_UBO, 1); }
NVN_ENTRY(nvnCommandBufferBindStorageBuffer) {
    bind_buf(obj(c), OP_BIND_SSBO, i32(c, 1), i32(c, 2), arg_x(c, 3), arg_x(c, 4), 0);
}
NVN_ENTRY(nvnCommandBufferBindStorageBuffers) { bind_bufs(c, OP_BIND_SSBO, 0); }
NVN_ENTRY(nvnCommandBufferBindStorageBuffersDeferred) { bind_bufs(c, OP_BIND_SSBO, 1); }

// ---- textures, images and samplers ----

NVN_ENTRY(nvnCommandBufferBindTexture) { bind_one(c, OP_BIND_TEX, 20); }
NVN_ENTRY(nvnCommandBufferBindTextures) { bind_many(c, OP_BIND_TEX, 4, 0); }
NVN_ENTRY(nvnCommandBufferBindTexturesDeferred) { bind_many(c, OP_BIND_TEX, 4, 1); }
// Uses the same op as BindTexture; the record differs in its emulated size alone, 24 bytes instead
// of 20.
NVN_ENTRY(nvnCommandBufferBindSeparateTexture) { bind_one(c, OP_BIND_TEX, 24); }
NVN_ENTRY(nvnCommandBufferBindSeparateTextures) { bind_many(c, OP_BIND_TEX, 8, 0); }
NVN_ENTRY(nvnCommandBufferBindSeparateTexturesDeferred) { bind_many(c, OP_BIND_TEX, 8, 1); }
NVN_ENTRY(nvnCommandBufferBindSeparateSampler) { bind_one(c, OP_BIND_SAMP, 24); }
NVN_ENTRY(nvnCommandBufferBindSeparateSamplers) { bind_many(c, OP_BIND_SAMP, 8, 0); }
NVN_ENTRY(nvnCommandBufferBindSeparateSamplersDeferred) { bind_many(c, OP_BIND_SAMP, 8, 1); }
NVN_ENTRY(nvnCommandBufferBindImage) { bind_one(c, OP_BIND_IMG, 24); }
NVN_ENTRY(nvnCommandBufferBindImages) { bind_many(c, OP_BIND_IMG, 8, 0); }
NVN_ENTRY(nvnCommandBufferBindImagesDeferred) { bind_many(c, OP_BIND_IMG, 8, 1); }

NVN_ENTRY(nvnCommandBufferSetTexturePool) {
    put<p_set_pool>(obj(c), OP_SET_TEX_POOL)->pool = (const dpool_t*)arg_p(c, 1);
}
NVN_ENTRY(nvnCommandBufferSetSamplerPool) {
    put<p_set_pool>(obj(c), OP_SET_SAMP_POOL)->pool = (const dpool_t*)arg_p(c, 1);
}

// ---- draws, dispatches and barriers ----

NVN_ENTRY(nvnCommandBufferDrawArrays) { *put<p_draw>(obj(c), OP_DRAW) = {i32(c, 1), i32(c, 2), i32(c, 3), 0, 1}; }

NVN_ENTRY(nvnCommandBufferDrawArraysInstanced) {
    const int instances = i32(c, 5);
    // A draw without instances leaves no record and so charges no emulated command memory.
    if (instances < 1) return;
    *put<p_draw>(obj(c), OP_DRAW) = {i32(c, 1), i32(c, 2), i32(c, 3), i32(c, 4), instances};
}

NVN_ENTRY(nvnCommandBufferDrawElements) { draw_idx(obj(c), c, 0, 0, 1, 48); }
// Charged 44 bytes where the plain indexed draw above is charged 48.
NVN_ENTRY(nvnCommandBufferDrawElementsBaseVertex) { draw_idx(obj(c), c, i32(c, 5), 0, 1, 44); }
NVN_ENTRY(nvnCommandBufferDrawElementsInstanced) { draw_idx(obj(c), c, i32(c, 5), i32(c, 6), i32(c, 7), 44); }

NVN_ENTRY(nvnCommandBufferDrawElementsIndirect) {
    *put<p_draw_idx_ind>(obj(c), OP_DRAW_IDX_IND) = {i32(c, 1), i32(c, 2), arg_x(c, 3), arg_x(c, 4)};
}

// A single indirect draw is a multi-draw with count address 0, a limit of 1 and stride 0. In this
// and the next form, -1 and 0 stand where the elements form stores arguments 2 and 3.
NVN_ENTRY(nvnCommandBufferDrawArraysIndirect) {
    *put<p_draw_ind_multi>(obj(c), OP_DRAW_IND_MULTI) = {i32(c, 1), -1, 0, arg_x(c, 2), 0, 1, 0};
}

NVN_ENTRY(nvnCommandBufferMultiDrawArraysIndirectCount) {
    *put<p_draw_ind_multi>(obj(c), OP_DRAW_IND_MULTI) = {i32(c, 1), -1, 0, arg_x(c, 2), arg_x(c, 3), i32(c, 4), i32(c, 5)};
}

NVN_ENTRY(nvnCommandBufferMultiDrawElementsIndirectCount) {
    *put<p_draw_ind_multi>(obj(c), OP_DRAW_IND_MULTI) = {i32(c, 1), i32(c, 2), arg_x(c, 3), arg_x(c, 4),
                                                         arg_x(c, 5), i32(c, 6), i32(c, 7)};
}

// caller: the game's link register, which names the call site.
NVN_ENTRY(nvnCommandBufferDispatchCompute) {
    auto p = put<p_dispatch>(obj(c), OP_DISPATCH);
    p->x = i32(c, 1);
    p->y = i32(c, 2);
    p->z = i32(c, 3);
    p->caller = c->x[30];
}

NVN_ENTRY(nvnCommandBufferDispatchComputeIndirect) {
    *put<p_dispatch_ind>(obj(c), OP_DISPATCH_IND) = {arg_x(c, 1), c->x[30]};
}

NVN_ENTRY(nvnCommandBufferBarrier) { put<p_barrier>(obj(c), OP_BARRIER)->bits = i32(c, 1); }

// ---- accepted without effect ----

NVN_ENTRY(nvnCommandBufferSetColorReductionEnable) {}
NVN_ENTRY(nvnCommandBufferSetColorReductionThresholds) {}
NVN_ENTRY(nvnCommandBufferWaitSync) {}
NVN_ENTRY(nvnCommandBufferWaitEvent) {}
NVN_ENTRY(nvnCommandBufferSetShaderScratchMemory) {}

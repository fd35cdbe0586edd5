// NVN op records: the one format of recorded commands. The recorders write it, the recording
// copies check and keep it, and the submission preparation, the pin bookkeeping and the back ends
// walk it. Those readers are built separately against this header, and they rely on exact sizes
// (the deferred buffer bind is told apart by its size) and on zero-filled payloads (render-target
// payloads are compared byte for byte): every offset below is binding and asserted.
//
// A record is an 8-byte header {op, size} followed by its payload; size counts the header, is at
// least 8 and a multiple of 8. A writer of a P-byte payload reserves (P + 15) & ~7 bytes and
// zero-fills the payload first. Array payloads are written only up to their count n: readers
// bound every array by n, never by the size "in full" of the struct, which a record may not hold.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nvn/nvn_records.h"

struct op_hdr {
    uint32_t op;
    uint32_t size;
};
static_assert(sizeof(op_hdr) == 8);

enum op_code : uint32_t {
    OP_END = 0,
    OP_JUMP = 1,
    OP_BEGIN = 2,
    OP_CALL = 3,
    OP_SIGNAL_EVENT = 4,
    OP_REPORT_COUNTER = 5,
    OP_COPY_B2B = 6,
    OP_UPDATE_UB = 7,
    OP_SET_RT = 8,
    OP_CLEAR_COLOR = 9,
    OP_CLEAR_DS = 10,
    OP_VIEWPORTS = 11,
    OP_SCISSOR = 12,
    OP_DEPTH_RANGE = 13,
    OP_BIND_PROGRAM = 14,
    OP_BIND_STATE = 15,
    OP_BIND_VATTR = 16,
    OP_BIND_VSTREAM = 17,
    OP_BIND_VBUF = 18,
    OP_BIND_UBO = 19,
    OP_BIND_SSBO = 20,
    OP_BIND_TEX = 21,
    OP_BIND_SAMP = 22,
    OP_STENCIL = 23,
    OP_POLY_OFFSET = 24,
    OP_DRAW = 25,
    OP_DRAW_IDX = 26,
    OP_DISPATCH = 27,
    OP_BARRIER = 28,
    OP_SET_TEX_POOL = 29,
    OP_SET_SAMP_POOL = 30,
    OP_COPY_B2T = 31,
    OP_COPY_STRIDE = 32,
    OP_BLEND_COLOR = 33,
    OP_COPY_T2B = 34,
    OP_BIND_IMG = 35,
    OP_COPY_T2T = 36,
    OP_RESET_COUNTER = 37,
    OP_CLEAR_TEX = 38,
    OP_DEPTH_CLAMP = 39,
    OP_RENDER_ENABLE = 40,
    OP_RASTER_DISCARD = 41,
    OP_RENDER_COND = 42,
    OP_PRIM_RESTART = 43,
    OP_DRAW_IDX_IND = 44,
    OP_DISPATCH_IND = 45,
    OP_CLEAR_BUF = 46,
    OP_COPY_IMAGE_STRIDE = 47,
    OP_PATCH_SIZE = 48,
    OP_DRAW_IND_MULTI = 49,
    OP_COUNT_ = 50,
};

// The record size for a payload of p bytes: 8 plus p padded up to a multiple of 8.
inline constexpr uint32_t nvn_op_size(size_t p) { return (uint32_t)((p + 15) & ~(size_t)7); }

inline const void* nvn_op_payload(const op_hdr* h) { return (const uint8_t*)h + sizeof(op_hdr); }
inline const op_hdr* nvn_op_next(const op_hdr* h) { return (const op_hdr*)((const uint8_t*)h + h->size); }

// The op's name without "OP_"; "?" above 49.
const char* nvn_op_name(uint32_t op);

// Checks a finished recording of n bytes (BEGIN first; every record at least 8 bytes, a multiple
// of 8, op at most 49, neither JUMP nor CALL, wholly inside; END last, ending exactly at n) and
// stops the process at the first break. each, when given, sees every record in order, END
// included, after that record passed its own checks.
void nvn_ops_check(const void* recs, size_t n, void (*each)(const op_hdr* h, void* ctx), void* ctx);
// Copies n bytes of records from src to dst and checks the copy as nvn_ops_check does, piece by
// piece as they arrive, so that the check reads what the copy has just written. A record that
// breaks stops the process before each sees it, whether the rest has been copied or not. each
// sees only the records whose op has its bit set in each_ops (bit i for op i).
void nvn_ops_copy_check(void* dst, const void* src, size_t n, uint64_t each_ops,
                        void (*each)(const op_hdr* h, void* ctx), void* ctx);

// ---- value types copied into payloads ----

struct NVNbufferRange {
    uint64_t address;
    uint64_t size;
};
static_assert(sizeof(NVNbufferRange) == 16);

// A pin reads as the private copy of the game's texture record it starts with.
typedef const tex_t* op_pin;

// ---- payloads; offsets from the payload's start ----

#define NVN_OP_AT(T, f, off) static_assert(offsetof(T, f) == (off), #T "." #f)

// JUMP and CALL (which the replay follows, but recordings never hold): the next record's address.
struct p_jump {
    uint64_t target;
};
static_assert(sizeof(p_jump) == 8);

struct p_signal_event {
    volatile uint32_t* val;  // the event's word in guest memory
    uint32_t mode;           // 0 store value, 1 add value
    uint32_t value;
};
static_assert(sizeof(p_signal_event) == 16);
NVN_OP_AT(p_signal_event, mode, 8);
NVN_OP_AT(p_signal_event, value, 12);

struct p_report_counter {
    uint64_t type;
    uint64_t addr;  // 16-byte {counter, timestamp} result
};
static_assert(sizeof(p_report_counter) == 16);

struct p_reset_counter {
    uint64_t type;
};
static_assert(sizeof(p_reset_counter) == 8);

struct p_copy_b2b {
    uint64_t src, dst, size;
};
static_assert(sizeof(p_copy_b2b) == 24);

// Followed by size bytes of data (nvn_ub_data).
struct p_update_ub {
    uint64_t dst;
    uint64_t size;  // at most 16 MiB
};
static_assert(sizeof(p_update_ub) == 16);
inline constexpr uint64_t NVN_UB_MAX = 16u << 20;
inline const uint8_t* nvn_ub_data(const p_update_ub* p) { return (const uint8_t*)(p + 1); }

struct p_set_rt {
    int32_t n;
    int32_t pad_;
    op_pin color[8];
    view_t cview[8];
    uint8_t has_cview[8];
    op_pin depth;
    view_t dview;
    uint8_t has_dview;
};
static_assert(sizeof(p_set_rt) == 240);
NVN_OP_AT(p_set_rt, color, 8);
NVN_OP_AT(p_set_rt, cview, 72);
NVN_OP_AT(p_set_rt, has_cview, 200);
NVN_OP_AT(p_set_rt, depth, 208);
NVN_OP_AT(p_set_rt, dview, 216);
NVN_OP_AT(p_set_rt, has_dview, 232);

struct p_clear_color {
    int32_t index;
    int32_t mask;
    float rgba[4];
};
static_assert(sizeof(p_clear_color) == 24);
NVN_OP_AT(p_clear_color, rgba, 8);

struct p_clear_ds {
    float depth;
    int32_t depth_mask;
    int32_t stencil;
    int32_t stencil_mask;
};
static_assert(sizeof(p_clear_ds) == 16);

struct p_viewports {
    int32_t first;
    int32_t n;
    float v[16][6];  // x, y, width, height, 0, 0
};
static_assert(sizeof(p_viewports) == 392);
NVN_OP_AT(p_viewports, v, 8);

struct p_scissor {
    int32_t x, y, w, h;
    int32_t index;
};
static_assert(sizeof(p_scissor) == 20);

struct p_depth_range {
    float n, f;
};
static_assert(sizeof(p_depth_range) == 8);

struct p_flag {
    int32_t value;
};
static_assert(sizeof(p_flag) == 4);

struct p_render_cond {
    int32_t mode;
    int32_t pad;
    uint64_t addr;
};
static_assert(sizeof(p_render_cond) == 16);
NVN_OP_AT(p_render_cond, addr, 8);

struct p_prim_restart {
    int32_t enable;
    uint32_t index;
};
static_assert(sizeof(p_prim_restart) == 8);

struct p_bind_program {
    const prog_t* prog;  // the game's program object, read at replay
    int32_t stages;
};
static_assert(sizeof(p_bind_program) == 16);
NVN_OP_AT(p_bind_program, stages, 8);

struct p_bind_state {
    int32_t kind;  // 0 blend, 1 color, 2 channel mask, 3 multisample, 4 polygon, 5 depth-stencil, 6 point size
    uint8_t bytes[24];
};
static_assert(sizeof(p_bind_state) == 28);
NVN_OP_AT(p_bind_state, bytes, 4);

struct p_bind_vattr {
    int32_t first;
    int32_t n;
    uint32_t st[16];
};
static_assert(sizeof(p_bind_vattr) == 72);
NVN_OP_AT(p_bind_vattr, st, 8);

// A vertex stream's state word, copied by value.
struct vs_st {
    uint32_t stride;
    uint32_t divisor;
};
static_assert(sizeof(vs_st) == 8);

struct p_bind_vstream {
    int32_t first;
    int32_t n;
    vs_st st[16];
};
static_assert(sizeof(p_bind_vstream) == 136);
NVN_OP_AT(p_bind_vstream, st, 8);

struct p_bind_vbuf {
    int32_t first;
    int32_t n;
    NVNbufferRange r[16];
};
static_assert(sizeof(p_bind_vbuf) == 264);
NVN_OP_AT(p_bind_vbuf, r, 8);

struct p_bind_buf {
    int32_t stage;
    int32_t index;
    uint64_t addr;
    uint64_t size;
};
static_assert(sizeof(p_bind_buf) == 24);

// Readers tell the deferred form by its record size: 40 bytes or more.
struct p_bind_buf_def {
    p_bind_buf b;
    uint64_t src;  // the game's NVNbufferRange, read again at each submission
};
static_assert(sizeof(p_bind_buf_def) == 32);
NVN_OP_AT(p_bind_buf_def, src, 24);
inline constexpr uint32_t NVN_BIND_BUF_DEF_SIZE = nvn_op_size(sizeof(p_bind_buf_def));

struct p_bind_handles {
    int32_t stage;
    int32_t first;
    int32_t n;  // 0 to 32
    int32_t pad_;
    uint64_t src;  // 0, or the game's handle array for a deferred bind
    uint64_t h[32];
};
static_assert(sizeof(p_bind_handles) == 280);
NVN_OP_AT(p_bind_handles, src, 16);
NVN_OP_AT(p_bind_handles, h, 24);

struct p_stencil {
    int32_t face;
    int32_t value_mask;
    int32_t mask;
    int32_t ref;
    int32_t which;  // 0 value_mask, 1 mask, 2 ref
};
static_assert(sizeof(p_stencil) == 20);

struct p_poly_offset {
    float factor, units, clamp;
};
static_assert(sizeof(p_poly_offset) == 12);

struct p_draw {
    int32_t prim, first, count, base_instance, instances;
};
static_assert(sizeof(p_draw) == 20);

struct p_draw_idx {
    int32_t prim, itype, count, base_vertex, base_instance, instances;
    uint64_t ibuf;
};
static_assert(sizeof(p_draw_idx) == 32);
NVN_OP_AT(p_draw_idx, ibuf, 24);

struct p_draw_idx_ind {
    int32_t prim;
    int32_t itype;
    uint64_t ibuf;
    uint64_t ind;
};
static_assert(sizeof(p_draw_idx_ind) == 24);

struct p_draw_ind_multi {
    int32_t prim;
    int32_t itype;  // -1 when not indexed
    uint64_t ibuf;
    uint64_t ind;
    uint64_t count;  // 0 when the count is fixed
    int32_t max;
    int32_t stride;
};
static_assert(sizeof(p_draw_ind_multi) == 40);
NVN_OP_AT(p_draw_ind_multi, count, 24);
NVN_OP_AT(p_draw_ind_multi, max, 32);
NVN_OP_AT(p_draw_ind_multi, stride, 36);

struct p_dispatch {
    int32_t x, y, z;
    int32_t pad_;
    uint64_t caller;  // the game's return address: the call site
};
static_assert(sizeof(p_dispatch) == 24);
NVN_OP_AT(p_dispatch, caller, 16);

struct p_dispatch_ind {
    uint64_t ind;
    uint64_t caller;
};
static_assert(sizeof(p_dispatch_ind) == 16);

struct p_clear_buf {
    uint64_t addr;
    uint64_t size;
    uint32_t value;
    uint32_t pad;
};
static_assert(sizeof(p_clear_buf) == 24);

struct p_barrier {
    int32_t bits;
    int32_t pad;
};
static_assert(sizeof(p_barrier) == 8);

struct p_set_pool {
    const dpool_t* pool;  // the game's texture or sampler pool object
};
static_assert(sizeof(p_set_pool) == 8);

// COPY_B2T and COPY_T2B: src is the buffer in both directions.
struct p_copy_b2t {
    uint64_t src;
    op_pin tex;
    view_t view;
    uint8_t has_view;
    NVNcopyRegion r;
    int32_t flags;
};
static_assert(sizeof(p_copy_b2t) == 64);
NVN_OP_AT(p_copy_b2t, tex, 8);
NVN_OP_AT(p_copy_b2t, view, 16);
NVN_OP_AT(p_copy_b2t, has_view, 32);
NVN_OP_AT(p_copy_b2t, r, 36);
NVN_OP_AT(p_copy_b2t, flags, 60);

struct p_copy_stride {
    int64_t stride;
};
static_assert(sizeof(p_copy_stride) == 8);

struct p_blend_color {
    float rgba[4];
};
static_assert(sizeof(p_blend_color) == 16);

struct p_copy_t2t {
    op_pin src;
    op_pin dst;
    view_t sv;
    view_t dv;
    uint8_t has_sv;
    uint8_t has_dv;
    NVNcopyRegion sr;
    NVNcopyRegion dr;
    int32_t flags;
};
static_assert(sizeof(p_copy_t2t) == 104);
NVN_OP_AT(p_copy_t2t, sv, 16);
NVN_OP_AT(p_copy_t2t, dv, 32);
NVN_OP_AT(p_copy_t2t, has_sv, 48);
NVN_OP_AT(p_copy_t2t, has_dv, 49);
NVN_OP_AT(p_copy_t2t, sr, 52);
NVN_OP_AT(p_copy_t2t, dr, 76);
NVN_OP_AT(p_copy_t2t, flags, 100);

struct p_clear_tex {
    op_pin tex;
    view_t view;
    uint8_t has_view;
    uint8_t is_uint;  // 0: c.f, 1: c.u
    NVNcopyRegion r;
    int32_t mask;
    union {
        float f[4];
        uint32_t u[4];
    } c;
};
static_assert(sizeof(p_clear_tex) == 72);
NVN_OP_AT(p_clear_tex, view, 8);
NVN_OP_AT(p_clear_tex, has_view, 24);
NVN_OP_AT(p_clear_tex, is_uint, 25);
NVN_OP_AT(p_clear_tex, r, 28);
NVN_OP_AT(p_clear_tex, mask, 52);
NVN_OP_AT(p_clear_tex, c, 56);

#undef NVN_OP_AT

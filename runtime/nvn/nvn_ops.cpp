// NVN op records: the op names and the check of a finished recording. No state, no lock; the
// check reads only the n bytes it is given, so a broken size can never lead it outside them.
#include "nvn/nvn_ops.h"

#include <cstring>

#include "base/log.h"

static const char* const g_names[OP_COUNT_] = {
    "END",          "JUMP",           "BEGIN",       "CALL",           "SIGNAL_EVENT",
    "REPORT_COUNTER", "COPY_B2B",     "UPDATE_UB",   "SET_RT",         "CLEAR_COLOR",
    "CLEAR_DS",     "VIEWPORTS",      "SCISSOR",     "DEPTH_RANGE",    "BIND_PROGRAM",
    "BIND_STATE",   "BIND_VATTR",     "BIND_VSTREAM", "BIND_VBUF",     "BIND_UBO",
    "BIND_SSBO",    "BIND_TEX",       "BIND_SAMP",   "STENCIL",        "POLY_OFFSET",
    "DRAW",         "DRAW_IDX",       "DISPATCH",    "BARRIER",        "SET_TEX_POOL",
    "SET_SAMP_POOL", "COPY_B2T",      "COPY_STRIDE", "BLEND_COLOR",    "COPY_T2B",
    "BIND_IMG",     "COPY_T2T",       "RESET_COUNTER", "CLEAR_TEX",    "DEPTH_CLAMP",
    "RENDER_ENABLE", "RASTER_DISCARD", "RENDER_COND", "PRIM_RESTART",  "DRAW_IDX_IND",
    "DISPATCH_IND", "CLEAR_BUF",      "COPY_IMAGE_STRIDE", "PATCH_SIZE", "DRAW_IND_MULTI",
};

const char* nvn_op_name(uint32_t op) { return op < OP_COUNT_ ? g_names[op] : "?"; }

namespace {

// Checks the records from *off on while they lie wholly in the first `avail` of the n bytes
// (avail <= n: the rest is not there yet); each sees those whose op has its bit in each_ops. 1
// once END has passed.
int check_part(const uint8_t* base, size_t n, size_t avail, size_t* off, uint64_t each_ops,
               void (*each)(const op_hdr*, void*), void* ctx) {
    // The ops a run of records may pass in: not END (its place is checked), JUMP or CALL, nor one
    // that each sees.
    const uint64_t plain =
        ((1ull << OP_COUNT_) - 1) & ~(each_ops | 1ull << OP_END | 1ull << OP_JUMP | 1ull << OP_CALL);
    size_t o = *off;
    while (avail - o >= sizeof(op_hdr)) {
        const op_hdr* h = (const op_hdr*)(base + o);
        const bool bad = (o == 0 && h->op != OP_BEGIN) || h->size < 8 || (h->size & 7) || h->op >= OP_COUNT_ ||
                         h->op == OP_JUMP || h->op == OP_CALL || h->size > n - o;
        if (bad) rt_fatal("nvn: corrupt recording at %p (op %u size %u)", (const void*)h, h->op, h->size);
        if (h->size > avail - o) break;
        if (each_ops >> h->op & 1) each(h, ctx);
        o += h->size;
        if (h->op == OP_END) {
            if (o != n) rt_fatal("nvn: recording at %p ends at %zu of %zu bytes", (const void*)base, o, n);
            *off = o;
            return 1;
        }
        // A run of records of this one's size (a frame's draws, binds): if each of them is that
        // size, its place is known without reading the one before, so four headers are read side
        // by side instead of one after another. A run passes whole or not at all: any record of
        // another size or op (or too near the end of what is there) is left to the full check.
        const uint64_t sz = h->size;
        auto fits = [&](uint64_t w) { return (w >> 32) == sz && (uint32_t)w < 64 && (plain >> (w & 63) & 1); };
        while (avail - o >= 4 * sz) {
            uint64_t w[4];
            for (int k = 0; k < 4; k++) memcpy(&w[k], base + o + k * sz, sizeof w[k]);
            if (!(fits(w[0]) & fits(w[1]) & fits(w[2]) & fits(w[3]))) break;
            o += 4 * sz;
        }
    }
    *off = o;
    return 0;
}

// No END: the recorder always writes one, so this is the recorder's own fault.
[[noreturn]] void no_end(const void* recs, size_t off, size_t n) {
    rt_fatal("nvn: recording at %p has no END record (%zu of %zu bytes walked)", recs, off, n);
}

}  // namespace

void nvn_ops_check(const void* recs, size_t n, void (*each)(const op_hdr*, void*), void* ctx) {
    size_t off = 0;
    if (!check_part((const uint8_t*)recs, n, n, &off, each ? ~0ull : 0, each, ctx)) no_end(recs, off, n);
}

void nvn_ops_copy_check(void* dst, const void* src, size_t n, uint64_t each_ops, void (*each)(const op_hdr*, void*),
                        void* ctx) {
    if (!each) each_ops = 0;
    // A piece the size of a core's own cache: the check reads it while it is still there.
    constexpr size_t PIECE = 128u << 10;
    const uint8_t* base = (const uint8_t*)dst;
    size_t copied = 0, off = 0;
    while (copied < n) {
        const size_t k = n - copied < PIECE ? n - copied : PIECE;
        memcpy((uint8_t*)dst + copied, (const uint8_t*)src + copied, k);
        copied += k;
        if (check_part(base, n, copied, &off, each_ops, each, ctx)) return;
    }
    no_end(dst, off, n);
}
